// The signature check of a large signed program beside a plain SHA-256 of the same file: checking
// is one streaming read of the signed bytes, so it should take about the time of hashing them
// once, and its memory stays a fixed buffer whatever the file's size. The file is 256 MiB; with
// THALGRIM_BENCH_LARGE_SIGNED=1 it is 4 GB (just under the table's 32-bit offsets). The check
// reports the memory it took beyond what the process held before it (check_MiB).
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <softpub.h>
#include <wincrypt.h>
#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/bench_common.h"
#include "platform/core/path_map.h"
#include "platform/core/test_world.h"
#include "platform/crypt32/code_signing.h"

namespace {

namespace signing = platform::signing;

std::uint64_t FileBytes() {
    const char* large = std::getenv("THALGRIM_BENCH_LARGE_SIGNED");
    return large && std::strcmp(large, "1") == 0 ? 4000000000ull : 256ull << 20;
}

platform::test::ScratchWorld& World() {
    static platform::test::ScratchWorld world;  // removed, with the signed file, at exit
    return world;
}

// The signed program, made once: its native path.
const std::string& SignedProgram() {
    static const std::string native = [] {
        const std::string dir = World().drive_c() + "/sig";
        std::filesystem::create_directories(dir);
        std::filesystem::create_directories(World().prefix() + "/trust");
        std::string error;
        signing::Identity ca;
        ca.commonName = "Bench Root";
        ca.certificateAuthority = true;
        signing::Identity signer;
        signer.commonName = "Bench Signer";
        signer.organization = "Bench";
        if (!signing::MakeCertificate(ca, "", "", dir + "/ca.pem", dir + "/ca.key", error) ||
            !signing::MakeCertificate(signer, dir + "/ca.pem", dir + "/ca.key", dir + "/signer.pem", dir + "/signer.key", error)) {
            std::fprintf(stderr, "%s\n", error.c_str());
            std::abort();
        }
        std::filesystem::copy_file(dir + "/ca.pem", World().prefix() + "/trust/anchors.pem");
        const std::string path = dir + "/large.exe";
        std::vector<char> block(1 << 20);
        for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 7 + (i >> 11));
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0755);
        for (std::uint64_t left = FileBytes(); left > 0;) {
            const size_t count = static_cast<size_t>(std::min<std::uint64_t>(left, block.size()));
            if (::write(fd, block.data(), count) != static_cast<ssize_t>(count)) std::abort();
            left -= count;
        }
        ::close(fd);
        if (!signing::SignFile(path, dir + "/signer.pem", dir + "/signer.key", "", error)) {
            std::fprintf(stderr, "%s\n", error.c_str());
            std::abort();
        }
        return path;
    }();
    return native;
}

// A line of /proc/self/status in MiB ("VmRSS", "VmHWM").
double StatusMiB(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::string prefix = std::string(field) + ":";
    while (std::getline(status, line)) {
        if (line.rfind(prefix, 0) == 0) return std::strtod(line.c_str() + prefix.size(), nullptr) / 1024.0;
    }
    return 0;
}

// Restarts the process's peak resident size from its current size, so the peak after a run is
// what that run took.
void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

void BM_VerifySignedFile(benchmark::State& state) {
    const std::u16string path = platform::NativeToWindows(SignedProgram());
    const double before = StatusMiB("VmRSS");
    ResetPeak();
    for (auto _ : state) {
        WINTRUST_FILE_INFO file{sizeof(WINTRUST_FILE_INFO), path.c_str(), nullptr, nullptr};
        WINTRUST_DATA data{};
        data.cbStruct = sizeof data;
        data.dwUIChoice = WTD_UI_NONE;
        data.dwUnionChoice = WTD_CHOICE_FILE;
        data.pFile = &file;
        GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
        if (WinVerifyTrust(nullptr, &action, &data) != 0) {
            state.SkipWithError("the signed program does not verify");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * FileBytes()));
    // What checking took beyond what the process held before (the program's code and data).
    state.counters["check_MiB"] = StatusMiB("VmHWM") - before;
}
BENCHMARK(BM_VerifySignedFile)->Unit(benchmark::kMillisecond)->UseRealTime();

// What sha256sum does: the file read through a buffer into SHA-256.
void BM_VerifySignedFile_Baseline(benchmark::State& state) {
    const std::string& native = SignedProgram();
    std::vector<char> buffer(1 << 20);
    unsigned char digest[EVP_MAX_MD_SIZE];
    for (auto _ : state) {
        const int fd = ::open(native.c_str(), O_RDONLY);
        EVP_MD_CTX* context = EVP_MD_CTX_new();
        EVP_DigestInit_ex(context, EVP_sha256(), nullptr);
        ssize_t got;
        while ((got = ::read(fd, buffer.data(), buffer.size())) > 0) EVP_DigestUpdate(context, buffer.data(), size_t(got));
        unsigned int length = 0;
        EVP_DigestFinal_ex(context, digest, &length);
        EVP_MD_CTX_free(context);
        ::close(fd);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * FileBytes()));
}
BENCHMARK(BM_VerifySignedFile_Baseline)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

THALGRIM_BENCH_MAIN()
