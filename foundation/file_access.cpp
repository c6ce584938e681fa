/*
 * Decides whether the calling thread's token may read, write and execute a path, and can rewrite
 * the path's DACL to make that so. A check reads the path's security descriptor, takes an
 * impersonation token and lets AccessCheck weigh the one against the other. The repair runs up to
 * three ever harsher DACL changes and judges each by a fresh check rather than by the change's own
 * result. AccessChecker does the same check for a run of paths while keeping one token and one
 * buffer.
 */
#include "foundation/file_access.h"

#include <cstring>
#include <new>

#include "foundation/utf16_string.h"

namespace Velmora::File {
namespace {

constexpr DWORD kDefaultDescriptorSize = 65536;
// AccessCheck rejects a descriptor without owner and group, so these are read along with the DACL.
constexpr DWORD kCheckedInformation = OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;

// The repair's trustees, in order; each only when its SID could be made.
struct Trustees {
    PSID sids[3] = {nullptr, nullptr, nullptr};
    DWORD rights[3] = {kAdministratorsRights, kUsersRights, kUsersRights};
    Trustees() {
        SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
        AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0, 0, &sids[0]);
        AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_USERS, 0, 0, 0, 0, 0, 0, &sids[1]);
        AllocateAndInitializeSid(&nt, 1, SECURITY_INTERACTIVE_RID, 0, 0, 0, 0, 0, 0, 0, &sids[2]);
    }
    ~Trustees() {
        for (PSID sid : sids) {
            if (sid) FreeSid(sid);
        }
    }
    // The explicit entries of the trustees that exist; 0 when none does.
    ULONG Entries(EXPLICIT_ACCESS_W* out) const {
        ULONG count = 0;
        for (int i = 0; i < 3; ++i) {
            if (!sids[i]) continue;
            EXPLICIT_ACCESS_W& entry = out[count++];
            std::memset(&entry, 0, sizeof entry);
            entry.grfAccessPermissions = rights[i];
            // SET_ACCESS replaces whatever entries the trustee already has in the base ACL, so
            // repeated repairs do not pile up entries.
            entry.grfAccessMode = SET_ACCESS;
            entry.grfInheritance = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE;
            entry.Trustee.TrusteeForm = TRUSTEE_IS_SID;
            entry.Trustee.TrusteeType = TRUSTEE_IS_WELL_KNOWN_GROUP;
            entry.Trustee.ptstrName = static_cast<LPWSTR>(sids[i]);
        }
        return count;
    }
};

// Sets `dacl` (built from the trustees' entries merged into `base`) on the path.
bool SetTrusteeDacl(const char16_t* widePath, PACL base, SECURITY_INFORMATION information) {
    // The entries point at the SIDs held here, so this object must outlive the SetEntriesInAclW
    // call.
    Trustees trustees;
    EXPLICIT_ACCESS_W entries[3];
    const ULONG count = trustees.Entries(entries);
    if (count == 0) return false;
    PACL dacl = nullptr;
    if (SetEntriesInAclW(count, entries, base, &dacl) != ERROR_SUCCESS) return false;
    std::u16string path(widePath);
    const bool ok = SetNamedSecurityInfoW(path.data(), SE_FILE_OBJECT, information, nullptr, nullptr, dacl, nullptr) ==
                    ERROR_SUCCESS;
    LocalFree(dacl);
    return ok;
}

// Whether the descriptor grants read, write and execute to the token.
bool Grants(const unsigned char* descriptor, HANDLE token) {
    GENERIC_MAPPING mapping = {0x120089, 0x120116, 0x1200A0, 0x1F01FF};
    DWORD desired = GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE;
    // AccessCheck accepts no generic bits, so they become file rights first: 0x120089 | 0x120116 |
    // 0x1200A0 = 0x1201BF. Both kUsersRights and kAdministratorsRights contain all of these bits,
    // so the repair's entries are enough to pass.
    MapGenericMask(&desired, &mapping);
    PRIVILEGE_SET privileges;
    std::memset(&privileges, 0, sizeof privileges);
    DWORD privilegesLength = sizeof privileges;  // 20 bytes
    DWORD grantedAccess = 0;
    BOOL status = FALSE;
    return AccessCheck(const_cast<unsigned char*>(descriptor), token, desired, &mapping, &privileges, &privilegesLength,
                       &grantedAccess, &status) &&
           status;
}

bool CheckWide(const char16_t* widePath, const char* path) {
    unsigned char* descriptor = GetFileSecurityDescriptor(widePath, path);
    if (!descriptor) return false;
    HANDLE token = GetImpersonationToken();
    bool granted = false;
    if (token) {
        granted = Grants(descriptor, token);
        CloseHandle(token);
    }
    delete[] descriptor;
    return granted;
}

}  // namespace

HANDLE GetImpersonationToken() {
    HANDLE token = nullptr;
    // OpenThreadToken fails when the thread is not impersonating, and the process token is used
    // instead. The duplicate is needed because AccessCheck takes impersonation tokens only, while
    // a process token is a primary one. The caller closes the returned handle.
    if (!OpenThreadToken(GetCurrentThread(), TOKEN_DUPLICATE | TOKEN_QUERY, TRUE, &token) &&
        !OpenProcessToken(GetCurrentProcess(), TOKEN_DUPLICATE | TOKEN_QUERY, &token)) {
        return nullptr;
    }
    HANDLE duplicate = nullptr;
    if (!DuplicateToken(token, SecurityImpersonation, &duplicate)) duplicate = nullptr;
    CloseHandle(token);
    return duplicate;
}

unsigned char* GetFileSecurityDescriptor(const char16_t* widePath, const char* path) {
    (void)path;
    DWORD needed = 0;
    // The call with no buffer is meant to fail and report the size needed; any other outcome falls
    // back to the default size, and the second call then decides.
    const BOOL sized = GetFileSecurityW(widePath, kCheckedInformation, nullptr, 0, &needed);
    const DWORD size = !sized && GetLastError() == ERROR_INSUFFICIENT_BUFFER && needed > 0 ? needed : kDefaultDescriptorSize;
    unsigned char* descriptor = new (std::nothrow) unsigned char[size]();
    if (!descriptor) return nullptr;
    if (!GetFileSecurityW(widePath, kCheckedInformation, descriptor, size, &needed)) {
        delete[] descriptor;
        return nullptr;
    }
    return descriptor;
}

bool GrantFullAccess(const char16_t* widePath, const char* path) {
    (void)path;
    PACL current = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetNamedSecurityInfoW(widePath, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &current, nullptr,
                              &descriptor) != ERROR_SUCCESS) {
        return false;
    }
    // `current` points into `descriptor`, so the descriptor is freed only after the merge.
    const bool ok = SetTrusteeDacl(widePath, current, DACL_SECURITY_INFORMATION);
    LocalFree(descriptor);
    return ok;
}

bool ResetDacl(const char16_t* widePath, const char* path) {
    (void)path;
    // A bare ACL header with no entries grants nothing by itself, whereas a null DACL would give
    // everyone full access.
    ACL empty;
    if (!InitializeAcl(&empty, sizeof empty, ACL_REVISION)) return false;
    std::u16string wide(widePath);
    return SetNamedSecurityInfoW(wide.data(), SE_FILE_OBJECT,
                                 DACL_SECURITY_INFORMATION | UNPROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                 &empty, nullptr) == ERROR_SUCCESS;
}

// The token is taken here once, so a later change of the thread's impersonation does not affect
// the checks.
AccessChecker::AccessChecker() : token_(GetImpersonationToken()), descriptor_(nullptr), size_(0) {}

AccessChecker::~AccessChecker() {
    if (token_) CloseHandle(token_);
    delete[] descriptor_;
}

AccessChecker::Result AccessChecker::Check(const char16_t* widePath) {
    // A descriptor of this layer is a few dozen bytes; the buffer grows only for a larger one.
    constexpr DWORD kFirstSize = 1024;
    // The second attempt serves a descriptor larger than the buffer: if 3000 bytes are needed, the
    // 1024-byte block is freed, size_ becomes 3000 and the retry allocates that much. The larger
    // buffer stays for the following paths.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (!descriptor_) {
            const DWORD size = size_ > kFirstSize ? size_ : kFirstSize;
            descriptor_ = new (std::nothrow) unsigned char[size]();
            if (!descriptor_) return DENIED;
            size_ = size;
        }
        DWORD needed = 0;
        if (GetFileSecurityW(widePath, kCheckedInformation, descriptor_, size_, &needed)) {
            return token_ && Grants(descriptor_, token_) ? GRANTED : DENIED;
        }
        const DWORD error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return MISSING;
        if (error != ERROR_INSUFFICIENT_BUFFER || needed <= size_) return DENIED;
        delete[] descriptor_;
        descriptor_ = nullptr;
        size_ = needed;
    }
    return DENIED;
}

bool CheckAccess(const char* path) {
    String::Utf16String wide(path);
    return CheckWide(wide, path);
}

bool RepairAccess(const char* path) {
    String::Utf16String wide(path);
    // The step's result is ignored because only the check counts. The grant comes before the first
    // check, so even a path that already passes gets the entries.
    GrantFullAccess(wide, path);
    if (CheckWide(wide, path)) return true;
    SetTrusteeDacl(wide, nullptr, DACL_SECURITY_INFORMATION | UNPROTECTED_DACL_SECURITY_INFORMATION);
    if (CheckWide(wide, path)) return true;
    ResetDacl(wide, path);
    return CheckWide(wide, path);
}

}  // namespace Velmora::File
