#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "common/mem.h"
#include "frontend/log.h"
#include "frontend/input/thread_input.h"

using namespace zelk;

namespace {

// A small input module of numbered 16x8 i420 pictures. The counters are plain on purpose:
// the wrapper must hand the module over between threads so that they never race.
struct fake_source {
    int frames;                  // read_frame fails from this frame on
    int fail_alloc;              // picture_alloc fails
    int reads, releases, allocs, cleans, closes;
    std::vector<int> read_frames;
    std::vector<int> read_on_worker;   // per read: 1 when not on the test's thread
    std::vector<void *> released;      // plane 0 of each released picture
    std::atomic<int> busy;       // calls in progress
    int overlaps;                // calls that found another one in progress
    pthread_t caller;
};

fake_source *g_source;

struct busy_scope {
    fake_source *s;
    explicit busy_scope(fake_source *src) : s(src) {
        if (s->busy.fetch_add(1))
            s->overlaps++;
    }
    ~busy_scope() { s->busy.fetch_sub(1); }
};

int fake_alloc(fe_picture *pic, int csp, int width, int height) {
    g_source->allocs++;
    if (g_source->fail_alloc) {
        memset(pic, 0, sizeof(*pic));
        return -1;
    }
    return fe_picture_alloc(pic, csp, width, height);
}
int fake_clean(fe_picture *pic) {
    g_source->cleans++;
    return fe_picture_clean(pic);
}
int fake_read(fe_picture *pic, void *handle, int frame) {
    fake_source *s = static_cast<fake_source *>(handle);
    busy_scope b(s);
    s->reads++;
    s->read_frames.push_back(frame);
    s->read_on_worker.push_back(!pthread_equal(pthread_self(), s->caller));
    if (frame >= s->frames)
        return -1;
    memset(pic->plane[0], frame & 0xff, static_cast<size_t>(pic->i_stride[0]) * pic->i_height);
    pic->i_pts = 10LL * frame;
    pic->i_duration = frame + 1;
    pic->opaque = reinterpret_cast<void *>(static_cast<intptr_t>(frame + 1));
    return 0;
}
int fake_release(fe_picture *pic, void *handle) {
    fake_source *s = static_cast<fake_source *>(handle);
    s->releases++;
    s->released.push_back(pic->plane[0]);
    return 0;
}
int fake_close(void *handle) {
    fake_source *s = static_cast<fake_source *>(handle);
    busy_scope b(s);
    s->closes++;
    return 0;
}

const fe_input fake_input = {nullptr, fake_alloc, fake_read, fake_release, fake_clean, fake_close};

class ThreadInput : public testing::Test {
protected:
    void SetUp() override {
        saved_level = fe_log_level;
        fe_log_level = ZELK_LOG_INFO;
        saved_active = fe_active_input;
        fe_active_input = fake_input;
        reset(1000);
        g_source = &source;
    }
    void reset(int frames) {
        source.~fake_source();
        new (&source) fake_source();
        source.frames = frames;
        source.caller = pthread_self();
    }
    void TearDown() override {
        mem_fail_after(-1);
        fe_log_level = saved_level;
        fe_active_input = saved_active;
        thread_input.picture_alloc = nullptr;
        thread_input.picture_clean = nullptr;
    }

    // Opens the wrapper over the fake source; 0 or the open's result.
    int open(int num_frames, void **handle, std::string *log = nullptr) {
        fe_video_info info{};
        info.i_csp = FE_CSP_I420;
        info.i_width = 16;
        info.i_height = 8;
        info.i_num_frames = num_frames;
        *handle = &source;
        testing::internal::CaptureStderr();
        int ret = thread_input_open_file("ignored", handle, &info, nullptr);
        std::string out = testing::internal::GetCapturedStderr();
        if (log)
            *log = out;
        return ret;
    }

    // Reads one frame and checks that the picture is that frame of the source.
    int read(fe_picture *pic, void *handle, int n) {
        int ret = thread_input_read_frame(pic, handle, n);
        if (ret == 0) {
            EXPECT_EQ(pic->plane[0][0], n & 0xff) << n;
            EXPECT_EQ(pic->plane[0][pic->i_stride[0] * pic->i_height - 1], n & 0xff) << n;
            EXPECT_EQ(pic->i_pts, 10LL * n) << n;
            EXPECT_EQ(pic->i_duration, n + 1) << n;
            EXPECT_EQ(pic->opaque, reinterpret_cast<void *>(static_cast<intptr_t>(n + 1))) << n;
            EXPECT_EQ(pic->i_stride[0], 16);
            EXPECT_EQ(pic->i_planes, 3);
        }
        return ret;
    }

    void expect_closed_cleanly() {
        EXPECT_EQ(source.allocs, source.cleans);
        EXPECT_EQ(source.overlaps, 0);
    }

    fake_source source{};
    int32_t saved_level;
    fe_input saved_active;
};

TEST_F(ThreadInput, OpenWrapsTheModule) {
    void *handle = nullptr;
    ASSERT_EQ(open(5, &handle), 0);
    ASSERT_NE(handle, &source);
    auto *h = static_cast<thread_input_hnd *>(handle);
    EXPECT_EQ(h->p_handle, &source);
    EXPECT_EQ(h->input.read_frame, &fake_read);
    EXPECT_EQ(h->next_frame, -1);
    EXPECT_EQ(h->frame_total, 5);
    EXPECT_EQ(h->job->h, h);
    EXPECT_EQ(h->job->i_result, 0);
    EXPECT_EQ(h->pic.i_width, 16);
    EXPECT_EQ(h->pic.i_height, 8);
    EXPECT_EQ(thread_input.picture_alloc, &fake_alloc);
    EXPECT_EQ(thread_input.picture_clean, &fake_clean);
    EXPECT_EQ(thread_input.open_file, &thread_input_open_file);
    EXPECT_EQ(thread_input.read_frame, &thread_input_read_frame);
    EXPECT_EQ(thread_input.release_frame, &thread_input_release_frame);
    EXPECT_EQ(thread_input.close_file, &thread_input_close_file);
    EXPECT_EQ(source.reads, 0);  // nothing is read before it is asked for
    EXPECT_EQ(source.allocs, 1);
    EXPECT_EQ(thread_input_close_file(handle), 0);
    EXPECT_EQ(source.closes, 1);
    EXPECT_EQ(source.releases, 0);
    expect_closed_cleanly();
}

TEST_F(ThreadInput, InOrderReadsComeFromTheWorkerAndRotateBuffers) {
    void *handle;
    ASSERT_EQ(open(8, &handle), 0);
    fe_picture pic;
    ASSERT_EQ(thread_input.picture_alloc(&pic, FE_CSP_I420, 16, 8), 0);
    std::vector<uint8_t *> planes;
    for (int n = 0; n < 8; n++) {
        ASSERT_EQ(read(&pic, handle, n), 0);
        planes.push_back(pic.plane[0]);
        EXPECT_EQ(thread_input_release_frame(&pic, handle), 0);
    }
    EXPECT_EQ(thread_input_close_file(handle), 0);
    thread_input.picture_clean(&pic);

    // Frame 0 on the caller's thread, each later one read ahead on the worker, none past the end.
    EXPECT_EQ(source.read_frames, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(source.read_on_worker, (std::vector<int>{0, 1, 1, 1, 1, 1, 1, 1}));
    // The caller's picture and the spare swap buffers at every frame from 1 on.
    for (size_t i = 1; i < planes.size(); i++)
        EXPECT_NE(planes[i], planes[i - 1]) << i;
    for (size_t i = 2; i < planes.size(); i++)
        EXPECT_EQ(planes[i], planes[i - 2]) << i;
    EXPECT_EQ(source.releases, 8);  // only the caller's, passed through
    EXPECT_EQ(source.closes, 1);
    expect_closed_cleanly();
}

// Frame sequences against a source of `frames` frames whose count is given or unknown.
struct read_case {
    const char *name;
    int frames;                  // frames the source has
    int num_frames;              // count given at open, 0 = unknown
    std::vector<int> asked;      // frames asked for, in order
    std::vector<int> ok;         // 1 when the read is to succeed
    std::vector<int> reads;      // frames the source is asked for, in order
};

TEST_F(ThreadInput, ReadSequences) {
    const read_case cases[] = {
        {"known count: no read-ahead after the last", 3, 3, {0, 1, 2}, {1, 1, 1}, {0, 1, 2}},
        {"unknown count: read-ahead past the end", 3, 0, {0, 1, 2}, {1, 1, 1}, {0, 1, 2, 3}},
        {"unknown count: the frame after the end fails", 3, 0, {0, 1, 2, 3}, {1, 1, 1, 0}, {0, 1, 2, 3, 4}},
        {"skip: read-ahead discarded, frame read directly", 10, 10, {0, 5, 6}, {1, 1, 1}, {0, 1, 5, 6, 7}},
        {"backwards: read directly", 10, 10, {4, 2}, {1, 1}, {4, 5, 2, 3}},
        {"failed read-ahead fails a read of another frame", 3, 0, {0, 1, 2, 7}, {1, 1, 1, 0}, {0, 1, 2, 3, 7, 8}},
        {"discarded failing read-ahead counts", 2, 0, {1, 0}, {1, 0}, {1, 2, 0, 1}},
        {"direct failure, read-ahead succeeds after", 10, 10, {12, 3}, {0, 1}, {12, 3, 4}},
        {"single frame", 1, 1, {0}, {1}, {0}},
        {"last frame asked first", 5, 5, {4}, {1}, {4}},
    };
    for (const read_case &c : cases) {
        SCOPED_TRACE(c.name);
        reset(c.frames);
        void *handle;
        ASSERT_EQ(open(c.num_frames, &handle), 0);
        fe_picture pic;
        ASSERT_EQ(thread_input.picture_alloc(&pic, FE_CSP_I420, 16, 8), 0);
        for (size_t i = 0; i < c.asked.size(); i++) {
            int ret = read(&pic, handle, c.asked[i]);
            if (c.ok[i])
                EXPECT_EQ(ret, 0) << "frame " << c.asked[i];
            else
                EXPECT_NE(ret, 0) << "frame " << c.asked[i];
            thread_input_release_frame(&pic, handle);
        }
        EXPECT_EQ(thread_input_close_file(handle), 0);
        thread_input.picture_clean(&pic);
        EXPECT_EQ(source.read_frames, c.reads);
        EXPECT_EQ(source.closes, 1);
        expect_closed_cleanly();
    }
}

TEST_F(ThreadInput, DirectReadsRunOnTheCaller) {
    void *handle;
    ASSERT_EQ(open(10, &handle), 0);
    fe_picture pic;
    ASSERT_EQ(thread_input.picture_alloc(&pic, FE_CSP_I420, 16, 8), 0);
    ASSERT_EQ(read(&pic, handle, 0), 0);
    ASSERT_EQ(read(&pic, handle, 5), 0);
    ASSERT_EQ(read(&pic, handle, 6), 0);
    EXPECT_EQ(thread_input_close_file(handle), 0);
    thread_input.picture_clean(&pic);
    EXPECT_EQ(source.read_frames, (std::vector<int>{0, 1, 5, 6, 7}));
    EXPECT_EQ(source.read_on_worker, (std::vector<int>{0, 1, 0, 1, 1}));
}

// A read-ahead nobody takes is released by the wrapper: when skipped over and at close.
TEST_F(ThreadInput, UnusedReadAheadIsReleased) {
    void *handle;
    ASSERT_EQ(open(0, &handle), 0);
    auto *h = static_cast<thread_input_hnd *>(handle);
    fe_picture pic;
    ASSERT_EQ(thread_input.picture_alloc(&pic, FE_CSP_I420, 16, 8), 0);
    ASSERT_EQ(read(&pic, handle, 0), 0);
    ASSERT_EQ(thread_input_release_frame(&pic, handle), 0);
    ASSERT_EQ(read(&pic, handle, 3), 0);  // the read-ahead of frame 1 is dropped
    ASSERT_EQ(source.released.size(), 2u);
    EXPECT_EQ(source.released[0], pic.plane[0]);
    EXPECT_EQ(source.released[1], h->pic.plane[0]);
    void *spare = h->pic.plane[0];
    EXPECT_EQ(thread_input_close_file(handle), 0);  // frame 4 is pending
    EXPECT_EQ(source.read_frames, (std::vector<int>{0, 1, 3, 4}));
    ASSERT_EQ(source.released.size(), 3u);
    EXPECT_EQ(source.released[2], spare);
    thread_input.picture_clean(&pic);
    expect_closed_cleanly();

    // A read-ahead that failed attached nothing and is not released.
    reset(1);
    ASSERT_EQ(open(0, &handle), 0);
    ASSERT_EQ(thread_input.picture_alloc(&pic, FE_CSP_I420, 16, 8), 0);
    ASSERT_EQ(read(&pic, handle, 0), 0);
    EXPECT_EQ(thread_input_close_file(handle), 0);
    EXPECT_EQ(source.read_frames, (std::vector<int>{0, 1}));
    EXPECT_EQ(source.releases, 0);
    thread_input.picture_clean(&pic);
    expect_closed_cleanly();
}

TEST_F(ThreadInput, ReleaseWithoutWrappedRelease) {
    fe_active_input.release_frame = nullptr;
    void *handle;
    ASSERT_EQ(open(0, &handle), 0);
    fe_picture pic;
    ASSERT_EQ(thread_input.picture_alloc(&pic, FE_CSP_I420, 16, 8), 0);
    ASSERT_EQ(read(&pic, handle, 0), 0);
    EXPECT_EQ(thread_input_release_frame(&pic, handle), 0);
    ASSERT_EQ(read(&pic, handle, 2), 0);
    EXPECT_EQ(thread_input_close_file(handle), 0);
    thread_input.picture_clean(&pic);
    EXPECT_EQ(source.releases, 0);
    expect_closed_cleanly();
}

TEST_F(ThreadInput, LargestFrameNumberStartsNoReadAhead) {
    void *handle;
    ASSERT_EQ(open(0, &handle), 0);
    fe_picture pic;
    ASSERT_EQ(thread_input.picture_alloc(&pic, FE_CSP_I420, 16, 8), 0);
    EXPECT_NE(read(&pic, handle, INT_MAX), 0);
    EXPECT_EQ(static_cast<thread_input_hnd *>(handle)->next_frame, -1);
    EXPECT_EQ(thread_input_close_file(handle), 0);
    thread_input.picture_clean(&pic);
    EXPECT_EQ(source.read_frames, (std::vector<int>{INT_MAX}));
}

TEST_F(ThreadInput, CloseOfNothing) {
    EXPECT_EQ(thread_input_close_file(nullptr), 0);
}

TEST_F(ThreadInput, SpareAllocationFailure) {
    source.fail_alloc = 1;
    void *handle;
    std::string log;
    EXPECT_EQ(open(5, &handle, &log), -1);
    EXPECT_EQ(log, "zelk [error]: malloc failed\n");
    EXPECT_EQ(handle, &source);
    EXPECT_EQ(thread_input.picture_alloc, nullptr);
    EXPECT_EQ(source.closes, 0);
    expect_closed_cleanly();
}

// Every allocation of the open failing in turn: -1, the caller's handle kept, nothing left.
TEST_F(ThreadInput, OpenSurvivesEveryAllocationFailure) {
    int with_message = 0, without_message = 0;
    int n = 0;
    for (;; n++) {
        ASSERT_LT(n, 100);
        source.allocs = source.cleans = 0;
        mem_fail_after(n);
        void *handle;
        std::string log;
        int ret = open(5, &handle, &log);
        mem_fail_after(-1);
        if (ret == 0) {
            EXPECT_EQ(thread_input_close_file(handle), 0);
            expect_closed_cleanly();
            break;
        }
        EXPECT_EQ(ret, -1) << n;
        EXPECT_EQ(handle, &source) << n;
        EXPECT_EQ(thread_input.picture_alloc, nullptr) << n;
        EXPECT_EQ(source.allocs, source.cleans) << n;
        EXPECT_EQ(source.closes, 0) << n;  // the wrapped input stays open for the caller
        if (log.find("zelk [error]: malloc failed\n") != std::string::npos)
            with_message++;
        else
            without_message++;
    }
    EXPECT_EQ(with_message, 3);  // one per plane of the spare picture
    EXPECT_GT(without_message, 0);  // the worker pool
}

// A longer run with a reading pattern of runs and skips; the fake source's counters find
// any overlap of the two threads, and the sanitizer any missing hand-over.
TEST_F(ThreadInput, LongRunNeverOverlaps) {
    void *handle;
    ASSERT_EQ(open(0, &handle), 0);
    fe_picture pic;
    ASSERT_EQ(thread_input.picture_alloc(&pic, FE_CSP_I420, 16, 8), 0);
    int n = 0;
    int expected_reads = 0;
    for (int i = 0; i < 300; i++) {
        int step = i % 7 == 6 ? 3 : 1;
        n += step;
        expected_reads += step == 1 ? 1 : 2;
        ASSERT_EQ(read(&pic, handle, n), 0);
        EXPECT_EQ(thread_input_release_frame(&pic, handle), 0);
    }
    EXPECT_EQ(thread_input_close_file(handle), 0);
    thread_input.picture_clean(&pic);
    EXPECT_EQ(source.reads, expected_reads + 1);  // plus the first direct read
    EXPECT_EQ(source.closes, 1);
    expect_closed_cleanly();
}

}  // namespace
