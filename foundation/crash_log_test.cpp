#include "foundation/crash_log.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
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
    EXPECT_TRUE(out.Has("Stack: 1024 bytes starting at (ESP = "));
    EXPECT_TRUE(out.Has("Stack Trace (Manual)"));
    EXPECT_TRUE(out.Has("[Current Thread] ---"));
    EXPECT_EQ(out.lines.front(), std::string(78, '-'));
    EXPECT_EQ(out.lines.back(), std::string(78, '-'));
}

TEST(WriteCrashLog, DefaultFlagsWithAState) {
    const ThreadState state = StateHere();
    Lines out;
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
    EXPECT_TRUE(registerLine);
}

TEST(WriteCrashLog, StackDumpStopsAtUnreadableMemory) {
    int local = 0;
    platform::exceptions::Mapping mapping{};
    ASSERT_TRUE(platform::exceptions::FindMapping(&local, &mapping));
    char probe;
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
        if (line.size() > 18 && line[16] == ':' && line[17] == ' ') {
            ++rows;
            if (line.find("<can't read from this address>") != std::string::npos) stopped = true;
        }
    }
    EXPECT_TRUE(stopped);
    EXPECT_EQ(rows, 5);
}

TEST(WriteMinidump, NoDumpWithoutTheWriter) {
    // The symbol library here offers no MiniDumpWriteDump: nothing is made.
    const std::string path = "C:\\no-dump.dmp";
    EXPECT_FALSE(WriteMinidump(path.c_str(), "comment", nullptr));
    EXPECT_EQ(GetFileAttributesW(u"C:\\no-dump.dmp"), INVALID_FILE_ATTRIBUTES);
}

}  // namespace
