#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "common/common.h"

using namespace zelk;

namespace {

TEST(MemAlloc, AlignedAndReleasable) {
    for (int64_t size : {0, 1, 15, 16, 4096, 1 << 20}) {
        void *p = mem_alloc(size);
        ASSERT_NE(p, nullptr) << size;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % MEM_ALIGN, 0u);
        mem_free(p);
    }
    mem_free(nullptr);
}

// Failures report the size in full and return nullptr. The huge request relies on the
// allocator returning null (allocator_may_return_null=1 under the sanitizers).
TEST(MemAlloc, FailureMessage) {
    struct {
        int64_t size;
        const char *msg;
    } cases[] = {
        {-1, "zelk [error]: malloc of size -1 failed\n"},
        {-5000000000LL, "zelk [error]: malloc of size -5000000000 failed\n"},
        {INT64_MAX, "zelk [error]: malloc of size 9223372036854775807 failed\n"},
        {INT64_C(1) << 52, "zelk [error]: malloc of size 4503599627370496 failed\n"},
    };
    for (const auto &c : cases) {
        testing::internal::CaptureStderr();
        void *p = mem_alloc(c.size);
        // The sanitizers' allocator may print its own warning first.
        std::string err = testing::internal::GetCapturedStderr();
        std::string msg = c.msg;
        ASSERT_GE(err.size(), msg.size());
        EXPECT_EQ(err.substr(err.size() - msg.size()), msg);
        EXPECT_EQ(p, nullptr);
    }
}

TEST(MemAlloc, SizeMultiplyChecksOverflow) {
    EXPECT_EQ(mem_size_mul(1 << 16, 1 << 16), INT64_C(1) << 32);
    EXPECT_EQ(mem_size_mul(INT64_MAX, 2), -1);
    EXPECT_EQ(mem_size_mul(-1, 2), -1);
    EXPECT_EQ(mem_size_mul(0, INT64_MAX), 0);
}

}  // namespace
