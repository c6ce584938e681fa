/*
 * Runs the crash log and minidump writers inside the test process and checks what they produce.
 * Log output goes through the ILogWriter interface into a vector of lines, which the tests search
 * for section titles, rules and row shapes. Where a thread state is needed, it is captured from
 * the running thread, so no real crash takes place. Dumps are written to disk, read back whole and
 * taken apart by a small stream lookup.
 */
#include "foundation/crash_log.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/minidump.h"

namespace {

using namespace Velmora::Debug;

class Lines : public ILogWriter {
public:
    void WriteLine(const char* format, ...) override __attribute__((format(printf, 2, 3))) {
        char line[1024];
        va_list args;
        va_start(args, format);
        std::vsnprintf(line, sizeof(line), format, args);
        va_end(args);
        lines.push_back(line);
    }
    // Searches for a part of a line, so a title matches whatever addresses or padding surround it;
    // text split over two lines is not found.
    bool Has(const std::string& text) const {
        for (const auto& line : lines) {
            if (line.find(text) != std::string::npos) return true;
        }
        return false;
    }
    std::vector<std::string> lines;
};

ThreadState StateHere() {
    CONTEXT context;
    RtlCaptureContext(&context);
    ThreadState state;
    FillThreadState(&state, context, GetCurrentThreadId(), nullptr);
    return state;
}

TEST(WriteCrashLog, WithoutAStateNoRegistersOrCode) {
    Lines out;
    WriteCrashLog(CRASHLOG_REGISTERS | CRASHLOG_CODE_BYTES | CRASHLOG_STACK_BYTES | CRASHLOG_MANUAL_TRACE, &out, 0, nullptr);
    EXPECT_FALSE(out.Has("x86 Registers"));
    EXPECT_FALSE(out.Has("Code: "));
    // Without a state the stack sections still appear, taken from the calling thread. The address
    // differs from run to run, so the text before it is all that is compared.
    EXPECT_TRUE(out.Has("Stack: 1024 bytes starting at (ESP = "));
    EXPECT_TRUE(out.Has("Stack Trace (Manual)"));
    EXPECT_TRUE(out.Has("[Current Thread] ---"));
    EXPECT_EQ(out.lines.front(), std::string(78, '-'));
    EXPECT_EQ(out.lines.back(), std::string(78, '-'));
}

TEST(WriteCrashLog, DefaultFlagsWithAState) {
    const ThreadState state = StateHere();
    Lines out;
    // Zero flags select the default set of sections, in contrast to the explicit flags of the test
    // above.
    WriteCrashLog(0, &out, 0, &state);
    for (const char* section : {"x86 Registers", "Stack Trace (Manual)", "Stack Trace (Using DBGHELP.DLL)", "Loaded Modules",
                                "Code: 16 bytes starting at (EIP = ", "Address  Frame    Logical addr  Module"}) {
        EXPECT_TRUE(out.Has(section)) << section;
    }
    EXPECT_TRUE(out.Has("DBG-MODULE<"));
    // Four registers to a line, each name right-aligned in nine characters.
    bool registerLine = false;
    for (const auto& line : out.lines) {
        if (line.rfind("      RAX = ", 0) == 0) {
            registerLine = true;
            EXPECT_NE(line.find("      RDX = "), std::string::npos) << line;
        }
    }
    // Without this check the loop would pass when no register line was written at all.
    EXPECT_TRUE(registerLine);
}

TEST(WriteCrashLog, StackDumpStopsAtUnreadableMemory) {
    int local = 0;
    platform::exceptions::Mapping mapping{};
    ASSERT_TRUE(platform::exceptions::FindMapping(&local, &mapping));
    char probe;
    // The dump stops early only if the byte just past the mapping can't be read, so the test has
    // no meaning where it can.
    if (platform::exceptions::ReadMemory(reinterpret_cast<const void*>(mapping.end), &probe, 1)) {
        GTEST_SKIP() << "the stack's mapping is followed by readable memory here";
    }
    ThreadState state = StateHere();
    state.stackPointer = mapping.end - 64;  // four rows, then the end of the mapping
    Lines out;
    WriteCrashLog(CRASHLOG_STACK_BYTES, &out, 0, &state);
    int rows = 0;
    bool stopped = false;
    for (const auto& line : out.lines) {
        // A row starts with a 16-digit address, which puts the colon at index 16 and the space at
        // 17; the size test keeps both indexes in range.
        if (line.size() > 18 && line[16] == ':' && line[17] == ' ') {
            ++rows;
            if (line.find("<can't read from this address>") != std::string::npos) stopped = true;
        }
    }
    EXPECT_TRUE(stopped);
    // Rows at offsets 0, 16, 32 and 48 are readable; the fifth, at 64, is the mapping's end and
    // carries the message.
    EXPECT_EQ(rows, 5);
}

// The dump's bytes, read through the layer.
std::string ReadDump(const char16_t* path) {
    std::string bytes;
    HANDLE file = CreateFileW(reinterpret_cast<LPCWSTR>(path), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return bytes;
    char buffer[65536];
    DWORD got = 0;
    while (ReadFile(file, buffer, sizeof(buffer), &got, nullptr) && got > 0) bytes.append(buffer, got);
    CloseHandle(file);
    return bytes;
}

// The bytes of the dump's stream of that type; empty when it has none.
std::string DumpStream(const std::string& dump, uint32_t type) {
    // Reads past the end give 0, so a truncated dump ends in an empty result instead of a bad
    // access.
    auto word = [&](size_t at) {
        uint32_t value = 0;
        if (at + 4 <= dump.size()) std::memcpy(&value, dump.data() + at, 4);
        return value;
    };
    const uint32_t count = word(8), directory = word(12);
    for (uint32_t i = 0; i < count; ++i) {
        // A directory entry is 12 bytes: type, size and offset. With the directory at 32, entry 2
        // starts at 56.
        const size_t entry = directory + 12u * i;
        if (word(entry) != type) continue;
        const uint32_t size = word(entry + 4), rva = word(entry + 8);
        // Widened before the addition, so a large offset plus size can't wrap around in 32 bits
        // and pass the check.
        if (size_t{rva} + size <= dump.size()) return dump.substr(rva, size);
    }
    return {};
}

TEST(WriteMinidump, WritesTheDumpWithTheFirstCallsCommentEveryTime) {
    // The order matters: the expectations below hold only if this is the first minidump call of
    // the process.
    ASSERT_TRUE(WriteMinidump("C:\\first.dmp", "the first comment", nullptr));
    ASSERT_TRUE(WriteMinidump("C:\\second.dmp", "a later comment", nullptr));
    for (const char16_t* path : {u"C:\\first.dmp", u"C:\\second.dmp"}) {
        const std::string dump = ReadDump(path);
        ASSERT_GT(dump.size(), 32u);
        EXPECT_EQ(dump.substr(0, 4), "MDMP");
        // sizeof counts the terminator, so the stream must hold 18 bytes: 17 characters and the
        // zero.
        EXPECT_EQ(DumpStream(dump, 0x1000), std::string("the first comment", sizeof("the first comment")));
        EXPECT_EQ(DumpStream(dump, 0x1001), "");
    }
}

}  // namespace
