#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "frontend/filters/filter.h"
#include "frontend/log.h"
#include "frontend/input/input.h"

using namespace zelk;

namespace {

// What the stand-in filters saw.
struct Calls {
    // Entries are appended in call order, so comparing the whole vector checks the sequence as
    // well as the set of calls.
    std::vector<std::string> events;
    // The pointers are kept as received and not followed, which is why some tests can pass null
    // for the video information and parameters.
    void **handle;
    fe_filter *head;
    fe_video_info *info;
    zelk_params *param;
    fe_filter_arg arg;
    int result;  // what init returns
} calls;

int record_init(const char *name, void **handle, fe_filter *head, fe_video_info *info, zelk_params *param,
                fe_filter_arg arg) {
    calls.events.push_back(std::string("init ") + name);
    calls.handle = handle;
    calls.head = head;
    calls.info = info;
    calls.param = param;
    calls.arg = arg;
    return calls.result;
}

#define STAND_IN(id)                                                                                   \
    int fake_##id##_init(void **h, fe_filter *f, fe_video_info *i, zelk_params *p, fe_filter_arg a) {          \
        return record_init(#id, h, f, i, p, a);                                                        \
    }
// The level is joined on without a space, so crop at level 1 logs "help crop1".
#define STAND_IN_HELP(id) \
    void fake_##id##_help(int level) { calls.events.push_back(std::string("help ") + #id + std::to_string(level)); }
STAND_IN(source)
STAND_IN(cache)
STAND_IN(crop)
STAND_IN(fix_vfr_pts)
STAND_IN(resize)
STAND_IN(select_every)
STAND_IN(second_crop)
STAND_IN_HELP(crop)
STAND_IN_HELP(resize)
STAND_IN_HELP(select_every)

fe_filter stand_ins[] = {
    {"source", nullptr, fake_source_init, nullptr, nullptr, nullptr, nullptr},
    {"cache", nullptr, fake_cache_init, nullptr, nullptr, nullptr, nullptr},
    {"crop", fake_crop_help, fake_crop_init, nullptr, nullptr, nullptr, nullptr},
    {"fix_vfr_pts", nullptr, fake_fix_vfr_pts_init, nullptr, nullptr, nullptr, nullptr},
    {"resize", fake_resize_help, fake_resize_init, nullptr, nullptr, nullptr, nullptr},
    {"select_every", fake_select_every_help, fake_select_every_init, nullptr, nullptr, nullptr, nullptr},
};
// The order here has to match `fixed_order`, since the tests compare the names walked from the
// registry with that vector.
fe_filter *const stand_in_list[] = {&stand_ins[0], &stand_ins[1], &stand_ins[2],
                                    &stand_ins[3], &stand_ins[4], &stand_ins[5]};

// Walks the `next` links from the head. The cap of 100 names ends the walk if the links form a
// loop, so a linking mistake shows up as a failed comparison and not as a hang.
std::vector<std::string> registry_names() {
    std::vector<std::string> names;
    for (fe_filter *f = filter_registry_first(); f && names.size() < 100; f = f->next)
        names.emplace_back(f->name);
    return names;
}

class FilterRegistry : public testing::Test {
protected:
    void SetUp() override {
        // The level is process-wide state, so it is remembered here and restored in `TearDown`.
        saved = fe_log_level;
        fe_log_level = 2;
        calls = Calls{};
        filter_registry_set(stand_in_list, 6);
    }
    void TearDown() override {
        fe_log_level = saved;
        // Relinking the built filters also drops pointers to records that lived on a test's stack,
        // such as `other` in `FirstMatchWins`.
        filter_registry_init();
    }
    int32_t saved = 0;
};

const std::vector<std::string> fixed_order = {"source", "cache", "crop", "fix_vfr_pts", "resize", "select_every"};

// The built filters appear in the fixed order, once each, and a second call relinks the same list.
TEST_F(FilterRegistry, InitGivesTheFixedOrderOfTheBuiltFilters) {
    filter_registry_init();
    std::vector<std::string> first = registry_names();
    size_t at = 0;
    for (const std::string &name : first) {
        // `at` moves only forward, so this accepts a subsequence of the fixed order. For source
        // then crop, it goes to 1 after source, skips cache and ends at 3. A second crop would
        // then search from 3, run to 6 and fail, which also rules out duplicates.
        while (at < fixed_order.size() && fixed_order[at] != name)
            at++;
        ASSERT_LT(at, fixed_order.size()) << name << " out of order or unknown";
        at++;
    }
    std::vector<fe_filter *> records;
    // This walk needs no cap: a list of more than six names has already failed the check above.
    for (fe_filter *f = filter_registry_first(); f; f = f->next)
        records.push_back(f);
    filter_registry_init();
    EXPECT_EQ(registry_names(), first);
    size_t i = 0;
    for (fe_filter *f = filter_registry_first(); f; f = f->next, i++)
        EXPECT_EQ(f, records[i]);
    // The list may be empty when no filter is built, and `front()` must not be called on an empty
    // vector.
    if (!first.empty()) {
        EXPECT_EQ(first.front(), "source");
    }
}

TEST_F(FilterRegistry, SetLinksInOrderAndClearsStaleLinks) {
    EXPECT_EQ(registry_names(), fixed_order);
    // A stale link from an earlier list must not survive.
    stand_ins[5].next = &stand_ins[0];
    fe_filter *const two[] = {&stand_ins[2], &stand_ins[5]};
    // Had the stale link survived, the walk would go from select_every to source and cache, then
    // back to crop, and stop only at the cap in `registry_names`.
    filter_registry_set(two, 2);
    EXPECT_EQ(registry_names(), (std::vector<std::string>{"crop", "select_every"}));
    EXPECT_EQ(stand_ins[5].next, nullptr);
    filter_registry_set(stand_in_list, 6);
    // Setting the same list twice must give the same links, with the last record still ending in
    // null.
    filter_registry_set(stand_in_list, 6);
    EXPECT_EQ(registry_names(), fixed_order);
    EXPECT_EQ(stand_ins[5].next, nullptr);
    // A count of zero with a null list is the way to empty the registry.
    filter_registry_set(nullptr, 0);
    EXPECT_EQ(filter_registry_first(), nullptr);
}

TEST_F(FilterRegistry, NamesMatchIgnoringCase) {
    struct {
        const char *name;
        const char *called;
    } cases[] = {{"crop", "init crop"},           {"CROP", "init crop"},
                 {"Select_Every", "init select_every"}, {"RESIZE", "init resize"},
                 {"source", "init source"},       {"Fix_VFR_Pts", "init fix_vfr_pts"}};
    for (const auto &c : cases) {
        // Each case expects exactly one event, so what the previous case logged has to go first.
        calls.events.clear();
        fe_filter head{};
        void *handle = nullptr;
        EXPECT_EQ(filter_add(c.name, &handle, &head, nullptr, nullptr, fe_filter_text("")), 0) << c.name;
        EXPECT_EQ(calls.events, std::vector<std::string>{c.called});
    }
}

TEST_F(FilterRegistry, ArgumentsPassUnchanged) {
    // The value is arbitrary; what matters is that init receives the address of `handle`, compared
    // below.
    void *handle = &calls;
    fe_filter head{};
    fe_video_info info{};
    zelk_params param{};
    const char *text = "0,2,0,2";
    ASSERT_EQ(filter_add("crop", &handle, &head, &info, &param, fe_filter_text(text)), 0);
    EXPECT_EQ(calls.handle, &handle);
    EXPECT_EQ(calls.head, &head);
    EXPECT_EQ(calls.info, &info);
    EXPECT_EQ(calls.param, &param);
    // On C strings `EXPECT_EQ` compares addresses, not characters, so an equal copy would fail
    // here.
    EXPECT_EQ(calls.arg.text, text);  // the same text, not a copy
    EXPECT_EQ(calls.arg.b_number, 0);

    ASSERT_EQ(filter_add("cache", &handle, &head, &info, &param, fe_filter_number(3)), 0);
    EXPECT_EQ(calls.arg.text, nullptr);
    EXPECT_EQ(calls.arg.b_number, 1);
    EXPECT_EQ(calls.arg.i_number, 3);

    // `b_number` is what separates the two kinds of argument: a null text still counts as text,
    // not as the number 0.
    ASSERT_EQ(filter_add("source", &handle, &head, &info, &param, fe_filter_text(nullptr)), 0);
    EXPECT_EQ(calls.arg.text, nullptr);
    EXPECT_EQ(calls.arg.b_number, 0);
}

TEST_F(FilterRegistry, AnyInitFailureGivesMinusOne) {
    // Init results are not passed through: 1, -5 and 7 come back as -1, and only 0 stays 0.
    for (int result : {0, -1, 1, -5, 7}) {
        calls.result = result;
        fe_filter head{};
        void *handle = nullptr;
        EXPECT_EQ(filter_add("resize", &handle, &head, nullptr, nullptr, fe_filter_text(nullptr)), result ? -1 : 0);
    }
}

TEST_F(FilterRegistry, UnknownNameIsReported) {
    fe_filter head{};
    void *handle = nullptr;
    // Near misses show that the whole name must match: a trailing space, a missing last letter and
    // an extra letter are each refused, and so is the empty name.
    for (const char *name : {"blur", "", "crop ", "cro", "cropx"}) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(filter_add(name, &handle, &head, nullptr, nullptr, fe_filter_text("")), -1);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), std::string("zelk [error]: invalid filter `") + name + "'\n");
    }
    // The refused names must not have reached an init function on the way.
    EXPECT_TRUE(calls.events.empty());
    filter_registry_set(nullptr, 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(filter_add("crop", &handle, &head, nullptr, nullptr, fe_filter_text("")), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "zelk [error]: invalid filter `crop'\n");
}

TEST_F(FilterRegistry, FirstMatchWins) {
    // Both records match "crop" when case is ignored, so the logged name reveals which one was
    // chosen.
    fe_filter other = {"Crop", nullptr, fake_second_crop_init, nullptr, nullptr, nullptr, nullptr};
    fe_filter *const list[] = {&other, &stand_ins[2]};
    filter_registry_set(list, 2);
    fe_filter head{};
    void *handle = nullptr;
    EXPECT_EQ(filter_add("crop", &handle, &head, nullptr, nullptr, fe_filter_text("")), 0);
    EXPECT_EQ(calls.events, std::vector<std::string>{"init second_crop"});
}

TEST_F(FilterRegistry, HelpInRegistryOrderSkippingFiltersWithout) {
    // Source, cache and fix_vfr_pts have a null help pointer and must be passed over without being
    // called. The level reaches the help functions unchanged.
    for (int level : {0, 1, 2}) {
        calls.events.clear();
        filters_print_help(level);
        std::string l = std::to_string(level);
        EXPECT_EQ(calls.events,
                  (std::vector<std::string>{"help crop" + l, "help resize" + l, "help select_every" + l}));
    }
    filter_registry_set(nullptr, 0);
    calls.events.clear();
    filters_print_help(1);
    EXPECT_TRUE(calls.events.empty());
}

// A three-stage chain of stand-ins built with filter_push: a source that reads from a fake
// input, a filter that finds nothing to do, and one that shifts timestamps.
struct FakeInput {
    // Points at `calls.events`, so entries from the source and from the shift filters land in one
    // list and their relative order can be checked.
    std::vector<std::string> *events;
    uint8_t pixels[4];
};

struct SourceInstance {
    // Borrowed: the input lives on the test's stack, and `chain_source_free` deletes only the
    // instance.
    FakeInput *input;
    fe_picture pic;
};

// Hands out a copy of the picture record, not of the pixels, so the plane pointers still refer to
// the input's buffer. The frame number doubles as the timestamp.
int chain_source_get(void *h, fe_picture *pic, int n) {
    auto *s = static_cast<SourceInstance *>(h);
    s->input->events->push_back("source get " + std::to_string(n));
    s->pic.i_pts = n;
    *pic = s->pic;
    return 0;
}
int chain_source_release(void *h, fe_picture *, int n) {
    static_cast<SourceInstance *>(h)->input->events->push_back("source release " + std::to_string(n));
    return 0;
}
void chain_source_free(void *h) {
    auto *s = static_cast<SourceInstance *>(h);
    s->input->events->push_back("source free");
    delete s;
}
// Help and init are null because the test installs this record as the head by hand and does not
// look it up in the registry.
const fe_filter chain_source = {"source", nullptr, nullptr, chain_source_get, chain_source_release,
                                chain_source_free, nullptr};

struct ShiftInstance {
    // Holds the record and handle of the stage before this one; get, release and free go through
    // it to move down the chain.
    fe_filter_link prev;
    int64_t shift;
};

// Logs before asking the previous stage, so the log runs from the last filter to the source. The
// shift is added after that call returns, because the call overwrites the picture.
int chain_shift_get(void *h, fe_picture *pic, int n) {
    auto *s = static_cast<ShiftInstance *>(h);
    calls.events.push_back("shift get " + std::to_string(n));
    if (s->prev.filter.get_frame(s->prev.handle, pic, n))
        return -1;
    pic->i_pts += s->shift;
    return 0;
}
int chain_shift_release(void *h, fe_picture *pic, int n) {
    auto *s = static_cast<ShiftInstance *>(h);
    calls.events.push_back("shift release " + std::to_string(n));
    return s->prev.filter.release_frame(s->prev.handle, pic, n);
}
// Frees the previous stage before logging, so free entries appear from the source upwards, the
// reverse of get. The instance goes last because its link and shift are still read.
void chain_shift_free(void *h) {
    auto *s = static_cast<ShiftInstance *>(h);
    s->prev.filter.free(s->prev.handle);
    calls.events.push_back("shift free " + std::to_string(s->shift));
    delete s;
}
const fe_filter chain_shift = {"shift", nullptr, nullptr, chain_shift_get, chain_shift_release,
                               chain_shift_free, nullptr};

// Shows the pattern of an init that may decline: returning 0 without calling `filter_push` is a
// success that leaves the chain as it was.
int shift_init(void **handle, fe_filter *head, fe_video_info *info, zelk_params *, fe_filter_arg arg) {
    if (!arg.b_number || arg.i_number == 0)
        return 0;  // nothing to do: not in the chain
    auto *s = new ShiftInstance{};
    s->shift = arg.i_number;
    // The old handle and record end up in `s->prev`, while `*handle` and `*head` now describe the
    // new stage. The previous stage is from then on reached, and freed, through this one.
    filter_push(s, &s->prev, handle, head, &chain_shift);
    // Makes accepted inits visible in the video information: two of them take the count from 10 to
    // 12.
    info->i_num_frames += 1;
    return 0;
}

TEST(FilterChain, PushStacksAndTheContractReachesTheInput) {
    // This test has no fixture, so events left by an earlier test would otherwise break the
    // comparison at the end.
    calls = Calls{};
    FakeInput input{&calls.events, {1, 2, 3, 4}};
    fe_video_info info{};
    info.i_num_frames = 10;
    fe_filter head{};

    // The source holds the input's handle instead of a link.
    void *handle = &input;
    auto *src = new SourceInstance{static_cast<FakeInput *>(handle), {}};
    src->pic.i_planes = 1;
    src->pic.plane[0] = input.pixels;
    // From here the handle means the source instance, and the matching record must be installed
    // with it, since callers pass this handle to the functions in `head`.
    handle = src;
    head = chain_source;

    ASSERT_EQ(shift_init(&handle, &head, &info, nullptr, fe_filter_number(100)), 0);
    auto *first = static_cast<ShiftInstance *>(handle);
    EXPECT_EQ(first->prev.handle, src);
    EXPECT_EQ(memcmp(&first->prev.filter, &chain_source, sizeof(fe_filter)), 0);
    EXPECT_STREQ(head.name, "shift");
    EXPECT_EQ(head.get_frame, chain_shift_get);

    // A filter with nothing to do leaves handle, record and video information as they were.
    fe_filter head_before = head;
    fe_video_info info_before = info;
    ASSERT_EQ(shift_init(&handle, &head, &info, nullptr, fe_filter_number(0)), 0);
    // A text argument leaves `b_number` at 0, so even "7" counts as nothing to do.
    ASSERT_EQ(shift_init(&handle, &head, &info, nullptr, fe_filter_text("7")), 0);
    EXPECT_EQ(handle, first);
    EXPECT_EQ(memcmp(&head, &head_before, sizeof(head)), 0);
    EXPECT_EQ(memcmp(&info, &info_before, sizeof(info)), 0);

    ASSERT_EQ(shift_init(&handle, &head, &info, nullptr, fe_filter_number(1000)), 0);
    EXPECT_EQ(static_cast<ShiftInstance *>(handle)->prev.handle, first);
    EXPECT_EQ(info.i_num_frames, 12);

    for (int n = 0; n < 2; n++) {
        fe_picture pic{};
        ASSERT_EQ(head.get_frame(handle, &pic, n), 0);
        // The source sets n, then the stages add 100 and 1000 as the calls return.
        EXPECT_EQ(pic.i_pts, n + 1100);
        EXPECT_EQ(pic.plane[0], input.pixels);  // planes owned further down the chain
        ASSERT_EQ(head.release_frame(handle, &pic, n), 0);
    }
    // One call on the head frees the whole chain, the source included, so `handle`, `first` and
    // `src` must not be used after it.
    head.free(handle);
    // Both shift stages log the same text for get and release, hence the pairs; only the free
    // entries carry the shift and show which stage is which.
    EXPECT_EQ(calls.events, (std::vector<std::string>{
                                "shift get 0", "shift get 0", "source get 0", "shift release 0",
                                "shift release 0", "source release 0", "shift get 1", "shift get 1",
                                "source get 1", "shift release 1", "shift release 1", "source release 1",
                                "source free", "shift free 100", "shift free 1000"}));
}

// Pictures with their own buffers; padding bytes beyond each row stay 0xee.
struct Owned {
    // One buffer per plane, with `pic.plane` pointing into them. A copied `Owned` would still
    // point at the buffers of the object it was copied from.
    std::vector<std::vector<uint8_t>> buf;
    fe_picture pic{};
    Owned(int csp, int w, int h, int pad) {
        pic.i_csp = csp;
        pic.i_width = w;
        pic.i_height = h;
        const fe_csp_entry *row = fe_csp_lookup(csp);
        // A colour space without a table entry gets no planes and no buffers, which lets the
        // refusal test build pictures with invalid values.
        pic.i_planes = row ? row->i_planes : 0;
        buf.resize(pic.i_planes);
        for (int i = 0; i < pic.i_planes; i++) {
            pic.i_stride[i] = static_cast<int>(fe_csp_plane_width(csp, w, i)) + pad;
            // The extra byte after the last row is a guard that also stays 0xee. A 7x2 BGR picture
            // with pad 3 has 21 + 3 = 24 bytes a row, so 2 * 24 + 1 = 49 bytes.
            buf[i].assign(static_cast<size_t>(pic.i_stride[i]) * fe_csp_plane_height(csp, h, i) + 1, 0xee);
            pic.plane[i] = buf[i].data();
        }
    }
    // Gives bytes that vary with plane, row and column, so a mix-up of any of them is likely to
    // show. With seed 0, plane 1, row 2 and column 3 hold 31 + 14 + 3 = 48. Padding is not
    // touched.
    void fill(int seed) {
        for (int i = 0; i < pic.i_planes; i++)
            for (int64_t y = 0; y < fe_csp_plane_height(pic.i_csp, pic.i_height, i); y++)
                for (int64_t x = 0; x < fe_csp_plane_width(pic.i_csp, pic.i_width, i); x++)
                    pic.plane[i][y * pic.i_stride[i] + x] = static_cast<uint8_t>(seed + 31 * i + 7 * y + x);
    }
};

class PictureCopy : public testing::Test {
protected:
    void SetUp() override {
        saved = fe_log_level;
        fe_log_level = 2;
    }
    void TearDown() override { fe_log_level = saved; }
    int32_t saved = 0;
};

TEST_F(PictureCopy, CopiesPixelsAndTimingOfEveryColourSpace) {
    int dummy = 0;
    // Odd sizes bring in the rounding of subsampled planes. With the flip flag set on both
    // pictures, rows are still compared in stored order.
    struct {
        int csp, w, h;
    } cases[] = {{FE_CSP_I420, 17, 9},  {FE_CSP_YV12, 16, 8},  {FE_CSP_NV12, 6, 4},
                 {FE_CSP_I422, 5, 3},   {FE_CSP_I444, 3, 3},   {FE_CSP_BGR, 7, 2},
                 {FE_CSP_BGRA, 2, 5},   {FE_CSP_BGRA | ZELK_CSP_VFLIP, 3, 2}};
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.csp << std::dec << " " << c.w << "x" << c.h);
        // Different padding gives the two pictures different strides, so a copy that used one
        // stride for both would misplace rows after the first.
        Owned src(c.csp, c.w, c.h, 3), dst(c.csp, c.w, c.h, 5);
        src.fill(c.csp);
        // Too large for 32 bits, so a timestamp narrowed on the way would not compare equal.
        src.pic.i_pts = 123456789012;
        src.pic.i_duration = 42;
        src.pic.opaque = &dummy;
        ASSERT_EQ(fe_picture_copy(&dst.pic, &src.pic), 0);
        EXPECT_EQ(dst.pic.i_pts, 123456789012);
        EXPECT_EQ(dst.pic.i_duration, 42);
        EXPECT_EQ(dst.pic.opaque, &dummy);
        for (int i = 0; i < dst.pic.i_planes; i++) {
            int64_t bytes = fe_csp_plane_width(c.csp, c.w, i), rows = fe_csp_plane_height(c.csp, c.h, i);
            for (int64_t y = 0; y < rows; y++) {
                for (int64_t x = 0; x < bytes; x++)
                    ASSERT_EQ(dst.pic.plane[i][y * dst.pic.i_stride[i] + x], src.pic.plane[i][y * src.pic.i_stride[i] + x])
                        << "plane " << i << " at " << x << "," << y;
                for (int64_t x = bytes; x < dst.pic.i_stride[i]; x++)
                    ASSERT_EQ(dst.pic.plane[i][y * dst.pic.i_stride[i] + x], 0xee) << "padding written";
            }
            EXPECT_EQ(dst.buf[i].back(), 0xee) << "written past the last row";
        }
    }
}

// A source stored bottom-up (negative stride) arrives top-down in an ordinary picture.
TEST_F(PictureCopy, EachPointerFollowsItsOwnStride) {
    Owned src(FE_CSP_BGR, 2, 3, 0), dst(FE_CSP_BGR, 2, 3, 0);
    src.fill(0);
    fe_picture flipped = src.pic;
    // Starts at the last stored row, 2 * 6 = 12 bytes in, and steps back 6 bytes at a time, so row
    // y of `flipped` is row 2 - y of `src`.
    flipped.plane[0] = src.pic.plane[0] + 2 * src.pic.i_stride[0];
    flipped.i_stride[0] = -src.pic.i_stride[0];
    ASSERT_EQ(fe_picture_copy(&dst.pic, &flipped), 0);
    for (int y = 0; y < 3; y++)
        EXPECT_EQ(memcmp(dst.pic.plane[0] + 6 * y, src.pic.plane[0] + 6 * (2 - y), 6), 0) << "row " << y;
}

TEST_F(PictureCopy, RefusesInvalidOrDifferentPictures) {
    // The first three rows use the same value on both sides, so it is the colour space itself that
    // is refused; 0x2001 is printed in decimal as 8193. The others differ in one property each:
    // colour space, flip flag, width or height.
    struct {
        int src_csp, src_w, src_h, dst_csp, dst_w, dst_h;
        const char *message;
    } cases[] = {
        {0, 4, 4, 0, 4, 4, "zelk [error]: invalid colorspace arg 0\n"},
        {8, 4, 4, 8, 4, 4, "zelk [error]: invalid colorspace arg 8\n"},
        {0x2001, 4, 4, 0x2001, 4, 4, "zelk [error]: invalid colorspace arg 8193\n"},
        {FE_CSP_I420, 4, 4, FE_CSP_YV12, 4, 4, "zelk [error]: incompatible frame properties\n"},
        {FE_CSP_BGRA, 4, 4, FE_CSP_BGRA | ZELK_CSP_VFLIP, 4, 4, "zelk [error]: incompatible frame properties\n"},
        {FE_CSP_I420, 4, 4, FE_CSP_I420, 6, 4, "zelk [error]: incompatible frame properties\n"},
        {FE_CSP_I420, 4, 4, FE_CSP_I420, 4, 2, "zelk [error]: incompatible frame properties\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.message);
        Owned src(c.src_csp, c.src_w, c.src_h, 0), dst(c.dst_csp, c.dst_w, c.dst_h, 0);
        src.pic.i_csp = c.src_csp;
        src.pic.i_pts = 9;
        // Differs from the source's 9, so the last check of the loop can tell that a refused copy
        // left the timestamp alone.
        dst.pic.i_pts = 1;
        testing::internal::CaptureStderr();
        EXPECT_EQ(fe_picture_copy(&dst.pic, &src.pic), -1);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
        EXPECT_EQ(dst.pic.i_pts, 1);
    }
}

// Pictures of the front end's own allocator copy into each other.
TEST_F(PictureCopy, AllocatedPictures) {
    fe_picture a, b;
    ASSERT_EQ(fe_picture_alloc(&a, FE_CSP_I420, 18, 18), 0);
    ASSERT_EQ(fe_picture_alloc(&b, FE_CSP_I420, 18, 18), 0);
    // Planes are filled with 10, 11 and 12, so swapped planes would not compare equal.
    for (int i = 0; i < 3; i++)
        memset(a.plane[i], 10 + i, fe_csp_plane_size(FE_CSP_I420, 18, 18, i));
    ASSERT_EQ(fe_picture_copy(&b, &a), 0);
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(memcmp(a.plane[i], b.plane[i], fe_csp_plane_size(FE_CSP_I420, 18, 18, i)), 0);
    fe_picture_clean(&a);
    fe_picture_clean(&b);
}

TEST(PlaneCopyRows, NothingToCopy) {
    uint8_t src[4] = {1, 2, 3, 4}, dst[4] = {0, 0, 0, 0};
    // A zero or negative row length or row count must leave the destination untouched, whichever
    // of the two it is.
    plane_copy_rows(dst, 2, src, 2, 0, 2);
    plane_copy_rows(dst, 2, src, 2, 2, 0);
    plane_copy_rows(dst, 2, src, 2, -1, 2);
    plane_copy_rows(dst, 2, src, 2, 2, -1);
    EXPECT_EQ(memcmp(dst, "\0\0\0\0", 4), 0);
    // Row 1 is read at offset 2 and written at offset 3, so `dst[3]` receives `src[2]`, which is
    // 3.
    plane_copy_rows(dst, 3, src, 2, 1, 2);  // rows of one byte, own strides
    EXPECT_EQ(dst[0], 1);
    EXPECT_EQ(dst[3], 3);
}

TEST(RoundToMultiple, Cases) {
    // Without `down` the nearest multiple wins and a tie goes up: 1080 / 16 = 67.5 gives 68 * 16 =
    // 1088, while `down` gives 67 * 16 = 1072. Cutting down goes towards zero, so -3 becomes -2
    // and not -4. A factor of 0 or below acts as 1: 7.6 gives 8, or 7 with `down`. The 4e9 case
    // checks a result beyond the 32-bit range.
    struct {
        double value;
        int m, down;
        double want;
    } cases[] = {
        {641.0, 2, 0, 642}, {640.9, 2, 1, 640}, {7.2, 1, 0, 7},     {641.0, 2, 1, 640},
        {7.5, 1, 0, 8},     {7.49, 1, 0, 7},    {5, 4, 0, 4},       {6, 4, 0, 8},
        {6, 4, 1, 4},       {0, 2, 0, 0},       {1, 2, 0, 2},       {0.99, 2, 0, 0},
        {1919.5, 16, 0, 1920}, {1911.9, 16, 0, 1904}, {1080, 16, 0, 1088}, {1080, 16, 1, 1072},
        {-3, 2, 0, -2},     {-3, 2, 1, -2},     {4e9, 2, 1, 4e9},   {7.6, 0, 0, 8},
        {7.6, -4, 1, 7},
    };
    for (const auto &c : cases)
        EXPECT_EQ(round_to_multiple(c.value, c.m, c.down), c.want) << c.value << " " << c.m << " " << c.down;
    // Values that are not finite have no nearest multiple and give 0, whatever the rounding
    // direction.
    EXPECT_EQ(round_to_multiple(NAN, 2, 0), 0);
    EXPECT_EQ(round_to_multiple(INFINITY, 2, 1), 0);
    EXPECT_EQ(round_to_multiple(-INFINITY, 2, 0), 0);
}

}  // namespace
