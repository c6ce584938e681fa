// For tests: the global allocation functions, replaced so that a test can meter what the calling
// thread asks of the heap while it looks (how many allocations, how many bytes). Include this
// from exactly one source file of a test executable: it defines the replacements.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <new>

namespace thalgrim::testing {

struct HeapMeter {
    bool on = false;
    std::size_t allocations = 0;
    std::size_t bytes = 0;
    void Start() {
        allocations = bytes = 0;
        on = true;
    }
    void Stop() { on = false; }
};

// The calling thread's meter.
inline thread_local HeapMeter t_heapMeter;

// How many allocations the calling thread makes while f runs.
template <class F>
std::size_t CountAllocations(F&& f) {
    t_heapMeter.Start();
    f();
    t_heapMeter.Stop();
    return t_heapMeter.allocations;
}

}  // namespace thalgrim::testing

// Out of line, so the compiler never pairs an inlined free with a new expression. Every plain
// and nothrow form is replaced, so each allocation meets its own release.
__attribute__((noinline)) void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    thalgrim::testing::HeapMeter& meter = thalgrim::testing::t_heapMeter;
    if (meter.on) {
        ++meter.allocations;
        meter.bytes += size;
    }
    return std::malloc(size ? size : 1);
}
__attribute__((noinline)) void* operator new(std::size_t size) {
    if (void* p = operator new(size, std::nothrow)) return p;
    throw std::bad_alloc();
}
__attribute__((noinline)) void* operator new[](std::size_t size) { return operator new(size); }
__attribute__((noinline)) void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept {
    return operator new(size, tag);
}
__attribute__((noinline)) void operator delete(void* p) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete[](void* p) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete(void* p, std::size_t) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
