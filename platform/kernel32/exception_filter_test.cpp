/*
 * Tests the crash support against real faults, real threads and the test program's own image. The
 * memory tests read across the edge of a mapping, and the guarded-call tests store through a null
 * pointer and expect control to come back. The freeze test brings its threads to a known state,
 * stops them, checks their registers, thaws them and only then joins them. The last test captures
 * a context, walks the stack from it, and checks that symbol, module and process queries agree on
 * the same addresses.
 */
#include "platform/kernel32/exception_filter.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/include/dbghelp.h"
#include "platform/include/psapi.h"
#include "platform/kernel32/module.h"

namespace {

using namespace platform::exceptions;

TEST(ExceptionFilterMemory, ReadsOnlyWhatIsMapped) {
    const long page = ::sysconf(_SC_PAGESIZE);
    // Mapping two pages and dropping the second leaves a known hole right after the first.
    char* pages = static_cast<char*>(::mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(pages, MAP_FAILED);
    std::memset(pages, 0x5A, page);
    ::munmap(pages + page, page);
    char buffer[32];
    // These 32 bytes end exactly on the page's last byte, so an off-by-one in the range check
    // would fail here.
    EXPECT_TRUE(ReadMemory(pages + page - 32, buffer, 32));
    EXPECT_EQ(buffer[31], 0x5A);
    // Only the first 16 of the 32 bytes are mapped; a partly readable range must fail as a whole.
    EXPECT_FALSE(ReadMemory(pages + page - 16, buffer, 32));  // runs off the end
    EXPECT_FALSE(ReadMemory(nullptr, buffer, 1));
    Mapping mapping{};
    ASSERT_TRUE(FindMapping(pages + 10, &mapping));
    // The system may have merged the page with a neighbouring mapping of the same kind: the
    // mapping found holds the page and ends where it ends (the next page was unmapped).
    EXPECT_LE(mapping.start, reinterpret_cast<ULONG_PTR>(pages));
    EXPECT_EQ(mapping.end, reinterpret_cast<ULONG_PTR>(pages + page));
    EXPECT_TRUE(mapping.readable && mapping.writable && !mapping.executable);
    EXPECT_FALSE(FindMapping(nullptr, &mapping));
    ::munmap(pages, page);
}

// Volatile makes the compiler load the pointer at run time; otherwise it could see a constant null
// and drop or replace the store.
int* volatile g_nowhere = nullptr;
// The sanitizer would report the store instead of letting it fault.
__attribute__((no_sanitize("undefined"))) void WriteNowhere(void*) { *g_nowhere = 1; }

TEST(ExceptionFilterTryCall, AFaultAbandonsTheCall) {
    EXPECT_FALSE(TryCall(WriteNowhere, nullptr));
    int touched = 0;
    // Runs after an abandoned call, so it also shows that the guard still works and hands the
    // argument through.
    EXPECT_TRUE(TryCall([](void* p) { *static_cast<int*>(p) = 7; }, &touched));
    EXPECT_EQ(touched, 7);
    // Nested guards unwind to the innermost one only.
    EXPECT_TRUE(TryCall([](void*) { EXPECT_FALSE(TryCall(WriteNowhere, nullptr)); }, nullptr));
}

TEST(ExceptionFilterFreeze, StopsReadsAndResumesThreads) {
    std::atomic<bool> stop{false};
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&] {
            ++ready;
            while (!stop.load()) std::this_thread::yield();
        });
    }
    // One thread that blocks the stop signal cannot be stopped: it is left out.
    std::atomic<pid_t> blocker{0};
    threads.emplace_back([&] {
        // Filling the set blocks the stop signal without the test having to know which one it is.
        sigset_t all;
        sigfillset(&all);
        ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
        blocker = ::gettid();
        // Counted last: once ready reaches 5, the mask is in place and the blocker's id is stored,
        // so the freeze cannot catch this thread early and the id comparison is valid.
        ++ready;
        while (!stop.load()) std::this_thread::yield();
    });
    while (ready.load() < 5) std::this_thread::yield();

    DWORD ids[256];
    const size_t total = ListThreads(ids, 256);
    // Four spinning threads, the blocker and this one make 6; the process may have more, such as
    // the dump thread.
    ASSERT_GE(total, 6u);
    // FreezeThreads is given no output size, so there must be room for its maximum. The memory is
    // taken before the freeze because a stopped thread could be holding the allocator's lock.
    std::vector<FrozenThread> frozen(kMaxFrozenThreads);
    const size_t count = FreezeThreads(ids, total, frozen.data());
    bool sawBlocker = false;
    for (size_t i = 0; i < count; ++i) {
        EXPECT_NE(frozen[i].threadId, static_cast<DWORD>(::gettid()));
        EXPECT_NE(frozen[i].context.Rsp, 0u);
        EXPECT_NE(frozen[i].context.Rip, 0u);
        sawBlocker = sawBlocker || frozen[i].threadId == static_cast<DWORD>(blocker.load());
    }
    EXPECT_GE(count, 4u);
    EXPECT_FALSE(sawBlocker);
    // Must come before the joins: a stopped thread waits in the signal handler, never sees stop,
    // and join would hang.
    ThawThreads();
    stop = true;
    for (auto& t : threads) t.join();  // every stopped thread ran on
}

TEST(DbgHelp, WalksNamesAndListsModules) {
    // What the crash machinery loads by name.
    HMODULE dbghelp = LoadLibraryA("dbghelp.dll");
    ASSERT_NE(dbghelp, nullptr);
    for (const char* name : {"StackWalk64", "SymFunctionTableAccess64", "SymGetLineFromAddr64", "SymGetModuleBase64",
                             "SymGetModuleInfo64", "SymGetOptions", "SymGetSymFromAddr64", "SymInitialize", "SymCleanup",
                             "SymSetOptions", "SymEnumerateModules64", "SymEnumerateSymbols64"}) {
        EXPECT_NE(GetProcAddress(dbghelp, name), nullptr) << name;
    }
    EXPECT_NE(GetProcAddress(dbghelp, "MiniDumpWriteDump"), nullptr);
    ASSERT_TRUE(SymInitialize(GetCurrentProcess(), nullptr, TRUE));

    CONTEXT context;
    RtlCaptureContext(&context);  // Rip: the return into this test's body
    STACKFRAME64 frame{};
    // With a zeroed frame the first walk reports the context's own instruction; later calls move
    // on to the callers.
    ASSERT_TRUE(StackWalk64(IMAGE_FILE_MACHINE_AMD64, GetCurrentProcess(), GetCurrentThread(), &frame, &context, nullptr,
                            nullptr, nullptr, nullptr));
    EXPECT_EQ(frame.AddrPC.Offset, context.Rip);
    alignas(IMAGEHLP_SYMBOL64) char buffer[sizeof(IMAGEHLP_SYMBOL64) + 256] = {};
    auto* symbol = reinterpret_cast<IMAGEHLP_SYMBOL64*>(buffer);
    symbol->SizeOfStruct = sizeof(IMAGEHLP_SYMBOL64);
    // 255 characters and the terminator fit in the 256 bytes added behind the structure.
    symbol->MaxNameLength = 255;
    DWORD64 displacement = 0;
    ASSERT_TRUE(SymGetSymFromAddr64(GetCurrentProcess(), frame.AddrPC.Offset, &displacement, symbol));
    EXPECT_NE(std::string(symbol->Name).find("DbgHelp_WalksNamesAndListsModules"), std::string::npos) << symbol->Name;
    // The displacement counts from the symbol's start: a symbol at 0x1000 with displacement 0x24
    // means address 0x1024.
    EXPECT_EQ(symbol->Address + displacement, frame.AddrPC.Offset);
    // Starts at 1 because the walk above already gave one frame; the limit of 200 ends a walk that
    // loops.
    int steps = 1;
    while (steps < 200 && StackWalk64(IMAGE_FILE_MACHINE_AMD64, GetCurrentProcess(), GetCurrentThread(), &frame, &context,
                                      nullptr, nullptr, nullptr, nullptr)) {
        ++steps;
    }
    EXPECT_GE(steps, 2);  // this body, its caller; the test library has no frame pointers beyond
    EXPECT_LT(steps, 200);

    IMAGEHLP_MODULE64 module{};
    module.SizeOfStruct = sizeof(module);
    ASSERT_TRUE(SymGetModuleInfo64(GetCurrentProcess(), context.Rip, &module));
    EXPECT_STREQ(module.ModuleName, "platform_tests");
    EXPECT_EQ(module.CVSig, 0x53445352u);
    EXPECT_EQ(SymGetModuleBase64(GetCurrentProcess(), context.Rip), module.BaseOfImage);
    // Address 16 lies in no module, which is reported as base 0.
    EXPECT_EQ(SymGetModuleBase64(GetCurrentProcess(), 16), 0u);
    EXPECT_FALSE(SymGetLineFromAddr64(GetCurrentProcess(), context.Rip, nullptr, nullptr));

    HMODULE modules[512];
    DWORD needed = 0;
    ASSERT_TRUE(EnumProcessModules(GetCurrentProcess(), modules, sizeof(modules), &needed));
    // The size needed is in bytes, not entries.
    ASSERT_GE(needed, sizeof(HMODULE));
    // The first module listed is the program itself, so its base must match the one found from the
    // code address.
    EXPECT_EQ(reinterpret_cast<DWORD64>(modules[0]), module.BaseOfImage);
    MODULEINFO info{};
    ASSERT_TRUE(GetModuleInformation(GetCurrentProcess(), modules[0], &info, sizeof(info)));
    EXPECT_EQ(info.SizeOfImage, module.ImageSize);
    WCHAR name[64];
    EXPECT_GT(GetModuleBaseNameW(GetCurrentProcess(), modules[0], name, 64), 0u);
    EXPECT_EQ(std::u16string(name), u"platform_tests");
    EXPECT_FALSE(GetModuleInformation(GetCurrentProcess(), reinterpret_cast<HMODULE>(16), &info, sizeof(info)));
    SymCleanup(GetCurrentProcess());
}

}  // namespace
