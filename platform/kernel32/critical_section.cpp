// POSIX note: this file may use the host's headers; nothing outside platform/ does.
//
// A critical section is a re-entrant lock kept inside the caller's CRITICAL_SECTION: a futex word
// (0 free, 1 held, 2 held with sleepers), the owner's thread id and the recursion depth. Taking a
// free section is one compare-and-swap, as with std::mutex; the owner re-enters without touching
// the word. The word is taken with acquire and given back with release, so what one owner wrote is
// visible to the next (also to ThreadSanitizer).
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "platform/kernel32/interlocked.h"
#include "platform/kernel32/sync.h"
#include "platform/kernel32/thread.h"

static_assert(sizeof(CRITICAL_SECTION) == 40, "the x86-64 size programs embed");

namespace {

constexpr LONG kFree = 0;
constexpr LONG kHeld = 1;
constexpr LONG kHeldWithSleepers = 2;

uintptr_t Owner(const CRITICAL_SECTION* section) {
    return reinterpret_cast<uintptr_t>(__atomic_load_n(&section->OwningThread, __ATOMIC_RELAXED));
}

void SetOwner(CRITICAL_SECTION* section, uintptr_t tid) {
    __atomic_store_n(&section->OwningThread, reinterpret_cast<HANDLE>(tid), __ATOMIC_RELAXED);
}

bool TryTakeWord(CRITICAL_SECTION* section) {
    LONG expected = kFree;
    return __atomic_compare_exchange_n(&section->LockCount, &expected, kHeld, false, __ATOMIC_ACQUIRE,
                                       __ATOMIC_RELAXED);
}

void Own(CRITICAL_SECTION* section, DWORD tid) {
    SetOwner(section, tid);
    section->RecursionCount = 1;
}

}  // namespace

void InitializeCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
    std::memset(lpCriticalSection, 0, sizeof(*lpCriticalSection));
}

BOOL InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION lpCriticalSection, DWORD dwSpinCount) {
    InitializeCriticalSection(lpCriticalSection);
    lpCriticalSection->SpinCount = dwSpinCount & 0x00FFFFFFu;  // the high bits are option flags
    return TRUE;
}

void EnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
    const DWORD tid = GetCurrentThreadId();
    if (Owner(lpCriticalSection) == tid) {
        ++lpCriticalSection->RecursionCount;
        return;
    }
    if (!TryTakeWord(lpCriticalSection)) {
        bool taken = false;
        for (ULONG_PTR spin = lpCriticalSection->SpinCount; spin > 0 && !taken; --spin) {
            YieldProcessor();
            taken = __atomic_load_n(&lpCriticalSection->LockCount, __ATOMIC_RELAXED) == kFree &&
                    TryTakeWord(lpCriticalSection);
        }
        if (!taken) {
            while (__atomic_exchange_n(&lpCriticalSection->LockCount, kHeldWithSleepers, __ATOMIC_ACQUIRE) != kFree) {
                ::syscall(SYS_futex, &lpCriticalSection->LockCount, FUTEX_WAIT_PRIVATE, kHeldWithSleepers,
                          nullptr, nullptr, 0);
            }
        }
    }
    Own(lpCriticalSection, tid);
}

BOOL TryEnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
    const DWORD tid = GetCurrentThreadId();
    if (Owner(lpCriticalSection) == tid) {
        ++lpCriticalSection->RecursionCount;
        return TRUE;
    }
    if (!TryTakeWord(lpCriticalSection)) return FALSE;
    Own(lpCriticalSection, tid);
    return TRUE;
}

void LeaveCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
    if (Owner(lpCriticalSection) != GetCurrentThreadId() || lpCriticalSection->RecursionCount <= 0) {
        // Windows leaves the section corrupt and the program hangs later; stop here instead.
        std::fprintf(stderr, "LeaveCriticalSection: section %p is not held by thread %u\n",
                     static_cast<void*>(lpCriticalSection), GetCurrentThreadId());
        std::abort();
    }
    if (--lpCriticalSection->RecursionCount > 0) return;
    SetOwner(lpCriticalSection, 0);
    if (__atomic_exchange_n(&lpCriticalSection->LockCount, kFree, __ATOMIC_RELEASE) == kHeldWithSleepers) {
        ::syscall(SYS_futex, &lpCriticalSection->LockCount, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
    }
}

void DeleteCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
    std::memset(lpCriticalSection, 0, sizeof(*lpCriticalSection));
}

// The futex is the private kind: the words waited on here never live in shared memory.
BOOL WaitOnAddress(volatile VOID* Address, PVOID CompareAddress, SIZE_T AddressSize, DWORD dwMilliseconds) {
    if (!Address || !CompareAddress || AddressSize != sizeof(uint32_t) ||
        reinterpret_cast<uintptr_t>(Address) % alignof(uint32_t) != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    uint32_t expected;
    std::memcpy(&expected, CompareAddress, sizeof expected);
    auto* word = const_cast<uint32_t*>(static_cast<volatile uint32_t*>(Address));
    if (__atomic_load_n(word, __ATOMIC_ACQUIRE) != expected) return TRUE;
    timespec relative{};
    if (dwMilliseconds != INFINITE) {
        relative.tv_sec = dwMilliseconds / 1000;
        relative.tv_nsec = static_cast<long>(dwMilliseconds % 1000) * 1000000L;
    }
    const long rc = ::syscall(SYS_futex, word, FUTEX_WAIT_PRIVATE, expected,
                              dwMilliseconds == INFINITE ? nullptr : &relative, nullptr, 0);
    if (rc != 0 && errno == ETIMEDOUT) {
        SetLastError(ERROR_TIMEOUT);
        return FALSE;
    }
    return TRUE;  // woken, the value had changed already (EAGAIN), or a signal came (EINTR)
}

void WakeByAddressSingle(PVOID Address) {
    if (Address) ::syscall(SYS_futex, Address, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

void WakeByAddressAll(PVOID Address) {
    if (Address) ::syscall(SYS_futex, Address, FUTEX_WAKE_PRIVATE, INT32_MAX, nullptr, nullptr, 0);
}
