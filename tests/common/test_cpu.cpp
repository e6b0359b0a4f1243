/*
 * Checks CPU capability detection against simulated processors, the table and text line that name
 * the flags, and the real machine. The simulated tests fill a fake_cpu with register values and
 * pass it through detect(), which wraps it in a cpuid_source, so that cpu_detect_from() reads the
 * fake registers. The returned flags, the captured stderr text and the counters left in the
 * fake_cpu are then compared with table rows. The last two tests use real CPUID and MXCSR instead,
 * so what they check depends on the host.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include <immintrin.h>

#include <array>
#include <vector>

#include "common/cpu.h"

using namespace zelk;

namespace {

// A processor described by register values per leaf; leaf 2 may answer several times.
struct fake_cpu {
    // Register values in the order eax, ebx, ecx, edx. A leaf that is not listed answers with four
    // zeros.
    std::map<uint32_t, std::array<uint32_t, 4>> leaves;
    // Successive answers to leaf 2. While this is empty, leaf 2 is looked up in leaves like any
    // other and leaf2_calls stays 0.
    std::vector<std::array<uint32_t, 4>> leaf2;
    size_t leaf2_calls = 0;
    // A count rather than a flag, so that a second call during one detection shows up as 2.
    int misaligned_enabled = 0;
};

// Query callback of the fake processor. ctx must point to the fake_cpu being tested, and all four
// registers are written on every path, so the caller never reads stale values.
void fake_query(void *ctx, uint32_t leaf, uint32_t regs[4]) {
    auto *f = static_cast<fake_cpu *>(ctx);
    if (leaf == 2 && !f->leaf2.empty()) {
        // The index stops at the last answer while the counter goes on. With two answers, calls
        // one to four return entries 0, 1, 1, 1 and leaf2_calls ends at 4, so a test can notice
        // too many queries.
        auto &r = f->leaf2[std::min(f->leaf2_calls++, f->leaf2.size() - 1)];
        std::copy(r.begin(), r.end(), regs);
        return;
    }
    auto it = f->leaves.find(leaf);
    if (it == f->leaves.end()) {
        std::fill(regs, regs + 4, 0);
        return;
    }
    std::copy(it->second.begin(), it->second.end(), regs);
}

// Stands in for the call that switches the processor mode, so simulated AMD rows leave the host's
// MXCSR alone.
void fake_misaligned(void *ctx) { static_cast<fake_cpu *>(ctx)->misaligned_enabled++; }

// Leaf 0 for a vendor: eax, then the 12 vendor bytes in ebx, edx, ecx.
std::array<uint32_t, 4> vendor_leaf(const char *vendor, uint32_t max_leaf) {
    // The vendor string must have at least 12 characters. For "GenuineIntel", b holds "Genu", d
    // holds "ineI" and c holds "ntel"; the result lists c before d because the array is in eax,
    // ebx, ecx, edx order.
    uint32_t b, c, d;
    memcpy(&b, vendor, 4);
    memcpy(&d, vendor + 4, 4);
    memcpy(&c, vendor + 8, 4);
    return {max_leaf, b, c, d};
}

// Feature bits of leaf 1, named after the register that holds them. They are positions in the
// processor's answer and unrelated to the ZELK_CPU_ values of the result.
constexpr uint32_t EDX_MMX = 1u << 23, EDX_SSE = 1u << 25, EDX_SSE2 = 1u << 26;
constexpr uint32_t ECX_SSE3 = 1u << 0, ECX_SSSE3 = 1u << 9, ECX_SSE41 = 1u << 19, ECX_SSE42 = 1u << 20;

// Model 0x1d gives 0x106d0: the low digit d goes to bits 4 to 7 and the high digit 1 to bits 16 to
// 19. The family is not masked, so it must fit in four bits.
uint32_t intel_eax(uint32_t family, uint32_t model) {
    // family 6: base family field 6, extended family 0; model split in base and extended parts.
    return (family << 8) | ((model & 0xf) << 4) | ((model >> 4) << 16);
}

// The source refers to f rather than copying it, so the counters can be read from f after the
// call.
uint32_t detect(fake_cpu &f) {
    cpuid_source src = {fake_query, fake_misaligned, &f};
    return cpu_detect_from(&src);
}

// Returns what detection wrote to stderr and stores the flags through cpu. The capture has to
// start before detection and end after it, and GoogleTest allows one stderr capture at a time.
std::string captured_detect(fake_cpu &f, uint32_t *cpu) {
    testing::internal::CaptureStderr();
    *cpu = detect(f);
    return testing::internal::GetCapturedStderr();
}

// Flags expected once both the MMX and SSE bits are present. MMX2 belongs here because SSE brings
// it along; without SSE, the AMD row with the extended MMX bit is the one that expects it.
constexpr uint32_t BASE = ZELK_CPU_MMX | ZELK_CPU_MMX2 | ZELK_CPU_SSE;

// One simulated processor with its expected result. The suffix 1 means leaf 1, and ext1 means leaf
// 0x80000001.
struct detect_case {
    const char *name;
    const char *vendor;
    // Bits 8 to 15 of ebx1 give the CLFLUSH size in units of 8 bytes: 8 << 8 means 64 bytes, 4 <<
    // 8 means 32, and 16 << 8 means 128, which has no flag and leads to the warning.
    uint32_t eax1, ebx1, ecx1, edx1;
    // Answer of leaf 0x80000000, the highest extended leaf the processor claims to have.
    uint32_t max_ext;
    uint32_t ext1_ecx, ext1_edx;
    uint32_t l2_ecx;  // leaf 0x80000006
    uint32_t expect;
    // Start of the expected stderr text; the rest is not compared. An empty string demands that
    // nothing is logged.
    const char *expect_log;
};

// Rows are positional, so a new field in detect_case must be added to each of them. Several rows
// form pairs that differ in one condition: the two L2 rows have the same 64-byte line size, but a
// highest extended leaf of 0x80000006 gives CACHE64 while 0x80000005 gives the warning. Likewise
// model 0x1d shares its low digit with model 13 but keeps SSE2 and SSE3.
const detect_case detect_cases[] = {
    {"no MMX bit gives nothing", "GenuineIntel", intel_eax(6, 60), 8 << 8, ECX_SSE3 | ECX_SSSE3, EDX_SSE | EDX_SSE2,
     0x80000008u, 0, 0, 0, 0, ""},
    {"SSE2 without SSE", "SomeOtherCPU", 0, 0, 0, EDX_MMX | EDX_SSE2, 0x80000000u, 0, 0, 0, 0x48, ""},
    {"MMX only", "SomeOtherCPU", 0, 0, 0, EDX_MMX, 0, 0, 0, 0, ZELK_CPU_MMX, ""},
    {"SSSE3 implies SSE2Fast, SSE4.1 FastShuffle", "SomeOtherCPU", 0, 0, ECX_SSE3 | ECX_SSSE3 | ECX_SSE41,
     EDX_MMX | EDX_SSE | EDX_SSE2, 0, 0, 0, 0,
     BASE | ZELK_CPU_SSE2 | ZELK_CPU_SSE3 | ZELK_CPU_SSSE3 | ZELK_CPU_SSE2FAST | ZELK_CPU_SSE4 | ZELK_CPU_FASTSHUFFLE, ""},
    {"AMD without SSE4a: SSE2Slow and SlowCTZ, no cache line", "AuthenticAMD", 0, 8 << 8, ECX_SSE3,
     EDX_MMX | EDX_SSE | EDX_SSE2, 0x80000008u, 0, 0, 64,
     BASE | ZELK_CPU_SSE2 | ZELK_CPU_SSE3 | ZELK_CPU_SSE2SLOW | ZELK_CPU_SLOWCTZ, ""},
    {"AMD with SSE4a: fast SSE2, LZCNT, no SlowCTZ", "AuthenticAMD", 0, 0, ECX_SSE3, EDX_MMX | EDX_SSE | EDX_SSE2,
     0x80000008u, 1u << 6, 0, 0,
     BASE | ZELK_CPU_SSE2 | ZELK_CPU_SSE3 | ZELK_CPU_SSE2FAST | ZELK_CPU_FASTSHUFFLE | ZELK_CPU_LZCNT, ""},
    {"AMD MMX extensions from the extended leaf", "AuthenticAMD", 0, 0, 0, EDX_MMX, 0x80000001u, 0, 1u << 22, 0,
     ZELK_CPU_MMX | ZELK_CPU_MMX2 | ZELK_CPU_SLOWCTZ, ""},
    {"AMD without extended leaves: no AMD rules", "AuthenticAMD", 0, 0, 0, EDX_MMX | EDX_SSE | EDX_SSE2, 0x80000000u,
     0, 0, 0, BASE | ZELK_CPU_SSE2, ""},
    {"AMD misaligned SSE", "AuthenticAMD", 0, 0, 0, EDX_MMX | EDX_SSE | EDX_SSE2, 0x80000001u, (1u << 6) | (1u << 7),
     0, 0,
     BASE | ZELK_CPU_SSE2 | ZELK_CPU_SSE2FAST | ZELK_CPU_FASTSHUFFLE | ZELK_CPU_LZCNT | ZELK_CPU_SSEMISALIGN, ""},
    {"AMD misaligned bit without SSE2 is ignored", "AuthenticAMD", 0, 0, 0, EDX_MMX | EDX_SSE, 0x80000001u, 1u << 7,
     0, 0, BASE | ZELK_CPU_SLOWCTZ, ""},
    {"Intel family 6 model 13 loses SSE2 and SSE3", "GenuineIntel", intel_eax(6, 13), 8 << 8, ECX_SSE3,
     EDX_MMX | EDX_SSE | EDX_SSE2, 0x80000008u, 0, 0, 0, BASE | ZELK_CPU_CACHE64, ""},
    {"Intel family 6 model 9", "GenuineIntel", intel_eax(6, 9), 4 << 8, 0, EDX_MMX | EDX_SSE | EDX_SSE2, 0, 0, 0, 0,
     BASE | ZELK_CPU_CACHE32, ""},
    {"Intel family 6 model 14", "GenuineIntel", intel_eax(6, 14), 8 << 8, ECX_SSE3, EDX_MMX | EDX_SSE | EDX_SSE2, 0,
     0, 0, 0, BASE | ZELK_CPU_CACHE64, ""},
    {"Intel model 13 with SSSE3 is logged and goes on", "GenuineIntel", intel_eax(6, 13), 8 << 8, ECX_SSE3 | ECX_SSSE3,
     EDX_MMX | EDX_SSE | EDX_SSE2, 0, 0, 0, 0, BASE | ZELK_CPU_SSSE3 | ZELK_CPU_SSE2FAST | ZELK_CPU_CACHE64,
     "zelk [debug]: unexpected SSSE3/SSE4.1 on family 6 model 13"},
    {"Intel Atom (model 28)", "GenuineIntel", intel_eax(6, 28), 8 << 8, ECX_SSE3 | ECX_SSSE3,
     EDX_MMX | EDX_SSE | EDX_SSE2, 0, 0, 0, 0,
     BASE | ZELK_CPU_SSE2 | ZELK_CPU_SSE3 | ZELK_CPU_SSSE3 | ZELK_CPU_SSE2FAST | ZELK_CPU_SLOWCTZ |
         ZELK_CPU_SLOWATOM | ZELK_CPU_CACHE64,
     ""},
    {"Intel model from extended model field (0x1d is not 13)", "GenuineIntel", intel_eax(6, 0x1d), 8 << 8, ECX_SSE3,
     EDX_MMX | EDX_SSE | EDX_SSE2, 0, 0, 0, 0, BASE | ZELK_CPU_SSE2 | ZELK_CPU_SSE3 | ZELK_CPU_CACHE64, ""},
    {"Intel family 15 (extended family) keeps SSE2", "GenuineIntel", (15u << 8) | (13u << 4), 8 << 8, 0,
     EDX_MMX | EDX_SSE | EDX_SSE2, 0, 0, 0, 0, BASE | ZELK_CPU_SSE2 | ZELK_CPU_CACHE64, ""},
    {"SSE4.2 never gets a cache-line flag", "GenuineIntel", intel_eax(6, 60), 8 << 8,
     ECX_SSE3 | ECX_SSSE3 | ECX_SSE41 | ECX_SSE42, EDX_MMX | EDX_SSE | EDX_SSE2, 0x80000008u, 0, 0, 64,
     BASE | ZELK_CPU_SSE2 | ZELK_CPU_SSE3 | ZELK_CPU_SSSE3 | ZELK_CPU_SSE2FAST | ZELK_CPU_SSE4 |
         ZELK_CPU_FASTSHUFFLE | ZELK_CPU_SSE42,
     ""},
    {"Cyrix gets cache-line detection", "CyrixInstead", 0, 4 << 8, 0, EDX_MMX, 0, 0, 0, 0,
     ZELK_CPU_MMX | ZELK_CPU_CACHE32, ""},
    {"L2 line size when CLFLUSH size is 0", "GenuineIntel", intel_eax(6, 60), 0, 0, EDX_MMX | EDX_SSE, 0x80000006u, 0,
     0, 64, BASE | ZELK_CPU_CACHE64, ""},
    {"L2 leaf not consulted at 0x80000005", "GenuineIntel", intel_eax(6, 60), 0, 0, EDX_MMX | EDX_SSE, 0x80000005u, 0,
     0, 64, BASE, "zelk [warning]: unable to determine cacheline size\n"},
    {"odd line size warns", "GenuineIntel", intel_eax(6, 60), 16 << 8, 0, EDX_MMX, 0, 0, 0, 0, ZELK_CPU_MMX,
     "zelk [warning]: unable to determine cacheline size\n"},
    {"other vendors get no cache-line detection", "SomeOtherCPU", 0, 0, 0, EDX_MMX, 0, 0, 0, 0, ZELK_CPU_MMX, ""},
};

// GoogleTest registers the parameterised tests as "Rules/CpuDetect", which keeps them apart from
// the plain TEST(CpuDetect, ...) cases that use the same name without this fixture.
class CpuDetect : public testing::TestWithParam<detect_case> {};

TEST_P(CpuDetect, Flags) {
    const detect_case &c = GetParam();
    fake_cpu f;
    // With 1 as the highest basic leaf, the leaf 2 descriptors play no part in these rows;
    // CacheDescriptors covers them.
    f.leaves[0] = vendor_leaf(c.vendor, 1);
    f.leaves[1] = {c.eax1, c.ebx1, c.ecx1, c.edx1};
    f.leaves[0x80000000u] = {c.max_ext, 0, 0, 0};
    f.leaves[0x80000001u] = {0, 0, c.ext1_ecx, c.ext1_edx};
    // Filled in even when max_ext is lower, so a detector that ignored the limit would find a line
    // size and fail the 0x80000005 row.
    f.leaves[0x80000006u] = {0, 0, c.l2_ecx, 0};
    uint32_t cpu;
    std::string log = captured_detect(f, &cpu);
    EXPECT_EQ(cpu, c.expect) << std::hex << "got 0x" << cpu << " want 0x" << c.expect;
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    if (*c.expect_log)
        EXPECT_EQ(log.rfind(c.expect_log, 0), 0u) << log;
    else
        EXPECT_EQ(log, "");
    // The mode must be switched on exactly once when the flag is reported and not at all
    // otherwise, including the row where the misaligned bit comes without SSE2.
    EXPECT_EQ(f.misaligned_enabled, (c.expect & ZELK_CPU_SSEMISALIGN) ? 1 : 0);
}

// Test names may hold only letters, digits and underscores, so the row index is used instead of
// the descriptive name: case5 is the sixth row, AMD with SSE4a. Inserting a row renumbers those
// after it.
INSTANTIATE_TEST_SUITE_P(Rules, CpuDetect, testing::ValuesIn(detect_cases),
                         [](const testing::TestParamInfo<detect_case> &i) { return "case" + std::to_string(i.index); });

// Leaf 1 is filled with usable feature bits on purpose: the result is 0 only if detection respects
// the highest leaf.
TEST(CpuDetect, HighestLeafZeroGivesNothing) {
    fake_cpu f;
    f.leaves[0] = vendor_leaf("GenuineIntel", 0);
    f.leaves[1] = {0, 0, ECX_SSE3, EDX_MMX | EDX_SSE | EDX_SSE2};
    EXPECT_EQ(detect(f), 0u);
}

// Leaf 2 descriptors: the cache line when CLFLUSH and L2 sizes are missing.
struct descriptor_case {
    // Must hold at least one answer, since the test reads calls[0] for its message and for the
    // expected number of queries.
    std::vector<std::array<uint32_t, 4>> calls;
    uint32_t expect_cache;
};

TEST(CpuDetect, CacheDescriptors) {
    const descriptor_case cases[] = {
        // 0x0A in the lowest byte, zeros in the middle, 0x01 (in no list) on top: 32.
        {{{0x00000001, 0x0100000a, 0, 0}}, ZELK_CPU_CACHE32},
        // The low byte of eax (here 0x01) is a count, not a descriptor; 0x2c in eax's second byte.
        {{{0x00002c01, 0, 0, 0}}, ZELK_CPU_CACHE64},
        // A later match overrides: 0x0a then 0x2c (in edx) -> 64; and the other order -> 32.
        {{{0x00000001, 0x0000000a, 0, 0x0000002c}}, ZELK_CPU_CACHE64},
        {{{0x00000001, 0x0000002c, 0x0000000a, 0}}, ZELK_CPU_CACHE32},
        // A register with bit 31 set is skipped.
        {{{0x00000001, 0x8000002c, 0, 0}}, 0},
        // Count 2: the second answer is read as well.
        {{{0x00000002, 0, 0, 0}, {0x00000002, 0, 0, 0x00000045}}, ZELK_CPU_CACHE32},
        // Count 0: nothing is read.
        {{{0x00000000, 0x0000002c, 0, 0}}, 0},
    };
    for (const auto &c : cases) {
        fake_cpu f;
        f.leaves[0] = vendor_leaf("GenuineIntel", 2);
        // CLFLUSH size 0 here and L2 line size 0 below leave the descriptors as the remaining
        // source. The SSE4.2 bit stays clear because that flag rules out any cache-line flag.
        f.leaves[1] = {intel_eax(6, 60), 0, 0, EDX_MMX | EDX_SSE};
        f.leaves[0x80000000u] = {0x80000008u, 0, 0, 0};
        f.leaves[0x80000006u] = {0, 0, 0, 0};
        f.leaf2 = c.calls;
        uint32_t cpu;
        std::string log = captured_detect(f, &cpu);
        EXPECT_EQ(cpu & (ZELK_CPU_CACHE32 | ZELK_CPU_CACHE64), c.expect_cache) << std::hex << c.calls[0][1];
        // The log must be empty exactly when a line size was found; a case without a match has to
        // produce a message.
        EXPECT_EQ(log.empty(), c.expect_cache != 0) << log;
        // The low byte of eax in the first answer says how many times leaf 2 is to be queried. A
        // count of 2 means two queries, but a count of 0 still means one, because the count is
        // only known after the first answer.
        EXPECT_EQ(f.leaf2_calls, (size_t)(c.calls[0][0] & 0xff ? c.calls[0][0] & 0xff : 1));
    }
}

TEST(CpuNames, TableRows) {
    // The table ends at the first row whose flags are 0, so a real row must never have empty
    // flags.
    int n = 0;
    while (cpu_capability_names[n].flags)
        n++;
    EXPECT_EQ(n, 21);
    // Most values are whole masks that include the features they build on: SSE4.1 is 0x2678 and
    // SSE4.2 adds 0x4000 to make 0x6678. MMX2 and MMXEXT are two names for the same mask. Rows are
    // matched by name, so their order is not checked here.
    std::map<std::string, uint32_t> want = {
        {"Altivec", 0x4},        {"MMX2", 0x18},          {"MMXEXT", 0x18},     {"SSE2Slow", 0xF8},
        {"SSE2", 0x78},          {"SSE2Fast", 0x178},     {"SSE3", 0x278},      {"SSSE3", 0x678},
        {"FastShuffle", 0x878},  {"SSE4.1", 0x2678},      {"SSE4.2", 0x6678},   {"Cache32", 0x1},
        {"Cache64", 0x2},        {"SSEMisalign", 0x8000}, {"LZCNT", 0x10000},   {"Slow_mod4_stack", 0x1000},
        {"ARMv6", 0x20000},      {"NEON", 0x40000},       {"Fast_NEON_MRC", 0x80000}, {"SlowCTZ", 0x100000},
        {"SlowAtom", 0x200000},
    };
    for (int i = 0; i < n; i++) {
        // This has to stop the test for an unknown name, because the lookup with want[] below
        // would insert a 0 for it.
        ASSERT_TRUE(want.count(cpu_capability_names[i].name)) << cpu_capability_names[i].name;
        EXPECT_EQ(cpu_capability_names[i].flags, want[cpu_capability_names[i].name]) << cpu_capability_names[i].name;
        // At most 15 characters plus the terminator; "Slow_mod4_stack" uses all 15.
        EXPECT_LT(strlen(cpu_capability_names[i].name), 16u);
    }
}

// The expected lines show that a name gives way to a more specific one: SSE2 is dropped beside
// SSE2Fast or SSE2Slow, SSE3 beside SSSE3, and SSE4.1 beside SSE4.2. MMX alone prints no name, as
// MMX2 needs both of its bits, and "none!" is expected for the value 0.
TEST(CpuNames, CapabilityLine) {
    struct {
        uint32_t cpu;
        const char *line;
    } cases[] = {
        {0, "using cpu capabilities: none!"},
        {ZELK_CPU_MMX | ZELK_CPU_MMX2 | ZELK_CPU_SSE | ZELK_CPU_SSE2 | ZELK_CPU_CACHE64,
         "using cpu capabilities: MMX2 SSE2 Cache64"},
        {ZELK_CPU_MMX | ZELK_CPU_MMX2 | ZELK_CPU_SSE | ZELK_CPU_SSE2 | ZELK_CPU_SSE2SLOW | ZELK_CPU_SSE3 |
             ZELK_CPU_SLOWCTZ,
         "using cpu capabilities: MMX2 SSE2Slow SlowCTZ"},
        {ZELK_CPU_MMX | ZELK_CPU_MMX2 | ZELK_CPU_SSE | ZELK_CPU_SSE2 | ZELK_CPU_SSE3 | ZELK_CPU_CACHE64,
         "using cpu capabilities: MMX2 SSE2 SSE3 Cache64"},
        {0x6678 | ZELK_CPU_SSE2FAST | ZELK_CPU_FASTSHUFFLE,
         "using cpu capabilities: MMX2 SSE2Fast SSSE3 FastShuffle SSE4.2"},
        {0x2678 | ZELK_CPU_SSE2FAST | ZELK_CPU_FASTSHUFFLE | ZELK_CPU_CACHE64,
         "using cpu capabilities: MMX2 SSE2Fast SSSE3 FastShuffle SSE4.1 Cache64"},
        {ZELK_CPU_MMX, "using cpu capabilities:"},
    };
    for (const auto &c : cases) {
        char buf[512];
        cpu_capability_line(c.cpu, buf, sizeof(buf));
        EXPECT_STREQ(buf, c.line);
    }
}

// On this machine, detection agrees with the kernel's view of the same CPUID bits.
TEST(CpuDetect, AgreesWithProcCpuinfo) {
    std::ifstream in("/proc/cpuinfo");
    ASSERT_TRUE(in) << "no /proc/cpuinfo";
    std::string line;
    std::set<std::string> flags;
    while (std::getline(in, line)) {
        // The first processor's list is enough. Cutting after the colon keeps the label itself out
        // of the set.
        if (line.rfind("flags", 0) == 0) {
            std::istringstream s(line.substr(line.find(':') + 1));
            std::string w;
            while (s >> w)
                flags.insert(w);
            break;
        }
    }
    ASSERT_FALSE(flags.empty());
    uint32_t cpu = cpu_detect_capabilities();
    uint32_t a, b, c, d;
    cpuid_query(1, &a, &b, &c, &d);
    // Reverses the split made by intel_eax: 0x306c3 gives family 0 + 6 = 6 and model 0x30 + 0xc =
    // 60. It must be worked out before the next query overwrites a.
    uint32_t family = ((a >> 20) & 0xff) + ((a >> 8) & 0xf), model = (((a >> 16) & 0xf) << 4) + ((a >> 4) & 0xf);
    cpuid_query(0, &a, &b, &c, &d);
    bool intel = b == 0x756e6547;  // "Genu"
    // Detection withholds SSE2 and SSE3 on these models although the processor reports them, as
    // the rows for models 9, 13 and 14 expect, so the kernel's list would disagree there.
    bool slow_sse2_model = intel && family == 6 && (model == 9 || model == 13 || model == 14);
    EXPECT_EQ(!!(cpu & ZELK_CPU_MMX), flags.count("mmx") == 1);
    EXPECT_EQ(!!(cpu & ZELK_CPU_SSE), flags.count("sse") == 1);
    if (!slow_sse2_model) {
        EXPECT_EQ(!!(cpu & ZELK_CPU_SSE2), flags.count("sse2") == 1);
        // Linux lists SSE3 under the name "pni".
        EXPECT_EQ(!!(cpu & ZELK_CPU_SSE3), flags.count("pni") == 1);
    }
    EXPECT_EQ(!!(cpu & ZELK_CPU_SSSE3), flags.count("ssse3") == 1);
    EXPECT_EQ(!!(cpu & ZELK_CPU_SSE4), flags.count("sse4_1") == 1);
    EXPECT_EQ(!!(cpu & ZELK_CPU_SSE42), flags.count("sse4_2") == 1);
    EXPECT_EQ(cpu & (ZELK_CPU_ALTIVEC | ZELK_CPU_ARMV6 | ZELK_CPU_NEON | ZELK_CPU_FAST_NEON_MRC |
                     ZELK_CPU_SLOW_MOD4_STACK),
              0u);
    if (cpu & ZELK_CPU_SSE42) {
        EXPECT_EQ(cpu & (ZELK_CPU_CACHE32 | ZELK_CPU_CACHE64), 0u);
    }
}

// Forcing the misaligned-SSE flag never sets the MXCSR bit on a processor without the mode.
TEST(CpuControl, MisalignedModeOnlyWhereReported) {
    uint32_t a, b, c, d;
    cpuid_query(0x80000000u, &a, &b, &c, &d);
    bool has = false;
    // The highest extended leaf is checked first because a processor may answer an unsupported
    // leaf with unrelated data, whose bit 7 would mean nothing.
    if (a >= 0x80000001u) {
        cpuid_query(0x80000001u, &a, &b, &c, &d);
        has = (c & 0x80) != 0;
    }
    unsigned before = _mm_getcsr();
    mxcsr_enable_misaligned_sse();
    unsigned after = _mm_getcsr();
    // Bit 17 of MXCSR is expected if the processor has the mode or if the bit was already set
    // before the call.
    EXPECT_EQ((after & 0x20000) != 0, has || (before & 0x20000));
    // Restores the control register so that later tests in this process run in the mode they
    // started with.
    _mm_setcsr(before);
    mmx_state_clear();
    store_fence();
}

}  // namespace
