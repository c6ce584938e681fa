/*
 * Checks the symbol and line lookups against code whose place is known: functions of this file,
 * hand-written assembly with and without a size, inlined code, libc, and a probe library loaded in
 * full, stripped and mismatched forms. Helpers produce an address inside a known call or
 * instruction, and NameOf runs both symbol lookups on it and requires them to agree. The fixture
 * switches demangling and line lookups on and puts the shared option mask back, so its tests do
 * not affect one another. The last two tests call the line reader and the path folding directly,
 * without the fixture.
 */
#include "platform/dbghelp/dbghelp.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/auxv.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/win32_errors.h"
#include "platform/dbghelp/source_lines.h"
#include "platform/kernel32/handle.h"

// Hand-written code without a size (as assembly files often are), then a sized function of two
// bytes, then two bytes that belong to no function.
__asm__(
    ".text\n"
    ".globl thalgrim_unsized_code\n"
    ".type thalgrim_unsized_code, @function\n"
    "thalgrim_unsized_code:\n"
    "  nop\n nop\n nop\n ret\n"
    ".globl thalgrim_two_byte_code\n"
    ".type thalgrim_two_byte_code, @function\n"
    "thalgrim_two_byte_code:\n"
    "  nop\n ret\n"
    ".size thalgrim_two_byte_code, 2\n"
    "  int3\n int3\n");
// Only the addresses of these two are used. The first takes four bytes and the second follows at
// once, so offset 4 from the first label is already the second function.
extern "C" void thalgrim_unsized_code();
extern "C" void thalgrim_two_byte_code();

// The empty assembly makes the compiler treat x as changed, so the result is computed at run time
// and the function keeps a body of its own. StaticCounter(1) is 1 * 11 + 5 = 16.
__attribute__((noinline)) static int StaticCounter(int x) {
    __asm__ volatile("" : "+r"(x));
    return x * 11 + 5;
}

namespace {

DWORD64 Address(void (*function)()) { return reinterpret_cast<DWORD64>(function); }

// With found false, name stays empty and error holds the last error; with found true, error is 0.
struct NameResult {
    bool found;
    std::string name;
    DWORD64 start;
    DWORD size;
    DWORD64 displacement;
    DWORD error;
};

// Both lookups of the address; they must agree.
NameResult NameOf(DWORD64 address) {
    // The structure ends in a one-character Name, so the extra 256 bytes hold the name itself. The
    // alignment is needed because the bytes are used as the structure.
    alignas(IMAGEHLP_SYMBOL64) char buffer[sizeof(IMAGEHLP_SYMBOL64) + 256] = {};
    auto* symbol = reinterpret_cast<IMAGEHLP_SYMBOL64*>(buffer);
    symbol->SizeOfStruct = sizeof(IMAGEHLP_SYMBOL64);
    // 255 without the terminator is the same room as the 256 with it given to SymFromAddr below,
    // so both lookups would cut a long name at the same place.
    symbol->MaxNameLength = 255;
    NameResult result{};
    // Clears an error left by an earlier call, so that a lookup failing without setting one shows
    // as 0.
    SetLastError(0);
    result.found = SymGetSymFromAddr64(GetCurrentProcess(), address, &result.displacement, symbol) != FALSE;
    result.error = result.found ? 0 : GetLastError();
    if (result.found) {
        result.name = symbol->Name;
        result.start = symbol->Address;
        result.size = symbol->Size;
    }
    alignas(SYMBOL_INFO) char infoBuffer[sizeof(SYMBOL_INFO) + 256] = {};
    auto* info = reinterpret_cast<SYMBOL_INFO*>(infoBuffer);
    info->SizeOfStruct = sizeof(SYMBOL_INFO);
    info->MaxNameLen = 256;
    DWORD64 displacement = 0;
    const bool found = SymFromAddr(GetCurrentProcess(), address, &displacement, info) != FALSE;
    EXPECT_EQ(found, result.found);
    if (found && result.found) {
        EXPECT_EQ(result.name, info->Name);
        EXPECT_EQ(info->NameLen, result.name.size());
        EXPECT_EQ(info->Address, result.start);
        EXPECT_EQ(info->Size, result.size);
        EXPECT_EQ(info->Tag, static_cast<ULONG>(SymTagFunction));
        EXPECT_EQ(displacement, result.displacement);
    }
    return result;
}

// A function of the anonymous namespace (below, StaticCounter has internal linkage outside it);
// each does enough not to be folded into another.
__attribute__((noinline)) int AnonymousCounter(int x) {
    // The same barrier as in StaticCounter, with other constants: AnonymousCounter(1) is 1 * 7 + 3
    // = 10.
    __asm__ volatile("" : "+r"(x));
    return x * 7 + 3;
}

// Takes the return address out by exception, as NeverReturns has no other way to hand it to the
// test.
struct Unwound : std::runtime_error {
    DWORD64 returnAddress;
    explicit Unwound(DWORD64 address) : std::runtime_error("unwound"), returnAddress(address) {}
};

// Never returns to its caller: the caller's call is then its last instruction.
[[noreturn]] __attribute__((noinline)) void NeverReturns() {
    // Level 0 is this function's own return address, a place in its caller. That holds only while
    // neither this function nor its caller is inlined.
    throw Unwound(reinterpret_cast<DWORD64>(__builtin_return_address(0)));
}
__attribute__((noinline)) void EndsInACallThatNeverReturns() { NeverReturns(); }

// Gives the address just after the call in the calling function. Callers subtract 1 to get a byte
// of the call instruction itself, which surely belongs to the calling line and function.
__attribute__((noinline)) DWORD64 ReturnAddressHere() {
    return reinterpret_cast<DWORD64>(__builtin_return_address(0));
}

// Names the line of the lea instruction three lines further down; a line added between the two
// needs a new distance.
constexpr unsigned kInlinedLine = __LINE__ + 3;
__attribute__((always_inline)) inline DWORD64 InstructionOfInlinedCode() {
    DWORD64 next;
    __asm__ volatile("lea 0(%%rip), %0" : "=r"(next));  // the address after this instruction
    // One byte back from the next instruction is the last byte of the lea, so the result lies on
    // the line kInlinedLine names.
    return next - 1;
}
// Kept out of line so that the inlined instruction has one known holder, whose name the tests
// expect.
__attribute__((noinline)) DWORD64 HoldsInlinedCode() { return InstructionOfInlinedCode(); }

class DbgHelpLookups : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(SymInitialize(GetCurrentProcess(), nullptr, TRUE));
        // Saved only after SymInitialize has succeeded, and put back in TearDown because the mask
        // belongs to the whole process and SymCleanup does not reset it.
        previous_ = SymGetOptions();
        SymSetOptions(previous_ | SYMOPT_UNDNAME | SYMOPT_LOAD_LINES);
    }
    void TearDown() override {
        SymSetOptions(previous_);
        SymCleanup(GetCurrentProcess());
    }
    DWORD previous_ = 0;
};

TEST_F(DbgHelpLookups, NameTheFunctionThatHoldsTheAddressWithinItsSize) {
    // 10 from AnonymousCounter and 16 from StaticCounter.
    EXPECT_EQ(AnonymousCounter(1) + StaticCounter(1), 26);
    struct Case {
        const char* what;
        DWORD64 start;
        const char* name;
    } cases[] = {
        {"anonymous namespace", reinterpret_cast<DWORD64>(&AnonymousCounter), "(anonymous namespace)::AnonymousCounter"},
        {"internal linkage", reinterpret_cast<DWORD64>(&StaticCounter), "StaticCounter"},
        {"external linkage", reinterpret_cast<DWORD64>(&SymGetSymFromAddr64), "SymGetSymFromAddr64"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const NameResult first = NameOf(c.start);
        ASSERT_TRUE(first.found);
        EXPECT_EQ(first.name, c.name);
        EXPECT_EQ(first.start, c.start);
        EXPECT_EQ(first.displacement, 0u);
        // With more than one byte, the last address tested below differs from the first.
        ASSERT_GT(first.size, 1u);
        // The range is half open: a function of 20 bytes at S owns S to S + 19, where the
        // displacement is 19, and S + 20 is already outside it.
        const NameResult last = NameOf(c.start + first.size - 1);
        EXPECT_EQ(last.name, c.name);
        EXPECT_EQ(last.displacement, first.size - 1);
        const NameResult past = NameOf(c.start + first.size);
        EXPECT_NE(past.name, c.name);  // the next function's, or none
    }

    // Code without a size reaches to the next function, never across it.
    const NameResult unsized = NameOf(Address(thalgrim_unsized_code) + 3);
    // Offset 3 is the ret, the last of the four bytes before the next function begins.
    EXPECT_EQ(unsized.name, "thalgrim_unsized_code");
    EXPECT_EQ(unsized.displacement, 3u);
    EXPECT_EQ(NameOf(Address(thalgrim_two_byte_code) + 1).name, "thalgrim_two_byte_code");
    // Offset 2 is the first int3, just past the declared size of 2. Neither the sized function nor
    // the unsized one before it may claim it, yet the module is found, so the error is about the
    // address.
    const NameResult padding = NameOf(Address(thalgrim_two_byte_code) + 2);
    EXPECT_FALSE(padding.found) << padding.name << "+" << padding.displacement;
    EXPECT_EQ(padding.error, static_cast<DWORD>(ERROR_INVALID_ADDRESS));

    // Address 16 lies in the lowest page, where no module is loaded.
    const NameResult nowhere = NameOf(16);
    EXPECT_FALSE(nowhere.found);
    EXPECT_EQ(nowhere.error, static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
}

TEST_F(DbgHelpLookups, AReturnAddressIsNamedByTheCallBeforeIt) {
    DWORD64 returnAddress = 0;
    try {
        EndsInACallThatNeverReturns();
    } catch (const Unwound& unwound) {
        returnAddress = unwound.returnAddress;
    }
    ASSERT_NE(returnAddress, 0u);
    // The return address is the byte after the call, so one less falls within the call
    // instruction, and the name must be that of the function making it.
    const NameResult call = NameOf(returnAddress - 1);
    ASSERT_TRUE(call.found);
    EXPECT_EQ(call.name, "(anonymous namespace)::EndsInACallThatNeverReturns");
    // An optimised build makes the call the function's last instruction: the return address
    // itself then lies past its end, and is not the function's.
    EXPECT_LE(returnAddress, call.start + call.size);
    // Whether the call ends the function depends on the build. With a function at 0x100 of size
    // 0x12 and a 5-byte call at 0x10D, the return address is 0x112, exactly the end, and must not
    // be named as the function's.
    if (returnAddress == call.start + call.size) {
        EXPECT_NE(NameOf(returnAddress).name, call.name);
    }
}

TEST_F(DbgHelpLookups, LinesComeFromTheLineTablesWithTheTreesRelativePaths) {
    // Both statements share a line so that __LINE__ is the line of the call; splitting them would
    // break the comparison below.
    const unsigned line = __LINE__; const DWORD64 call = ReturnAddressHere() - 1;
    IMAGEHLP_LINE64 found{};
    found.SizeOfStruct = sizeof(found);
    // Starts at a value the lookup has to overwrite, so an untouched displacement would be
    // noticed.
    DWORD displacement = 99;
    ASSERT_TRUE(SymGetLineFromAddr64(GetCurrentProcess(), call, &displacement, &found)) << GetLastError();
    EXPECT_EQ(found.LineNumber, line);
    ASSERT_NE(found.FileName, nullptr);
    const std::string file = found.FileName;
    EXPECT_NE(file[0], '/') << file;  // no clone's folder
    EXPECT_EQ(file.find(".."), std::string::npos) << file;
    const std::string wanted = "platform/dbghelp/dbghelp_test.cpp";
    // Has to stop the test for a shorter path, because the unsigned subtraction in the next
    // statement would wrap.
    ASSERT_GE(file.size(), wanted.size());
    EXPECT_EQ(file.substr(file.size() - wanted.size()), wanted);
    EXPECT_LE(found.Address, call);
    EXPECT_EQ(displacement, call - found.Address);

    // Inlined code has its own line; the function that holds it is the one it was inlined into.
    const DWORD64 inlined = HoldsInlinedCode();
    // The two lookups answer differently for the same address: the line table gives the line the
    // instruction was written on, the symbol table the function whose bytes contain it.
    ASSERT_TRUE(SymGetLineFromAddr64(GetCurrentProcess(), inlined, &displacement, &found));
    EXPECT_EQ(found.LineNumber, kInlinedLine);
    EXPECT_EQ(NameOf(inlined).name, "(anonymous namespace)::HoldsInlinedCode");

}

// The system's separate debug file of a module, by its build id ("" when it has none).
std::string SeparateDebugFile(const platform::dbghelp::LoadedModule& module) {
    // The first byte names a folder and the rest the file, so an id needs at least two bytes to
    // give a path.
    if (module.buildIdSize < 2) return "";
    std::string path = "/usr/lib/debug/.build-id/";
    char hex[3];
    // An id starting ab cd ef becomes ".build-id/ab/cdef" and so on: the slash follows the first
    // byte only.
    for (size_t i = 0; i < module.buildIdSize; ++i) {
        std::snprintf(hex, sizeof(hex), "%02x", module.buildId[i]);
        path += hex;
        if (i == 0) path += '/';
    }
    return path + ".debug";
}

TEST_F(DbgHelpLookups, ASystemLibraryHasLinesExactlyWhenItsSeparateDebugFileIsInstalled) {
    // libc's own atoi: under the address sanitizer the default lookup finds its interceptor.
    void* libc = ::dlopen("libc.so.6", RTLD_NOW | RTLD_NOLOAD);
    // RTLD_NOLOAD only finds a library that is already loaded. The dlclose below gives back that
    // one reference, and the address stays valid because the process itself still uses libc.
    ASSERT_NE(libc, nullptr);
    const DWORD64 inLibrary = reinterpret_cast<DWORD64>(::dlsym(libc, "atoi"));
    ::dlclose(libc);
    ASSERT_NE(inLibrary, 0u);
    platform::dbghelp::LoadedModule module;
    ASSERT_TRUE(platform::dbghelp::ModuleFor(static_cast<uintptr_t>(inLibrary), &module));
    EXPECT_STRNE(module.name, "platform_tests");
    // The expected outcome is taken from the machine the test runs on, so the test holds with and
    // without the debug file.
    const bool installed = ::access(SeparateDebugFile(module).c_str(), R_OK) == 0;

    // No debug-information server is asked, whatever the environment names.
    const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ASSERT_GE(server, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port was left 0, so the system picks a free one; getsockname then tells which, for the
    // address put into the environment.
    ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    // A connection to a listening socket completes in its queue without being accepted, so even an
    // attempt that gets no answer can be seen afterwards.
    ASSERT_EQ(::listen(server, 4), 0);
    socklen_t length = sizeof(address);
    ASSERT_EQ(::getsockname(server, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
    ::setenv("DEBUGINFOD_URLS", url.c_str(), 1);
    ::setenv("DEBUGINFOD_TIMEOUT", "2", 1);  // a server that never answers would hold a lookup no longer

    IMAGEHLP_LINE64 found{};
    found.SizeOfStruct = sizeof(found);
    DWORD displacement = 0;
    const bool answered = SymGetLineFromAddr64(GetCurrentProcess(), inLibrary, &displacement, &found) != FALSE;
    // Read at once, because the second lookup below may set another error.
    const DWORD error = answered ? 0 : GetLastError();
    // A module without any lines of its own or on this system: the server would be its last hope.
    const DWORD64 inOther = reinterpret_cast<DWORD64>(::dlsym(RTLD_DEFAULT, "_ZSt9terminatev"));
    // The answer does not matter here; the call only gives the lookup another occasion to contact
    // the server.
    if (inOther) SymGetLineFromAddr64(GetCurrentProcess(), inOther, &displacement, &found);
    ::unsetenv("DEBUGINFOD_URLS");
    ::unsetenv("DEBUGINFOD_TIMEOUT");
    // The socket is non-blocking, so an empty queue gives -1 at once, which is the result wanted.
    const int asked = ::accept4(server, nullptr, nullptr, SOCK_CLOEXEC);  // the listener does not wait
    EXPECT_LT(asked, 0) << "a debug-information server was asked";
    if (asked >= 0) ::close(asked);
    ::close(server);

    // Fails both when an installed debug file is not used and when lines are reported without one.
    EXPECT_EQ(answered, installed) << SeparateDebugFile(module);
    if (answered) {
        EXPECT_NE(std::string(found.FileName).find("atoi.c"), std::string::npos) << found.FileName;
        EXPECT_GT(found.LineNumber, 0u);
        EXPECT_GE(found.Address, module.base);
    } else {
        EXPECT_EQ(error, static_cast<DWORD>(ERROR_INVALID_ADDRESS));
    }
}

TEST_F(DbgHelpLookups, ALoadedSharedLibraryGivesItsFunctionsAndLines) {
    // Loaded after the fixture ran SymInitialize, so the lookups must also find modules that
    // arrive later.
    void* library = ::dlopen(THALGRIM_LINES_PROBE, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << ::dlerror();
    // The library itself reports an address in its code and the line that belongs to it, so the
    // test holds no line number that an edit of the probe would make wrong.
    auto instruction = reinterpret_cast<void* (*)()>(::dlsym(library, "thalgrim_lines_probe_instruction"));
    auto instructionLine = reinterpret_cast<int (*)()>(::dlsym(library, "thalgrim_lines_probe_instruction_line"));
    ASSERT_NE(instruction, nullptr);
    ASSERT_NE(instructionLine, nullptr);
    const DWORD64 address = reinterpret_cast<DWORD64>(instruction());

    IMAGEHLP_MODULE64 module{};
    module.SizeOfStruct = sizeof(module);
    ASSERT_TRUE(SymGetModuleInfo64(GetCurrentProcess(), address, &module));
    EXPECT_STREQ(module.ModuleName, "libdbghelp_lines_probe");
    EXPECT_EQ(NameOf(address).name, "(anonymous namespace)::AfterAnInstruction");

    IMAGEHLP_LINE64 found{};
    found.SizeOfStruct = sizeof(found);
    DWORD displacement = 99;
    ASSERT_TRUE(SymGetLineFromAddr64(GetCurrentProcess(), address, &displacement, &found)) << GetLastError();
    EXPECT_EQ(found.LineNumber, static_cast<DWORD>(instructionLine()));
    // Compared whole, not by its ending as for this file: the stored path must be exactly the
    // relative one.
    EXPECT_EQ(std::string(found.FileName), "platform/dbghelp/probes/lines_probe.cpp");
    EXPECT_LE(found.Address, address);
    EXPECT_GE(found.Address, module.BaseOfImage);
    EXPECT_EQ(displacement, address - found.Address);
    ::dlclose(library);
}

// A copy of the line probe split as the setup program ships: stripped of its debug information,
// which goes to "<name>.debug" beside it, named by its debug link. With `stale`, the debug file's
// build id is changed, as a debug file of another build would have it. Returns the copy's path.
std::string SplitProbe(const std::string& folder, const std::string& name, bool stale) {
    const std::string copy = folder + "/" + name;
    // The order matters: the debug information is extracted before it is stripped, and the debug
    // file must exist when the link is added, since objcopy stores its checksum in the link.
    const std::string command = "cp '" + std::string(THALGRIM_LINES_PROBE) + "' '" + copy + "' && cd '" + folder +
                                "' && objcopy --only-keep-debug '" + name + "' '" + name + ".debug' && objcopy " +
                                "--strip-debug --add-gnu-debuglink='" + name + ".debug' '" + name + "'";
    // An empty path reports a failure of any step, as && stops at the first command that fails.
    if (std::system(command.c_str()) != 0) return {};
    if (stale) {
        FILE* file = std::fopen((copy + ".debug").c_str(), "r+b");
        if (!file) return {};
        std::string bytes;
        char buffer[65536];
        for (size_t got; (got = std::fread(buffer, 1, sizeof(buffer), file)) > 0;) bytes.append(buffer, got);
        // The build-id note: name size 4, descriptor size 20, type 3, "GNU\0", then the id.
        const std::string note("\x04\0\0\0\x14\0\0\0\x03\0\0\0GNU\0", 16);
        // The search pattern is the 16 bytes before the id, built with an explicit length because
        // it contains zero bytes. The id's first byte is therefore at + 16.
        const size_t at = bytes.find(note);
        if (at == std::string::npos) return {};
        // An exclusive or with a nonzero value always changes the byte, and the file keeps its
        // length, so apart from this byte of its id the debug file stays as it was.
        const char flipped = static_cast<char>(bytes[at + 16] ^ 0x5a);
        // Positioning is also required by the C library between reading and writing the same
        // stream.
        std::fseek(file, static_cast<long>(at + 16), SEEK_SET);
        std::fwrite(&flipped, 1, 1, file);
        std::fclose(file);
    }
    return copy;
}

TEST_F(DbgHelpLookups, AStrippedModuleTakesItsLinesFromTheDebugFileBesideItOfTheSameBuild) {
    char pattern[] = "/tmp/dbghelp-split-XXXXXX";
    // mkdtemp replaces the X characters in the array itself, so the folder's name is read from it
    // afterwards.
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string folder = pattern;
    std::vector<void*> loaded;  // both stay loaded, so neither takes the other's place
    for (const bool stale : {false, true}) {
        const std::string path = SplitProbe(folder, stale ? "libstale_probe.so" : "libsplit_probe.so", stale);
        ASSERT_FALSE(path.empty()) << stale;
        void* library = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(library, nullptr) << ::dlerror();
        loaded.push_back(library);
        auto instruction = reinterpret_cast<void* (*)()>(::dlsym(library, "thalgrim_lines_probe_instruction"));
        auto instructionLine = reinterpret_cast<int (*)()>(::dlsym(library, "thalgrim_lines_probe_instruction_line"));
        ASSERT_NE(instruction, nullptr);
        const DWORD64 address = reinterpret_cast<DWORD64>(instruction());
        // The symbol table stays in the module: its functions are named either way.
        EXPECT_EQ(NameOf(address).name, "(anonymous namespace)::AfterAnInstruction") << stale;
        IMAGEHLP_LINE64 found{};
        found.SizeOfStruct = sizeof(found);
        DWORD displacement = 0;
        const bool answered = SymGetLineFromAddr64(GetCurrentProcess(), address, &displacement, &found) != FALSE;
        // Lines of another build could name the wrong places, so the lookup has to fail and not
        // answer from the file beside the module.
        if (stale) {
            EXPECT_FALSE(answered) << found.FileName;
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_ADDRESS));
        } else {
            ASSERT_TRUE(answered) << GetLastError();
            EXPECT_EQ(found.LineNumber, static_cast<DWORD>(instructionLine()));
            EXPECT_EQ(std::string(found.FileName), "platform/dbghelp/probes/lines_probe.cpp");
        }
    }
    // Closed only after both rounds, and before the folder with their files is removed.
    for (void* library : loaded) ::dlclose(library);
    std::system(("rm -rf '" + folder + "'").c_str());
}

TEST_F(DbgHelpLookups, LineLookupsFailClearly) {
    const DWORD64 here = ReturnAddressHere() - 1;
    IMAGEHLP_LINE64 found{};
    found.SizeOfStruct = sizeof(found);
    // Each case spoils one thing and keeps the rest valid, so the error can have one cause only.
    // For the module without a file, 64 bytes past the start skips the ELF header of the kernel's
    // shared object and still lies inside it.
    struct Case {
        const char* what;
        DWORD64 address;
        DWORD size;
        bool lines;
        DWORD error;
    } cases[] = {
        {"structure too small", here, sizeof(found) - 8, true, ERROR_INVALID_PARAMETER},
        {"no module", 16, sizeof(found), true, ERROR_MOD_NOT_FOUND},
        {"lines not asked for", here, sizeof(found), false, ERROR_INVALID_ADDRESS},
        // The kernel's shared object has no file to read tables from.
        {"module without a file", static_cast<DWORD64>(::getauxval(AT_SYSINFO_EHDR)) + 64, sizeof(found), true,
         ERROR_INVALID_ADDRESS},
        {"code without lines", Address(thalgrim_unsized_code), sizeof(found), true, ERROR_INVALID_ADDRESS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Set or cleared for every case, as the mask left by the previous one would otherwise
        // carry over.
        SymSetOptions(c.lines ? (SymGetOptions() | SYMOPT_LOAD_LINES) : (SymGetOptions() & ~SYMOPT_LOAD_LINES));
        found.SizeOfStruct = c.size;
        SetLastError(0);
        // Passes no displacement, which is optional, so a failure here comes from the case's own
        // input.
        EXPECT_FALSE(SymGetLineFromAddr64(GetCurrentProcess(), c.address, nullptr, &found));
        EXPECT_EQ(GetLastError(), c.error);
    }
    SetLastError(0);
    EXPECT_FALSE(SymGetLineFromAddr64(GetCurrentProcess(), here, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST(DbgHelpConcurrentLines, ThreadsOpeningTheSameModulesGetTheSameLines) {
    // The first two addresses lie in this file and must have lines. The third may have none,
    // depending on the installed debug files, so for it the threads only have to agree.
    const DWORD64 addresses[] = {ReturnAddressHere() - 1, HoldsInlinedCode(),
                                 reinterpret_cast<DWORD64>(::dlsym(RTLD_DEFAULT, "atoi"))};
    constexpr int kThreads = 4;
    // Each thread writes to its own row alone, so no lock is needed, and the rows are read only
    // after the joins.
    platform::dbghelp::SourceLine seen[kThreads][3] = {};
    bool found[kThreads][3] = {};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop changes it while earlier threads still run.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 3; ++i) {
                platform::dbghelp::LoadedModule module;
                // An address without a module leaves found at false, which the comparison below
                // treats like a missing line.
                if (!platform::dbghelp::ModuleFor(static_cast<uintptr_t>(addresses[i]), &module)) continue;
                found[t][i] = platform::dbghelp::FindSourceLine(module, static_cast<uintptr_t>(addresses[i]), &seen[t][i]);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_TRUE(found[0][0]);
    EXPECT_TRUE(found[0][1]);
    // Thread 0 is the reference the others are compared with; its first two results were required
    // above.
    for (int t = 1; t < kThreads; ++t) {
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(found[t][i], found[0][i]) << t << " " << i;
            if (!found[t][i] || !found[0][i]) continue;
            EXPECT_STREQ(seen[t][i].file, seen[0][i].file);
            EXPECT_EQ(seen[t][i].line, seen[0][i].line);
            EXPECT_EQ(seen[t][i].address, seen[0][i].address);
        }
    }
}

TEST(DbgHelpSourcePaths, FoldAwayDotAndParentSteps) {
    // A parent step removes the folder before it, if there is one. In "a/../../b.cpp" the first
    // removes "a", the second has nothing left to remove and stays, giving "../b.cpp". At the root
    // of an absolute path it is dropped, so "/../x" is "/x", and a path folded to nothing becomes
    // ".".
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"build/../bootstrapper/startup_work.cpp", "bootstrapper/startup_work.cpp"},
        {"build/./generated//x.pb.cc", "build/generated/x.pb.cc"},
        {"../../outside/a.cpp", "../../outside/a.cpp"},
        {"a/../../b.cpp", "../b.cpp"},
        {"/usr/include/../include/c++/12/bits/x.h", "/usr/include/c++/12/bits/x.h"},
        {"/../x", "/x"},
        {"a/..", "."},
        {"plain.cpp", "plain.cpp"},
    };
    for (const Case& c : cases) {
        char path[1024];
        // FoldPath rewrites the text in place, so each input is copied out of its constant string
        // first.
        std::strcpy(path, c.in);
        platform::dbghelp::FoldPath(path);
        EXPECT_STREQ(path, c.out) << c.in;
    }
}

}  // namespace
