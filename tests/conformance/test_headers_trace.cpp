// SPS, PPS and SEI as the library writes them, read back by FFmpeg's header tracer:
// every field it prints must equal what the records say.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/common.h"
#include "common/params_text.h"
#include "common/util.h"
#include "encoder/level.h"
#include "encoder/nal.h"
#include "encoder/sei.h"
#include "encoder/set.h"
#include "encoder/validate.h"
#include "support/ffmpeg_tools.h"
#include "support/process.h"
#include "support/temp_dir.h"

using namespace zelk;
namespace ts = zelk::testsupport;

namespace {

// Each entry of trace_cases takes one path: its setup function changes the default parameters,
// header_context validates them and builds the SPS and PPS, and write_stream puts one access unit
// in a file. FFmpeg's trace_headers filter prints that file, parse_trace turns the print into
// units of fields, and expect_stream builds the same kind of list from the records. compare_unit
// then walks both lists position by position. write_stream and expect_stream branch on the same
// SPS flags and repeat the same constants, so a unit or value changed in one has to change in the
// other.
void quiet_log(void *, int, const char *, va_list) {}

// An encoder context with parameters, parameter sets and an output group, set up
// the way encoder open leaves them.
struct header_context {
    std::unique_ptr<zelk_encoder> h{new zelk_encoder()};

    // Base values come first and setup last, so a case can override the 352x288 size or anything
    // else set here. Nothing is validated or allocated until open().
    explicit header_context(const std::function<void(zelk_params &)> &setup) {
        // When open() fails at validation, the three buffer pointers that the destructor hands to
        // mem_free are still null from this memset.
        memset(h.get(), 0, sizeof(zelk_encoder));
        zelk_params &p = h->param;
        zelk_params_init_defaults(&p);
        p.i_width = 352;
        p.i_height = 288;
        p.i_threads = 1;
        p.log_callback = quiet_log;
        setup(p);
    }
    ~header_context() {
        mem_free(h->out.bitstream);
        mem_free(h->out.nal);
        mem_free(h->out.nal_buffer);
    }

    // Validation and parameter sets as at open; 0 or -1.
    int open() {
        // Validation comes before everything else because it may change the parameters, and the
        // parameter sets below are built from the changed values.
        if (params_check_and_fix(h.get()) < 0)
            return -1;
        zelk_params &p = h->param;
        // The ratios are reduced before sps_build reads the parameters, so the SPS gets lowest
        // terms: a sample aspect ratio of 720:480 has the common factor 240 and becomes 3:2.
        sar_reduce(h.get(), &p, 1);
        fraction_reduce(&p.i_fps_num, &p.i_fps_den);
        fraction_reduce(&p.i_timebase_num, &p.i_timebase_den);
        h->sps = h->sps_array;
        sps_build(h->sps, p.i_sps_id, &p);
        h->pps = h->pps_array;
        pps_build(h->pps, p.i_sps_id, &p, h->sps);
        // Set after pps_build so that the PPS carries the offset held in the encoder context.
        // expect_pps reads it back from the record for both chroma offset fields.
        h->pps->i_chroma_qp_index_offset = h->i_chroma_qp_offset;
        level_limits_check(h.get(), 1);

        // With one thread the context is its own first thread, so code that goes through thread[0]
        // reaches this same output group.
        h->thread[0] = h.get();
        h->out.i_bitstream = 1 << 20;
        h->out.bitstream = (uint8_t *)mem_alloc(h->out.i_bitstream);
        // Keep this count in mind when adding units: the CBR case is the longest stream, with nine
        // units, one more than the slots allocated here.
        h->out.i_nals_allocated = 8;
        h->out.nal = (zelk_nal *)mem_alloc(8 * sizeof(zelk_nal));
        // 3 << 19 is one and a half times the 1 << 20 bytes of the raw buffer. Escaping can at
        // worst add one emulation prevention byte for every two payload bytes.
        h->out.nal_buffer_size = 3 << 19;
        h->out.nal_buffer = (uint8_t *)mem_alloc(h->out.nal_buffer_size);
        bitstream_ops_init(0, &h->bitstream_ops);
        bits_init(&h->out.bs, h->out.bitstream, h->out.i_bitstream);
        return 0;
    }
};

}  // namespace

namespace {

// An IDR slice of one I_PCM macroblock (CAVLC), or a slice header followed by
// filler slice data (CABAC): the tracer reads slice headers only.
void write_idr_slice(zelk_bitstream *s, const zelk_sps &sps, const zelk_pps &pps) {
    bits_align_word(s);
    bits_write_ue_wide(s, 0);  // first_mb_in_slice
    bits_write_ue_wide(s, 7);  // slice_type: I, every slice of the picture I
    bits_write_ue_wide(s, pps.i_id);
    // frame_num is 0 because the picture is IDR. Its width comes from the SPS, so a wrong
    // log2_max_frame_num there would shift every later field in the trace.
    bits_write(s, sps.i_log2_max_frame_num, 0);
    if (!sps.b_frame_mbs_only)
        bits_write1(s, 0);  // field_pic_flag
    bits_write_ue_wide(s, 0);  // idr_pic_id
    if (sps.i_pic_order_cnt_type == 0) {
        bits_write(s, sps.i_log2_max_pic_order_cnt_lsb, 0);
        if (pps.b_pic_order_present)
            bits_write_se(s, 0);  // delta_pic_order_cnt_bottom
    }
    // These two flags form the reference marking syntax of an IDR picture. They belong here
    // because write_stream opens the slice with a nonzero nal_ref_idc; with 0 they would have to
    // go.
    bits_write1(s, 0);  // no_output_of_prior_pics_flag
    bits_write1(s, 0);  // long_term_reference_flag
    bits_write_se(s, 0);  // slice_qp_delta
    // This field exists only when the PPS sets deblocking_filter_control_present_flag, so writing
    // it without a test relies on pps_build setting that flag. The value 1 also means that no
    // alpha and beta offsets follow.
    bits_write_ue_wide(s, 1);  // disable_deblocking_filter_idc
    if (pps.b_cabac) {
        // i_left counts the free bits of the current word, so a multiple of 8 means a byte
        // boundary. The loop adds ones until it gets there and adds none if the header already
        // ends on a boundary.
        while (s->i_left & 7)
            bits_write1(s, 1);  // cabac_alignment_one_bit
        bits_write(s, 8, 0x55);
    } else {
        if (sps.b_mb_adaptive_frame_field)
            bits_write1(s, 0);  // mb_field_decoding_flag
        bits_write_ue_wide(s, 25);  // I_PCM
        // The low three bits of i_left are exactly the number of bits missing to the next byte:
        // with 13 bits left, 13 & 7 = 5 zeros are written. PCM samples have to start on a byte
        // boundary.
        bits_write(s, s->i_left & 7, 0);  // pcm_alignment_zero_bit
        // 384 samples are one 4:2:0 macroblock at 8 bits: 256 luma and 64 for each of the two
        // chroma planes.
        for (int i = 0; i < 384; i++)
            bits_write(s, 8, 0x80);
    }
    bits_write_trailing(s);
    bits_flush(s);
}

// Wraps one NAL unit: open, let the callback write the payload into the shared bitstream, close. A
// failure sticks, since ok never turns true again, which lets write_stream check it once after the
// last unit.
struct unit_writer {
    zelk_encoder *h;
    bool ok = true;
    void unit(int type, int ref_idc, const std::function<void(zelk_bitstream *)> &write) {
        nal_open_unit(h, type, ref_idc);
        write(&h->out.bs);
        ok = ok && nal_close_unit(h) == 0;
    }
};

// Shared by write_stream and expect_stream. The second filler unit has no bytes at all, which
// covers the case where only the trailing bits remain.
constexpr int FILLER_BYTES = 3;

// The stream: SPS, PPS, buffering period (NAL HRD), version, recovery point,
// picture timing (HRD or pic_struct), the slice, then filler units (CBR HRD).
std::vector<uint8_t> write_stream(header_context &c) {
    zelk_encoder *h = c.h.get();
    const zelk_sps &sps = *h->sps;
    const zelk_pps &pps = *h->pps;
    unit_writer w{h};
    // The parameter sets go first because later units cannot be parsed without them: the widths of
    // the delays in the buffering period and picture timing messages come from the SPS, and the
    // slice header needs both sets. A nal_ref_idc of 3 marks them as reference data, while SEI and
    // filler units use 0.
    w.unit(7, 3, [&](zelk_bitstream *s) { sps_serialize(s, &sps); });
    w.unit(8, 3, [&](zelk_bitstream *s) { pps_serialize(s, &pps); });
    if (sps.vui.b_nal_hrd_parameters_present)
        w.unit(6, 0, [&](zelk_bitstream *s) { buffering_period_sei_write(s, &sps, 90000, 1234); });
    w.unit(6, 0, [&](zelk_bitstream *s) { w.ok = w.ok && version_sei_emit(h, s) == 0; });
    w.unit(6, 0, [&](zelk_bitstream *s) { recovery_point_sei_emit(h, s, 7); });
    // Either flag is enough for a picture timing message, because it has two independent parts:
    // the delays go with the HRD and pic_struct with its own flag. The last argument, 4, is
    // expected to come out as pic_struct 3.
    if (sps.vui.b_nal_hrd_parameters_present || sps.vui.b_pic_struct_present)
        w.unit(6, 0, [&](zelk_bitstream *s) { pic_timing_sei_write(s, &sps, 0, 2, 4); });
    // The slice sits between the SEI units, which must come before the coded picture they
    // describe, and the filler units, which may not come before its first slice.
    w.unit(5, 3, [&](zelk_bitstream *s) { write_idr_slice(s, sps, pps); });
    if (sps.vui.b_nal_hrd_parameters_present && sps.vui.hrd.b_cbr) {
        w.unit(12, 0, [&](zelk_bitstream *s) { filler_data_emit(h, s, FILLER_BYTES); });
        w.unit(12, 0, [&](zelk_bitstream *s) { filler_data_emit(h, s, 0); });
    }
    EXPECT_TRUE(w.ok);
    // nal_package turns the raw units into the final byte stream and returns its total size, or a
    // value of 0 or less that ends the case through the empty vector below.
    const int size = nal_package(h, 0);
    EXPECT_GT(size, 0);
    if (size <= 0)
        return {};
    // The units lie one after another, so the first payload pointer and the total size cover the
    // whole stream. The bytes are copied because the buffer belongs to the context and is freed
    // with it.
    return std::vector<uint8_t>(h->out.nal[0].payload, h->out.nal[0].payload + size);
}

}  // namespace


namespace {

// One syntax element as the tracer prints it, or a message title inside an SEI
// unit (name starting with '#').
struct field {
    std::string name;
    int64_t value;
};

// One NAL unit with its fields in print order. The same type holds what was read and what is
// expected, so that the two can be compared entry by entry.
struct unit {
    std::string title;
    std::vector<field> fields;
};

// The lowest 64-bit value cannot be mistaken for a syntax element, all of which are far smaller in
// size. It is used for SEI payload sizes, whose bytes depend on field widths that are checked
// elsewhere.
constexpr int64_t ANY = INT64_MIN;  // expected value that is not checked
const char *const SCALING_LISTS = "(scaling lists)";

// Alignment bits carry no record value; they are checked for their own value and
// left out of the comparison.
bool is_alignment(const std::string &name) {
    return name == "rbsp_alignment_zero_bit" || name == "bit_equal_to_one" || name == "bit_equal_to_zero" ||
           name == "cabac_alignment_one_bit";
}

// The units of the first packet in the tracer's output.
std::vector<unit> parse_trace(const std::string &log, std::string &error) {
    std::vector<unit> units;
    // Everything before the first packet is skipped. The tracer may print parameter sets there as
    // stream extradata, and they would otherwise be counted twice.
    size_t pos = log.find("] Packet: ");
    if (pos == std::string::npos) {
        error = "no packet in the trace";
        return units;
    }
    pos = log.find('\n', pos);
    while (pos != std::string::npos && pos + 1 < log.size()) {
        size_t end = log.find('\n', pos + 1);
        std::string line = log.substr(pos + 1, end == std::string::npos ? std::string::npos : end - pos - 1);
        pos = end;
        const std::string tag = "[trace_headers @ ";
        // FFmpeg mixes other messages into the same output. Only lines carrying the filter's own
        // prefix are read, and the rest are dropped without an error.
        if (line.compare(0, tag.size(), tag) != 0)
            continue;
        std::string text = line.substr(line.find("] ") + 2);
        if (text.compare(0, 8, "Packet: ") == 0)
            break;  // the next packet
        if (text.empty())
            continue;
        // Field lines start with a bit position, so a line that starts with anything else is a
        // title. It opens a new unit if it is in the table and otherwise becomes a '#' entry of
        // the current unit, as SEI message names do. Access Unit Delimiter is in the table
        // although write_stream writes none: one that turned up would then fail the unit count.
        if (!isdigit((unsigned char)text[0])) {
            static const char *const unit_titles[] = {"Sequence Parameter Set", "Picture Parameter Set",
                                                      "Supplemental Enhancement Information", "Slice Header",
                                                      "Access Unit Delimiter", "Filler Data"};
            bool is_unit = false;
            for (const char *t : unit_titles)
                is_unit |= text == t;
            if (is_unit)
                units.push_back({text, {}});
            else if (!units.empty())
                units.back().fields.push_back({"#" + text, 0});
            continue;
        }
        char name[128], bits[80];
        long long position, value;
        // A field line reads as position, name, bit pattern, "=" and value, and all four
        // conversions must succeed. The widths 127 and 79 leave room for the terminator in the two
        // buffers. A field before any unit title is an error too, as it would have nowhere to go.
        if (sscanf(text.c_str(), "%lld %127s %79s = %lld", &position, name, bits, &value) != 4 || units.empty()) {
            error = "unreadable trace line: " + text;
            return units;
        }
        if (is_alignment(name)) {
            // The expected bit follows from the name: the names with "one" in them must read 1,
            // the two with "zero" must read 0. A mismatch is recorded but parsing goes on, and the
            // caller rejects the trace afterwards.
            const int64_t want = strstr(name, "one") ? 1 : 0;
            if (value != want)
                error = std::string(name) + " read as " + std::to_string(value);
            continue;
        }
        units.back().fields.push_back({name, value});
    }
    return units;
}

// H.264 fall-back rule A and scaling_list() decoding, from the flags and deltas in
// the trace; lists in zig-zag order, in the standard's order (Y, Cb, Cr intra,
// Y, Cb, Cr inter, 8x8 intra, 8x8 inter).
struct decoded_lists {
    std::vector<uint8_t> list[8];
};

// Starts at field k and leaves k on the first field after the lists, so compare_unit can carry on
// from there. Returns an empty string on success, otherwise what it expected and found. count is 6
// without the 8x8 transform and 8 with it.
std::string decode_scaling_lists(const std::vector<field> &f, size_t &k, int count, decoded_lists &out) {
    // Only the entries that rule A can ask for are filled in. The null ones belong to lists that
    // fall back to the list before them and are never read.
    const uint8_t *defaults[8] = {h264::scaling_default_4x4_intra, nullptr, nullptr, h264::scaling_default_4x4_inter,
                                  nullptr, nullptr, h264::scaling_default_8x8_intra, h264::scaling_default_8x8_inter};
    for (int i = 0; i < count; i++) {
        const int n = i < 6 ? 16 : 64;
        const std::string flag = "pic_scaling_list_present_flag[" + std::to_string(i) + "]";
        if (k >= f.size() || f[k].name != flag)
            return "expected " + flag + (k < f.size() ? ", read " + f[k].name : "");
        const bool present = f[k++].value;
        std::vector<uint8_t> &list = out.list[i];
        if (!present) {
            // Rule A: the first list of each kind falls back to the default, the others to the one before.
            if (i == 0 || i == 3 || i >= 6)
                list.assign(defaults[i], defaults[i] + n);
            else
                list = out.list[i - 1];
            continue;
        }
        list.assign(n, 0);
        // Decoding starts from 8, not 0. A first delta of 22 therefore gives 30, and a first delta
        // of -8 gives 0, the signal for the default list.
        int last = 8, next = 8;
        bool use_default = false;
        for (int j = 0; j < n; j++) {
            // Once next is 0 no more deltas are in the stream, and the remaining entries repeat
            // the last value. For 30, 20, 4, 4, ... the deltas are 22, -10, -16 and then -4, which
            // brings next to 0 and fills the rest with 4.
            if (next != 0) {
                const std::string delta = "delta_scale[" + std::to_string(j) + "]";
                if (k >= f.size() || f[k].name != delta)
                    return "expected " + delta + " in list " + std::to_string(i);
                // Deltas are signed and wrap modulo 256. From 8, a delta of -9 gives (8 - 9 + 256)
                // % 256 = 255; from 255, a delta of 2 gives 513 % 256 = 1.
                next = (last + (int)f[k++].value + 256) % 256;
                // Only a zero at the first entry means "use the default"; a later zero just ends
                // the deltas. The flag survives the rest of the loop because this block is not
                // entered again once next is 0.
                use_default = j == 0 && next == 0;
            }
            list[j] = (uint8_t)(next == 0 ? last : next);
            last = list[j];
        }
        if (use_default) {
            const uint8_t *d = i < 3 ? h264::scaling_default_4x4_intra
                               : i < 6 ? h264::scaling_default_4x4_inter
                               : i == 6 ? h264::scaling_default_8x8_intra
                                        : h264::scaling_default_8x8_inter;
            list.assign(d, d + n);
        }
    }
    return "";
}

// A list of the PPS record (transposed layout) in zig-zag order.
std::vector<uint8_t> record_list_zigzag(const zelk_pps &pps, int index) {
    std::vector<uint8_t> out;
    if (index < 4) {
        // A scan pair is column, then row, and the record stores column by column. The pair (1, 0)
        // is entry 4 here but entry 1 in the row-order lists of the parameters, so mixing up the
        // two layouts shows as a mismatch.
        for (const auto &xy : h264::scan_4x4_frame)
            out.push_back(pps.scaling_list[index][4 * xy[0] + xy[1]]);
    } else {
        for (const auto &xy : h264::scan_8x8_frame)
            out.push_back(pps.scaling_list[index][8 * xy[0] + xy[1]]);
    }
    return out;
}

// The space after the last number matters: compare_unit appends "but the ..." directly to this
// text.
std::string list_text(const std::vector<uint8_t> &l) {
    std::string s;
    for (uint8_t v : l)
        s += std::to_string(v) + " ";
    return s;
}

// The six lists (record order, zig-zag) that a parameter record asks for, from its
// own row-order lists before open: a custom list with a zero stands for the default.
struct asked_lists {
    std::vector<uint8_t> list[6];
};

// Works out the expected lists without the library's own conversion, so an error made while the
// PPS record is filled shows up even if the record is then written faithfully. The preset is
// passed separately because the test takes it from the validated parameters and the lists from the
// copy made before.
asked_lists lists_asked_by(const zelk_params &before, int cqm) {
    const uint8_t *defaults[6] = {h264::scaling_default_4x4_intra, h264::scaling_default_4x4_inter,
                                  h264::scaling_default_4x4_intra, h264::scaling_default_4x4_inter,
                                  h264::scaling_default_8x8_intra, h264::scaling_default_8x8_inter};
    const uint8_t *custom[6] = {before.cqm4iy, before.cqm4py, before.cqm4ic,
                                before.cqm4pc, before.cqm8i,  before.cqm8p};
    asked_lists a;
    for (int i = 0; i < 6; i++) {
        const int n = i < 4 ? 16 : 64;
        std::vector<uint8_t> &l = a.list[i];
        // The order of the tests matters. Flat means 16 everywhere whatever the custom arrays
        // hold, and the JVT preset takes the defaults without looking at them. A single zero is
        // enough to replace a whole custom list, not just the one entry.
        if (cqm == ZELK_CQM_FLAT) {
            l.assign(n, 16);
        } else if (cqm == ZELK_CQM_JVT || std::find(custom[i], custom[i] + n, 0) != custom[i] + n) {
            l.assign(defaults[i], defaults[i] + n);
        } else {
            // Row y, column x of the record's list is entry 4y + x (8y + x).
            for (int k = 0; k < n; k++)
                l.push_back(n == 16 ? custom[i][4 * h264::scan_4x4_frame[k][1] + h264::scan_4x4_frame[k][0]]
                                    : custom[i][8 * h264::scan_8x8_frame[k][1] + h264::scan_8x8_frame[k][0]]);
        }
    }
    return a;
}

// Compares one unit; returns what differs.
std::string compare_unit(const unit &want, const unit &got, const zelk_pps &pps, const asked_lists &asked) {
    if (want.title != got.title)
        return "unit \"" + got.title + "\" where \"" + want.title + "\" was expected";
    // k moves through the trace separately from the expected fields, because one scaling list
    // placeholder stands for a varying number of traced fields.
    size_t k = 0;
    for (const field &w : want.fields) {
        if (w.name == SCALING_LISTS) {
            decoded_lists lists;
            const int count = pps.b_transform_8x8_mode ? 8 : 6;
            std::string e = decode_scaling_lists(got.fields, k, count, lists);
            if (!e.empty())
                return want.title + ": " + e;
            // Record order 4IY, 4PY, 4IC, 4PC, 8IY, 8PY; Cr takes the Cb list.
            const int record_of[8] = {CQM_4IY, CQM_4IC, CQM_4IC, CQM_4PY, CQM_4PC, CQM_4PC, CQM_8IY, CQM_8PY};
            for (int i = 0; i < count; i++) {
                std::vector<uint8_t> r = record_list_zigzag(pps, record_of[i]);
                // Two checks with different meanings: a difference from the record points at the
                // PPS writer, while a difference from the requested list below points at how the
                // record was built.
                if (lists.list[i] != r)
                    return "scaling list " + std::to_string(i) + " decodes as " + list_text(lists.list[i]) +
                           "but the record holds " + list_text(r);
                if (lists.list[i] != asked.list[record_of[i]])
                    return "scaling list " + std::to_string(i) + " decodes as " + list_text(lists.list[i]) +
                           "but the parameters asked for " + list_text(asked.list[record_of[i]]);
            }
            continue;
        }
        if (k >= got.fields.size())
            return want.title + ": " + w.name + " missing (trace ends)";
        const field &g = got.fields[k++];
        if (g.name != w.name)
            return want.title + ": read " + g.name + " where " + w.name + " was expected";
        // Names are compared before values, so a missing or extra field is reported where the
        // sequence first departs and not as a wrong number further on.
        if (w.value != ANY && g.value != w.value)
            return want.title + ": " + w.name + " = " + std::to_string(g.value) + ", record says " +
                   std::to_string(w.value);
    }
    // Fields left over are an error as well. Without this check a unit that carries more than
    // expected would pass.
    if (k != got.fields.size())
        return want.title + ": unexpected " + got.fields[k].name + " after the last expected field";
    return "";
}

// What the tracer must print for the units write_stream writes, from the records.
struct expected_stream {
    std::vector<unit> units;
    // Points into units, whose storage can move on push_back. begin() therefore sets it again each
    // time, and add() may only be called after a first begin().
    unit *u = nullptr;

    void begin(const char *title, int ref_idc, int type) {
        units.push_back({title, {}});
        u = &units.back();
        add("forbidden_zero_bit", 0);
        add("nal_ref_idc", ref_idc);
        add("nal_unit_type", type);
    }
    void add(const std::string &name, int64_t value) { u->fields.push_back({name, value}); }
    // Covers messages shorter than 255 bytes, whose size takes a single byte. Longer payloads need
    // ff_byte entries in front, which is why expect_version_sei builds its own header.
    void sei(int type, const char *title) {
        begin("Supplemental Enhancement Information", 0, 6);
        add("last_payload_type_byte", type);
        add("last_payload_size_byte", ANY);
        add(std::string("#") + title, 0);
    }
};

// aspect_ratio_idc: the Table E-1 code the SAR of the record must be written as.
void expect_sps(expected_stream &e, const zelk_sps &s, int aspect_ratio_idc) {
    // The entries must stand in the syntax order of the standard, with the same conditions,
    // because compare_unit matches by position.
    e.begin("Sequence Parameter Set", 3, 7);
    e.add("profile_idc", s.i_profile_idc);
    e.add("constraint_set0_flag", s.b_constraint_set0);
    e.add("constraint_set1_flag", s.b_constraint_set1);
    e.add("constraint_set2_flag", s.b_constraint_set2);
    e.add("constraint_set3_flag", s.b_constraint_set3);
    e.add("constraint_set4_flag", 0);
    e.add("constraint_set5_flag", 0);
    e.add("reserved_zero_2bits", 0);
    e.add("level_idc", s.i_level_idc);
    e.add("seq_parameter_set_id", s.i_id);
    // Baseline (66) and Main (77) have none of these fields. Here they apply to 100 and to 244,
    // which lossless coding uses but still with 4:2:0, hence chroma_format_idc 1 for both. Scaling
    // lists are expected in the PPS, so the SPS flag is 0.
    if (s.i_profile_idc >= 100) {
        e.add("chroma_format_idc", 1);
        e.add("bit_depth_luma_minus8", 0);
        e.add("bit_depth_chroma_minus8", 0);
        e.add("qpprime_y_zero_transform_bypass_flag", s.b_qpprime_y_zero_transform_bypass);
        e.add("seq_scaling_matrix_present_flag", 0);
    }
    e.add("log2_max_frame_num_minus4", s.i_log2_max_frame_num - 4);
    e.add("pic_order_cnt_type", s.i_pic_order_cnt_type);
    if (s.i_pic_order_cnt_type == 0)
        e.add("log2_max_pic_order_cnt_lsb_minus4", s.i_log2_max_pic_order_cnt_lsb - 4);
    e.add("max_num_ref_frames", s.i_num_ref_frames);
    e.add("gaps_in_frame_num_allowed_flag", s.b_gaps_in_frame_num_value_allowed);
    e.add("pic_width_in_mbs_minus1", s.i_mb_width - 1);
    // When field coding is possible, the height is counted in pairs of macroblock rows: 68 rows
    // give 34 units, written as 33. The row count must then be even.
    e.add("pic_height_in_map_units_minus1", (s.b_frame_mbs_only ? s.i_mb_height : s.i_mb_height / 2) - 1);
    e.add("frame_mbs_only_flag", s.b_frame_mbs_only);
    if (!s.b_frame_mbs_only)
        e.add("mb_adaptive_frame_field_flag", s.b_mb_adaptive_frame_field);
    e.add("direct_8x8_inference_flag", s.b_direct_8x8_inference);
    e.add("frame_cropping_flag", s.b_frame_cropping);
    if (s.b_frame_cropping) {
        // Crop units of 4:2:0: 2 columns, 2 rows per frame row unit.
        e.add("frame_crop_left_offset", s.i_crop_left / 2);
        e.add("frame_crop_right_offset", s.i_crop_right / 2);
        e.add("frame_crop_top_offset", s.i_crop_top / 2);
        e.add("frame_crop_bottom_offset", s.i_crop_bottom / 2);
    }
    e.add("vui_parameters_present_flag", 1);
    const zelk_vui &v = s.vui;
    e.add("aspect_ratio_info_present_flag", v.b_aspect_ratio_info_present);
    if (v.b_aspect_ratio_info_present) {
        e.add("aspect_ratio_idc", aspect_ratio_idc);
        // 255 is the extended code, the only one followed by an explicit width and height. The
        // other codes name a fixed ratio.
        if (aspect_ratio_idc == 255) {
            e.add("sar_width", v.i_sar_width);
            e.add("sar_height", v.i_sar_height);
        }
    }
    e.add("overscan_info_present_flag", v.b_overscan_info_present);
    if (v.b_overscan_info_present)
        e.add("overscan_appropriate_flag", v.b_overscan_appropriate);
    e.add("video_signal_type_present_flag", v.b_video_signal_type_present);
    if (v.b_video_signal_type_present) {
        e.add("video_format", v.i_video_format);
        e.add("video_full_range_flag", v.b_video_full_range);
        e.add("colour_description_present_flag", v.b_colour_description_present);
        if (v.b_colour_description_present) {
            e.add("colour_primaries", v.i_colour_primaries);
            e.add("transfer_characteristics", v.i_transfer_characteristics);
            e.add("matrix_coefficients", v.i_matrix_coefficients);
        }
    }
    e.add("chroma_loc_info_present_flag", v.b_chroma_loc_info_present);
    if (v.b_chroma_loc_info_present) {
        e.add("chroma_sample_loc_type_top_field", v.i_chroma_sample_loc_type_top);
        e.add("chroma_sample_loc_type_bottom_field", v.i_chroma_sample_loc_type_bottom);
    }
    e.add("timing_info_present_flag", v.b_timing_info_present);
    if (v.b_timing_info_present) {
        e.add("num_units_in_tick", v.i_num_units_in_tick);
        e.add("time_scale", v.i_time_scale);
        e.add("fixed_frame_rate_flag", v.b_fixed_frame_rate);
    }
    e.add("nal_hrd_parameters_present_flag", v.b_nal_hrd_parameters_present);
    if (v.b_nal_hrd_parameters_present) {
        const zelk_hrd &h = v.hrd;
        e.add("cpb_cnt_minus1", h.i_cpb_cnt - 1);
        e.add("bit_rate_scale", h.i_bit_rate_scale);
        e.add("cpb_size_scale", h.i_cpb_size_scale);
        e.add("bit_rate_value_minus1[0]", h.i_bit_rate_value - 1);
        e.add("cpb_size_value_minus1[0]", h.i_cpb_size_value - 1);
        e.add("cbr_flag[0]", h.b_cbr);
        e.add("initial_cpb_removal_delay_length_minus1", h.i_initial_cpb_removal_delay_length - 1);
        e.add("cpb_removal_delay_length_minus1", h.i_cpb_removal_delay_length - 1);
        e.add("dpb_output_delay_length_minus1", h.i_dpb_output_delay_length - 1);
        e.add("time_offset_length", h.i_time_offset_length);
    }
    e.add("vcl_hrd_parameters_present_flag", v.b_vcl_hrd_parameters_present);
    if (v.b_nal_hrd_parameters_present || v.b_vcl_hrd_parameters_present)
        e.add("low_delay_hrd_flag", 0);
    e.add("pic_struct_present_flag", v.b_pic_struct_present);
    e.add("bitstream_restriction_flag", v.b_bitstream_restriction);
    if (v.b_bitstream_restriction) {
        e.add("motion_vectors_over_pic_boundaries_flag", v.b_motion_vectors_over_pic_boundaries);
        e.add("max_bytes_per_pic_denom", v.i_max_bytes_per_pic_denom);
        e.add("max_bits_per_mb_denom", v.i_max_bits_per_mb_denom);
        e.add("log2_max_mv_length_horizontal", v.i_log2_max_mv_length_horizontal);
        e.add("log2_max_mv_length_vertical", v.i_log2_max_mv_length_vertical);
        e.add("max_num_reorder_frames", v.i_num_reorder_frames);
        e.add("max_dec_frame_buffering", v.i_max_dec_frame_buffering);
    }
    e.add("rbsp_stop_one_bit", 1);
}

void expect_pps(expected_stream &e, const zelk_pps &p) {
    e.begin("Picture Parameter Set", 3, 8);
    e.add("pic_parameter_set_id", p.i_id);
    e.add("seq_parameter_set_id", p.i_sps_id);
    e.add("entropy_coding_mode_flag", p.b_cabac);
    e.add("bottom_field_pic_order_in_frame_present_flag", p.b_pic_order_present);
    e.add("num_slice_groups_minus1", p.i_num_slice_groups - 1);
    e.add("num_ref_idx_l0_default_active_minus1", p.i_num_ref_idx_l0_default_active - 1);
    e.add("num_ref_idx_l1_default_active_minus1", p.i_num_ref_idx_l1_default_active - 1);
    e.add("weighted_pred_flag", p.b_weighted_pred);
    e.add("weighted_bipred_idc", p.i_weighted_bipred_idc);
    e.add("pic_init_qp_minus26", p.i_pic_init_qp - 26);
    e.add("pic_init_qs_minus26", p.i_pic_init_qs - 26);
    e.add("chroma_qp_index_offset", p.i_chroma_qp_index_offset);
    e.add("deblocking_filter_control_present_flag", p.b_deblocking_filter_control_present);
    e.add("constrained_intra_pred_flag", p.b_constrained_intra_pred);
    e.add("redundant_pic_cnt_present_flag", p.b_redundant_pic_cnt_present);
    // This tail is optional in the syntax and is expected only when one of its fields is needed.
    // Without it a decoder assumes no 8x8 transform, flat lists and the same chroma offset for
    // both planes.
    if (p.b_transform_8x8_mode || p.i_cqm) {
        e.add("transform_8x8_mode_flag", p.b_transform_8x8_mode);
        e.add("pic_scaling_matrix_present_flag", p.i_cqm != ZELK_CQM_FLAT);
        // A placeholder whose value is not compared. compare_unit replaces it with the decoding of
        // all the lists, as the number of deltas depends on how each list was coded.
        if (p.i_cqm)
            e.add(SCALING_LISTS, 0);
        // The record has one chroma offset, so Cb and Cr must both carry it.
        e.add("second_chroma_qp_index_offset", p.i_chroma_qp_index_offset);
    }
    e.add("rbsp_stop_one_bit", 1);
}

void expect_version_sei(expected_stream &e, const std::string &text) {
    e.begin("Supplemental Enhancement Information", 0, 6);
    e.add("last_payload_type_byte", ZELK_SEI_USER_DATA_UNREGISTERED);
    // The payload is a 16-byte UUID, the text and its terminating zero. Each full 255 of the size
    // is one ff_byte and the rest goes in the last byte: 600 characters make 617 bytes, coded as
    // 255, 255 and 107. A size of exactly 510 still needs a last byte, of 0.
    for (size_t size = 16 + text.size() + 1; size >= 255; size -= 255)
        e.add("ff_byte", 255);
    e.add("last_payload_size_byte", (16 + text.size() + 1) % 255);
    e.add("#User Data Unregistered", 0);
    for (int i = 0; i < 16; i++)
        e.add("uuid_iso_iec_11578[" + std::to_string(i) + "]", version_sei_uuid[i]);
    // The loop runs to text.size() inclusive to cover the terminating zero. The cast keeps bytes
    // above 127 positive, as the tracer prints them.
    for (size_t i = 0; i <= text.size(); i++)
        e.add("user_data_payload_byte[" + std::to_string(i) + "]", (uint8_t)text.c_str()[i]);
    e.add("rbsp_stop_one_bit", 1);
}

expected_stream expect_stream(zelk_encoder *h, const std::string &version_text, int aspect_ratio_idc) {
    const zelk_sps &sps = *h->sps;
    const zelk_pps &pps = *h->pps;
    expected_stream e;
    expect_sps(e, sps, aspect_ratio_idc);
    expect_pps(e, pps);
    if (sps.vui.b_nal_hrd_parameters_present) {
        e.sei(ZELK_SEI_BUFFERING_PERIOD, "Buffering Period");
        e.add("seq_parameter_set_id", sps.i_id);
        // The two delays are the arguments write_stream passes. They are not in any record, so the
        // pairs have to be kept equal by hand.
        e.add("initial_cpb_removal_delay[0]", 90000);
        e.add("initial_cpb_removal_delay_offset[0]", 1234);
        e.add("rbsp_stop_one_bit", 1);
    }
    expect_version_sei(e, version_text);
    e.sei(ZELK_SEI_RECOVERY_POINT, "Recovery Point");
    e.add("recovery_frame_cnt", 7);
    e.add("exact_match_flag", 1);
    e.add("broken_link_flag", 0);
    e.add("changing_slice_group_idc", 0);
    e.add("rbsp_stop_one_bit", 1);
    if (sps.vui.b_nal_hrd_parameters_present || sps.vui.b_pic_struct_present) {
        e.sei(ZELK_SEI_PIC_TIMING, "Picture Timing");
        if (sps.vui.b_nal_hrd_parameters_present) {
            e.add("cpb_removal_delay", 0);
            e.add("dpb_output_delay", 2);
        }
        if (sps.vui.b_pic_struct_present) {
            e.add("pic_struct", 3);  // top field, bottom field
            e.add("clock_timestamp_flag[0]", 0);
            e.add("clock_timestamp_flag[1]", 0);
        }
        e.add("rbsp_stop_one_bit", 1);
    }
    // The list ends with the deblocking field because the tracer does not parse macroblock data.
    // The CABAC alignment bits after it are filtered out by parse_trace, so both entropy modes
    // share these expectations.
    e.begin("Slice Header", 3, 5);
    e.add("first_mb_in_slice", 0);
    e.add("slice_type", 7);
    e.add("pic_parameter_set_id", pps.i_id);
    e.add("frame_num", 0);
    if (!sps.b_frame_mbs_only)
        e.add("field_pic_flag", 0);
    e.add("idr_pic_id", 0);
    if (sps.i_pic_order_cnt_type == 0) {
        e.add("pic_order_cnt_lsb", 0);
        if (pps.b_pic_order_present)
            e.add("delta_pic_order_cnt_bottom", 0);
    }
    e.add("no_output_of_prior_pics_flag", 0);
    e.add("long_term_reference_flag", 0);
    e.add("slice_qp_delta", 0);
    e.add("disable_deblocking_filter_idc", 1);
    if (sps.vui.b_nal_hrd_parameters_present && sps.vui.hrd.b_cbr) {
        // Same order as the two filler units of write_stream: first the one with three bytes, then
        // the empty one.
        for (int bytes : {FILLER_BYTES, 0}) {
            e.begin("Filler Data", 0, 12);
            for (int i = 0; i < bytes; i++)
                e.add("ff_byte", 0xff);
            e.add("rbsp_stop_one_bit", 1);
        }
    }
    return e;
}

}  // namespace

namespace {

// HRD values as rate control would fill them; rate control is not part of these tests.
void fill_hrd(zelk_sps &sps, const zelk_params &p) {
    zelk_hrd &hrd = sps.vui.hrd;
    const int64_t bitrate = (int64_t)p.rc.i_vbv_maxrate * 1000;
    const int64_t cpb = (int64_t)p.rc.i_vbv_bufsize * 1000;
    // One buffer only, which is why expect_sps lists just the [0] entries.
    hrd.i_cpb_cnt = 1;
    hrd.i_bit_rate_scale = 2;
    // The stream stores the rate in units of 2^(6 + scale) bits per second, here 256. A maximum
    // rate of 2000 gives 2000000 >> 8 = 7812, and the unscaled value below becomes 1999872, the
    // rate actually signalled. The buffer size uses units of 2^(4 + scale) = 32 bits, so 3000
    // gives 93750 without loss.
    hrd.i_bit_rate_value = (int)(bitrate >> (6 + 2));
    hrd.i_cpb_size_scale = 1;
    hrd.i_cpb_size_value = (int)(cpb >> (4 + 1));
    hrd.i_bit_rate_unscaled = hrd.i_bit_rate_value << (6 + 2);
    hrd.i_cpb_size_unscaled = hrd.i_cpb_size_value << (4 + 1);
    hrd.b_cbr = p.i_nal_hrd == ZELK_NAL_HRD_CBR;
    hrd.i_initial_cpb_removal_delay_length = 24;
    hrd.i_cpb_removal_delay_length = 22;
    hrd.i_dpb_output_delay_length = 20;
    hrd.i_time_offset_length = 24;
}

// Fills a 4x4 or 8x8 list of the parameter record (row order) from values in zig-zag order.
template <size_t N>
void set_list_zigzag(uint8_t *row_order, const uint8_t (&zz)[N]) {
    // The length of the source array picks the scan at compile time, and the target must have the
    // same number of entries. This is the inverse of the reading in lists_asked_by: zz[1] belongs
    // to column 1, row 0 and goes to entry 1.
    if constexpr (N == 16) {
        for (int i = 0; i < 16; i++)
            row_order[4 * h264::scan_4x4_frame[i][1] + h264::scan_4x4_frame[i][0]] = zz[i];
    } else {
        for (int i = 0; i < 64; i++)
            row_order[8 * h264::scan_8x8_frame[i][1] + h264::scan_8x8_frame[i][0]] = zz[i];
    }
}

// Turns off CABAC, B-frames, the 8x8 transform and weighted prediction, none of which Baseline
// allows. One of them left on would contradict the profile_idc of 66 that the cases expect.
void baseline(zelk_params &p) {
    p.b_cabac = 0;
    p.i_bframes = 0;
    p.analyse.b_8x8dct = 0;
    p.analyse.i_weightp = 0;
}

void main_profile(zelk_params &p) {
    // The 8x8 transform is what separates these cases from High. CABAC and B-frames are part of
    // Main and keep their defaults.
    p.analyse.b_8x8dct = 0;
}

// Lists that exercise every way a scaling list is written.
void custom_lists(zelk_params &p) {
    p.i_cqm = ZELK_CQM_CUSTOM;
    // A trailing run after a different value, long enough to be cut short: coded up
    // to the run's first value, then the delta that makes nextScale 0.
    const uint8_t intra4[16] = {30, 20, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4};
    // Deltas that wrap around, and a trailing run of 128 too short for the 17-bit stop.
    const uint8_t inter4[16] = {255, 1, 255, 128, 2, 254, 3, 77, 128, 128, 128, 128, 128, 128, 128, 128};
    // A trailing run that starts right after the first value.
    uint8_t intra8[64];
    memset(intra8, 200, sizeof(intra8));
    intra8[0] = 7;
    uint8_t inter8[64];
    // No two neighbours are equal, so nothing can be cut short and all 64 deltas have to be in the
    // stream: 12 for the first value and 1 for each of the others.
    for (int i = 0; i < 64; i++)
        inter8[i] = (uint8_t)(20 + i);
    set_list_zigzag(p.cqm4iy, intra4);
    memcpy(p.cqm4ic, p.cqm4iy, 16);  // equal to the luma list: falls back to it
    set_list_zigzag(p.cqm4py, inter4);
    set_list_zigzag(p.cqm4pc, h264::scaling_default_4x4_inter);  // the default, unlike its fall-back
    set_list_zigzag(p.cqm8i, intra8);
    set_list_zigzag(p.cqm8p, inter8);
}

struct trace_case {
    const char *name;
    std::function<void(zelk_params &)> setup;
    const char *ffmpeg_profile;  // as ffmpeg names the profile
    int profile_idc, level_idc, constraint_set3;
    int aspect_ratio_idc;  // Table E-1 code expected for the SAR, 0 when none is signalled
};

// Found by GoogleTest when it prints the parameter of a failed case. Without it the struct would
// be shown as raw bytes.
void PrintTo(const trace_case &c, std::ostream *os) { *os << c.name; }

const trace_case trace_cases[] = {
    {"baseline_cavlc", baseline, "Constrained Baseline", 66, 13, 0, 0},
    {"baseline_level_1b",
     [](zelk_params &p) {
         // 176x144 is 99 macroblocks, and at 15 frames per second that makes 1485 per second,
         // exactly the limit of level 1b. Baseline and Main have no number of their own for this
         // level: it is written as level_idc 11 with constraint_set3_flag set, hence the 11 and 1
         // expected below.
         baseline(p);
         p.i_width = 176;
         p.i_height = 144;
         p.i_fps_num = 15;
         p.i_level_idc = 9;
     },
     "Constrained Baseline", 66, 11, 1, 0},
    {"main_strict_pyramid",
     [](zelk_params &p) {
         main_profile(p);
         p.i_b_pyramid = 1;
         p.i_dpb_size = 6;
     },
     "Main", 77, 13, 0, 0},
    {"main_level_1b",
     [](zelk_params &p) {
         main_profile(p);
         p.i_width = 176;
         p.i_height = 144;
         p.i_fps_num = 15;
         p.i_level_idc = 9;
     },
     "Main", 77, 11, 1, 0},
    {"high_defaults_640x480", [](zelk_params &p) { p.i_width = 640, p.i_height = 480; }, "High", 100, 30, 0, 0},
    {"high_level_1b",
     [](zelk_params &p) {
         // High signals level 1b directly as level_idc 9 and leaves constraint_set3_flag at 0,
         // unlike the two cases above for the same requested level.
         p.i_width = 128;
         p.i_height = 96;
         p.i_level_idc = 9;
     },
     "High", 100, 9, 0, 0},
    {"high_1080p_crop_sar_1_1",
     [](zelk_params &p) {
         // 1080 is not a multiple of 16: 68 macroblock rows cover 1088 lines, and the 8 extra ones
         // must be cropped.
         p.i_width = 1920;
         p.i_height = 1080;
         p.vui.i_sar_width = p.vui.i_sar_height = 1;
     },
     "High", 100, 40, 0, 1},
    {"odd_size_sar_16_11_ntsc_rate",
     [](zelk_params &p) {
         // Both directions need cropping: 360 rounds up to 368 columns and 200 to 208 rows.
         p.i_width = 360;
         p.i_height = 200;
         p.vui.i_sar_width = 16;
         p.vui.i_sar_height = 11;
         p.i_fps_num = 30000;
         p.i_fps_den = 1001;
         p.b_vfr_input = 0;
     },
     "High", 100, 13, 0, 4},
    {"level_5_1_sar_160_99",
     [](zelk_params &p) {
         p.i_width = 1920;
         p.i_height = 1080;
         p.i_level_idc = 51;
         p.vui.i_sar_width = 160;
         p.vui.i_sar_height = 99;
     },
     "High", 100, 51, 0, 13},
    {"interlaced_1080i_extended_sar",
     [](zelk_params &p) {
         p.i_width = 1920;
         p.i_height = 1080;
         p.b_interlaced = 1;
         // 300:199 has no common factor and is not in the table, so it has to be sent as an
         // explicit width and height.
         p.vui.i_sar_width = 300;
         p.vui.i_sar_height = 199;
     },
     "High", 100, 40, 0, 255},
    {"interlaced_reduced_sar",
     [](zelk_params &p) {
         p.i_width = 720;
         p.i_height = 576;
         p.b_interlaced = 1;
         // Reduced to 3:2 by open(). The expected code is again 255, with the reduced numbers sent
         // explicitly.
         p.vui.i_sar_width = 720;
         p.vui.i_sar_height = 480;
     },
     "High", 100, 30, 0, 255},
    {"fake_interlaced_720p",
     [](zelk_params &p) {
         p.i_width = 1280;
         p.i_height = 720;
         p.b_fake_interlaced = 1;
     },
     "High", 100, 32, 0, 0},
    {"vui_colour",
     [](zelk_params &p) {
         p.vui.i_overscan = 1;
         p.vui.i_videoformat = 1;
         p.vui.b_fullrange = 1;
         p.vui.i_colorprim = 1;
         p.vui.i_transfer = 11;
         p.vui.i_colormatrix = 9;
         p.vui.i_chromaloc = 1;
     },
     "High", 100, 13, 0, 0},
    {"vui_colour_out_of_range",
     [](zelk_params &p) {
         // expect_sps reads these fields from the SPS record, not from the parameters. What is
         // tested is that the stream agrees with whatever the library made of these values.
         p.vui.i_overscan = 2;
         p.vui.i_videoformat = 7;
         p.vui.i_colorprim = 12;
         p.vui.i_transfer = 14;
         p.vui.i_colormatrix = 10;
         p.vui.i_chromaloc = 5;
     },
     "High", 100, 13, 0, 0},
    {"vui_matrix_only",
     [](zelk_params &p) {
         p.vui.i_videoformat = 0;
         // A colour description always carries primaries, transfer and matrix together, so setting
         // the matrix alone also brings the two others into the stream.
         p.vui.i_colormatrix = 6;
     },
     "High", 100, 13, 0, 0},
    {"hrd_cbr",
     [](zelk_params &p) {
         p.rc.i_rc_method = ZELK_RC_ABR;
         p.rc.i_bitrate = 2000;
         p.rc.i_vbv_maxrate = 2000;
         p.rc.i_vbv_bufsize = 3000;
         // CBR is the one mode in which write_stream adds the filler units.
         p.i_nal_hrd = ZELK_NAL_HRD_CBR;
     },
     "High", 100, 21, 0, 0},
    {"hrd_vbr",
     [](zelk_params &p) {
         p.rc.i_vbv_maxrate = 4000;
         p.rc.i_vbv_bufsize = 6000;
         p.i_nal_hrd = ZELK_NAL_HRD_VBR;
         p.b_interlaced = 1;
     },
     "High", 100, 30, 0, 0},
    {"lossless_high_444",
     [](zelk_params &p) {
         // A constant quantizer of 0 asks for lossless coding, which High cannot express. The
         // profile becomes 244, and qpprime_y_zero_transform_bypass_flag joins the checked fields
         // with the record's value.
         p.rc.i_rc_method = ZELK_RC_CQP;
         p.rc.i_qp = 0;
     },
     "High 4:4:4 Predictive", 244, 13, 0, 0},
    {"jvt_matrices", [](zelk_params &p) { p.i_cqm = ZELK_CQM_JVT; }, "High", 100, 13, 0, 0},
    {"jvt_matrices_without_8x8",
     [](zelk_params &p) {
         p.i_cqm = ZELK_CQM_JVT;
         p.analyse.b_8x8dct = 0;
     },
     "High", 100, 13, 0, 0},
    {"custom_matrices", custom_lists, "High", 100, 13, 0, 0},
    {"custom_matrices_cavlc_without_8x8",
     [](zelk_params &p) {
         // The full set is installed first and then partly overwritten, so the changes below have
         // to stay after this call. With the 8x8 transform off, only the six 4x4 lists are written
         // and compared.
         custom_lists(p);
         p.b_cabac = 0;
         p.analyse.b_8x8dct = 0;
         memset(p.cqm4pc, 16, 16);  // flat, written as 8 then the stop
         p.cqm4py[5] = 0;  // a zero: the default list takes its place
     },
     "High", 100, 13, 0, 0},
    {"custom_matrices_all_flat",
     [](zelk_params &p) {
         p.i_cqm = ZELK_CQM_CUSTOM;
         p.cqm4iy[0] = 0;  // default intra 4x4
         // The largest value in every entry: a first delta of -9 wraps from 8 to 255, and a later
         // delta of 1 wraps on to 0, which ends the list.
         memset(p.cqm8i, 255, 64);
     },
     "High", 100, 13, 0, 0},
    {"pps_fields_and_sps_id",
     [](zelk_params &p) {
         // A nonzero id has to appear in the SPS and again as the reference in the PPS, which a
         // default of 0 could not tell apart from a field that was never set.
         p.i_sps_id = 5;
         p.analyse.i_chroma_qp_offset = 3;
         p.b_constrained_intra = 1;
         p.analyse.b_weightb = 0;
         p.analyse.i_weightp = 0;
         p.rc.i_rc_method = ZELK_RC_CQP;
         p.rc.i_qp = 30;
         p.i_ref = 5;
         p.i_dpb_size = 8;
         p.i_bframes = 0;
     },
     "High", 100, 21, 0, 0},
};

class HeadersTrace : public testing::TestWithParam<trace_case> {};

TEST_P(HeadersTrace, FfmpegReadsWhatTheRecordsSay) {
    const trace_case &c = GetParam();
    ts::ToolPath ffmpeg = ts::find_ffmpeg();
    ASSERT_TRUE(ffmpeg) << ffmpeg.error;

    header_context ctx(c.setup);
    // Copied before open(), as validation works on h->param itself. lists_asked_by needs the lists
    // as the case wrote them.
    const zelk_params before = ctx.h->param;
    ASSERT_EQ(ctx.open(), 0);
    zelk_encoder *h = ctx.h.get();
    const asked_lists asked = lists_asked_by(before, h->param.i_cqm);
    zelk_sps &sps = *h->sps;
    // This must happen before write_stream and expect_stream, since both read the HRD fields from
    // this record. Left unfilled, the counts and lengths would still be zero.
    if (sps.vui.b_nal_hrd_parameters_present)
        fill_hrd(sps, h->param);
    EXPECT_EQ(sps.i_profile_idc, c.profile_idc);
    EXPECT_EQ(sps.i_level_idc, c.level_idc);
    EXPECT_EQ(sps.b_constraint_set3, c.constraint_set3);

    // The text is built from the validated parameters, the same ones version_sei_emit finds in the
    // context. Both strings are allocated by the library and are freed once the text has been
    // copied.
    char *options = params_to_text(&h->param, 0);
    ASSERT_NE(options, nullptr);
    char *text = version_sei_text(options);
    ASSERT_NE(text, nullptr);
    const std::string version_text = text;
    mem_free(text);
    mem_free(options);
    EXPECT_EQ(version_text.rfind("zelk - core 104 r1713 c276662 - H.264/MPEG-4 AVC codec - ", 0), 0u);

    const std::vector<uint8_t> bytes = write_stream(ctx);
    ASSERT_FALSE(bytes.empty());
    ts::TempDir dir("zelk-headers");
    ASSERT_FALSE(dir.path().empty());
    const std::string path = dir.file("stream.264");
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before FFmpeg opens it.
    std::ofstream(path, std::ios::binary).write((const char *)bytes.data(), (std::streamsize)bytes.size());

    // Stream copy passes the packets through the filter without decoding them, so a slice holding
    // a single macroblock is enough. The null muxer discards the output, and the trace itself
    // arrives on standard error.
    const std::vector<std::string> argv = {ffmpeg.path, "-hide_banner", "-nostdin", "-f", "h264", "-i", path,
                                           "-c", "copy", "-bsf:v", "trace_headers", "-f", "null", "-"};
    const ts::ProcessResult run = ts::run_process(argv);
    ASSERT_TRUE(run.ok()) << ts::command_line(argv) << ": " << ts::describe(run);

    std::string error;
    const std::vector<unit> got = parse_trace(run.err, error);
    ASSERT_TRUE(error.empty()) << error;
    EXPECT_EQ(sps.vui.b_aspect_ratio_info_present, c.aspect_ratio_idc != 0);
    const expected_stream want = expect_stream(h, version_text, c.aspect_ratio_idc);
    // Fatal on purpose: the loop below indexes both lists with the same i. The full log is printed
    // because a wrong count alone does not say which unit is missing.
    ASSERT_EQ(got.size(), want.units.size()) << run.err;
    for (size_t i = 0; i < got.size(); i++) {
        const std::string diff = compare_unit(want.units[i], got[i], *h->pps, asked);
        EXPECT_TRUE(diff.empty()) << "unit " << i << ": " << diff;
    }

    // What the demuxer concludes from the SPS: profile and cropped picture size.
    const std::string info = run.err.substr(0, run.err.find("Output #0"));
    const std::string profile = std::string("Video: h264 (") + c.ffmpeg_profile + ")";
    EXPECT_NE(info.find(profile), std::string::npos) << "no \"" << profile << "\" in\n" << info;
    const std::string size = " " + std::to_string(h->param.i_width) + "x" + std::to_string(h->param.i_height);
    // The size may be followed by a comma, or by a space when an aspect ratio comes next, and
    // either is accepted. The leading space in size keeps 352x288 from matching inside a longer
    // number such as 1352x288.
    EXPECT_NE(info.find(size + ",") == std::string::npos ? info.find(size + " ") : 0, std::string::npos)
        << "no picture size" << size << " in\n" << info;
}

// The case names become part of the test names, so each must be unique and made of letters, digits
// and underscores only.
INSTANTIATE_TEST_SUITE_P(Cases, HeadersTrace, testing::ValuesIn(trace_cases),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
