/*
 * Checks which messages the front-end logger lets through to standard error and how it words them.
 * Helper functions capture stderr around one call, and the tests compare the captured text
 * exactly. The threshold is one process-wide variable, so a fixture saves it before each test and
 * restores it afterwards.
 */
#include <gtest/gtest.h>

#include <string>

#include "frontend/log.h"

using namespace zelk;

namespace {

// Keeps the process-wide level of each test to itself.
class FrontendLog : public testing::Test {
protected:
    void SetUp() override { saved = fe_log_level; }
    void TearDown() override { fe_log_level = saved; }
    int32_t saved = 0;
};

// The message travels as an argument of "%s", so a percent sign in it would be printed as it is.
std::string logged(const char *module, int level, const char *msg) {
    testing::internal::CaptureStderr();
    fe_log(module, level, "%s", msg);
    return testing::internal::GetCapturedStderr();
}

std::string logged_raw(int level, const char *msg) {
    testing::internal::CaptureStderr();
    fe_log_raw(level, "%s", msg);
    return testing::internal::GetCapturedStderr();
}

TEST_F(FrontendLog, StartsAtInfo) {
    // Reads the value stored by SetUp, which is the start value only as long as earlier tests put
    // the level back.
    EXPECT_EQ(saved, 2);
}

// Every message level against every front-end level: printed exactly when the message's
// level is not above fe_log_level, with the module and level name as prefix.
TEST_F(FrontendLog, LevelFilterAndPrefix) {
    struct {
        int level;
        const char *name;
    } levels[] = {{0, "error"}, {1, "warning"}, {2, "info"}, {3, "debug"}, {4, "unknown"}, {7, "unknown"}};
    // -1 lies below every message level and 7 above the named ones.
    for (int threshold : {-1, 0, 1, 2, 3, 7}) {
        fe_log_level = threshold;
        for (const auto &l : levels) {
            // At threshold 1, level 1 gives "y4m [warning]: m\n" and level 2 gives an empty
            // string.
            std::string want = l.level <= threshold ? std::string("y4m [") + l.name + "]: m\n" : "";
            EXPECT_EQ(logged("y4m", l.level, "m\n"), want) << "threshold " << threshold << " level " << l.level;
            EXPECT_EQ(logged_raw(l.level, "m\n"), l.level <= threshold ? "m\n" : "")
                << "threshold " << threshold << " level " << l.level;
        }
    }
}

TEST_F(FrontendLog, DefaultLevelPrintsErrorWarningInfoButNotDebug) {
    fe_log_level = 2;
    testing::internal::CaptureStderr();
    fe_log("zelk", 0, "e %d\n", 1);
    fe_log("zelk", 1, "w %s\n", "two");
    fe_log("zelk", 2, "i %.1f\n", 3.5);
    fe_log("zelk", 3, "d\n");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "zelk [error]: e 1\nzelk [warning]: w two\nzelk [info]: i 3.5\n");
}

TEST_F(FrontendLog, NoneSilencesEverything) {
    fe_log_level = -1;
    testing::internal::CaptureStderr();
    for (int level = 0; level <= 3; level++) {
        fe_log("lavf", level, "x\n");
        fe_log_raw(level, "x\n");
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(FrontendLog, ModuleNamesAndRawContinuation) {
    fe_log_level = 3;
    testing::internal::CaptureStderr();
    fe_log("select_every", 1, "first line\n");
    // The raw call obeys the same threshold but adds no prefix, so it can continue a message.
    fe_log_raw(1, "  continued %d\n", 42);
    // An empty message still prints its prefix, and the logger adds no newline.
    fe_log("options", 0, "%s", "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "select_every [warning]: first line\n  continued 42\noptions [error]: ");
}

TEST_F(FrontendLog, LevelSevenPrintsUnknown) {
    fe_log_level = 7;
    EXPECT_EQ(logged("avs", 7, "odd\n"), "avs [unknown]: odd\n");
    // An unnamed level is still compared as a number: 7 is above 6, so the message is dropped.
    fe_log_level = 6;
    EXPECT_EQ(logged("avs", 7, "odd\n"), "");
}

}  // namespace
