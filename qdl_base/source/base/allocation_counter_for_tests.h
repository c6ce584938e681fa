// Counts the calling thread's heap allocations, so a test can show that a path allocates nothing
// (or exactly what it should). It replaces the global operator new and delete: include it in one
// source file of a test executable only, and keep such tests in an executable of their own when
// the replacement would change what the others measure.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <new>

namespace qdl::test_support {

inline thread_local bool t_countAllocations = false;
inline thread_local size_t t_allocations = 0;

// Allocations made by the calling thread while f runs.
template <class F>
size_t CountAllocations(F&& f) {
    t_allocations = 0;
    t_countAllocations = true;
    f();
    t_countAllocations = false;
    return t_allocations;
}

inline void* CountedAllocate(size_t size) {
    if (t_countAllocations) ++t_allocations;
    return std::malloc(size ? size : 1);
}

}  // namespace qdl::test_support

// Out of line, so the compiler never pairs an inlined free with a new expression. Every plain
// and nothrow form is replaced, so each allocation meets its own release.
__attribute__((noinline)) void* operator new(size_t size) {
    if (void* p = qdl::test_support::CountedAllocate(size)) return p;
    throw std::bad_alloc();
}
__attribute__((noinline)) void* operator new[](size_t size) { return operator new(size); }
__attribute__((noinline)) void* operator new(size_t size, const std::nothrow_t&) noexcept {
    return qdl::test_support::CountedAllocate(size);
}
__attribute__((noinline)) void* operator new[](size_t size, const std::nothrow_t&) noexcept {
    return qdl::test_support::CountedAllocate(size);
}
__attribute__((noinline)) void operator delete(void* p) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete[](void* p) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete(void* p, size_t) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete[](void* p, size_t) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
