#include "foundation/code_signature.h"
#include "foundation/held_program.h"
#include "foundation/verified_program.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/core/faults.h"
#include "platform/core/world.h"
#include "platform/crypt32/code_signing.h"
#include "testing/world.h"

namespace {

using Velmora::Process::SignatureCheckResult;
using Velmora::Process::VerifyFileSignature;
namespace signing = platform::signing;
namespace fs = std::filesystem;

constexpr uint32_t kNoSignature = 0x800B0100;
constexpr uint32_t kBadDigest = 0x80096010;
constexpr uint32_t kUntrustedRoot = 0x800B0109;
constexpr uint32_t kExpired = 0x800B0101;

std::string Lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// A world whose trust anchors hold one throwaway CA, with signers made under it (and one under a
// CA nobody trusts), and copies of a helper program to sign. Keys are made here, for this run.
class CodeSignatureTest : public ::testing::Test {
protected:
    void SetUp() override {
        keys_ = world_.NativePath(u"C:\\keys");
        files_ = world_.NativePath(u"C:\\files");
        fs::create_directories(keys_);
        fs::create_directories(files_);
        fs::create_directories(world_.Prefix() + "/trust");
        MakeCa("trusted");
        MakeCa("stranger");
        fs::copy_file(keys_ + "/trusted.pem", world_.Prefix() + "/trust/anchors.pem");
    }

    void MakeCa(const std::string& name) {
        signing::Identity ca;
        ca.commonName = name + " CA";
        ca.certificateAuthority = true;
        ASSERT_TRUE(signing::MakeCertificate(ca, "", "", Key(name, ".pem"), Key(name, ".key"), error_)) << error_;
    }

    // A code-signing certificate `name` with organisation `org` (none when empty).
    void MakeSigner(const std::string& name, const std::string& org, const std::string& ca = "trusted",
                    bool expired = false) {
        signing::Identity id;
        id.commonName = name;
        id.organization = org;
        if (expired) {
            id.validFromDays = -30;
            id.validToDays = -1;
        }
        ASSERT_TRUE(signing::MakeCertificate(id, Key(ca, ".pem"), Key(ca, ".key"), Key(name, ".pem"), Key(name, ".key"), error_))
            << error_;
    }

    // A copy of the helper program, signed by `signer` unless empty; its Windows path.
    std::string Helper(const std::string& file, const std::string& signer) {
        // The first 256 KiB of the helper program (its ELF header and code) keep the table quick;
        // the whole program, as the build signs it, is checked below.
        static const std::string head = Read(FOUNDATION_ARGS_PROBE).substr(0, 256 * 1024);
        std::ofstream(files_ + "/" + file, std::ios::binary | std::ios::trunc) << head;
        if (!signer.empty()) {
            EXPECT_TRUE(signing::SignFile(files_ + "/" + file, Key(signer, ".pem"), Key(signer, ".key"), "", error_)) << error_;
        }
        return "C:\\files\\" + file;
    }

    static std::string Read(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }
    std::string Key(const std::string& name, const char* ext) const { return keys_ + "/" + name + ext; }

    thalgrim::testing::ScopedWorld world_;
    std::string keys_, files_, error_;
};

struct Expected {
    uint32_t status, trustResult, systemError;
};

void ExpectResult(const SignatureCheckResult& got, const Expected& want, const std::string& what) {
    EXPECT_EQ(got.status, want.status) << what;
    EXPECT_EQ(got.trustResult, want.trustResult) << what;
    EXPECT_EQ(got.systemError, want.systemError) << what;
}

TEST_F(CodeSignatureTest, VerdictsForEachKindOfFile) {
    const std::string publisher = Velmora::Process::kExpectedPublisher;
    MakeSigner("maker", publisher);
    MakeSigner("maker-lower", Lower(publisher));
    MakeSigner("other", "Other Company Ltd");
    MakeSigner("nameless", "");
    MakeSigner("foreign", publisher, "stranger");
    MakeSigner("old", publisher, "trusted", true);

    std::string flipped = Helper("flipped.exe", "maker");
    {
        std::fstream f(files_ + "/flipped.exe", std::ios::in | std::ios::out | std::ios::binary);
        f.seekg(100);
        char c = static_cast<char>(f.get());
        f.seekp(100);
        f.put(static_cast<char>(c ^ 0x01));
    }
    std::string withMetadata = Helper("metadata.exe", "maker");
    ASSERT_TRUE(signing::AppendEntry(files_ + "/metadata.exe", 5, R"({"uid":"thalgrim"})", error_)) << error_;

    const struct {
        const char* what;
        std::string path;
        Expected want;
    } cases[] = {
        {"the configured publisher", Helper("maker.exe", "maker"), {0, 0, 0}},
        {"the publisher in another letter case", Helper("lower.exe", "maker-lower"), {0, 0, 0}},
        {"another company", Helper("other.exe", "other"), {6, 0, 0}},
        {"a certificate without O", Helper("nameless.exe", "nameless"), {5, 0, 0}},
        {"an unsigned file", Helper("plain.exe", ""), {1, kNoSignature, kNoSignature}},
        {"an empty path", "", {4, 0, 0}},
        {"one flipped byte in the signed region", flipped, {4, kBadDigest, kBadDigest}},
        {"a certificate from an unknown root", Helper("foreign.exe", "foreign"), {4, kUntrustedRoot, kUntrustedRoot}},
        {"an expired certificate", Helper("old.exe", "old"), {4, kExpired, kExpired}},
        {"a metadata entry appended after signing", withMetadata, {0, 0, 0}},
        {"a missing file", "C:\\files\\missing.exe", {2, kNoSignature, 2}},
    };
    for (const auto& c : cases) ExpectResult(VerifyFileSignature(c.path.c_str()), c.want, c.what);
}

TEST_F(CodeSignatureTest, EmptyPathNeverAsksWinVerifyTrust) {
    const std::string plain = Helper("plain.exe", "");
    platform::faults::Arm("WinVerifyTrust", 1, 0x80096010);
    ExpectResult(VerifyFileSignature(""), {4, 0, 0}, "empty");
    ExpectResult(VerifyFileSignature(nullptr), {4, 0, 0}, "null");
    // The armed failure is still there for the next real call.
    ExpectResult(Velmora::Process::VerifyTrust(plain.c_str()), {4, kBadDigest, kBadDigest}, "armed fault");
    platform::faults::Clear();
}

TEST_F(CodeSignatureTest, ProgramSignedByTheBuildChecksOutAgainstTheBuildCa) {
    const char* build = std::getenv("THALGRIM_BUILD_DIR");
    if (build == nullptr || !fs::exists(std::string(build) + "/signing/ca.pem")) GTEST_SKIP() << "no build signing key";
    platform::world::Set("trust.anchors", std::string(build) + "/signing/ca.pem");
    std::string windows = std::string("Z:") + FOUNDATION_ARGS_PROBE;
    for (char& c : windows) c = c == '/' ? '\\' : c;
    ExpectResult(VerifyFileSignature(windows.c_str()), {0, 0, 0}, "the build-signed probe");
    platform::world::Set("trust.anchors", "");
}

// What is started is the checked copy: the original can be overwritten after the check without
// changing it, the copy lies in a folder of the user's own, and it goes with its object.
TEST_F(CodeSignatureTest, AVerifiedProgramIsACheckedPrivateCopy) {
    MakeSigner("maker", Velmora::Process::kExpectedPublisher);
    const std::string original = Helper("reporter.exe", "maker");
    const std::string signedBytes = Read(files_ + "/reporter.exe");
    std::string copyNative, folderNative;
    {
        Velmora::Process::VerifiedProgram program(original.c_str());
        ExpectResult(program.Check(), {0, 0, 0}, "a signed original");
        ASSERT_TRUE(program.IsValid());
        ASSERT_NE(program.Path(), original);
        const std::u16string copy(program.Path().begin(), program.Path().end());
        copyNative = world_.NativePath(copy);
        folderNative = fs::path(copyNative).parent_path().string();
        EXPECT_EQ(fs::path(copyNative).filename(), "reporter.exe");
        EXPECT_EQ(fs::status(folderNative).permissions() & fs::perms::all, fs::perms::owner_all);

        // Another user's swap after the check changes nothing of what would be started.
        Helper("reporter.exe", "");
        ExpectResult(VerifyFileSignature(original.c_str()), {1, kNoSignature, kNoSignature}, "the swapped original");
        EXPECT_EQ(Read(copyNative), signedBytes);
        ExpectResult(VerifyFileSignature(program.Path().c_str()), {0, 0, 0}, "the copy");
    }
    EXPECT_FALSE(fs::exists(copyNative));
    EXPECT_FALSE(fs::exists(folderNative));

    const std::string unsignedProgram = Helper("unsigned.exe", "");
    {
        Velmora::Process::VerifiedProgram program(unsignedProgram.c_str());
        ExpectResult(program.Check(), {1, kNoSignature, kNoSignature}, "an unsigned original");
        EXPECT_TRUE(program.Path().empty());
    }
    {
        Velmora::Process::VerifiedProgram program("C:\\files\\missing.exe");
        ExpectResult(program.Check(), {4, 0, ERROR_FILE_NOT_FOUND}, "a missing original");
    }
}

// A held program is the checked file until it is released: nobody can change, rename or delete
// it or move its folder meanwhile; a file that cannot be held is never valid.
TEST_F(CodeSignatureTest, AHeldProgramCannotBeChangedUntilItIsReleased) {
    MakeSigner("maker", Velmora::Process::kExpectedPublisher);
    Helper("agent.exe", "maker");
    ASSERT_TRUE(CreateDirectoryW(u"C:\\files\\deep", nullptr));
    ASSERT_TRUE(MoveFileW(u"C:\\files\\agent.exe", u"C:\\files\\deep\\agent.exe"));
    const std::string original = "C:\\files\\deep\\agent.exe";
    const std::u16string wide(original.begin(), original.end());
    {
        Velmora::Process::HeldProgram program(original.c_str());
        ExpectResult(program.Check(), {0, 0, 0}, "a signed program");
        ASSERT_TRUE(program.IsValid());
        EXPECT_FALSE(DeleteFileW(wide.c_str()));
        EXPECT_EQ(GetLastError(), DWORD(ERROR_SHARING_VIOLATION));
        EXPECT_EQ(CreateFileW(wide.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr),
                  INVALID_HANDLE_VALUE);
        EXPECT_FALSE(MoveFileW(u"C:\\files\\deep", u"C:\\files\\elsewhere")) << "its folder";
        EXPECT_FALSE(MoveFileW(u"C:\\files", u"C:\\elsewhere")) << "a folder above it";
        // Beside it, things may change.
        ASSERT_TRUE(CreateDirectoryW(u"C:\\files\\deep\\other", nullptr));
        EXPECT_TRUE(MoveFileW(u"C:\\files\\deep\\other", u"C:\\files\\deep\\renamed"));
        program.Release();
        EXPECT_TRUE(MoveFileW(u"C:\\files", u"C:\\elsewhere"));
        EXPECT_TRUE(MoveFileW(u"C:\\elsewhere", u"C:\\files"));
    }
    // A writer already there: the file cannot be held, so it is not valid whatever its bytes.
    HANDLE writer = CreateFileW(wide.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(writer, INVALID_HANDLE_VALUE);
    {
        Velmora::Process::HeldProgram program(original.c_str());
        ExpectResult(program.Check(), {4, 0, ERROR_SHARING_VIOLATION}, "a program open for writing");
    }
    CloseHandle(writer);
    {
        Velmora::Process::HeldProgram program("C:\\files\\missing.exe");
        EXPECT_FALSE(program.IsValid());
    }
    EXPECT_TRUE(DeleteFileW(wide.c_str())) << "nothing holds it any more";
}

// A held program is checked and started as its image: what any process writes to the file after
// the hold changes neither; a program the host cannot start from an image (a script) is refused
// however it is signed.
TEST_F(CodeSignatureTest, AHeldProgramIsCheckedAsItsImage) {
    MakeSigner("maker", Velmora::Process::kExpectedPublisher);
    const std::string path = Helper("agent.exe", "maker");
    {
        Velmora::Process::HeldProgram program(path.c_str());
        ASSERT_TRUE(program.IsValid());
        ASSERT_NE(program.Image(), nullptr);
        // Rewritten in place by a process no share mode binds.
        std::ofstream(files_ + "/agent.exe", std::ios::binary | std::ios::trunc) << "#!/bin/sh\nexit 0\n";
        ExpectResult(VerifyFileSignature(path.c_str()), {1, kNoSignature, kNoSignature}, "the rewritten file");
        ExpectResult(Velmora::Process::VerifyImageSignature(path.c_str(), program.Image()), {0, 0, 0}, "the image");
        program.Release();
        EXPECT_EQ(program.Image(), nullptr);
    }
    ExpectResult(Velmora::Process::VerifyImageSignature(path.c_str(), nullptr), {4, 0, 0}, "no image");
    {
        // Without its image the program is not valid, however sound the file.
        platform::faults::Arm("PlatformOpenProgramImage", 1, ERROR_NOT_ENOUGH_MEMORY);
        const std::string fresh = Helper("fresh.exe", "maker");
        Velmora::Process::HeldProgram program(fresh.c_str());
        ExpectResult(program.Check(), {4, 0, ERROR_NOT_ENOUGH_MEMORY}, "no image could be made");
        platform::faults::Clear();
    }
    // A signed script.
    std::ofstream(files_ + "/script.exe", std::ios::binary | std::ios::trunc) << "#!/bin/sh\nexit 0\n";
    ASSERT_TRUE(signing::SignFile(files_ + "/script.exe", Key("maker", ".pem"), Key("maker", ".key"), "", error_)) << error_;
    ExpectResult(VerifyFileSignature("C:\\files\\script.exe"), {0, 0, 0}, "the signed script by its path");
    Velmora::Process::HeldProgram script("C:\\files\\script.exe");
    ExpectResult(script.Check(), {4, 0, ERROR_BAD_EXE_FORMAT}, "a signed script");
    EXPECT_EQ(script.Image(), nullptr);
}

}  // namespace
