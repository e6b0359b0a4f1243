/*
 * Exercises null-terminated arrays of frame pointers: creation, adding and removing at both ends,
 * counting and deletion. The capacity passed to an operation excludes the terminator, so the
 * storage has one slot more. The order tests use made-up addresses, which must be gone from a heap
 * list before it is deleted, because deletion destroys the frames it still finds; real frames are
 * used where that deletion is the subject. Death tests cover the broken preconditions: a full
 * list, a lost terminator, a null frame and an empty list.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "common/frame_list.h"
#include "frame_pool_context.h"

using namespace zelk;

namespace {

// Distinct pointers that the list operations store but never dereference.
zelk_frame *fake(int i) {
    // The + 1 keeps fake(0) from being null, which would end a list: fake(0) is 0x1000 and fake(9)
    // is 0xA000.
    return reinterpret_cast<zelk_frame *>(static_cast<uintptr_t>(0x1000 * (i + 1)));
}

// The entries before the terminator, and a check that every later slot is null.
std::vector<zelk_frame *> entries(zelk_frame **list, int slots) {
    std::vector<zelk_frame *> v;
    int i = 0;
    // The bound on slots stops the scan even if the terminator is missing; the result then has
    // slots entries.
    for (; i < slots && list[i]; i++)
        v.push_back(list[i]);
    for (; i < slots; i++)
        EXPECT_EQ(list[i], nullptr) << "slot " << i << " after the terminator";
    return v;
}

TEST(FrameList, CreateIsClearedAndRefusesNegativeSizes) {
    zelk_frame **list = frame_list_create(5);
    ASSERT_NE(list, nullptr);
    // Six slots are read for a capacity of 5, as the terminator has its own. For the same reason
    // capacity 0 below still gives one readable slot.
    EXPECT_TRUE(entries(list, 6).empty());
    EXPECT_EQ(frame_list_count(list), 0);
    frame_list_delete(list);
    EXPECT_EQ(frame_list_create(-1), nullptr);
    zelk_frame **empty = frame_list_create(0);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty[0], nullptr);
    frame_list_delete(empty);
    frame_list_delete(nullptr);
}

// Each operation on the list {0, 1, 2} of capacity 4.
TEST(FrameList, OperationsKeepOrder) {
    // The lambdas capture nothing and so convert to plain function pointers. Push and unshift
    // remove no entry, so their wrappers return nullptr, which got = -1 stands for.
    struct {
        const char *name;
        zelk_frame *(*op)(zelk_frame **list);  // returns the removed entry, if any
        int got;                               // -1: none
        std::vector<int> after;
    } cases[] = {
        {"push", [](zelk_frame **l) -> zelk_frame * { frame_list_push(l, 4, fake(9)); return nullptr; }, -1, {0, 1, 2, 9}},
        {"unshift", [](zelk_frame **l) -> zelk_frame * { frame_list_unshift(l, 4, fake(9)); return nullptr; }, -1,
         {9, 0, 1, 2}},
        {"shift", [](zelk_frame **l) { return frame_list_shift(l); }, 0, {1, 2}},
        {"pop", [](zelk_frame **l) { return frame_list_pop(l); }, 2, {0, 1}},
    };
    for (const auto &c : cases) {
        // Each case starts from a new list with five slots for a capacity of 4, so push and
        // unshift fill it exactly.
        zelk_frame *list[5] = {fake(0), fake(1), fake(2), nullptr, nullptr};
        zelk_frame *got = c.op(list);
        EXPECT_EQ(got, c.got < 0 ? nullptr : fake(c.got)) << c.name;
        std::vector<zelk_frame *> want;
        for (int i : c.after)
            want.push_back(fake(i));
        EXPECT_EQ(entries(list, 5), want) << c.name;
        EXPECT_EQ(frame_list_count(list), static_cast<int>(want.size())) << c.name;
    }
}

TEST(FrameList, FillToCapacityAndDrain) {
    constexpr int kMax = 6;
    zelk_frame **list = frame_list_create(kMax);
    ASSERT_NE(list, nullptr);
    for (int i = 0; i < kMax; i++) {
        if (i % 2)
            frame_list_push(list, kMax, fake(i));
        else
            frame_list_unshift(list, kMax, fake(i));
    }
    // unshift 0, push 1, unshift 2, push 3, unshift 4, push 5 -> 4 2 0 1 3 5
    std::vector<zelk_frame *> want = {fake(4), fake(2), fake(0), fake(1), fake(3), fake(5)};
    EXPECT_EQ(entries(list, kMax + 1), want);
    EXPECT_EQ(frame_list_shift(list), fake(4));
    EXPECT_EQ(frame_list_pop(list), fake(5));
    EXPECT_EQ(frame_list_shift(list), fake(2));
    EXPECT_EQ(frame_list_shift(list), fake(0));
    EXPECT_EQ(frame_list_pop(list), fake(3));
    EXPECT_EQ(frame_list_shift(list), fake(1));
    EXPECT_EQ(frame_list_count(list), 0);
    // A failed EXPECT above does not end the test, so the slots are cleared whatever the drain
    // left in them.
    for (int i = 0; i <= kMax; i++)
        list[i] = nullptr;  // fake pointers must not reach frame_destroy
    frame_list_delete(list);
}

// A fixed array of N slots holds N - 1 entries.
TEST(FrameList, ArrayFormsTakeTheirSizeFromTheArray) {
    zelk_frame *reference[18] = {};
    for (int i = 0; i < 17; i++)
        frame_list_push(reference, fake(i));
    EXPECT_EQ(frame_list_count(reference), 17);
    EXPECT_EQ(reference[17], nullptr);
    EXPECT_EQ(frame_list_shift(reference), fake(0));
    // The shift left 16 entries, so one more fits: fake(16) had moved down to slot 15 and now
    // returns to slot 16.
    frame_list_unshift(reference, fake(99));
    EXPECT_EQ(reference[0], fake(99));
    EXPECT_EQ(reference[16], fake(16));
    EXPECT_EQ(reference[17], nullptr);
}

// Real frames left in a list are destroyed with it (the sanitizer build reports a leak otherwise).
TEST(FrameList, DeleteDestroysItsFrames) {
    zelk_test::pool_context ctx;
    zelk_frame **list = frame_list_create(3);
    ASSERT_NE(list, nullptr);
    for (int i = 0; i < 3; i++) {
        // i & 1 makes frames of kinds 0, 1 and 0, so the deletion meets both kinds.
        zelk_frame *f = frame_create(ctx.get(), i & 1);
        ASSERT_NE(f, nullptr);
        frame_list_push(list, 3, f);
    }
    frame_list_delete(list);
}

// Each op runs in a child process that must die with the given message on stderr. The messages are
// regular expressions, so literal brackets and parentheses are escaped.
TEST(FrameListDeathTest, CapacityAndEmptyChecksStopTheProgram) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct {
        const char *name;
        void (*op)();
        const char *message;
    } cases[] = {
        {"push into a full list",
         [] {
             zelk_frame *l[3] = {fake(0), fake(1), nullptr};
             frame_list_push(l, 2, fake(2));
         },
         "list_has_room"},
        {"unshift into a full list",
         [] {
             zelk_frame *l[3] = {fake(0), fake(1), nullptr};
             frame_list_unshift(l, 2, fake(2));
         },
         "list_has_room"},
        {"push into a full array",
         [] {
             // The array form has a capacity of 2 here, so the pushes for i = 0 and 1 succeed and
             // the third one stops.
             zelk_frame *l[3] = {};
             for (int i = 0; i < 3; i++)
                 frame_list_push(l, fake(i));
         },
         "list_has_room"},
        {"push into a list that lost its terminator",
         [] {
             // For capacity 2 the terminator belongs in slot 2, but a frame is there; this is
             // reported as a lost terminator rather than as a full list.
             zelk_frame *l[3] = {fake(0), fake(1), fake(2)};
             frame_list_push(l, 2, fake(3));
         },
         "list_terminated"},
        {"push of no frame",
         [] {
             zelk_frame *l[3] = {};
             frame_list_push(l, 2, nullptr);
         },
         "internal check failed: frame"},
        {"shift of an empty list",
         [] {
             zelk_frame *l[2] = {};
             frame_list_shift(l);
         },
         "internal check failed: frame \\("},
        {"pop of an empty list",
         [] {
             zelk_frame *l[2] = {};
             frame_list_pop(l);
         },
         "internal check failed: list\\[0\\]"},
    };
    for (const auto &c : cases)
        EXPECT_DEATH(c.op(), c.message) << c.name;
}

}  // namespace
