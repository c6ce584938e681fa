/*
 * Makes MiniDumpWriteDump write a dump of the running test process, then parses the file by raw
 * offsets and compares it with live values from the same process. A second thread, parked on a
 * condition variable, gives the dump a stack with a known pointer and a heap block with a known
 * pattern. Each test that reads a dump creates that thread first and keeps it alive through its
 * checks, because the expected thread id and block come from it. The last test covers calls that
 * must fail and reads no dump.
 */
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/test_world.h"
#include "platform/core/win32_errors.h"
#include "platform/dbghelp/dbghelp.h"
#include "platform/kernel32/file.h"
#include "platform/kernel32/handle.h"
#include "platform/kernel32/thread.h"

namespace {

// A dump read back: its streams by type, and its thread, module and memory lists.
struct Dump {
    std::string bytes;
    std::map<uint32_t, std::string> streams;
    struct Thread {
        uint32_t id;
        // An address in the dumped process, while the stack member holds the bytes copied from
        // there; the byte at address a is stack[a - stackStart].
        uint64_t stackStart;
        std::string stack;
        std::string context;
    };
    std::vector<Thread> threads;
    struct Module {
        uint64_t base;
        uint32_t size;
        std::string name;
        std::string codeView;
    };
    std::vector<Module> modules;
    std::map<uint64_t, std::string> memory;  // by start

    // Reads a T at a file offset through memcpy, since fields in the file need not be aligned for
    // T. A read past the end gives zero, so a truncated dump yields zero counts and empty lists
    // instead of a crash.
    template <typename T>
    T At(size_t offset) const {
        T value{};
        if (offset + sizeof(T) <= bytes.size()) std::memcpy(&value, bytes.data() + offset, sizeof(T));
        return value;
    }
    std::string Range(uint32_t size, uint32_t rva) const {
        // Widening rva to size_t before adding keeps the sum from wrapping at 32 bits. A range
        // that runs past the file comes back empty, not shortened.
        return size_t{rva} + size <= bytes.size() ? bytes.substr(rva, size) : std::string();
    }
    // The dump's copy of [address, address + size), when one memory range holds it all.
    std::string Memory(uint64_t address, size_t size) const {
        for (const auto& [start, data] : memory) {
            // With a range at 0x1000 of 0x100 bytes, a request for 64 bytes at 0x1040 returns
            // data.substr(0x40, 64). A request that spans two adjacent ranges finds nothing,
            // because ranges are not joined.
            if (start <= address && address + size <= start + data.size()) return data.substr(address - start, size);
        }
        return {};
    }
};

// Follows the header to the stream directory, stores every stream as raw bytes, then decodes the
// three lists it knows. If the file cannot be opened, bytes is empty, every count reads as zero
// and the result is an empty Dump.
Dump ReadDump(const std::string& path) {
    Dump dump;
    std::ifstream in(path, std::ios::binary);
    dump.bytes.assign(std::istreambuf_iterator<char>(in), {});
    const uint32_t count = dump.At<uint32_t>(8), directory = dump.At<uint32_t>(12);
    for (uint32_t i = 0; i < count; ++i) {
        // Directory entries are 12 bytes: type, size, then file offset. Entry 2 of a directory at
        // 32 starts at 56.
        const size_t entry = directory + 12u * i;
        dump.streams[dump.At<uint32_t>(entry)] = dump.Range(dump.At<uint32_t>(entry + 4), dump.At<uint32_t>(entry + 8));
    }
    // Gives a stream's offset in the file instead of its bytes. Zero can mean "absent" because
    // offset 0 belongs to the header.
    auto place = [&](uint32_t type) -> size_t {
        for (uint32_t i = 0; i < count; ++i)
            if (dump.At<uint32_t>(directory + 12u * i) == type) return dump.At<uint32_t>(directory + 12u * i + 8);
        return 0;
    };
    if (const size_t list = place(3)) {
        for (uint32_t i = 0, n = dump.At<uint32_t>(list); i < n; ++i) {
            // A 4-byte count comes before the 48-byte thread records, so thread 1 starts at list +
            // 52. Stack and context are each stored as a size followed by a file offset.
            const size_t t = list + 4 + 48u * i;
            dump.threads.push_back({dump.At<uint32_t>(t), dump.At<uint64_t>(t + 24),
                                    dump.Range(dump.At<uint32_t>(t + 32), dump.At<uint32_t>(t + 36)),
                                    dump.Range(dump.At<uint32_t>(t + 40), dump.At<uint32_t>(t + 44))});
        }
    }
    if (const size_t list = place(4)) {
        for (uint32_t i = 0, n = dump.At<uint32_t>(list); i < n; ++i) {
            const size_t m = list + 4 + 108u * i;
            const uint32_t nameRva = dump.At<uint32_t>(m + 20);
            std::string name;
            // The name is a byte length followed by UTF-16 units, so a length of 8 means four
            // characters. Narrowing each unit to char keeps only ASCII names intact.
            for (uint32_t c = 0; c < dump.At<uint32_t>(nameRva) / 2; ++c)
                name.push_back(static_cast<char>(dump.At<uint16_t>(nameRva + 4 + 2 * c)));
            dump.modules.push_back({dump.At<uint64_t>(m), dump.At<uint32_t>(m + 8), name,
                                    dump.Range(dump.At<uint32_t>(m + 76), dump.At<uint32_t>(m + 80))});
        }
    }
    if (const size_t list = place(5)) {
        for (uint32_t i = 0, n = dump.At<uint32_t>(list); i < n; ++i) {
            const size_t d = list + 4 + 16u * i;
            // Keying by start address makes later walks over the map go in ascending order, which
            // the disjointness check relies on.
            dump.memory[dump.At<uint64_t>(d)] = dump.Range(dump.At<uint32_t>(d + 8), dump.At<uint32_t>(d + 12));
        }
    }
    return dump;
}

// A thread that waits with a pointer to a block of its own on its stack.
class Waiter {
public:
    // Returns only once Run has published id_ and block_. Neither changes afterwards, so the
    // accessors can read them without the lock.
    Waiter() : thread_([this] { Run(); }) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return id_ != 0; });
    }
    ~Waiter() {
        {
            // Setting done_ under the lock keeps the wake-up from falling between Run's test of
            // the predicate and its wait. The join must finish before the members that Run uses
            // are destroyed.
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
    DWORD id() const { return id_; }
    const char* block() const { return block_; }
    static constexpr size_t kBlockSize = 64;

private:
    void Run() {
        // The volatile pointer has to live in stack memory, not just in a register, so that a copy
        // of the stack contains its value.
        char* volatile onStack = new char[kBlockSize];
        // Fills the block with 0xA0 to 0xDF, a pattern that can be recognised in the dump.
        for (size_t i = 0; i < kBlockSize; ++i) onStack[i] = static_cast<char>(0xA0 + i);
        std::unique_lock<std::mutex> lock(mutex_);
        block_ = onStack;
        // The kernel's thread id, which the tests compare with the ids in the dump's thread list.
        id_ = static_cast<DWORD>(::syscall(SYS_gettid));
        changed_.notify_all();
        changed_.wait(lock, [this] { return done_; });
        delete[] onStack;
    }
    std::mutex mutex_;
    std::condition_variable changed_;
    DWORD id_ = 0;
    const char* block_ = nullptr;
    bool done_ = false;
    // Declared last so that the mutex, condition variable and flags are already constructed when
    // the thread starts using them.
    std::thread thread_;
};

// Creates C:\test.dmp in the scratch world, dumps this process into it and returns the host path
// of the same file. The handle is closed before the path is handed to ReadDump. The checks are
// EXPECT because gtest's ASSERT macros need a function returning void.
std::string Write(const platform::test::ScratchWorld& world, MINIDUMP_TYPE type,
                  PMINIDUMP_EXCEPTION_INFORMATION exception, PMINIDUMP_USER_STREAM_INFORMATION user) {
    HANDLE file = CreateFileW(reinterpret_cast<LPCWSTR>(u"C:\\test.dmp"), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_NE(file, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(MiniDumpWriteDump(GetCurrentProcess(), GetCurrentProcessId(), file, type, exception, user, nullptr));
    CloseHandle(file);
    return world.drive_c() + "/test.dmp";
}

TEST(MiniDump, HoldsTheFaultingThreadTheOthersTheirStacksAndModulesAndTheLinuxStreams) {
    platform::test::ScratchWorld world;
    Waiter waiter;
    CONTEXT context{};
    RtlCaptureContext(&context);
    EXCEPTION_RECORD record{};
    record.ExceptionCode = EXCEPTION_ACCESS_VIOLATION;
    // The captured Rip serves as the fault address, so the exception stream and this thread's
    // context can both be checked against one known value.
    record.ExceptionAddress = reinterpret_cast<PVOID>(context.Rip);
    record.NumberParameters = 2;
    record.ExceptionInformation[0] = 1;
    record.ExceptionInformation[1] = 0x10;
    EXCEPTION_POINTERS pointers{&record, &context};
    MINIDUMP_EXCEPTION_INFORMATION exception{GetCurrentThreadId(), &pointers, FALSE};
    char comment[] = "a comment";
    // sizeof counts the terminating NUL, so the stream is 10 bytes; the comparison below builds
    // its string with an explicit length to include it.
    MINIDUMP_USER_STREAM stream{0x1000, sizeof(comment), comment};
    MINIDUMP_USER_STREAM_INFORMATION user{1, &stream};
    const Dump dump = ReadDump(Write(world, MiniDumpWithIndirectlyReferencedMemory, &exception, &user));

    ASSERT_GT(dump.bytes.size(), 32u);
    EXPECT_EQ(dump.bytes.substr(0, 4), "MDMP");
    EXPECT_EQ(dump.At<uint16_t>(4), 0xA793u);
    EXPECT_EQ(dump.At<uint64_t>(24), uint64_t{MiniDumpWithIndirectlyReferencedMemory});
    EXPECT_EQ(dump.streams.at(0x1000), std::string("a comment", sizeof("a comment")));

    // The system: AMD64 on Linux.
    const std::string& system = dump.streams.at(7);
    ASSERT_EQ(system.size(), 56u);
    EXPECT_EQ(system[0], 9);
    uint32_t platformId = 0;
    std::memcpy(&platformId, system.data() + 20, 4);
    EXPECT_EQ(platformId, 0x8201u);

    // The exception: its thread, the signal's number, its context record.
    const std::string& fault = dump.streams.at(6);
    ASSERT_EQ(fault.size(), 168u);
    uint32_t faultThread = 0, code = 0, contextSize = 0;
    uint64_t faultAddress = 0, rip = 0;
    std::memcpy(&faultThread, fault.data(), 4);
    // The record was given EXCEPTION_ACCESS_VIOLATION, but the stream is expected to carry 11,
    // which is SIGSEGV on Linux.
    std::memcpy(&code, fault.data() + 8, 4);
    std::memcpy(&faultAddress, fault.data() + 24, 8);
    std::memcpy(&contextSize, fault.data() + 160, 4);
    EXPECT_EQ(faultThread, GetCurrentThreadId());
    EXPECT_EQ(code, 11u);
    EXPECT_EQ(faultAddress, context.Rip);
    EXPECT_EQ(contextSize, 1232u);

    // Every thread with its registers and stack: this one as the exception has it, the waiter
    // where it waits, its stack holding the pointer to its block.
    const Dump::Thread* self = nullptr;
    const Dump::Thread* other = nullptr;
    for (const Dump::Thread& thread : dump.threads) {
        if (thread.id == GetCurrentThreadId()) self = &thread;
        if (thread.id == waiter.id()) other = &thread;
    }
    ASSERT_NE(self, nullptr);
    ASSERT_NE(other, nullptr);
    // The size is checked first because Rip is then copied from offset 0xF8 of the context.
    ASSERT_EQ(self->context.size(), 1232u);
    std::memcpy(&rip, self->context.data() + 0xF8, 8);
    EXPECT_EQ(rip, context.Rip);
    uint64_t rsp = 0;
    std::memcpy(&rsp, other->context.data() + 0x98, 8);
    // The stack pointer must lie in the half-open range that was saved: at or above its start and
    // below its end.
    EXPECT_LE(other->stackStart, rsp);
    EXPECT_GT(other->stackStart + other->stack.size(), rsp);
    const char* block = waiter.block();
    // Looks for the pointer's own bytes in the saved stack, not for the block's contents.
    EXPECT_NE(other->stack.find(std::string(reinterpret_cast<const char*>(&block), sizeof(block))), std::string::npos);
    EXPECT_EQ(dump.Memory(other->stackStart, other->stack.size()), other->stack);

    // The memory ranges are disjoint, and hold the block the waiter's stack points to.
    uint64_t previousEnd = 0;
    for (const auto& [start, data] : dump.memory) {
        // Ranges may touch, but none may start before the previous one ends.
        EXPECT_GE(start, previousEnd);
        previousEnd = start + data.size();
    }
    EXPECT_EQ(dump.Memory(reinterpret_cast<uint64_t>(block), Waiter::kBlockSize), std::string(block, Waiter::kBlockSize));

    // This program among the modules, with its build id as the debuggers read it.
    IMAGEHLP_MODULE64 info{};
    info.SizeOfStruct = sizeof(info);
    // Any address within this program identifies its module; ReadDump is simply a function known
    // to be in it.
    ASSERT_TRUE(SymGetModuleInfo64(GetCurrentProcess(), reinterpret_cast<DWORD64>(&ReadDump), &info));
    const Dump::Module* program = nullptr;
    for (const Dump::Module& module : dump.modules)
        if (module.base == info.BaseOfImage) program = &module;
    ASSERT_NE(program, nullptr);
    EXPECT_EQ(program->name, info.ImageName);
    EXPECT_EQ(program->size, info.ImageSize);
    ASSERT_GE(program->codeView.size(), 4u + 16u);
    EXPECT_EQ(program->codeView.substr(0, 4), "LEpB");
    // After the 4-byte signature comes the build id; its first 16 bytes must equal the PdbSig70
    // that the symbol lookup reports.
    EXPECT_EQ(std::memcmp(program->codeView.data() + 4, &info.PdbSig70, 16), 0);

    // The process's own view of itself.
    EXPECT_NE(dump.streams.at(0x47670009).find("[stack]"), std::string::npos);
    EXPECT_NE(dump.streams.at(0x47670004).find("Pid:\t" + std::to_string(::getpid())), std::string::npos);
    EXPECT_NE(dump.streams.at(0x47670006).find("platform_tests"), std::string::npos);
    EXPECT_FALSE(dump.streams.at(0x47670008).empty());
    EXPECT_NE(dump.streams.at(0x47670003).find("processor"), std::string::npos);
}

TEST(MiniDump, ReferencedMemoryOnlyWhenAskedAndNoExceptionWithoutOne) {
    platform::test::ScratchWorld world;
    Waiter waiter;
    const Dump dump = ReadDump(Write(world, MiniDumpNormal, nullptr, nullptr));
    EXPECT_EQ(dump.streams.count(6), 0u);
    // The waiter's stack still points to the block, but a normal dump must not follow that
    // pointer, so no range holds it.
    EXPECT_EQ(dump.Memory(reinterpret_cast<uint64_t>(waiter.block()), Waiter::kBlockSize), "");
    bool sawSelf = false, sawWaiter = false;
    for (const Dump::Thread& thread : dump.threads) {
        sawSelf |= thread.id == GetCurrentThreadId();
        sawWaiter |= thread.id == waiter.id();
        EXPECT_FALSE(thread.stack.empty()) << thread.id;
    }
    EXPECT_TRUE(sawSelf);
    EXPECT_TRUE(sawWaiter);
}

TEST(MiniDump, RefusesAnotherProcessAndAHandleThatIsNoWritableFile) {
    platform::test::ScratchWorld world;
    HANDLE file = CreateFileW(reinterpret_cast<LPCWSTR>(u"C:\\test.dmp"), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    // The handle is writable here, so only the process id, one more than our own, can be the
    // reason for refusal.
    EXPECT_FALSE(MiniDumpWriteDump(GetCurrentProcess(), GetCurrentProcessId() + 1, file, MiniDumpNormal, nullptr,
                                   nullptr, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    CloseHandle(file);
    // The file created above still exists after its handle is closed, so OPEN_EXISTING finds it.
    // This time the process id is right and only the read-only access is at fault.
    HANDLE reader = CreateFileW(reinterpret_cast<LPCWSTR>(u"C:\\test.dmp"), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(reader, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(MiniDumpWriteDump(GetCurrentProcess(), GetCurrentProcessId(), reader, MiniDumpNormal, nullptr,
                                   nullptr, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    CloseHandle(reader);
}

}  // namespace
