#include "foundation/verified_program.h"

#include <windows.h>

#include "foundation/path.h"
#include "foundation/random_text.h"
#include "foundation/utf.h"

namespace Velmora::Process {

namespace {

constexpr uint32_t kStatusFailed = 4;
// Only the user who makes the folder may use it or anything in it.
constexpr const char16_t* kPrivateFolderSddl = u"D:P(A;OICI;FA;;;OW)";
// The random part of the folder's name: 128 bits.
constexpr size_t kFolderIdDigits = 32;

// "<temp>\Velmora-<random id>", made for this copy alone; empty when it cannot be made.
std::string MakePrivateFolder(DWORD& error) {
    WCHAR wideTemp[MAX_PATH] = {};
    char temp[MAX_PATH * 3] = {};
    const DWORD length = GetTempPathW(MAX_PATH, wideTemp);
    char id[kFolderIdDigits + 1];
    if (length == 0 || length >= MAX_PATH || String::Utf16ToUtf8Simple(temp, sizeof temp, wideTemp) != 0 ||
        !Util::RandomHex(id, kFolderIdDigits)) {
        error = GetLastError();
        return std::string();
    }
    std::string folder = std::string(temp) + "Velmora-" + id;

    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kPrivateFolderSddl, SDDL_REVISION_1, &descriptor, nullptr)) {
        error = GetLastError();
        return std::string();
    }
    SECURITY_ATTRIBUTES attributes{};
    attributes.nLength = sizeof attributes;
    attributes.lpSecurityDescriptor = descriptor;
    // A new name: a folder that exists already (made by someone else) is never used.
    const std::u16string wide = String::Utf8ToUtf16String(folder.c_str());
    const BOOL made = CreateDirectoryW(wide.c_str(), &attributes);
    error = made ? 0 : GetLastError();
    LocalFree(descriptor);
    return made ? folder : std::string();
}

}  // namespace

VerifiedProgram::VerifiedProgram(const char* path) {
    if (!path || !path[0]) return;
    DWORD error = 0;
    folder_ = MakePrivateFolder(error);
    if (folder_.empty()) {
        check_ = {kStatusFailed, 0, error};
        return;
    }
    copy_ = folder_ + "\\" + Path::GetFileName(path);
    const std::u16string from = String::Utf8ToUtf16String(path);
    const std::u16string to = String::Utf8ToUtf16String(copy_.c_str());
    if (!CopyFileW(from.c_str(), to.c_str(), TRUE)) {
        check_ = {kStatusFailed, 0, GetLastError()};
        Remove();
        return;
    }
    // The copy is read once more by the check, and nobody else can change it any more.
    check_ = VerifyFileSignature(copy_.c_str());
    if (check_.status == 0) validPath_ = copy_;
}

VerifiedProgram::~VerifiedProgram() {
    if (!keep_) Remove();
}

void VerifiedProgram::Remove() {
    if (!copy_.empty()) DeleteFileW(String::Utf8ToUtf16String(copy_.c_str()).c_str());
    if (!folder_.empty()) RemoveDirectoryW(String::Utf8ToUtf16String(folder_.c_str()).c_str());
    copy_.clear();
    folder_.clear();
    validPath_.clear();
}

}  // namespace Velmora::Process
