// Help texts at each level and the version text against their golden files.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "frontend/filters/filter.h"
#include "frontend/help.h"
#include "frontend/log.h"
#include "frontend/modules.h"
#include "frontend/options.h"
#include "rawio_support.h"

namespace {

using namespace zelk;

std::string golden(const std::string &name) {
    return rawio_test::read_file(std::string(ZELK_SOURCE_DIR) + "/tests/frontend/golden/" + name);
}

// Calls help_print directly on a freshly initialised defaults record, without the parser that
// help_of goes through. The text also depends on the process-wide fe_log_level, so a test that
// compares it with a golden file sets that level first. GoogleTest allows one stdout capture at a
// time, so this must not run while another capture is open.
std::string help_at(int level) {
    zelk_params defaults;
    zelk_params_init_defaults(&defaults);
    testing::internal::CaptureStdout();
    help_print(&defaults, level);
    return testing::internal::GetCapturedStdout();
}

// The texts of a command line (help ends the parse with 1).
std::string help_of(std::vector<std::string> words) {
    // The parser gets its arguments as main would: a program name in slot 0, the words, then a
    // null pointer that argc does not count. {"-h"} gives argc 2 and three array entries.
    words.insert(words.begin(), "zelk");
    std::vector<char *> argv;
    // The pointers lead into the strings held by words, so words must not grow or be reordered
    // from here until the parser returns.
    for (auto &w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    zelk_params param;
    fe_options opt;
    fe_input_options input_opt;
    fe_command_line cli;
    testing::internal::CaptureStdout();
    int r = parse_command_line(static_cast<int>(words.size()), argv.data(), &param, &opt, &input_opt, &cli);
    std::string out = testing::internal::GetCapturedStdout();
    // EXPECT and not ASSERT, because a failing ASSERT returns void and so does not compile in a
    // function that returns a string.
    EXPECT_EQ(r, 1);
    return out;
}

// Lines of a that b lacks, for a readable failure.
std::string first_difference(const std::string &a, const std::string &b) {
    size_t i = 0;
    while (i < a.size() && i < b.size() && a[i] == b[i])
        i++;
    // Widens the mismatch to the whole line of a. For "ab\ncd\n" against "ab\ncx\n", i stops at 4,
    // the newline before it is at 2, so start is 3 and the result is "at byte 4: cd".
    size_t start = a.rfind('\n', i);
    start = start == std::string::npos ? 0 : start + 1;
    return "at byte " + std::to_string(i) + ": " + a.substr(start, a.find('\n', i) - start);
}

TEST(HelpText, LevelsMatchTheirGoldenFiles) {
    const struct {
        int level;
        const char *file;
        const char *option;
    } levels[] = {{0, "help_basic.txt", "--help"}, {1, "help_long.txt", "--longhelp"}, {2, "help_full.txt", "--fullhelp"}};
    for (const auto &l : levels) {
        SCOPED_TRACE(l.file);
        // The help shows the current log level while each golden file holds one fixed text, so the
        // level is set before every comparison.
        fe_log_level = ZELK_LOG_INFO;
        std::string want = golden(l.file);
        // Stops here on an empty golden text, which would otherwise match a help function that
        // prints nothing.
        ASSERT_FALSE(want.empty());
        std::string got = help_at(l.level);
        EXPECT_TRUE(got == want) << first_difference(got, want);
        EXPECT_TRUE(help_of({l.option}) == want);
        // An option before the help option and an input name after it must leave the text
        // unchanged.
        EXPECT_TRUE(help_of({"-o", "x", l.option, "in"}) == want);
    }
    EXPECT_TRUE(help_of({"-h"}) == golden("help_basic.txt"));
}

TEST(HelpText, LevelsSelectEntries) {
    std::string basic = help_at(0), longer = help_at(1), full = help_at(2);
    for (const char *entry : {"--bframes", "--ref <integer>"}) {
        EXPECT_EQ(basic.find(entry), std::string::npos) << entry;
        EXPECT_NE(longer.find(entry), std::string::npos) << entry;
    }
    for (const char *entry : {"- ultrafast:\n", "- film (psy tuning):\n", "- baseline:\n", "Video Usability Info"}) {
        EXPECT_EQ(longer.find(entry), std::string::npos) << entry;
        EXPECT_NE(full.find(entry), std::string::npos) << entry;
    }
    // No line runs far past the terminal width.
    size_t pos = 0;
    // pos is the newline before the line being measured, and the loop ends at the newline that
    // closes the text. In "ab\ncd\n" the newlines are at 2 and 5, so the line is substr(3, 5 - 2 -
    // 1), which is "cd". The very first line is not measured.
    while ((pos = full.find('\n', pos)) != std::string::npos && pos + 1 < full.size()) {
        std::string line = full.substr(pos + 1, full.find('\n', pos + 1) - pos - 1);
        pos++;
        EXPECT_LE(line.size(), 100u) << line;
    }
}

// The defaults record, not the preset, gives the values; the log level shown is the current one.
TEST(HelpText, DefaultsAndTheCurrentLogLevel) {
    std::string slow = help_of({"--preset", "veryslow", "--longhelp"});
    EXPECT_NE(slow.find("  -r, --ref <integer>         Number of reference frames [3]\n"), std::string::npos);
    EXPECT_NE(help_of({"--quiet", "--longhelp"}).find("logging [\"none\"]"), std::string::npos);
    EXPECT_NE(help_of({"--verbose", "--longhelp"}).find("logging [\"debug\"]"), std::string::npos);
    // A level with no name of its own is accepted and shown as question marks.
    EXPECT_NE(help_of({"--log-level", "9", "--longhelp"}).find("logging [\"???\"]"), std::string::npos);
    // The level is process-wide, so it goes back to info for the tests that run after this one.
    fe_log_level = ZELK_LOG_INFO;
}

TEST(HelpText, Version) {
    testing::internal::CaptureStdout();
    version_print();
    std::string got = testing::internal::GetCapturedStdout();
    std::string want = golden("version.txt");
    // The placeholder's offset in the golden text is reused as an offset into the real output.
    // That holds only while both texts agree up to there, which the full comparison below
    // confirms.
    size_t at = want.find("@COMPILER@");
    ASSERT_NE(at, std::string::npos);
    // The compiler line is the build's own: name, version and a tag in parentheses.
    size_t end = got.find('\n', at);
    ASSERT_NE(end, std::string::npos);
    std::string compiler = got.substr(at, end - at);
    EXPECT_TRUE(compiler.rfind("gcc: ", 0) == 0 || compiler.rfind("clang: ", 0) == 0) << compiler;
    EXPECT_EQ(compiler.back(), ')');
    // 10 is the length of "@COMPILER@". With the placeholder swapped for the text just cut from
    // got, all the rest must match byte for byte.
    EXPECT_EQ(got, want.replace(at, 10, compiler));
    EXPECT_EQ(help_of({"--version"}), got);
    EXPECT_EQ(help_of({"-V"}), got);
}

// Every module the build registers is in the help: each filter a user can name with its own
// help at every level, every muxer and demuxer name in the lists at long and full level,
// and each muxer name selects a module of its own.
TEST(HelpText, ListsEveryRegisteredModule) {
    filter_registry_init();
    for (int level = 0; level <= 2; level++) {
        SCOPED_TRACE(level);
        std::string help = help_at(level);
        // End of the last filter text found. Each search starts there, so a filter printed out of
        // registry order is reported as not found.
        size_t previous = 0;
        for (fe_filter *f = filter_registry_first(); f; f = f->next) {
            SCOPED_TRACE(f->name);
            if (!f->help) {
                // Only the chain's own filters go without help.
                EXPECT_TRUE(!strcmp(f->name, "source") || !strcmp(f->name, "cache") ||
                            !strcmp(f->name, "fix_vfr_pts"));
                continue;
            }
            testing::internal::CaptureStdout();
            f->help(level);
            std::string own = testing::internal::GetCapturedStdout();
            // rfind with position 0 can match only at the start, so this is a prefix test.
            ASSERT_EQ(own.rfind(std::string("      ") + f->name + ":", 0), 0u) << own;
            size_t at = help.find(own, previous);
            EXPECT_NE(at, std::string::npos) << own;
            // After a failed search previous stays put. Adding to npos would wrap round and spoil
            // the searches for the filters that follow.
            if (at != std::string::npos)
                previous = at + own.size();  // in registry order
        }
        filter_registry_init();
        std::string muxers, demuxers;
        for (int i = 0; muxer_names[i]; i++)
            muxers += std::string(i ? ", " : "") + muxer_names[i];
        for (int i = 0; demuxer_names[i]; i++)
            demuxers += std::string(i ? ", " : "") + demuxer_names[i];
        // The comparisons below work both ways: the joined name lists must be present at levels 1
        // and 2 and absent at level 0.
        const bool listed = level > 0;
        EXPECT_EQ(help.find("container format [\"auto\"]\n                                  - " + muxers + "\n") !=
                      std::string::npos,
                  listed);
        EXPECT_EQ(help.find("container format [\"auto\"]\n                                  - " + demuxers + "\n") !=
                      std::string::npos,
                  listed);
        for (const char *line : {" .264 -> Raw bytestream\n", " .mkv -> Matroska\n", " .flv -> Flash Video\n",
                                 " .mp4 -> MP4 if compiled with GPAC support (yes)\n",
                                 "  or Avisynth if compiled with support (yes).\n",
                                 "lavf support (yes) or ffms support (yes).\n"})
            EXPECT_NE(help.find(line), std::string::npos) << line;
    }
    EXPECT_EQ(std::string(muxer_names[0]) + "," + demuxer_names[0], "auto,auto");
    // Each muxer name writes through its own module.
    rawio_test::TempDir dir;
    // The write_frame pointer stands for the module: two names that selected the same module would
    // leave the same pointer in fe_active_output.
    std::vector<int (*)(void *, const uint8_t *, int32_t, const zelk_picture *)> writers;
    // Starts at 1 because entry 0 is "auto", which is not a module of its own.
    for (int i = 1; muxer_names[i]; i++) {
        SCOPED_TRACE(muxer_names[i]);
        zelk_params param;
        zelk_params_init_defaults(&param);
        void *handle = nullptr;
        ASSERT_EQ(output_select_and_open(muxer_names[i], dir.file(std::string("o.") + muxer_names[i]).c_str(), &param,
                                         &handle),
                  0);
        for (auto w : writers)
            EXPECT_NE(w, fe_active_output.write_frame);
        writers.push_back(fe_active_output.write_frame);
        // No picture was written, so both closing timestamps are -1.
        fe_active_output.close_file(handle, -1, -1);
    }
}

}  // namespace
