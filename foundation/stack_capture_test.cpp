/*
 * Runs the capture machinery on the test process itself: its own recursion, threads it starts, its
 * own executable and symbols, plus hand-built records whose formatted lines are compared exactly.
 * Walks are checked by resolving the captured addresses back to functions defined here, so those
 * functions have to stay real frames on the stack. Thread routines take no argument and share
 * globals with their tests, which rely on waits and an atomic counter for ordering.
 */
#include "foundation/stack_capture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace Velmora::Debug;

// ResolveFrame wants a whole frame, so the address goes in as the return address and the other
// fields stay zero. An unknown function gives an empty text, which makes a caller's search for a
// name fail cleanly.
std::string FunctionOf(uintptr_t address) {
    StackFrame frame{};
    frame.returnAddress = address;
    ResolvedFrame resolved;
    ResolveFrame(frame, &resolved);
    return resolved.function;
}

// The capture happens at depth 0, at the bottom of the recursion, so a start depth of 10 puts
// eleven of these frames on the stack. noinline keeps them separate frames. The count goes in as
// the capacity and comes back as the number stored, and each level passes it up unchanged.
__attribute__((noinline)) size_t Recurse(int depth, uintptr_t* addresses, size_t capacity, size_t skip = 0) {
    if (depth == 0) {
        size_t count = capacity;
        CaptureCallStack(addresses, &count, skip);
        return count;
    }
    const size_t count = Recurse(depth - 1, addresses, capacity, skip);
    __asm__ volatile("" ::: "memory");  // keeps the call a real call, not a jump
    return count;
}

TEST(CaptureCallStack, TenDeepRecursionGivesTenFrames) {
    uintptr_t addresses[64] = {};
    const size_t count = Recurse(10, addresses, 64);
    // Depths 10 down to 0 make eleven frames. This is a lower bound because the test body and the
    // test runner lie further out, and it is an assert because the loop below reads eleven
    // entries.
    ASSERT_GE(count, 11u);
    // Frame 0 returns into the innermost Recurse, the next ten into Recurse's callers in turn.
    for (size_t i = 0; i < 11; ++i) EXPECT_NE(FunctionOf(addresses[i]).find("Recurse"), std::string::npos) << i;
    // The capacity bounds the count, the skip drops the innermost ones.
    uintptr_t few[3];
    // With 2 skipped and room for 3, the entries kept are those numbered 2, 3 and 4 in the first
    // walk.
    EXPECT_EQ(Recurse(10, few, 3, 2), 3u);
    // Return addresses are places in the code, not on the stack, so two separate recursions can be
    // compared.
    EXPECT_EQ(few[0], addresses[2]);
}

TEST(GetExceptionName, StandardNamesAndUnknown) {
    // Names are expected without the Windows prefix: EXCEPTION_ACCESS_VIOLATION becomes
    // ACCESS_VIOLATION. The last code is in no standard list and exercises the fallback text.
    const struct {
        uint32_t code;
        const char* name;
    } cases[] = {{0xC0000005, "ACCESS_VIOLATION"}, {0x80000003, "BREAKPOINT"},         {0xC00000FD, "STACK_OVERFLOW"},
                 {0xC0000094, "INT_DIVIDE_BY_ZERO"}, {0xC0000008, "INVALID_HANDLE"}, {0x12345678, "unknown exception"}};
    for (const auto& c : cases) {
        char name[40];
        GetExceptionName(c.code, name);
        EXPECT_STREQ(name, c.name) << std::hex << c.code;
    }
}

TEST(ThreadState, RegistersInTheirOrderAndBack) {
    CONTEXT context{};
    // CONTEXT_FULL does not include the segment group on x86-64, so it is added here; without it
    // DS, ES, FS and GS would be missing from the list.
    context.ContextFlags = CONTEXT_FULL | CONTEXT_SEGMENTS;
    context.Rax = 1;
    context.R15 = 15;
    context.Rbp = 0x100;
    context.Rsp = 0x200;
    context.Rip = 0x300;
    context.EFlags = 0x246;
    context.SegCs = 0x33;
    context.SegSs = 0x2b;
    ThreadState state;
    FillThreadState(&state, context, 7, nullptr);
    std::vector<std::string> names;
    for (uint32_t i = 0; i < state.registerCount; ++i) names.push_back(state.registers[i].name);
    // Fourteen integer registers, five of the control group, four segments, then SS, which belongs
    // to the control group but comes last: 24 entries in all.
    const std::vector<std::string> expected = {"RAX", "RBX", "RCX", "RDX", "RSI", "RDI", "R8", "R9", "R10", "R11", "R12",
                                               "R13", "R14", "R15", "RBP", "RSP", "RIP", "FLG", "CS",  "DS",  "ES",  "FS",
                                               "GS",  "SS"};
    EXPECT_EQ(names, expected);
    EXPECT_EQ(state.registers[0].flags, REGISTER_PRESENT | REGISTER_64);
    // Entry 17 is FLG (14 integer registers, then RBP, RSP, RIP) and entry 18 is CS, so the three
    // checks cover all three widths in use.
    EXPECT_EQ(state.registers[17].flags, REGISTER_PRESENT | REGISTER_32);
    EXPECT_EQ(state.registers[18].flags, REGISTER_PRESENT | REGISTER_16);
    EXPECT_EQ(state.instructionPointer, 0x300u);
    CONTEXT back;
    ContextFromThreadState(state, &back);
    EXPECT_EQ(back.Rax, 1u);
    EXPECT_EQ(back.R15, 15u);
    EXPECT_EQ(back.Rip, 0x300u);
    EXPECT_EQ(back.EFlags, 0x246u);
    EXPECT_EQ(back.SegSs, 0x2b);
    // The flags are rebuilt from the registers found, so the floating-point bit that CONTEXT_FULL
    // brought in is gone after the round trip.
    EXPECT_EQ(back.ContextFlags, CONTEXT_CONTROL | CONTEXT_INTEGER | CONTEXT_SEGMENTS);
}

std::atomic<uintptr_t> g_startRoutine{0};
// Written by the thread running CapturingStart and read by the test after its wait on that thread,
// so it needs no lock.
ThreadCapture g_threadCapture;

// Must stay a real frame that makes a real call: the walk leaves out CaptureStack's own frame and
// stops at the thread base, so this function is expected to be the outermost frame stored.
__attribute__((noinline)) DWORD WINAPI CapturingStart(LPVOID) {
    CaptureStack(&g_threadCapture, kMaxCaptureFrames, nullptr);
    __asm__ volatile("" ::: "memory");
    return 0;
}

TEST(CaptureStack, EndsAtTheThreadsStartRoutine) {
    // The table of thread bases has to be filled before the new thread captures itself, since the
    // walk recognises its end by finding an address in that table.
    CaptureThreadBaseFrames();
    ASSERT_NE(GetThreadBaseFrames()[0], 0u);
    HANDLE thread = CreateThread(nullptr, 0, CapturingStart, nullptr, 0, nullptr);
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    // Also protects the next line, where a count of 0 minus 1 would wrap to a huge index.
    ASSERT_GE(g_threadCapture.frameCount, 1u);
    const StackFrame& last = g_threadCapture.frames[g_threadCapture.frameCount - 1];
    EXPECT_NE(FunctionOf(last.returnAddress).find("CapturingStart"), std::string::npos);
    for (uint32_t i = 0; i < g_threadCapture.frameCount; ++i) EXPECT_FALSE(IsThreadBaseAddress(g_threadCapture.frames[i].returnAddress));
    // The stack pointer of a running frame lies strictly between the two limits of its thread's
    // stack.
    EXPECT_LT(g_threadCapture.stackLow, g_threadCapture.frames[0].stackPointer);
    EXPECT_GT(g_threadCapture.stackHigh, g_threadCapture.frames[0].stackPointer);
}

// Number of threads inside Waiting. The test waits for it to reach 110 before capturing and
// expects 0 once all threads have ended.
std::atomic<int> g_running{0};
HANDLE g_release = nullptr;

DWORD WINAPI Waiting(LPVOID) {
    ++g_running;
    WaitForSingleObject(g_release, INFINITE);
    --g_running;
    return 0;
}

TEST(CaptureThreads, AHundredCapturesOfMoreThreadsAndAllResume) {
    // Manual-reset and initially unset: one SetEvent then releases all the waiting threads, where
    // an auto-reset event would release a single one.
    g_release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::vector<HANDLE> threads;
    // 110 waiting threads and the caller exceed the 100 captures, so the array must fill up, while
    // the 110 stay below the 128 threads that can be stopped.
    for (int i = 0; i < 110; ++i) threads.push_back(CreateThread(nullptr, 0, Waiting, nullptr, 0, nullptr));
    while (g_running.load() < 110) Sleep(1);
    // Static because 100 captures of 50 frames take over 300 KB, a lot to put on the test's stack.
    static ThreadCapture captures[100];
    const uint32_t count = CaptureThreads(captures, 100);
    EXPECT_EQ(count, 100u);
    EXPECT_EQ(captures[0].threadId, GetCurrentThreadId());
    for (uint32_t i = 1; i < count; ++i) EXPECT_GT(captures[i].frameCount, 0u) << i;
    SetEvent(g_release);
    for (HANDLE t : threads) {
        // The time limit turns a thread that was left suspended into a failed expectation instead
        // of a test that hangs.
        EXPECT_EQ(WaitForSingleObject(t, 5000), WAIT_OBJECT_0);
        CloseHandle(t);
    }
    EXPECT_EQ(g_running.load(), 0);
    CloseHandle(g_release);
}

// Gathers the records into the vector passed as context; answering true keeps the enumeration
// going to the last module. The SymbolizeAddress test also uses its address as a known place in
// the executable.
bool FindExecutable(const ModuleRecord& record, void* context) {
    auto* found = static_cast<std::vector<ModuleRecord>*>(context);
    found->push_back(record);
    return true;
}

TEST(EnumerateModules, RecordsWithBuildIdsAndWithout) {
    std::vector<ModuleRecord> modules;
    ASSERT_TRUE(EnumerateModules(FindExecutable, &modules));
    ASSERT_FALSE(modules.empty());
    // The executable comes first; the build gives it a build id.
    const ModuleRecord& exe = modules[0];
    EXPECT_STREQ(exe.name, "foundation_tests");
    EXPECT_STREQ(exe.pdbName, "foundation_tests");
    static const uint8_t zero[16] = {};
    EXPECT_NE(std::memcmp(exe.pdbGuid, zero, 16), 0);
    // The code of this file is linked into the executable, so a function's address must fall in
    // the half-open range from base to base + size.
    const uintptr_t here = reinterpret_cast<uintptr_t>(&FindExecutable);
    EXPECT_TRUE(here >= exe.base && here < exe.base + exe.size);

    // An image without a note segment: no debug identity at all.
    alignas(16) static uint8_t image[4096] = {};
    // ELF magic, then 64-bit class, little-endian data and version 1. The literal is split because
    // \x7f followed directly by E would be read as one longer hex escape.
    std::memcpy(image, "\x7f" "ELF\x02\x01\x01", 7);
    // The program header table follows the 64-byte ELF header directly. Its offset, entry size and
    // entry count belong at bytes 32, 54 and 56 of that header.
    const uint64_t phoff = 64;
    const uint16_t phentsize = 56, phnum = 1;
    std::memcpy(image + 32, &phoff, 8);
    std::memcpy(image + 54, &phentsize, 2);
    std::memcpy(image + 56, &phnum, 2);
    // Type 1 is a load segment, and its memory size sits 40 bytes into the entry. The address
    // stays 0, so the extent is exactly 4096.
    const uint32_t load = 1;
    const uint64_t memsz = 4096;
    std::memcpy(image + 64, &load, 4);
    std::memcpy(image + 64 + 40, &memsz, 8);
    ModuleRecord bare{};
    ReadModuleRecord(reinterpret_cast<uintptr_t>(image), &bare);
    EXPECT_EQ(bare.size, 4096u);
    EXPECT_EQ(std::memcmp(bare.pdbGuid, zero, 16), 0);
    EXPECT_EQ(bare.pdbSignature, 0u);
    EXPECT_EQ(bare.pdbAge, 0u);
    EXPECT_STREQ(bare.pdbName, "");
}

TEST(FrameLines, ModuleAddressAndSymbolisedForms) {
    ModuleRecord record{};
    record.base = 0x400000;
    record.size = 0x1234;
    std::strcpy(record.name, "setup");
    std::strcpy(record.pdbName, "setup");
    // The first three groups are stored little-endian, so 78 56 34 12 prints as 12345678, while
    // the last eight bytes print in stored order.
    const uint8_t guid[16] = {0x78, 0x56, 0x34, 0x12, 0xbc, 0x9a, 0xf0, 0xde, 1, 2, 3, 4, 5, 6, 7, 8};
    std::memcpy(record.pdbGuid, guid, 16);
    record.pdbAge = 2;
    char line[512];
    FormatDbgModuleLine(record, line, sizeof(line));
    EXPECT_STREQ(line, "DBG-MODULE<0000000000400000 00001234 \"setup\" \"setup\" 0 {12345678-9abc-def0-0102030405060708} 2 0>");
    record.buildStamp = 0xabc;  // only injected records carry one here
    FormatDbgModuleLine(record, line, sizeof(line));
    // The stamp is hex in a field eight wide: one separating space, five of padding, then abc. A
    // zero stamp, as in the line above, leaves the field out.
    EXPECT_NE(std::string(line).find(" 0      abc>"), std::string::npos) << line;

    FormatDbgAddrLine(0x401000, "setup", line, sizeof(line));
    EXPECT_STREQ(line, "DBG-ADDR<0000000000401000>(\"setup\")");

    ResolvedFrame frame{};
    frame.frame.returnAddress = 0x401000;
    std::strcpy(frame.module, "setup");
    std::strcpy(frame.function, "Main");
    frame.displacement = 16;
    FormatSymbolisedLine(frame, line, sizeof(line));
    // The displacement is decimal, so 16 prints as 16 and not 10. No parameters appear because
    // paramsValid is 0, and no source part because file is empty.
    EXPECT_STREQ(line, "0000000000401000 setup                Main+16");
    std::strcpy(frame.file, "main.cpp");
    frame.line = 12;
    FormatSymbolisedLine(frame, line, sizeof(line));
    EXPECT_STREQ(line, "0000000000401000 setup                Main+16 (main.cpp,12)");
}

TEST(SymbolizeAddress, KnownAndUnknownAddresses) {
    char module[80], symbol[300], file[80];
    uint32_t line = 0;
    // Lines come only when the symbol handler was asked for them.
    ASSERT_NE(LoadSymbolLibrary(), nullptr);
    // The options belong to the whole process, so they are saved here and put back after the
    // second lookup.
    const DWORD options = SymGetOptions();
    SymSetOptions(options & ~SYMOPT_LOAD_LINES);
    // One byte past the function's start gives a displacement of 1, which shows up as +1 in the
    // symbol text.
    const uint32_t known = SymbolizeAddress(reinterpret_cast<uintptr_t>(&FindExecutable) + 1, module, sizeof(module), symbol,
                                            sizeof(symbol), file, sizeof(file), &line);
    EXPECT_EQ(known, SYMBOLIZE_NO_LINE);
    EXPECT_STREQ(module, "foundation_tests");
    EXPECT_NE(std::string(symbol).find("FindExecutable+1"), std::string::npos) << symbol;
    SymSetOptions(options | SYMOPT_LOAD_LINES);
    const uint32_t withLines = SymbolizeAddress(reinterpret_cast<uintptr_t>(&FindExecutable) + 1, module, sizeof(module),
                                                symbol, sizeof(symbol), file, sizeof(file), &line);
    SymSetOptions(options);
    EXPECT_EQ(withLines, 0u);
    EXPECT_STREQ(file, "stack_capture_test.cpp");
    EXPECT_GE(line, 143u);
    // Address 16 lies in no module, so all three flags come back together and both texts are the
    // placeholders.
    const uint32_t unknown = SymbolizeAddress(16, module, sizeof(module), symbol, sizeof(symbol), file, sizeof(file), &line);
    EXPECT_EQ(unknown, SYMBOLIZE_NO_MODULE | SYMBOLIZE_NO_LINE | SYMBOLIZE_NO_SYMBOL);
    EXPECT_STREQ(module, "<unknown module>");
    EXPECT_STREQ(symbol, "<unknown symbol>");
}

}  // namespace
