/*
 * The index-linked queue package: a model test against std::deque over
 * random puts and gets on several queues sharing the free list, and the
 * package's edge cases (exhaustion, deletion, ordered insertion).
 */
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <random>

#include "EXC_HaQueue.h"
#include "EXC_HaQueueOps.h"

namespace {

class HaQueueTest : public ::testing::Test {
protected:
    // Reinitialising before each test gives every test a pool of 6000 free entries and handle
    // numbering from 1.
    void SetUp() override { f_initQ(); }
};

TEST_F(HaQueueTest, FreshPackageAndCreation)
{
    // Handle 0 counts the shared free list.
    EXPECT_EQ(f_countQ(0), 6000);
    EXPECT_EQ(f_createQ("haqueue", 0, 12, 0), 1);
    EXPECT_EQ(f_createQ("requeue", 0, 12, 0), 2);
    // Rejected creations return 0 and use up no handle, so the next queue still gets 3.
    EXPECT_EQ(f_createQ("x", 0, 0, 0), 0) << "key length 0 creates nothing";
    EXPECT_EQ(f_createQ("x", 0, 4, 2), 0) << "ordered above 1 creates nothing";
    EXPECT_EQ(f_createQ("next", 0, 4, 0), 3);
}

TEST_F(HaQueueTest, ModelAgainstDeque)
{
    constexpr int kQueues = 3;
    int32_t ah[kQueues];
    std::deque<uint32_t> model[kQueues];
    for (int q = 0; q < kQueues; q++) ah[q] = f_createQ("m", 0, 4, 0);
    // The fixed seed makes the run repeatable.
    std::mt19937 rng(15);
    uint32_t ulNext = 1;
    size_t total = 0;
    for (int step = 0; step < 200000; step++) {
        int q = static_cast<int>(rng() % kQueues);
        // Puts win 55 percent of the time until 5990 entries are in use, then 30 percent, so the
        // total climbs to the limit and hovers there, and full-pool puts are exercised.
        bool bPut = (rng() % 100) < (total < 5990 ? 55u : 30u);
        if (bPut) {
            // A null data pointer with key length 4 returns storage inside the entry, which the
            // test fills with a counter.
            void* p = f_putQ(ah[q], nullptr);
            if (total == 6000) {
                ASSERT_EQ(p, nullptr) << "no entry is free";
                continue;
            }
            ASSERT_NE(p, nullptr);
            std::memcpy(p, &ulNext, sizeof(ulNext));
            model[q].push_back(ulNext++);
            total++;
        } else {
            void* p = f_getQ(ah[q]);
            if (model[q].empty()) {
                ASSERT_EQ(p, nullptr);
                continue;
            }
            ASSERT_NE(p, nullptr);
            uint32_t ul;
            std::memcpy(&ul, p, sizeof(ul));
            ASSERT_EQ(ul, model[q].front()) << "FIFO order, inline bytes kept";
            model[q].pop_front();
            total--;
        }
        // After every step, each queue's count and the free count must match the model.
        ASSERT_EQ(f_countQ(ah[q]), static_cast<int32_t>(model[q].size()));
        ASSERT_EQ(f_countQ(0), static_cast<int32_t>(6000 - total));
    }
}

TEST_F(HaQueueTest, ExhaustionAndDeletion)
{
    int32_t h1 = f_createQ("a", 0, 4, 0);
    int32_t h2 = f_createQ("b", 0, 4, 0);
    // Alternating puts give each queue 3000 entries and empty the free list.
    for (int i = 0; i < 6000; i++) ASSERT_NE(f_putQ(i % 2 ? h1 : h2, nullptr), nullptr);
    EXPECT_EQ(f_putQ(h1, nullptr), nullptr) << "the 6,001st put";
    EXPECT_EQ(f_countQ(0), 0);
    EXPECT_EQ(f_deleteQ(h1), -3) << "not empty";
    EXPECT_EQ(f_countQ(h1), 3000);
    while (f_getQ(h1) != nullptr) {}
    EXPECT_EQ(f_deleteQ(h1), 0);
    EXPECT_EQ(f_deleteQ(h1), -8);
    EXPECT_EQ(f_deleteQ(256), -1);
    EXPECT_EQ(f_deleteQ(-1), -1);
    // After deletion the handle counts 1 and refuses puts and gets; the 3000 entries drained from
    // h1 are free again.
    EXPECT_EQ(f_countQ(h1), 1) << "a deleted queue's handle counts 1";
    EXPECT_EQ(f_putQ(h1, nullptr), nullptr);
    EXPECT_EQ(f_getQ(h1), nullptr);
    EXPECT_EQ(f_countQ(0), 3000);
}

TEST_F(HaQueueTest, DataPointersAndPointerOperations)
{
    int32_t h = f_createQ("p", 0, 1, 0);
    uint8_t a = 1, b = 2, c = 3;
    f_putQ(h, &a);
    f_putQ(h, &c);
    EXPECT_EQ(f_insertQptr(h, &b, &c), &b);
    // Null with mode 0 gives the head and mode 1 the tail; from an entry, mode 2 steps forward,
    // mode 3 steps back, and mode 7 gives null.
    EXPECT_EQ(f_queryQ(h, nullptr, 0), &a);
    EXPECT_EQ(f_queryQ(h, &a, 2), &b) << "forward from the cursor past a";
    EXPECT_EQ(f_queryQ(h, &b, 2), &c);
    EXPECT_EQ(f_queryQ(h, &c, 3), &b);
    EXPECT_EQ(f_queryQ(h, nullptr, 1), &c);
    EXPECT_EQ(f_queryQ(h, &a, 7), nullptr);
    EXPECT_EQ(f_removeQptr(h, &b), &b);
    EXPECT_EQ(f_removeQptr(h, &b), nullptr);
    uint8_t d = 4;
    // d takes c's place, so the gets below return a and then d.
    EXPECT_EQ(f_replaceQptr(h, &d, &c), &d);
    EXPECT_EQ(f_getQ(h), &a);
    EXPECT_EQ(f_getQ(h), &d);
    EXPECT_EQ(f_getQ(h), nullptr);
    EXPECT_EQ(f_printQ(h), 0);
    EXPECT_EQ(f_printQ(99), -1);
}

TEST_F(HaQueueTest, OrderedInsertGoesBeforeEqualKeys)
{
    int32_t h = f_createQ("o", 0, 1, 1);
    uint8_t k1 = 1, k3a = 3, k3b = 3, k5 = 5, k3new = 3;
    for (uint8_t* p : {&k1, &k3a, &k3b, &k5}) ASSERT_EQ(f_insertQ(h, p), p);
    // Each key goes before its equals, leaving 1, the new 3, k3b, k3a, 5.
    EXPECT_EQ(f_insertQ(h, &k3new), &k3new);
    uint8_t four = 4, three = 3;
    EXPECT_EQ(f_searchQ(h, &four), nullptr);
    // The search returns the first equal key and null for an absent one.
    EXPECT_EQ(f_searchQ(h, &three), &k3new) << "the new 3 stands before the first 3";
    EXPECT_EQ(f_getQ(h), &k1);
    EXPECT_EQ(f_getQ(h), &k3new);
    /* k3b went in front of k3a too: every new key stands before its equals. */
    EXPECT_EQ(f_removeQ(h, &three), &k3b);
    EXPECT_EQ(f_getQ(h), &k3a);
    EXPECT_EQ(f_getQ(h), &k5);
}

}  // namespace
