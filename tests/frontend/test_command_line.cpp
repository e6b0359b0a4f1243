// The command line: the option table row by row, each option with a good and a bad value,
// and what the front-end options change.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "frontend/log.h"
#include "frontend/options.h"
#include "rawio_support.h"

namespace {

using namespace zelk;
using rawio_test::TempDir;
using rawio_test::write_file;

// Compares the option table and the parser with a hand-written list of rows giving an option's
// code and sample values. The helper parse puts the program name before the words, runs
// parse_command_line with both output streams captured and returns the filled structures in one
// Parsed, which also keeps the argument texts alive. One test walks rows and table side by side,
// another feeds the sample values to the parser, and the rest check exact messages, resulting
// fields and the precedence of presets. The log level is global, so it is read right after the
// parse it belongs to.
struct Row {
    const char *name;
    int has_arg;
    // Expected val of the table entry: a letter where a short form exists, 0 for options without a
    // code of their own. Names may share a code, as filter and deblock do with 'f'.
    int code;
    // QPFILE, TCOUT and OUT are placeholders that the test replaces with paths in its temporary
    // folder. Must not be null when has_arg is 1, since the text is passed to strcmp.
    const char *good;  // a value the option takes
    const char *bad;   // a value it refuses, nullptr when any text is taken
};

// Rows are matched to fe_option_table by index, so a new option needs its row at the same position
// as in the table, not just anywhere in the list.
const Row rows[] = {
    {"help", 0, 'h', nullptr, nullptr},
    {"longhelp", 0, OPT_LONGHELP, nullptr, nullptr},
    {"fullhelp", 0, OPT_FULLHELP, nullptr, nullptr},
    {"version", 0, 'V', nullptr, nullptr},
    {"profile", 1, OPT_PROFILE, "high", "nonsense"},
    {"preset", 1, OPT_PRESET, "slow", "nonsense"},
    {"tune", 1, OPT_TUNE, "film", "nonsense"},
    {"slow-firstpass", 0, OPT_SLOWFIRSTPASS, nullptr, nullptr},
    {"bitrate", 1, 'B', "1000", "x"},
    {"bframes", 1, 'b', "3", "x"},
    {"b-adapt", 1, 0, "2", "x"},
    {"no-b-adapt", 0, 0, nullptr, nullptr},
    {"b-bias", 1, 0, "10", "x"},
    {"b-pyramid", 1, 0, "strict", "sometimes"},
    {"open-gop", 1, 0, "normal", "x"},
    {"min-keyint", 1, 'i', "10", "x"},
    {"keyint", 1, 'I', "infinite", "x"},
    {"intra-refresh", 0, 0, nullptr, nullptr},
    {"scenecut", 1, 0, "30", "x"},
    {"no-scenecut", 0, 0, nullptr, nullptr},
    {"nf", 0, 0, nullptr, nullptr},
    {"no-deblock", 0, 0, nullptr, nullptr},
    {"filter", 1, 'f', "1:1", "x"},
    {"deblock", 1, 'f', "-1:-1", "x"},
    {"interlaced", 0, OPT_INTERLACED, nullptr, nullptr},
    {"tff", 0, OPT_INTERLACED, nullptr, nullptr},
    {"bff", 0, OPT_INTERLACED, nullptr, nullptr},
    {"no-interlaced", 0, OPT_INTERLACED, nullptr, nullptr},
    {"constrained-intra", 0, 0, nullptr, nullptr},
    {"cabac", 0, 0, nullptr, nullptr},
    {"no-cabac", 0, 0, nullptr, nullptr},
    {"qp", 1, 'q', "20", "x"},
    {"qpmin", 1, 0, "10", "x"},
    {"qpmax", 1, 0, "40", "x"},
    {"qpstep", 1, 0, "4", "x"},
    {"crf", 1, 0, "20.5", "x"},
    {"rc-lookahead", 1, 0, "20", "x"},
    {"ref", 1, 'r', "4", "x"},
    {"asm", 1, 0, "SSE2", "nonsense"},
    {"no-asm", 0, 0, nullptr, nullptr},
    {"sar", 1, 0, "1:1", nullptr},
    {"fps", 1, OPT_FPS, "30000/1001", nullptr},
    {"frames", 1, OPT_FRAMES, "10", nullptr},
    {"seek", 1, OPT_SEEK, "5", nullptr},
    {"output", 1, 'o', "OUT", nullptr},
    {"muxer", 1, OPT_MUXER, "MKV", "avi"},
    {"demuxer", 1, OPT_DEMUXER, "Y4M", "avi"},
    {"stdout", 1, OPT_MUXER, "mkv", "avi"},
    {"stdin", 1, OPT_DEMUXER, "raw", "avi"},
    {"index", 1, OPT_INDEX, "idx", nullptr},
    {"analyse", 1, 0, "all", nullptr},
    {"partitions", 1, 'A', "p8x8,i4x4", nullptr},
    {"direct", 1, 0, "auto", "x"},
    {"weightb", 0, 'w', nullptr, nullptr},
    {"no-weightb", 0, 0, nullptr, nullptr},
    {"weightp", 1, 0, "1", "x"},
    {"me", 1, 0, "umh", "x"},
    {"merange", 1, 0, "24", "x"},
    {"mvrange", 1, 0, "256", "x"},
    {"mvrange-thread", 1, 0, "-1", "x"},
    {"subme", 1, 'm', "9", "x"},
    {"psy-rd", 1, 0, "1.0:0.2", nullptr},
    {"no-psy", 0, 0, nullptr, nullptr},
    {"psy", 1, 0, "1", "x"},
    {"mixed-refs", 0, 0, nullptr, nullptr},
    {"no-mixed-refs", 0, 0, nullptr, nullptr},
    {"no-chroma-me", 0, 0, nullptr, nullptr},
    {"8x8dct", 0, '8', nullptr, nullptr},
    {"no-8x8dct", 0, 0, nullptr, nullptr},
    {"trellis", 1, 't', "2", "x"},
    {"fast-pskip", 0, 0, nullptr, nullptr},
    {"no-fast-pskip", 0, 0, nullptr, nullptr},
    {"no-dct-decimate", 0, 0, nullptr, nullptr},
    {"aq-strength", 1, 0, "0.8", "x"},
    {"aq-mode", 1, 0, "2", "x"},
    {"deadzone-inter", 1, 0, "6", "x"},
    {"deadzone-intra", 1, 0, "6", "x"},
    {"level", 1, 0, "4.1", "x"},
    {"ratetol", 1, 0, "2.0", "x"},
    {"vbv-maxrate", 1, 0, "1000", "x"},
    {"vbv-bufsize", 1, 0, "1000", "x"},
    {"vbv-init", 1, 0, "0.8", "x"},
    {"crf-max", 1, 0, "30", "x"},
    {"ipratio", 1, 0, "1.3", "x"},
    {"pbratio", 1, 0, "1.2", "x"},
    {"chroma-qp-offset", 1, 0, "2", "x"},
    {"pass", 1, 'p', "1", "x"},
    {"stats", 1, 0, "s.log", nullptr},
    {"qcomp", 1, 0, "0.7", "x"},
    {"mbtree", 0, 0, nullptr, nullptr},
    {"no-mbtree", 0, 0, nullptr, nullptr},
    {"qblur", 1, 0, "0.5", "x"},
    {"cplxblur", 1, 0, "20", "x"},
    {"zones", 1, 0, "0,10,q=20", nullptr},
    {"qpfile", 1, OPT_QPFILE, "QPFILE", "/nonexistent/qp"},
    {"threads", 1, 0, "4", "x"},
    {"sliced-threads", 0, 0, nullptr, nullptr},
    {"no-sliced-threads", 0, 0, nullptr, nullptr},
    {"slice-max-size", 1, 0, "1500", "x"},
    {"slice-max-mbs", 1, 0, "100", "x"},
    {"slices", 1, 0, "4", "x"},
    {"thread-input", 0, OPT_THREAD_INPUT, nullptr, nullptr},
    {"sync-lookahead", 1, 0, "auto", "x"},
    {"non-deterministic", 0, 0, nullptr, nullptr},
    {"psnr", 0, 0, nullptr, nullptr},
    {"ssim", 0, 0, nullptr, nullptr},
    {"quiet", 0, OPT_QUIET, nullptr, nullptr},
    {"verbose", 0, 'v', nullptr, nullptr},
    {"log-level", 1, OPT_LOG_LEVEL, "debug", nullptr},
    {"no-progress", 0, OPT_NOPROGRESS, nullptr, nullptr},
    {"visualize", 0, OPT_VISUALIZE, nullptr, nullptr},
    {"dump-yuv", 1, 0, "d.yuv", nullptr},
    {"sps-id", 1, 0, "3", "x"},
    {"aud", 0, 0, nullptr, nullptr},
    {"nr", 1, 0, "100", "x"},
    {"cqm", 1, 0, "jvt", nullptr},
    {"cqmfile", 1, 0, "c.cfg", nullptr},
    {"cqm4", 1, 0, "16,16,16,16,16,16,16,16,16,16,16,16,16,16,16,16", "x"},
    {"cqm4i", 1, 0, "16,16,16,16,16,16,16,16,16,16,16,16,16,16,16,16", "x"},
    {"cqm4iy", 1, 0, "16,16,16,16,16,16,16,16,16,16,16,16,16,16,16,16", "x"},
    {"cqm4ic", 1, 0, "16,16,16,16,16,16,16,16,16,16,16,16,16,16,16,16", "x"},
    {"cqm4p", 1, 0, "16,16,16,16,16,16,16,16,16,16,16,16,16,16,16,16", "x"},
    {"cqm4py", 1, 0, "16,16,16,16,16,16,16,16,16,16,16,16,16,16,16,16", "x"},
    {"cqm4pc", 1, 0, "16,16,16,16,16,16,16,16,16,16,16,16,16,16,16,16", "x"},
    {"cqm8", 1, 0, "16,16,16,16,16,16,16,16,16,16,16,16,16,16,16,16,16,16,16,16,16,16,16,16,16,16,16,16,16,16,16,16,16,16,16,16,16,16,16,16,16,16,16,16,16,16,16,16,16,16,16,16,16,16,16,16,16,16,16,16,16,16,16,16", "x"},
    {"cqm8i", 1, 0, "16,16,16,16,16,16,16,16,16,16,16,16,16,16,16,16,16,16,16,16,16,16,16,16,16,16,16,16,16,16,16,16,16,16,16,16,16,16,16,16,16,16,16,16,16,16,16,16,16,16,16,16,16,16,16,16,16,16,16,16,16,16,16,16", "x"},
    {"cqm8p", 1, 0, "16,16,16,16,16,16,16,16,16,16,16,16,16,16,16,16,16,16,16,16,16,16,16,16,16,16,16,16,16,16,16,16,16,16,16,16,16,16,16,16,16,16,16,16,16,16,16,16,16,16,16,16,16,16,16,16,16,16,16,16,16,16,16,16", "x"},
    {"overscan", 1, 0, "show", "x"},
    {"videoformat", 1, 0, "pal", "x"},
    {"fullrange", 1, 0, "on", "x"},
    {"colorprim", 1, 0, "bt709", "x"},
    {"transfer", 1, 0, "bt709", "x"},
    {"colormatrix", 1, 0, "bt709", "x"},
    {"chromaloc", 1, 0, "1", nullptr},
    {"force-cfr", 0, 0, nullptr, nullptr},
    {"tcfile-in", 1, OPT_TCFILE_IN, "tc.txt", nullptr},
    {"tcfile-out", 1, OPT_TCFILE_OUT, "TCOUT", "/nonexistent/tc"},
    {"timebase", 1, OPT_TIMEBASE, "1/1000", nullptr},
    {"pic-struct", 0, 0, nullptr, nullptr},
    {"nal-hrd", 1, 0, "vbr", "x"},
    {"pulldown", 1, OPT_PULLDOWN, "32", "33"},
    {"fake-interlaced", 0, 0, nullptr, nullptr},
    {"vf", 1, OPT_VIDEO_FILTER, "crop:0,0,0,0", nullptr},
    {"video-filter", 1, OPT_VIDEO_FILTER, "crop:0,0,0,0", nullptr},
    {"input-res", 1, OPT_INPUT_RES, "64x48", nullptr},
    {"input-csp", 1, OPT_INPUT_CSP, "i420", nullptr},
};

// getopt permutes its argument list: give it copies.
struct Args {
    // Owns the characters that argv points to, so it must not change once argv is filled.
    std::vector<std::string> words;
    std::vector<char *> argv;
    // The pointers are taken from the member after the move, not from the parameter, whose strings
    // no longer hold the text. data() is used because getopt's argument list is not const.
    explicit Args(std::vector<std::string> w) : words(std::move(w)) {
        for (auto &s : words)
            argv.push_back(s.data());
        // Ends the list with a null pointer, as in main. argc leaves it out: "zelk -o x in" has
        // argc 4 and five entries in argv.
        argv.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(words.size()); }
};

// Args sits behind a shared pointer because copying it directly would leave the new argv pointing
// into the old strings. Copies of a Parsed share one Args, and the texts in opt, input_opt and cli
// stay valid as long as one copy lives.
struct Parsed {
    std::shared_ptr<Args> args;  // the parsed texts point into it
    // 0 when the program may go on, 1 when a help or version text ended it, -1 on an error.
    int result;
    std::string err, out;
    zelk_params param;
    fe_options opt;
    fe_input_options input_opt;
    fe_command_line cli;
};

// Takes the words by value because the program name is inserted in front; the parser expects it at
// index 0 and would otherwise skip the first real option. Both captures are closed before
// returning, so calls can follow one another within a test.
Parsed parse(std::vector<std::string> words) {
    words.insert(words.begin(), "zelk");
    // Zeroes the structures, so the two file pointers tested below are null unless the parser
    // opened something.
    Parsed p{};
    p.args = std::make_shared<Args>(words);
    Args &a = *p.args;
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    p.result = parse_command_line(a.argc(), a.argv.data(), &p.param, &p.opt, &p.input_opt, &p.cli);
    p.out = testing::internal::GetCapturedStdout();
    p.err = testing::internal::GetCapturedStderr();
    // The tests never use these files, and closing them here keeps the many parse calls from using
    // up descriptors. The pointers are left as they are, so a caller may test them but must not
    // read or write through them.
    if (p.opt.qp_file)
        fclose(p.opt.qp_file);
    if (p.opt.timecode_out)
        fclose(p.opt.timecode_out);
    return p;
}

TEST(CommandLine, TableRowsInOrder) {
    // Stops the test when the lengths differ, since the loop below runs to FE_OPTION_COUNT and
    // would read past the end of a shorter list.
    ASSERT_EQ(sizeof(rows) / sizeof(rows[0]), static_cast<size_t>(FE_OPTION_COUNT));
    for (int i = 0; i < FE_OPTION_COUNT; i++) {
        SCOPED_TRACE(rows[i].name);
        EXPECT_STREQ(fe_option_table[i].name, rows[i].name);
        EXPECT_EQ(fe_option_table[i].has_arg, rows[i].has_arg ? required_argument : no_argument);
        EXPECT_EQ(fe_option_table[i].val, rows[i].code);
        // With a null flag getopt_long returns val; otherwise it would store val through the
        // pointer and return 0.
        EXPECT_EQ(fe_option_table[i].flag, nullptr);
    }
    // The entry after the last option is the terminator that getopt_long needs to find the end of
    // the table.
    EXPECT_EQ(fe_option_table[FE_OPTION_COUNT].name, nullptr);
    // A colon means that the letter takes an argument, so it has to agree with has_arg in the row
    // of the same code: "b:" goes with bframes, a bare "w" with weightb.
    EXPECT_STREQ(fe_short_options, "8A:B:b:f:hI:i:m:o:p:q:r:t:Vvw");
}

// Every option with a value it takes is accepted, and with one it refuses gives its message
// and -1; help and version texts end the program with success.
TEST(CommandLine, EveryOptionAcceptedOrRefused) {
    TempDir dir;
    // The parser opens the qpfile while reading the options, so a real, regular file has to exist
    // for the accepted case.
    const std::string qpfile = dir.file("qp.txt");
    ASSERT_TRUE(write_file(qpfile, "0 I 20\n"));
    // Turns the placeholders into real paths. Other texts pass unchanged, including bad ones such
    // as /nonexistent/qp.
    auto value = [&](const char *v) -> std::string {
        if (!strcmp(v, "QPFILE"))
            return qpfile;
        if (!strcmp(v, "TCOUT"))
            return dir.file("tc.txt");
        if (!strcmp(v, "OUT"))
            return dir.file("o.264");
        return v;
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        std::vector<std::string> words = {std::string("--") + r.name};
        if (r.has_arg)
            words.push_back(value(r.good));
        // An output and an input are always supplied, so a failure can only come from the option
        // being tried.
        words.insert(words.end(), {"-o", dir.file("out.264"), "in.y4m"});
        // These four print a text and stop, so they are expected to return 1 where the others
        // return 0.
        bool ends = !strcmp(r.name, "help") || !strcmp(r.name, "longhelp") || !strcmp(r.name, "fullhelp") ||
                    !strcmp(r.name, "version");
        Parsed p = parse(words);
        EXPECT_EQ(p.result, ends ? 1 : 0) << p.err;
        if (ends) {
            EXPECT_FALSE(p.out.empty());
        } else if (strcmp(r.name, "visualize")) {
            // A good value must be accepted without any output. visualize is left out because it
            // prints a warning, which is compared after the loop.
            EXPECT_EQ(p.err, "");
        }
        if (!r.has_arg) {  // no argument: the next word is the input file
            // getopt_long refuses "--name=1" for an option declared without an argument, so this
            // catches a wrong has_arg from the user's side.
            EXPECT_EQ(parse({std::string("--") + r.name + "=1", "-o", "x.264", "in.y4m"}).result, -1);
            continue;
        }
        // The option is the last word here, so there is nothing left for it to take as its value.
        EXPECT_EQ(parse({std::string("--") + r.name}).result, -1);  // missing argument
        if (!r.bad)
            continue;
        Parsed b = parse({std::string("--") + r.name, value(r.bad), "-o", dir.file("out.264"), "in.y4m"});
        EXPECT_EQ(b.result, -1);
        EXPECT_NE(b.err, "");
        // Options with code 0 or a letter share one message that uses the long name, for instance
        // "invalid argument: bframes = x". Those with larger codes have wordings of their own, so
        // for them only some text is required here.
        if (r.code == 0 || (r.code < 256 && r.code != 'o')) {
            EXPECT_EQ(b.err, std::string("zelk [error]: invalid argument: ") + r.name + " = " + r.bad + "\n");
        }
    }
    EXPECT_EQ(parse({"--visualize", "-o", "x.264", "in.y4m"}).err,
              "zelk [warning]: not compiled with visualization support\n");
}

TEST(CommandLine, FrontEndOptionMessages) {
    struct Case {
        std::vector<std::string> words;
        const char *err;
    } cases[] = {
        {{"--muxer", "avi", "-o", "x", "in"}, "zelk [error]: Unknown muxer `avi'\n"},
        {{"--stdin", "avi", "-o", "x", "in"}, "zelk [error]: Unknown demuxer `avi'\n"},
        {{"--pulldown", "33", "-o", "x", "in"}, "zelk [error]: Unknown pulldown `33'\n"},
        {{"--qpfile", "/nonexistent/qp", "-o", "x", "in"}, "zelk [error]: can't open qpfile `/nonexistent/qp'\n"},
        {{"--qpfile", "/dev/null", "-o", "x", "in"},
         "zelk [error]: qpfile incompatible with non-regular file `/dev/null'\n"},
        {{"--tcfile-out", "/nonexistent/tc", "-o", "x", "in"}, "zelk [error]: can't open `/nonexistent/tc'\n"},
        {{"-o", "x"}, "zelk [error]: No input file. Run zelk --help for a list of options.\n"},
        {{"in"}, "zelk [error]: No output file. Run zelk --help for a list of options.\n"},
        {{"-b", "x", "-o", "x", "in"}, "zelk [error]: invalid argument: bframes = x\n"},
        {{"-f", "x", "-o", "x", "in"}, "zelk [error]: invalid argument: filter = x\n"},
    };
    // Each case but two adds "-o x in", so that just one thing is wrong; the two leave out the
    // input or the output on purpose. The last cases show that a short option is reported by a
    // long name: -b as bframes, and -f as filter although deblock has the same code.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.err);
        Parsed p = parse(c.words);
        EXPECT_EQ(p.result, -1);
        EXPECT_EQ(p.err, c.err);
    }
    Parsed unknown = parse({"--no-such-option", "-o", "x", "in"});
    EXPECT_EQ(unknown.result, -1);
    // Only the option's name is searched for, which leaves the wording around it free.
    EXPECT_NE(unknown.err.find("no-such-option"), std::string::npos);
}

TEST(CommandLine, FrontEndOptionEffects) {
    Parsed p = parse({"--seek", "50", "--frames", "100", "--no-progress", "--muxer", "MKV", "--demuxer", "Y4M",
                      "--index", "i", "--input-res", "64x48", "--input-csp", "i422", "--timebase", "1/90",
                      "--vf", "crop:1", "--video-filter", "crop:2", "--pulldown", "EURO", "--tcfile-in", "t",
                      "--profile", "main", "--thread-input", "-o", "out.mkv", "in.y4m", "extra"});
    ASSERT_EQ(p.result, 0) << p.err;
    // One --seek fills two structures: the front end's first frame and the seek position handed to
    // the input.
    EXPECT_EQ(p.opt.i_first_frame, 50);
    EXPECT_EQ(p.input_opt.i_seek, 50);
    EXPECT_EQ(p.param.i_frame_count, 100);
    EXPECT_EQ(p.opt.b_show_progress, 0);
    // MKV and Y4M were given in capitals; the parser stores the names in lower case.
    EXPECT_STREQ(p.cli.psz_muxer, "mkv");
    EXPECT_STREQ(p.cli.psz_demuxer, "y4m");
    EXPECT_STREQ(p.input_opt.psz_index, "i");
    EXPECT_STREQ(p.input_opt.psz_resolution, "64x48");
    EXPECT_STREQ(p.input_opt.psz_colorspace, "i422");
    EXPECT_STREQ(p.input_opt.psz_timebase, "1/90");
    EXPECT_STREQ(p.cli.psz_vf, "crop:2");  // the last one wins
    // EURO is accepted in capitals too, and selects mode 6.
    EXPECT_EQ(p.opt.i_pulldown_mode, 6);
    EXPECT_STREQ(p.cli.psz_tcfile_in, "t");
    EXPECT_STREQ(p.cli.psz_profile, "main");
    EXPECT_EQ(p.cli.b_thread_input, 1);
    EXPECT_STREQ(p.cli.psz_output, "out.mkv");
    // The first plain word becomes the input; the trailing "extra" is accepted and has no effect
    // on it.
    EXPECT_STREQ(p.cli.psz_input, "in.y4m");

    // A negative seek is raised to 0, so -5 starts at the first frame, and a frame count of 0 is
    // taken as given.
    Parsed neg = parse({"--seek", "-5", "--frames", "0", "-o", "x", "in"});
    EXPECT_EQ(neg.opt.i_first_frame, 0);
    EXPECT_EQ(neg.param.i_frame_count, 0);
    // --stdout is another name for --muxer and fills the same field, even with an output file
    // named.
    EXPECT_STREQ(parse({"--stdout", "flv", "-o", "x", "in"}).cli.psz_muxer, "flv");

    // Log levels: names, numbers, and any other text as atoi gives it.
    struct Level {
        std::vector<std::string> words;
        int level;
    } levels[] = {
        {{"--log-level", "2"}, 2},       {{"--log-level", "info"}, 2}, {{"--log-level", "DEBUG"}, 3},
        {{"--log-level", "none"}, -1},   {{"--log-level", "loud"}, 0}, {{"--quiet"}, -1},
        {{"--verbose"}, 3},              {{"-v"}, 3},                  {{"--quiet", "-v"}, 3},
        {{}, 2},
    };
    // When several level options are given the last one wins: --quiet followed by -v ends at 3,
    // not -1. "loud" is no known name and has no digits, so it becomes 0.
    for (const Level &l : levels) {
        std::vector<std::string> w = l.words;
        w.insert(w.end(), {"-o", "x", "in"});
        Parsed q = parse(w);
        EXPECT_EQ(q.param.i_log_level, l.level);
        // The global level must follow the parameter. The final case, with no level option, comes
        // after one that left 3 behind and still expects 2, so the parser has to reset the level
        // itself.
        EXPECT_EQ(fe_log_level, l.level);
    }

    // Given or not: frame rate, interlacing, references (long and short forms).
    Parsed g = parse({"--fps", "30", "--tff", "-r", "4", "-o", "x", "in"});
    EXPECT_EQ(g.cli.b_fps_given, 1);
    // A given frame rate also switches off variable frame rate input.
    EXPECT_EQ(g.param.b_vfr_input, 0);
    // The rate is held in thousandths, so "30" gives a numerator of 30000.
    EXPECT_EQ(g.param.i_fps_num, 30000u);
    EXPECT_EQ(g.cli.b_interlace_given, 1);
    EXPECT_EQ(g.param.b_interlaced, 1);
    // Kept apart from the value itself, so later code can tell a reference count chosen by the
    // user from one that came from a default or a preset.
    EXPECT_EQ(g.cli.b_ref_given, 1);
    EXPECT_EQ(g.param.i_ref, 4);
    // -r and --ref reach the parser as the same code, so both must set the mark.
    Parsed r = parse({"--ref", "5", "-o", "x", "in"});
    EXPECT_EQ(r.cli.b_ref_given, 1);
    // Without options the marks stay 0, even though the parameters themselves have default values.
    Parsed none = parse({"-o", "x", "in"});
    EXPECT_EQ(none.cli.b_fps_given, 0);
    EXPECT_EQ(none.cli.b_interlace_given, 0);
    EXPECT_EQ(none.cli.b_ref_given, 0);
}

// Presets and tunes apply first, whatever their place; the placebo preset or
// --slow-firstpass keep a first pass's analysis.
TEST(CommandLine, PresetsFirstAndFastFirstPass) {
    // --bframes stands before the preset here, yet its 1 survives while the reference count of 16
    // comes from veryslow. Applying options strictly from left to right would let the preset
    // overwrite the 1.
    Parsed p = parse({"--bframes", "1", "--preset", "veryslow", "-o", "x", "in"});
    EXPECT_EQ(p.param.i_bframes, 1);
    EXPECT_EQ(p.param.i_ref, 16);
    // The first pass cuts the references of the slow preset down to 1; the last case below shows
    // the preset's own value, 5.
    Parsed fast = parse({"--preset", "slow", "--pass", "1", "-o", "x", "in"});
    EXPECT_EQ(fast.param.i_ref, 1);
    // placebo keeps its 16 references in a first pass without needing --slow-firstpass.
    Parsed placebo = parse({"--preset", "placebo", "--pass", "1", "-o", "x", "in"});
    EXPECT_EQ(placebo.param.i_ref, 16);
    Parsed slow = parse({"--preset", "slow", "--pass", "1", "--slow-firstpass", "-o", "x", "in"});
    EXPECT_EQ(slow.param.i_ref, 5);
}

}  // namespace
