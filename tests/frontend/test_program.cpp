// The program from the command line to the end of the encode: module selection, the
// wrappers, the filter chain, and the messages and exit status of inputs, options and
// outputs that fail. In-process runs use the fake encoder; the built program is run
// where its exit status is what matters.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>

#include "fake_encoder.h"
#include "frontend/output/flv.h"
#include "frontend/output/matroska.h"
#include "frontend/output/raw.h"
#include "frontend/program.h"
#include "rawio_support.h"
#include "support/process.h"

namespace {

using namespace zelk;
using rawio_test::read_file;
using rawio_test::TempDir;
using rawio_test::write_file;

// A YUV4MPEG2 file of frames 32x16 pictures, each plane filled with its frame number.
std::string y4m(int frames, const std::string &header = "YUV4MPEG2 W32 H16 F25:1 Ip A1:1 C420jpeg\n") {
    // A 32x16 picture in 4:2:0 takes 32 * 16 * 3 / 2 = 768 bytes. Since every byte equals the
    // frame number, a test can tell from first_luma which source frame reached the encoder.
    // Numbers above 255 would wrap, so longer clips lose that identity.
    std::string s = header;
    for (int f = 0; f < frames; f++)
        s += "FRAME\n" + std::string(32 * 16 * 3 / 2, static_cast<char>(f));
    return s;
}

// What one in-process run leaves behind: the return value of program_run and all it wrote to
// standard error.
struct Outcome {
    int result;
    std::string err;
};

// Base of the in-process tests. It adds a temporary directory to the fake encoder's fixture, and e
// holds what the encoder was opened with and which pictures it saw.
struct Program : fake_encoder::Fixture {
    TempDir dir;
    void SetUp() override {
        Fixture::SetUp();
        e.delay = 1;
    }
    // program_run with the fake encoder and standard error captured.
    Outcome run_in_process(std::vector<std::string> words) {
        // The program name takes the place of argv[0]. It goes in before any pointer is taken,
        // since inserting later would move the strings and leave argv dangling.
        words.insert(words.begin(), "zelk");
        std::vector<char *> argv;
        for (auto &w : words)
            argv.push_back(w.data());
        // argv ends with a null pointer as in a real main, and the count passed below leaves it
        // out.
        argv.push_back(nullptr);
        // Tests call this several times, so the record of the previous run is wiped first. That
        // also clears the delay set in SetUp, which is why it is set again here.
        e = {};
        e.delay = 1;
        // The flag is a global that would carry over from an earlier run in the same process.
        ctrl_c_flag = 0;
        testing::internal::CaptureStderr();
        int r = program_run(static_cast<int>(words.size()), argv.data(), &fake_encoder::api);
        return {r, testing::internal::GetCapturedStderr()};
    }
    // Writes the data under the temporary directory and returns the full path. The check is EXPECT
    // because ASSERT cannot be used in a function that returns a value. A second call with the
    // same name addresses the same path.
    std::string file(const std::string &name, const std::string &data) {
        std::string path = dir.file(name);
        EXPECT_TRUE(write_file(path, data));
        return path;
    }
};

// One row of the output table: the options and file name that select a module, and the encoder
// settings and leading bytes that module must bring about.
struct OutputCase {
    std::vector<std::string> options;
    const char *name;
    const fe_output *module;
    int annexb, repeat_headers, dts_compress;
    std::string magic;
};

// Shows the precedence: --muxer and --stdout override the extension, extensions and muxer names
// match in any case, and a name without an extension gives raw. Only raw wants Annex B start codes
// and repeated headers, and only FLV wants compressed decoding timestamps.
TEST_F(Program, OutputModuleByExtensionAndMuxer) {
    std::string in = file("in.y4m", y4m(3));
    const OutputCase cases[] = {
        {{}, "o.264", &raw_output, 1, 1, 0, "H"},
        {{}, "o.mkv", &mkv_output, 0, 0, 0, "\x1a\x45\xdf\xa3"},
        {{}, "o.MKV", &mkv_output, 0, 0, 0, "\x1a\x45\xdf\xa3"},
        {{}, "o.flv", &flv_output, 0, 0, 1, "FLV"},
        {{}, "noext", &raw_output, 1, 1, 0, "H"},
        {{"--muxer", "raw"}, "o.mkv", &raw_output, 1, 1, 0, "H"},
        {{"--muxer", "FLV"}, "o.264", &flv_output, 0, 0, 1, "FLV"},
        {{"--stdout", "mkv"}, "o.264", &mkv_output, 0, 0, 0, "\x1a\x45\xdf\xa3"},
    };
    for (const OutputCase &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> w = c.options;
        std::string out = dir.file(c.name);
        w.insert(w.end(), {"--no-progress", "-o", out, in});
        Outcome r = run_in_process(w);
        ASSERT_EQ(r.result, 0) << r.err;
        // The active output is a separate object from the module's own, so the two are matched by
        // their open_file function and not by address.
        EXPECT_EQ(fe_active_output.open_file, c.module->open_file);
        EXPECT_EQ(e.opened.b_annexb, c.annexb);
        EXPECT_EQ(e.opened.b_repeat_headers, c.repeat_headers);
        EXPECT_EQ(e.opened.b_dts_compress, c.dts_compress);
        std::string bytes = read_file(out);
        // "H" is a marker for raw output and not a signature to look for. Such a file has no
        // container header, so its exact size of 300 bytes for three pictures is checked instead.
        if (c.magic == "H")  // raw: the pictures' NAL bytes, nothing else
            EXPECT_EQ(bytes.size(), 300u);
        else
            EXPECT_EQ(bytes.substr(0, c.magic.size()), c.magic);
        EXPECT_EQ(e.seen.size(), 3u);
        EXPECT_NE(r.err.find("encoded 3 frames"), std::string::npos) << r.err;
    }
}

// A demuxer given by name is tried alone, while the .mp4 file without one passes through ffms,
// lavf, avs and raw in that order, each leaving its own error. The .avs extension is a fixed
// choice, so its final message lacks "via any method!".
TEST_F(Program, ModulesThatCannotOpenTheirInput) {
    std::string in = file("in.y4m", y4m(1));
    std::string avs = file("script.avs", "clip");
    std::string mp4 = file("clip.mp4", std::string(300, 'x'));
    // Holds 768 * 2 bytes, which is two 32x16 pictures. No --input-res is given later, so the size
    // has to come from the file name.
    std::string raw = file("in_32x16.mkv", std::string(768 * 2, 'x'));
    struct Case {
        std::vector<std::string> words;
        std::string err;
    } cases[] = {
        {{"--demuxer", "lavf", "-o", dir.file("o.264"), mp4},
         "lavf [error]: could not open input file\n"
         "zelk [error]: could not open input file `" + mp4 + "' via any method!\n"},
        {{"--demuxer", "ffms", "-o", dir.file("o.264"), mp4},
         "ffms [error]: could not create index\n"
         "zelk [error]: could not open input file `" + mp4 + "' via any method!\n"},
        {{"-o", dir.file("o.264"), avs},
         "avs [error]: failed to load avisynth\n"
         "zelk [error]: could not open input file `" + avs + "'\n"},
        {{"-o", dir.file("o.264"), mp4},
         "ffms [error]: could not create index\n"
         "lavf [error]: could not open input file\n"
         "avs [error]: failed to load avisynth\n"
         "raw [error]: raw input requires a resolution.\n"
         "zelk [error]: could not open input file `" + mp4 + "' via any method!\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.words.back());
        Outcome r = run_in_process(c.words);
        EXPECT_EQ(r.result, -1);
        // The indexing progress line is cleared with blanks and a carriage return.
        std::string err = r.err;
        // Removes everything from the start of the line up to and including the carriage return,
        // as a terminal would overwrite it. Each pass drops at least that one character, so the
        // loop ends. In "a\nxx\rb\n" the match is at 4 and the line starts at 2, which leaves
        // "a\nb\n".
        for (size_t at; (at = err.find("\r")) != std::string::npos;) {
            size_t start = err.rfind('\n', at);
            start = start == std::string::npos ? 0 : start + 1;
            err.erase(start, at + 1 - start);
        }
        // The whole text is compared, so both the order of the attempts and the absence of further
        // messages are covered.
        EXPECT_EQ(err, c.err);
        // An input that fails to open must end the run before the encoder is called at all.
        EXPECT_TRUE(e.order.empty());
    }
    // An automatic choice that no container module opens falls back to raw.
    Outcome r = run_in_process({"--no-progress", "-o", dir.file("o.264"), raw});
    EXPECT_EQ(r.result, 0) << r.err;
    EXPECT_NE(r.err.find("raw [info]: 32x16p 0:0 @ 25/1 fps (cfr)\n"), std::string::npos) << r.err;
    EXPECT_EQ(e.seen.size(), 2u);
}

// Files the decoding inputs open, through the filter chain into an MP4 file: a YUV4MPEG2
// stream under a name no fixed choice knows.
TEST_F(Program, DecodingInputsThroughTheChainIntoMp4) {
    // Luma starts at 40 so that a decoded picture cannot be mistaken for an empty one, and the
    // three values give away a lost or reordered frame.
    std::string frames = "YUV4MPEG2 W32 H16 F25:1 Ip A1:1 C420mpeg2\n";
    for (int f = 0; f < 3; f++)
        frames += "FRAME\n" + std::string(32 * 16 * 3 / 2, static_cast<char>(40 + f));
    std::string in = file("in.dat", frames);
    struct Case {
        std::vector<std::string> options;
        std::string log;
    } cases[] = {
        {{}, "ffms [info]: 32x16p 1:1 @ 25/1 fps (vfr)\n"},
        {{"--demuxer", "ffms"}, "ffms [info]: 32x16p 1:1 @ 25/1 fps (vfr)\n"},
        {{"--demuxer", "lavf"}, "lavf [info]: 32x16p 1:1 @ 25/1 fps (vfr)\n"},
        {{"--demuxer", "lavf", "--fps", "50"}, "lavf [info]: 32x16p 1:1 @ 25/1 fps (cfr)\n"},  // --fps: no timestamps
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.log);
        std::string out = dir.file("o.mp4");
        std::vector<std::string> w = c.options;
        // The input path must stay last and the per-case options come first, so the same tail
        // serves each row.
        w.insert(w.end(), {"--no-progress", "-o", out, in});
        Outcome r = run_in_process(w);
        ASSERT_EQ(r.result, 0) << r.err;
        EXPECT_NE(r.err.find(c.log), std::string::npos) << r.err;
        // A resize message would mean that the pictures were converted. These are already 4:2:0
        // and should pass with their values untouched, which the luma check below relies on.
        EXPECT_EQ(r.err.find("resize ["), std::string::npos) << r.err;  // yuv420p passes relabelled
        ASSERT_EQ(e.seen.size(), 3u);
        for (int f = 0; f < 3; f++)
            EXPECT_EQ(e.seen[f].first_luma, 40 + f);
        EXPECT_EQ(e.opened.b_annexb, 0);
        EXPECT_EQ(e.opened.b_repeat_headers, 0);
        // An MP4 file begins with a four-byte box size, so the box type and the major brand are
        // read from offset 4.
        EXPECT_EQ(read_file(out).substr(4, 8), "ftypavc1");
    }
    // 4:2:2 is converted twice: normalised to i422, then to the encoder's i420.
    std::string in422 = file("in422.dat", "YUV4MPEG2 W32 H16 F25:1 Ip C422\nFRAME\n" + std::string(32 * 16 * 2, 'x'));
    Outcome r = run_in_process({"--demuxer", "lavf", "--no-progress", "-o", dir.file("o.mkv"), in422});
    ASSERT_EQ(r.result, 0) << r.err;
    // Only the conversion to the encoder's format is looked for here; i_csp below confirms that
    // the encoder was opened with I420.
    EXPECT_NE(r.err.find("resize [warning]: converting from yuv422p to yuv420p\n"), std::string::npos) << r.err;
    EXPECT_EQ(e.seen.size(), 1u);
    EXPECT_EQ(e.opened.i_csp, ZELK_CSP_I420);
}

// The log prefix follows the extension as it is spelled in the file name, so a.Y4M logs as "Y4M".
// With --demuxer RAW the prefix is "raw" in lower case, and the .y4m extension is ignored. Raw
// input knows no sample aspect ratio and reports 0:0 unless --sar gives one.
TEST_F(Program, InputModuleAndItsLogName) {
    std::string y = y4m(2);
    std::string raw(768 * 2, 'r');
    struct Case {
        std::vector<std::string> options;
        std::string name, data, info;
    } cases[] = {
        {{}, "a.y4m", y, "y4m [info]: 32x16p 1:1 @ 25/1 fps (cfr)\n"},
        {{}, "a.Y4M", y, "Y4M [info]: 32x16p 1:1 @ 25/1 fps (cfr)\n"},
        {{"--demuxer", "y4m"}, "a.dat", y, "y4m [info]: 32x16p 1:1 @ 25/1 fps (cfr)\n"},
        {{"--input-res", "32x16"}, "a.yuv", raw, "yuv [info]: 32x16p 0:0 @ 25/1 fps (cfr)\n"},
        {{"--input-res", "32x16"}, "a.YUV", raw, "YUV [info]: 32x16p 0:0 @ 25/1 fps (cfr)\n"},
        {{"--input-res", "32x16", "--demuxer", "RAW"}, "a.y4m", raw, "raw [info]: 32x16p 0:0 @ 25/1 fps (cfr)\n"},
        {{"--input-res", "32x16", "--fps", "30000/1001", "--sar", "4:3"}, "a.yuv", raw,
         "yuv [info]: 32x16p 4:3 @ 30000/1001 fps (cfr)\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string in = file(c.name, c.data);
        std::vector<std::string> w = c.options;
        w.insert(w.end(), {"--no-progress", "-o", dir.file("o.264"), in});
        Outcome r = run_in_process(w);
        EXPECT_EQ(r.result, 0) << r.err;
        // Anchored at offset 0: the description of the input has to be the first thing written.
        EXPECT_EQ(r.err.substr(0, c.info.size()), c.info) << r.err;
        EXPECT_EQ(e.seen.size(), 2u);
    }
}

// Follows the stream header and the frame range into the encoder parameters. The rate of
// 30000/1001 is constant, so the timebase is its inverse, 1001/30000.
TEST_F(Program, StreamDescriptionReachesTheEncoder) {
    std::string in = file("in.y4m", y4m(120, "YUV4MPEG2 W32 H16 F30000:1001 It A10:11 C420\n"));
    Outcome r = run_in_process({"--frames", "100", "--seek", "50", "--no-progress", "-o", dir.file("o.264"), in});
    ASSERT_EQ(r.result, 0) << r.err;
    // Both options apply to the source: seeking leaves 120 - 50 = 70 frames, and the limit of 100
    // does not cut that further. The announced frame count must agree with what is delivered.
    EXPECT_EQ(e.seen.size(), 70u);  // --frames 100 --seek 50 on 120 frames
    EXPECT_EQ(e.seen.front().first_luma, 50);
    EXPECT_EQ(e.opened.i_frame_count, 70);
    EXPECT_EQ(e.opened.i_width, 32);
    EXPECT_EQ(e.opened.i_height, 16);
    EXPECT_EQ(e.opened.i_csp, ZELK_CSP_I420);
    EXPECT_EQ(e.opened.i_fps_num, 30000u);
    EXPECT_EQ(e.opened.i_fps_den, 1001u);
    EXPECT_EQ(e.opened.i_timebase_num, 1001u);
    EXPECT_EQ(e.opened.i_timebase_den, 30000u);
    EXPECT_EQ(e.opened.vui.i_sar_width, 10);
    EXPECT_EQ(e.opened.vui.i_sar_height, 11);
    EXPECT_EQ(e.opened.b_vfr_input, 0);
    EXPECT_EQ(e.opened.b_interlaced, 1);
    EXPECT_EQ(e.opened.b_tff, 1);
    // The header's "It" marks top field first, which switches interlacing on by itself. The user
    // is told, and the match includes the indented second line.
    EXPECT_NE(r.err.find("zelk [warning]: input appears to be interlaced, enabling tff interlaced mode.\n"
                         "                If you want otherwise, use --no-interlaced or --bff\n"),
              std::string::npos)
        << r.err;
    // Given interlacing wins without a warning.
    r = run_in_process({"--no-interlaced", "--frames", "2", "--no-progress", "-o", dir.file("o.264"), in});
    EXPECT_EQ(r.err.find("interlaced mode"), std::string::npos);
    EXPECT_EQ(e.opened.b_interlaced, 0);
}

// A level lowers the reference count to what its DPB holds at the picture's size, unless
// --ref or -r gives it. The oracle counts frames with the standard's MaxDpbMbs.
TEST_F(Program, LevelLowersTheReferenceCount) {
    const struct {
        const char *level;
        int max_dpb_mbs;
    } levels[] = {{"1", 396},     {"1b", 396},     {"1.1", 900},    {"1.2", 2376},   {"1.3", 2376},  {"2", 2376},
                  {"2.1", 4752},  {"2.2", 8100},   {"3", 8100},     {"3.1", 18000},  {"3.2", 20480}, {"4", 32768},
                  {"4.1", 32768}, {"4.2", 34816},  {"5", 110400},   {"5.1", 184320}};
    struct Size {
        int width, height;
        std::string path;
    } sizes[] = {{176, 144, ""}, {352, 288, ""}, {1280, 720, ""}, {1918, 1082, ""}};
    // Each file holds exactly one 4:2:0 picture and is named after its width, so the widths must
    // differ or one size would overwrite another.
    for (Size &z : sizes)
        z.path = file("in" + std::to_string(z.width) + ".yuv", std::string(z.width * z.height * 3 / 2, 'r'));
    // Each level at each size, from the default 3 and from veryslow's 16 references.
    for (const auto &l : levels) {
        // The loops cross every level with every size and both starting counts, so the trace has
        // to name all three for a failure to be found.
        for (const Size &z : sizes) {
            for (int preset_ref : {3, 16}) {
                SCOPED_TRACE(std::string("level ") + l.level + " at " + std::to_string(z.width) + "x" +
                             std::to_string(z.height) + " from " + std::to_string(preset_ref));
                std::vector<std::string> w = {"--level", l.level, "--input-res",
                                              std::to_string(z.width) + "x" + std::to_string(z.height)};
                // No --ref is passed here, because a count given by the user would switch the
                // lowering off. The preset is the way to start from 16.
                if (preset_ref == 16)
                    w.insert(w.end(), {"--preset", "veryslow"});
                w.insert(w.end(), {"--no-progress", "-o", dir.file("o.264"), z.path});
                Outcome r = run_in_process(w);
                ASSERT_EQ(r.result, 0) << r.err;
                // Partial macroblocks count as whole ones: 1918x1082 gives 120 * 68 = 8160. At
                // level 4 that leaves 32768 / 8160 = 4 frames, so a count of 16 drops to 4 and the
                // default of 3 stays.
                const int mbs = ((z.width + 15) / 16) * ((z.height + 15) / 16);
                const int fit = l.max_dpb_mbs / mbs;
                // The level only lowers the count, never raises it, and one reference always
                // remains. Level 1 at 1280x720 gives 396 / 3600 = 0 frames, which becomes 1.
                EXPECT_EQ(e.opened.i_ref, std::max(1, std::min(preset_ref, fit)));
            }
        }
    }
    // All rows run at 1920x1080, which is 8160 macroblocks. Level 3.1 holds 18000 / 8160 = 2
    // frames and level 5.1 holds 184320 / 8160 = 22, so veryslow keeps its 16 there. The position
    // of --ref before or after --level makes no difference.
    const struct {
        std::vector<std::string> options;
        int ref;
    } cases[] = {
        {{"--level", "3.1"}, 2},                       // 1920x1080: two frames fit
        {{"--level", "3.1", "-r", "4"}, 4},            // a given count stands
        {{"--ref", "4", "--level", "3.1"}, 4},
        {{"--level", "3.1", "--ref", "1"}, 1},
        {{"--level", "1"}, 1},                         // not even one frame fits: one stays
        {{"--level", "5.2"}, 3},                       // not a level of the table
        {{}, 3},                                       // no level
        {{"--preset", "veryslow", "--level", "4"}, 4},
        {{"--preset", "veryslow", "--level", "5.1"}, 16},
    };
    std::string hd = file("hd.yuv", std::string(1920 * 1080 * 3 / 2, 'r'));
    for (const auto &c : cases) {
        std::vector<std::string> w = c.options;
        std::string trace;
        for (const std::string &word : w)
            trace += word + " ";
        SCOPED_TRACE(trace);
        w.insert(w.end(), {"--input-res", "1920x1080", "--no-progress", "-o", dir.file("o.264"), hd});
        Outcome r = run_in_process(w);
        ASSERT_EQ(r.result, 0) << r.err;
        EXPECT_EQ(e.opened.i_ref, c.ref);
    }
}

// A timebase needs variable-rate input, and a fixed rate contradicts a timecode file, so both
// pairs are refused. The timecode file alone turns the constant-rate clip into a variable-rate
// one.
TEST_F(Program, TimebaseOnVariableRateInput) {
    std::string in = file("in.y4m", y4m(3));
    std::string tc = file("tc.txt", "# timecode format v2\n0\n40\n80\n");
    Outcome r = run_in_process({"--timebase", "1/1000", "-o", dir.file("o.264"), in});
    EXPECT_EQ(r.result, -1);
    EXPECT_NE(r.err.find("zelk [error]: --timebase is incompatible with cfr input\n"), std::string::npos);
    r = run_in_process({"--fps", "25", "--tcfile-in", tc, "-o", dir.file("o.264"), in});
    EXPECT_EQ(r.result, -1);
    EXPECT_NE(r.err.find("zelk [error]: --fps + --tcfile-in is incompatible.\n"), std::string::npos);
    r = run_in_process({"--tcfile-in", tc, "--no-progress", "-o", dir.file("o.264"), in});
    ASSERT_EQ(r.result, 0) << r.err;
    EXPECT_EQ(e.opened.b_vfr_input, 1);
    ASSERT_EQ(e.seen.size(), 3u);
    // Converts the timestamp to milliseconds, so the check holds for whichever timebase was
    // chosen. With 1/25 the third picture would have pts 2, and 2 * 1 * 1000 / 25 = 80, the last
    // line of the timecode file.
    EXPECT_EQ(e.seen[2].pts * e.opened.i_timebase_num * 1000 / e.opened.i_timebase_den, 80);
}

TEST_F(Program, FiltersFromTheCommandLine) {
    // 190 frames through select_every:4,1,0 deliver 96, and the count says so.
    std::string in = file("in.y4m", y4m(190));
    Outcome r = run_in_process({"--vf", "select_every:4,1,0", "--no-progress", "-o", dir.file("o.264"), in});
    ASSERT_EQ(r.result, 0) << r.err;
    // The 190 frames make 47 full groups of four and one group of two. Two frames are taken from
    // each, so 47 * 2 + 2 = 96 remain.
    EXPECT_EQ(e.opened.i_frame_count, 96);
    EXPECT_EQ(e.seen.size(), 96u);
    // The offsets are applied in the order given, so the last group delivers frame 189 and then
    // 188.
    EXPECT_EQ(e.seen.back().first_luma, static_cast<uint8_t>(188));
    // Two of every four frames halve the rate: 25 * 2 / 4 = 12.5, written as 25/2.
    EXPECT_EQ(e.opened.i_fps_num, 25u);
    EXPECT_EQ(e.opened.i_fps_den, 2u);

    r = run_in_process({"--vf", "crop:0,0,16,0", "--frames", "1", "--no-progress", "-o", dir.file("o.264"), in});
    ASSERT_EQ(r.result, 0) << r.err;
    // Cropping 16 columns from a width of 32 leaves 16.
    EXPECT_EQ(e.opened.i_width, 16);

    // Some filters exist but may not be named by the user, and they are refused even behind a
    // valid one, as in the chain that starts with crop. An unknown name gets a different message
    // from the program itself.
    struct Case {
        const char *vf;
        std::string err;
    } cases[] = {
        {"source", "source [error]: the source filter is always the first and cannot be added\n"},
        {"cache", "cache [error]: the cache filter is added by other filters, not by name\n"},
        {"cache:4", "cache [error]: the cache filter is added by other filters, not by name\n"},
        {"crop:0,0,0,0/source", "source [error]: the source filter is always the first and cannot be added\n"},
        {"blur", "zelk [error]: invalid filter `blur'\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.vf);
        r = run_in_process({"--vf", c.vf, "-o", dir.file("o.264"), in});
        EXPECT_EQ(r.result, -1);
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        EXPECT_TRUE(e.order.empty());
    }
    // An odd size cannot become 4:2:0.
    std::string odd = file("odd.y4m", "YUV4MPEG2 W31 H16 F25:1 C444\n");
    // The file consists of a header without frames, so the refusal has to come from the announced
    // size alone.
    r = run_in_process({"-o", dir.file("o.264"), odd});
    EXPECT_EQ(r.result, -1);
    EXPECT_NE(r.err.find("resize [error]: resolution 31x16 is not compliant with colorspace i420\n"), std::string::npos)
        << r.err;
}

// Each input ends in the middle of a third picture, with 100 or 300 of its 768 bytes. The fragment
// is dropped, and the run still counts as a success with the two whole pictures.
TEST_F(Program, TruncatedInputsEndTheEncode) {
    std::string half_y4m = y4m(2) + "FRAME\n" + std::string(100, 'x');
    std::string half_raw = std::string(768 * 2 + 300, 'r');
    struct Case {
        std::vector<std::string> options;
        std::string name, data;
    } cases[] = {
        {{}, "t.y4m", half_y4m},
        {{"--input-res", "32x16"}, "t.yuv", half_raw},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> w = c.options;
        w.insert(w.end(), {"--no-progress", "-o", dir.file("o.264"), file(c.name, c.data)});
        Outcome r = run_in_process(w);
        EXPECT_EQ(r.result, 0) << r.err;
        EXPECT_EQ(e.seen.size(), 2u);
        EXPECT_NE(r.err.find("encoded 2 frames"), std::string::npos);
    }
}

// A zero on either side of the fraction is refused, however it is written. The fraction printed
// depends on the spelling, so only the start of the message is compared.
TEST_F(Program, ZeroFrameRateIsRefused) {
    std::string in = file("in.y4m", y4m(2));
    for (const char *fps : {"0", "0/1", "25/0", "0.0"}) {
        SCOPED_TRACE(fps);
        Outcome r = run_in_process({"--fps", fps, "-o", dir.file("o.264"), in});
        EXPECT_EQ(r.result, -1);
        EXPECT_NE(r.err.find("zelk [error]: invalid frame rate "), std::string::npos) << r.err;
        EXPECT_TRUE(e.order.empty());
    }
    // Raw input has no rate of its own in the file, so the option is tried on that path as well.
    std::string raw = file("in.yuv", std::string(768, 'r'));
    Outcome r = run_in_process({"--input-res", "32x16", "--fps", "0", "-o", dir.file("o.264"), raw});
    EXPECT_EQ(r.result, -1);
}

// On Linux /dev/full opens normally and fails each write for lack of space. The error therefore
// appears only after the output was opened, and it must still reach the return value.
TEST_F(Program, OutputThatCannotBeWrittenIsNotASuccess) {
    std::string in = file("in.y4m", y4m(3));
    Outcome r = run_in_process({"--no-progress", "-o", "/dev/full", in});
    EXPECT_EQ(r.result, -1) << r.err;
}

// The built program: messages and exit status.
struct ProgramRun {
    // Runs the executable named by ZELK_PROGRAM as a separate process and keeps its output and
    // exit status. Whether it started at all has to be checked before the rest is used.
    testsupport::ProcessResult r;
    explicit ProgramRun(std::vector<std::string> args) {
        args.insert(args.begin(), ZELK_PROGRAM);
        r = testsupport::run_process(args);
    }
};

TEST(ProgramBinary, FailuresGiveTheirMessageAndStatus) {
    TempDir dir;
    std::string good = dir.file("in.y4m");
    ASSERT_TRUE(write_file(good, y4m(2)));
    // Writes a file and returns its path, so a row can create its own input. All rows are built
    // before the first run, which lets later ones reuse in.yuv by name. The paths missing.y4m and
    // none.txt are never written, because their rows need files that do not exist.
    auto with = [&](const std::string &name, const std::string &data) {
        EXPECT_TRUE(write_file(dir.file(name), data));
        return dir.file(name);
    };
    struct Case {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"-o", dir.file("o.264"), with("bad1.y4m", "YUV4MPEG2 W32 H16 C420p10\n")},
         "y4m [error]: unsupported colorspace `420p10'\n"},
        {{"-o", dir.file("o.264"), with("bad2.y4m", "YUV4MPEG2 W32 H16 C422p12 F25:1\n")},
         "y4m [error]: unsupported colorspace `422p12'\n"},
        {{"-o", dir.file("o.264"), with("bad3.y4m", "YUV4MPEG2 W32\n")},
         "y4m [error]: stream header gives no picture size\n"},
        {{"-o", dir.file("o.264"), with("bad4.y4m", "YUV4MPEG2 W32 H16")},
         "y4m [error]: stream header is missing or incomplete\n"},
        {{"-o", dir.file("o.264"), with("bad5.y4m", "RIFF....")},
         "y4m [error]: stream header is missing or incomplete\n"},
        {{"-o", dir.file("o.264"), with("bad6.y4m", "RIFF\n")},
         "y4m [error]: not a YUV4MPEG2 stream (no YUV4MPEG2 signature)\n"},
        {{"-o", dir.file("o.264"), dir.file("missing.y4m")},
         "y4m [error]: can't open `" + dir.file("missing.y4m") + "': No such file or directory\n"},
        {{"-o", dir.file("o.264"), with("in.yuv", std::string(100, 'x'))}, "raw [error]: raw input requires a resolution.\n"},
        {{"--input-res", "64y48", "-o", dir.file("o.264"), dir.file("in.yuv")},
         "raw [error]: raw input requires a resolution.\nzelk [error]: could not open input file `"},
        {{"--input-res", "32x16", "--input-csp", "yuyv", "-o", dir.file("o.264"), dir.file("in.yuv")},
         "raw [error]: unsupported colorspace `yuyv'\n"},
        {{"--input-res", "31x16", "--input-csp", "bgr", "-o", dir.file("o.264"), dir.file("in.yuv")},
         "resize [error]: resolution 31x16 is not compliant with colorspace i420\n"},
        {{"--bframes", "many", "-o", dir.file("o.264"), good}, "zelk [error]: invalid argument: bframes = many\n"},
        {{"--pulldown", "33", "-o", dir.file("o.264"), good}, "zelk [error]: Unknown pulldown `33'\n"},
        {{"--muxer", "avi", "-o", dir.file("o.264"), good}, "zelk [error]: Unknown muxer `avi'\n"},
        {{"--qpfile", "/dev/null", "-o", dir.file("o.264"), good},
         "zelk [error]: qpfile incompatible with non-regular file `/dev/null'\n"},
        {{"--tcfile-out", "/nonexistent/dir/tc.txt", "-o", dir.file("o.264"), good},
         "zelk [error]: can't open `/nonexistent/dir/tc.txt'\n"},
        {{"-o", "/nonexistent/dir/o.mp4", good}, "zelk [error]: could not open output file `/nonexistent/dir/o.mp4'\n"},
        {{"--crf", "x", "-o", dir.file("o.264"), good}, "zelk [error]: invalid argument: crf = x\n"},
        {{"--qpfile", dir.file("none.txt"), "-o", dir.file("o.264"), good},
         "zelk [error]: can't open qpfile `" + dir.file("none.txt") + "'\n"},
        {{"-o", "/nonexistent/dir/o.264", good}, "zelk [error]: could not open output file `/nonexistent/dir/o.264'\n"},
        {{"-o", "/nonexistent/dir/o.mkv", good}, "zelk [error]: could not open output file `/nonexistent/dir/o.mkv'\n"},
        {{"--vf", "source", "-o", dir.file("o.264"), good},
         "source [error]: the source filter is always the first and cannot be added\n"},
        {{"--vf", "cache", "-o", dir.file("o.264"), good},
         "cache [error]: the cache filter is added by other filters, not by name\n"},
        {{"--fps", "0", "-o", dir.file("o.264"), good}, "zelk [error]: invalid frame rate 0/1000\n"},
        {{"-o", dir.file("o.264")}, "zelk [error]: No input file. Run zelk --help for a list of options.\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testsupport::command_line(c.args));
        ProgramRun p(c.args);
        ASSERT_TRUE(p.r.started) << p.r.error;
        // A status keeps only the low eight bits, so -1 from the program arrives as 255. A crash
        // or a different error code would not pass as an ordinary failure.
        EXPECT_EQ(p.r.exit_code, 255);
        EXPECT_NE(p.r.err.find(c.err), std::string::npos) << p.r.err << "wanted: " << c.err;
    }
    // Help and version requests are successes and belong on standard output, unlike the messages
    // above, which are looked for on standard error.
    for (const char *text : {"--help", "--longhelp", "--fullhelp", "--version", "-V", "-h"}) {
        ProgramRun p({text});
        EXPECT_EQ(p.r.exit_code, 0) << text;
        EXPECT_FALSE(p.r.out.empty()) << text;
    }
}

// Input from a pipe: "-" is raw, and a named pipe with an unknown extension ends up raw.
TEST(ProgramBinary, PipesAreReadAsRaw) {
    TempDir dir;
    // Only the line describing the input is checked, not the exit status or the number of
    // pictures, because the test supplies no data of its own on standard input.
    ProgramRun p({"--input-res", "32x16", "-o", dir.file("o.264"), "-"});
    EXPECT_NE(p.r.err.find("raw [info]: 32x16p 0:0 @ 25/1 fps (cfr)\n"), std::string::npos) << p.r.err;
    std::string fifo = dir.file("pipe.dat");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // The writer runs in the background since opening a named pipe for writing blocks until a
    // reader appears; in the foreground the shell would never get to start the program. The 768
    // bytes are one picture, and 2>&1 brings the messages into r.out.
    std::string script = "(head -c 768 /dev/zero > '" + fifo + "' &) ; " + std::string(ZELK_PROGRAM) +
                         " --input-res 32x16 -o '" + dir.file("o.264") + "' '" + fifo + "' 2>&1";
    testsupport::ProcessResult r = testsupport::run_process({"/bin/sh", "-c", script});
    EXPECT_NE(r.out.find("raw [info]: 32x16p 0:0 @ 25/1 fps (cfr)\n"), std::string::npos) << r.out;
}

// A pipe is probed once: without --input-res by FFmpeg, which reads a YUV4MPEG2 stream from
// its first byte on; raw data there is not retried as raw after FFmpeg consumed some of it.
TEST(ProgramBinary, PipesAreProbedOnce) {
    TempDir dir;
    std::string fifo = dir.file("pipe.dat");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::string y4m_file = dir.file("in.y4m");
    std::string frames = "YUV4MPEG2 W32 H16 F25:1 Ip A1:1 C420jpeg\n";
    for (int i = 0; i < 2; i++)
        frames += "FRAME\n" + std::string(768, (char)(16 + i));
    ASSERT_TRUE(rawio_test::write_file(y4m_file, frames));
    // The stream goes through cat into the pipe and can be read only once, so a module that
    // consumed its header would leave nothing for the next one to recognise.
    std::string script = "(cat '" + y4m_file + "' > '" + fifo + "' &) ; " + std::string(ZELK_PROGRAM) + " -o '" +
                         dir.file("o.264") + "' '" + fifo + "' 2>&1";
    testsupport::ProcessResult r = testsupport::run_process({"/bin/sh", "-c", script});
    // A regular file with such a name goes to ffms first, as the MP4 test shows; on a pipe lavf
    // has to be the one that opens it.
    EXPECT_NE(r.out.find("lavf [info]: 32x16p 1:1 @ 25/1 fps (vfr)\n"), std::string::npos) << r.out;
    // No line from the raw module may appear, not even an error, since that would mean it was
    // given a turn on the same pipe.
    EXPECT_EQ(r.out.find("raw ["), std::string::npos) << r.out;
}

}  // namespace
