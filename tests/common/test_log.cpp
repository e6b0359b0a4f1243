/*
 * Checks what library_log writes, at which levels and to which sink. Most tests go through
 * log_to_stderr, which captures the output of one call so that it can be compared whole, prefix
 * included. With an encoder, the level and callback in its param decide the outcome, so those
 * tests fill param with zelk_params_init_defaults first and then override single fields. The
 * callback test passes a captured through log_private, and capture_cb records into it.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "common/common.h"

using namespace zelk;

namespace {

struct captured {
    int calls = 0;
    int level = -2;
    std::string text;
};

void capture_cb(void *priv, int level, const char *fmt, va_list args) {
    auto *c = static_cast<captured *>(priv);
    char buf[256];
    vsnprintf(buf, sizeof(buf), fmt, args);
    c->calls++;
    c->level = level;
    // Appending, rather than assigning, makes text from an unexpected second call show up.
    c->text += buf;
}

std::string log_to_stderr(zelk_encoder *h, int level, const char *msg) {
    testing::internal::CaptureStderr();
    library_log(h, level, "%s", msg);
    return testing::internal::GetCapturedStderr();
}

TEST(LibraryLog, DefaultSinkPrefixes) {
    struct {
        int level;
        const char *out;
    } cases[] = {
        {ZELK_LOG_ERROR, "zelk [error]: m\n"},     {ZELK_LOG_WARNING, "zelk [warning]: m\n"},
        {ZELK_LOG_INFO, "zelk [info]: m\n"},       {ZELK_LOG_DEBUG, "zelk [debug]: m\n"},
        {ZELK_LOG_NONE, "zelk [unknown]: m\n"},    {7, "zelk [unknown]: m\n"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(log_to_stderr(nullptr, c.level, "m\n"), c.out);
}

TEST(LibraryLog, LevelFilterWithContext) {
    zelk_encoder h;
    zelk_params_init_defaults(&h.param);  // info
    EXPECT_EQ(log_to_stderr(&h, ZELK_LOG_DEBUG, "dropped\n"), "");
    EXPECT_EQ(log_to_stderr(&h, ZELK_LOG_INFO, "kept\n"), "zelk [info]: kept\n");
    EXPECT_EQ(log_to_stderr(&h, ZELK_LOG_ERROR, "kept\n"), "zelk [error]: kept\n");
    h.param.i_log_level = ZELK_LOG_NONE;
    EXPECT_EQ(log_to_stderr(&h, ZELK_LOG_ERROR, "dropped\n"), "");
    h.param.i_log_level = ZELK_LOG_DEBUG;
    EXPECT_EQ(log_to_stderr(&h, ZELK_LOG_DEBUG, "kept\n"), "zelk [debug]: kept\n");
}

TEST(LibraryLog, WithoutContextNeverFiltered) {
    EXPECT_EQ(log_to_stderr(nullptr, ZELK_LOG_DEBUG, "always\n"), "zelk [debug]: always\n");
}

TEST(LibraryLog, CallbackReplacesSink) {
    zelk_encoder h;
    zelk_params_init_defaults(&h.param);
    captured c;
    h.param.log_callback = capture_cb;
    h.param.log_private = &c;
    // The capture spans both calls, so the empty result proves that the callback replaces the
    // default sink instead of adding to it.
    testing::internal::CaptureStderr();
    library_log(&h, ZELK_LOG_WARNING, "value %d\n", 42);
    // The default level drops debug messages, so calls stays at 1.
    library_log(&h, ZELK_LOG_DEBUG, "filtered before the callback\n");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(c.calls, 1);
    EXPECT_EQ(c.level, ZELK_LOG_WARNING);
    EXPECT_EQ(c.text, "value 42\n");
}

TEST(LibraryLog, NullCallbackMeansDefaultSink) {
    zelk_encoder h;
    zelk_params_init_defaults(&h.param);
    h.param.log_callback = nullptr;
    EXPECT_EQ(log_to_stderr(&h, ZELK_LOG_INFO, "x\n"), "zelk [info]: x\n");
}

}  // namespace
