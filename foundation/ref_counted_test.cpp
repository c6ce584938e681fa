/*
 * Follows the reference count through an object that reports its own destruction: by hand with
 * AddRef and Release, through RefPtr assignment, and from eight threads at once. The deaths
 * counter lives outside the object, so it can still be read after the deletion.
 */
#include "foundation/ref_counted.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

using Velmora::Lock::RefCounted;
using Velmora::Lock::RefPtr;

struct Tracked : RefCounted {
    explicit Tracked(int* deaths) : deaths(deaths) {}
    ~Tracked() override { ++*deaths; }
    int* deaths;
    RefPtr<Tracked> child;
};

TEST(RefCounted, ReleaseReturnsTheNewCountAndDeletesAtZero) {
    int deaths = 0;
    auto* object = new Tracked(&deaths);
    EXPECT_EQ(object->AddRef(), 1u);
    EXPECT_EQ(object->AddRef(), 2u);
    EXPECT_EQ(object->Release(), 1u);
    EXPECT_EQ(deaths, 0);
    EXPECT_EQ(object->Release(), 0u);
    EXPECT_EQ(deaths, 1);
}

TEST(RefCounted, CopyStartsAtZero) {
    int deaths = 0;
    RefPtr<Tracked> held(new Tracked(&deaths));
    // Lives on the stack with count 0. No RefPtr may hold it, since the last release would call
    // delete on it.
    Tracked copy(*held);
    EXPECT_EQ(copy.RefCount(), 0u);
    EXPECT_EQ(held->RefCount(), 1u);
}

TEST(RefPtr, AssignmentCases) {
    int deaths = 0;
    auto* a = new Tracked(&deaths);
    RefPtr<Tracked> p(a);
    p = a;  // the same object: no count changes
    EXPECT_EQ(a->RefCount(), 1u);
    p = p;
    EXPECT_EQ(a->RefCount(), 1u);

    // B reachable only through A stays alive while p moves from A to B.
    auto* b = new Tracked(&deaths);
    a->child = b;
    // B has two references here, from A's child and from p; A's deletion then drops the child's,
    // leaving one.
    p = b;
    EXPECT_EQ(deaths, 1) << "A went";
    EXPECT_EQ(b->RefCount(), 1u) << "B kept by p alone";

    p = nullptr;
    EXPECT_EQ(deaths, 2);
    EXPECT_FALSE(p);
}

TEST(RefPtr, ConcurrentHoldersDeleteExactlyOnce) {
    int deaths = 0;
    RefPtr<Tracked> shared(new Tracked(&deaths));
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        // Captures the raw pointer, so only shared keeps the count at 1 or more between the
        // short-lived local holders.
        threads.emplace_back([object = shared.Get()] {
            for (int n = 0; n < 10000; ++n) {
                RefPtr<Tracked> local(object);
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(shared->RefCount(), 1u);
    shared = nullptr;
    EXPECT_EQ(deaths, 1);
}

}  // namespace
