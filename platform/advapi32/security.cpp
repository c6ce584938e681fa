// POSIX note: this file may use the host's headers; nothing outside platform/ does.
#include "platform/advapi32/security.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/advapi32/token_object.h"
#include "platform/core/faults.h"
#include "platform/core/handles.h"
#include "platform/core/world.h"
#include "platform/kernel32/file_internal.h"
#include "platform/kernel32/localmem.h"

namespace platform::security {

bool ProcessIsElevated() {
    // The marker in the environment outranks the world's flags, which are consulted when it is
    // unset or starts with something other than 1 or 0.
    const char* marker = std::getenv(kElevatedMarker);
    if (marker && *marker == '1') return true;
    if (marker && *marker == '0') return false;  // started with the desktop user's token
    return world::Flag("elevated", world::Flag("admin", false));
}

// An administrator's desktop token is elevated just when UAC is off, since UAC gives the desktop a
// filtered token.
bool DesktopUserIsElevated() { return world::Flag("admin", false) && !world::Flag("uac", true); }

// Being an administrator here means holding the rights now, not just belonging to the group: an
// administrator account whose process is not elevated gets false. A marker of 1 is enough without
// the admin flag, and a marker of 0 gives false through ProcessIsElevated.
bool ProcessIsAdministrator() {
    const char* marker = std::getenv(kElevatedMarker);
    if (marker && *marker == '1') return true;
    return world::Flag("admin", false) && ProcessIsElevated();
}

// The process's identity does not change under a Windows program (it has no call for that), so
// it is asked once; an access check per entry of a walk then costs no system call for it.
unsigned TokenUid() {
    static const long long euid = static_cast<long long>(::geteuid());
    // Just the host's id is cached. The world's token_uid is looked up on each call and takes the
    // place of that id when set.
    return static_cast<unsigned>(world::Number("token_uid", euid));
}
unsigned TokenGid() {
    static const long long egid = static_cast<long long>(::getegid());
    return static_cast<unsigned>(world::Number("token_gid", egid));
}

}  // namespace platform::security

using namespace platform;

namespace {

// ---- SIDs as byte strings ----

using SidBytes = std::vector<BYTE>;

// Lays out a binary SID: revision, count of subauthorities, six bytes of authority with the
// highest first, then four bytes for each subauthority in host order. MakeSid(5, {32, 544}) is
// S-1-5-32-544 and takes 8 + 4 * 2 = 16 bytes.
SidBytes MakeSid(BYTE authority, std::initializer_list<DWORD> subs) {
    SidBytes sid(8 + 4 * subs.size(), 0);
    sid[0] = 1;
    sid[1] = static_cast<BYTE>(subs.size());
    // The authority is big-endian over bytes 2 to 7, so a value that fits one byte goes in the
    // last of them.
    sid[7] = authority;
    size_t at = 8;
    for (DWORD sub : subs) {
        std::memcpy(&sid[at], &sub, 4);
        at += 4;
    }
    return sid;
}

const SidBytes& Everyone() {
    static const SidBytes sid = MakeSid(1, {0});
    return sid;
}

// The S-1-22 SIDs Unix users and groups carry on Windows networks.
SidBytes UserSid(unsigned uid) { return MakeSid(22, {1, uid}); }
SidBytes GroupSid(unsigned gid) { return MakeSid(22, {2, gid}); }

// Reads the count byte without checking anything, so callers run ValidSid first. A count of 2
// gives 16 bytes.
DWORD SidLength(const void* sid) { return 8 + 4 * static_cast<const BYTE*>(sid)[1]; }

// Looks at the first two bytes alone. The limit of 15 subauthorities keeps SidLength at 68 or
// less, but the caller must still know that this many bytes are there.
bool ValidSid(const void* sid) {
    const BYTE* b = static_cast<const BYTE*>(sid);
    return b && b[0] == 1 && b[1] <= 15;
}

bool SameSid(const void* a, const SidBytes& b) {
    // The order matters: the lengths must agree before memcmp, or it could read past the shorter
    // SID.
    return ValidSid(a) && SidLength(a) == b.size() && std::memcmp(a, b.data(), b.size()) == 0;
}

// The unix id of an S-1-22-<kind>-<id> SID.
bool UnixId(const void* sid, DWORD kind, unsigned& id) {
    const BYTE* b = static_cast<const BYTE*>(sid);
    // A count of exactly 2 guarantees the eight bytes read below. The authority must be 22 in all
    // six bytes, so the five high ones have to be zero.
    if (!ValidSid(sid) || b[1] != 2 || b[7] != 22 || b[2] || b[3] || b[4] || b[5] || b[6]) return false;
    DWORD k, v;
    std::memcpy(&k, b + 8, 4);
    std::memcpy(&v, b + 12, 4);
    if (k != kind) return false;
    // Set on a match alone; SetNamedSecurityInfoW relies on its -1 defaults staying in place for a
    // part it does not look up.
    id = v;
    return true;
}

// Groups every local user of the world belongs to (Everyone, Users, Interactive, Authenticated
// Users); Administrators only for an administrator's elevated token.
bool IsMemberGroup(const void* sid, bool admin) {
    // The caller decides what admin means: CheckTokenMembership passes the process's real
    // standing, while SetNamedSecurityInfoW passes true just to recognize the Administrators SID.
    return SameSid(sid, Everyone()) || SameSid(sid, MakeSid(5, {32, 545})) || SameSid(sid, MakeSid(5, {4})) ||
           SameSid(sid, MakeSid(5, {11})) || (admin && SameSid(sid, MakeSid(5, {32, 544})));
}

bool TokenHasGroup(unsigned gid) {
    if (gid == security::TokenGid()) return true;
    // With an identity set by the world, the host process's supplementary groups belong to
    // somebody else, so the primary group is the only one that counts.
    if (!world::Value("token_uid").empty() || !world::Value("token_gid").empty()) return false;
    gid_t groups[256];
    // getgroups returns -1 on failure; the loop then does not run and the answer is false.
    const int n = ::getgroups(256, groups);
    for (int i = 0; i < n; ++i) {
        if (groups[i] == gid) return true;
    }
    return false;
}

// ---- ACL building ----

struct Ace {
    BYTE type = ACCESS_ALLOWED_ACE_TYPE;
    BYTE flags = 0;
    DWORD mask = 0;
    // The complete binary SID. Written out, an entry takes 8 + sid.size() bytes: four of header,
    // four of mask, then these.
    SidBytes sid;
};

// Copies the allow and deny entries out of a packed ACL. A null ACL gives an empty list, and since
// the result holds its own bytes, the source may be overwritten afterwards, as
// AddAccessAllowedAceEx does.
std::vector<Ace> ParseAcl(const ACL* acl) {
    std::vector<Ace> aces;
    if (!acl) return aces;
    const BYTE* at = reinterpret_cast<const BYTE*>(acl) + sizeof(ACL);
    const BYTE* end = reinterpret_cast<const BYTE*>(acl) + acl->AclSize;
    // Two limits apply, the entry count and AclSize, so a count larger than the data ends the walk
    // at the last entry that fits.
    for (WORD i = 0; i < acl->AceCount && at + sizeof(ACE_HEADER) <= end; ++i) {
        ACE_HEADER header;
        std::memcpy(&header, at, sizeof header);
        // 16 is the smallest entry possible: header and mask take 8 bytes, and a SID without
        // subauthorities takes 8 more. Past a bad size the next entry cannot be located, so the
        // walk stops and keeps what it has.
        if (header.AceSize < 16 || at + header.AceSize > end) break;
        if (header.AceType == ACCESS_ALLOWED_ACE_TYPE || header.AceType == ACCESS_DENIED_ACE_TYPE) {
            Ace ace;
            ace.type = header.AceType;
            ace.flags = header.AceFlags;
            std::memcpy(&ace.mask, at + 4, 4);
            const BYTE* sid = at + 8;
            // The SID's own count must agree with the entry's size, or the copy would run into the
            // next entry.
            if (ValidSid(sid) && 8 + SidLength(sid) <= header.AceSize) {
                ace.sid.assign(sid, sid + SidLength(sid));
                aces.push_back(std::move(ace));
            }
        }
        at += header.AceSize;
    }
    return aces;
}

// Bytes the list needs once packed. One entry for Everyone, whose SID has 12 bytes, takes 8 for
// the ACL header plus 8 + 12, so 28.
size_t AclSize(const std::vector<Ace>& aces) {
    size_t size = sizeof(ACL);
    for (const Ace& ace : aces) size += 8 + ace.sid.size();
    return size;
}

// Packs the list into out, which must hold AclSize(aces) bytes. The sizes are stored as 16-bit
// values, so callers keep the total at 0xFFFF or less. The header's AclSize becomes the space
// used, not the space available.
void WriteAcl(const std::vector<Ace>& aces, BYTE* out) {
    ACL header{ACL_REVISION, 0, static_cast<WORD>(AclSize(aces)), static_cast<WORD>(aces.size()), 0};
    std::memcpy(out, &header, sizeof header);
    BYTE* at = out + sizeof(ACL);
    for (const Ace& ace : aces) {
        ACE_HEADER h{ace.type, ace.flags, static_cast<WORD>(8 + ace.sid.size())};
        std::memcpy(at, &h, sizeof h);
        std::memcpy(at + 4, &ace.mask, 4);
        std::memcpy(at + 8, ace.sid.data(), ace.sid.size());
        at += h.AceSize;
    }
}

// Rights of one rwx triple (bit 4 r, 2 w, 1 x).
DWORD RightsOf(unsigned rwx, bool owner, bool folder) {
    // Granted even when the triple is 0, much as stat on POSIX needs no permission on the file
    // itself.
    DWORD rights = READ_CONTROL | SYNCHRONIZE | FILE_READ_ATTRIBUTES;
    if (rwx & 4) rights |= FILE_READ_DATA | FILE_READ_EA;
    if (rwx & 2) rights |= FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA | FILE_WRITE_ATTRIBUTES | (folder ? 0x40u : 0u);
    // A folder's x bit maps to the execute right, but a file gets that right with read, whatever
    // its x bit says. SetNamedSecurityInfoW mirrors this by leaving a file's x bits alone.
    if (folder ? (rwx & 1) : (rwx & 4)) rights |= FILE_EXECUTE;
    // Ownership brings these whatever the bits say, as a POSIX owner can chmod a file of mode 0.
    // An owner's triple of 0 therefore still allows WRITE_DAC.
    if (owner) rights |= DELETE | WRITE_DAC | WRITE_OWNER;
    return rights;
}

// ---- descriptors ----

// Bytes 20..35 of a descriptor made here: the POSIX facts it was read from.
constexpr DWORD kModeMagic = 0x444D5850;  // "PXMD"
// AccessCheck decides from this record and not from the ACEs. It finds it straight after the
// 20-byte header, so writer and reader must keep to the same place and layout.
struct ModeRecord {
    DWORD magic;
    DWORD uid;
    DWORD gid;
    DWORD mode;
};

// The self-relative layout: the four DWORDs are byte offsets from the start of the descriptor, and
// 0 means the part is absent. GetNamedSecurityInfoW turns them into pointers.
struct DescriptorHeader {
    BYTE Revision;
    BYTE Sbz1;
    WORD Control;
    DWORD Owner;
    DWORD Group;
    DWORD Sacl;
    DWORD Dacl;
};

// Builds one contiguous block: header, ModeRecord, then the requested parts in the order owner,
// group, DACL. With all three, the owner lies at 36, the group at 52 and the DACL at 68; the DACL
// takes 8 + 24 + 24 + 20 = 76 bytes, so the whole has 144.
std::vector<BYTE> BuildDescriptor(const struct stat& st, SECURITY_INFORMATION info) {
    const bool folder = S_ISDIR(st.st_mode);
    const SidBytes owner = UserSid(st.st_uid), group = GroupSid(st.st_gid);
    // One allow entry for each POSIX class. Mode 0754 gives the owner rights from 7, the group
    // from 5 and Everyone from 4.
    std::vector<Ace> aces(3);
    aces[0].sid = owner;
    aces[0].mask = RightsOf((st.st_mode >> 6) & 7, true, folder);
    aces[1].sid = group;
    aces[1].mask = RightsOf((st.st_mode >> 3) & 7, false, folder);
    aces[2].sid = Everyone();
    aces[2].mask = RightsOf(st.st_mode & 7, false, folder);
    DescriptorHeader header{1, 0, SE_SELF_RELATIVE, 0, 0, 0, 0};
    // size doubles as the next free offset: each part records it and then moves it on.
    size_t size = sizeof header + sizeof(ModeRecord);
    if (info & OWNER_SECURITY_INFORMATION) header.Owner = static_cast<DWORD>(size), size += owner.size();
    if (info & GROUP_SECURITY_INFORMATION) header.Group = static_cast<DWORD>(size), size += group.size();
    if (info & DACL_SECURITY_INFORMATION) {
        header.Control |= SE_DACL_PRESENT;
        header.Dacl = static_cast<DWORD>(size);
        size += AclSize(aces);
    }
    std::vector<BYTE> out(size, 0);
    std::memcpy(out.data(), &header, sizeof header);
    // Written whatever info asks for, so AccessCheck also works on a descriptor holding just the
    // owner. The mode keeps its file type bits, which AccessCheck needs to tell a folder from a
    // file.
    const ModeRecord record{kModeMagic, static_cast<DWORD>(st.st_uid), static_cast<DWORD>(st.st_gid),
                            static_cast<DWORD>(st.st_mode)};
    std::memcpy(out.data() + sizeof header, &record, sizeof record);
    if (header.Owner) std::memcpy(&out[header.Owner], owner.data(), owner.size());
    if (header.Group) std::memcpy(&out[header.Group], group.data(), group.size());
    if (header.Dacl) WriteAcl(aces, &out[header.Dacl]);
    return out;
}

// Resolves a Windows path and stats what it leads to, following a final link. The error comes back
// through a parameter because some callers return it and GetFileSecurityW puts it in the last
// error.
bool StatPath(LPCWSTR path, std::string& native, struct stat& st, DWORD& error) {
    file::Resolved where;
    if (!file::Resolve(path, where)) {
        error = GetLastError();
        return false;
    }
    native = where.native;
    // Resolve may already hold an lstat result; using it saves a system call. For a link it
    // describes the link itself, so stat has to run.
    if (where.statted && !S_ISLNK(where.lst.st_mode)) {
        st = where.lst;  // not a link: lstat's answer is stat's
        return true;
    }
    if (::stat(native.c_str(), &st) != 0) {
        error = file::ErrorForPath(errno, native);
        return false;
    }
    return true;
}

// ---- tokens ----

class SecurityToken : public platform::security::TokenObject {
public:
    // DuplicateTokenEx sets both fields before it hands out a handle.
    TOKEN_TYPE type = TokenPrimary;
    SECURITY_IMPERSONATION_LEVEL level = SecurityAnonymous;
};

// A token handle of either kind (the process tokens of token.cpp are primary).
bool LookupToken(HANDLE handle, TOKEN_TYPE& type, SECURITY_IMPERSONATION_LEVEL& level) {
    auto object = LookupHandle(handle);
    if (!object) return false;
    // Tried before the name test, because that one reports primary for whatever object is named
    // Token and would lose the type and level kept here.
    if (auto token = std::dynamic_pointer_cast<SecurityToken>(object)) {
        type = token->type;
        level = token->level;
        return true;
    }
    if (std::strcmp(object->TypeName(), "Token") == 0) {
        type = TokenPrimary;
        level = SecurityAnonymous;
        return true;
    }
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
}

}  // namespace

// ---- ACLs ----

BOOL InitializeAcl(PACL pAcl, DWORD nAclLength, DWORD dwAclRevision) {
    // AclSize is a 16-bit field, which sets the upper limit. The length is stored rounded down to
    // a multiple of 4, so 103 becomes 100, and it is the room AddAccessAllowedAceEx later checks
    // against.
    if (!pAcl || nAclLength < sizeof(ACL) || nAclLength > 0xFFFF || dwAclRevision != ACL_REVISION) {
        SetLastError(!pAcl || dwAclRevision != ACL_REVISION ? ERROR_INVALID_PARAMETER : ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    *pAcl = ACL{ACL_REVISION, 0, static_cast<WORD>(nAclLength & ~3u), 0, 0};
    return TRUE;
}

// Unpacks the ACL, appends one allow entry and packs it again in place. The new entry goes last,
// so earlier ones keep their order and index.
BOOL AddAccessAllowedAceEx(PACL pAcl, DWORD dwAceRevision, DWORD AceFlags, DWORD AccessMask, PSID pSid) {
    (void)dwAceRevision;
    if (!pAcl || !ValidSid(pSid)) {
        SetLastError(!pAcl ? ERROR_INVALID_ACL : ERROR_INVALID_SID);
        return FALSE;
    }
    std::vector<Ace> aces = ParseAcl(pAcl);
    Ace ace;
    ace.flags = static_cast<BYTE>(AceFlags);
    ace.mask = AccessMask;
    const BYTE* sid = static_cast<const BYTE*>(pSid);
    ace.sid.assign(sid, sid + SidLength(sid));
    aces.push_back(ace);
    // Checked before the first byte is written, so a full ACL stays unchanged.
    if (AclSize(aces) > pAcl->AclSize) {
        SetLastError(ERROR_ALLOTTED_SPACE_EXCEEDED);
        return FALSE;
    }
    // WriteAcl stores the used size in AclSize. Without putting the room back, a 100-byte ACL with
    // one 20-byte entry would shrink to 28 and take no further entry.
    const WORD room = pAcl->AclSize;
    WriteAcl(aces, reinterpret_cast<BYTE*>(pAcl));
    pAcl->AclSize = room;
    return TRUE;
}

BOOL GetAce(PACL pAcl, DWORD dwAceIndex, LPVOID* pAce) {
    if (!pAcl || !pAce || dwAceIndex >= pAcl->AceCount) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    BYTE* at = reinterpret_cast<BYTE*>(pAcl) + sizeof(ACL);
    // Entries vary in length, so the way to entry n leads through the sizes of those before it,
    // which must be right. The result points into the ACL itself and lasts only as long as that
    // memory does.
    for (DWORD i = 0; i < dwAceIndex; ++i) at += reinterpret_cast<ACE_HEADER*>(at)->AceSize;
    *pAce = at;
    return TRUE;
}

// ---- SIDs ----

BOOL AllocateAndInitializeSid(PSID_IDENTIFIER_AUTHORITY pIdentifierAuthority, BYTE nSubAuthorityCount,
                              DWORD nSubAuthority0, DWORD nSubAuthority1, DWORD nSubAuthority2,
                              DWORD nSubAuthority3, DWORD nSubAuthority4, DWORD nSubAuthority5,
                              DWORD nSubAuthority6, DWORD nSubAuthority7, PSID* pSid) {
    if (PLATFORM_FAULT("AllocateAndInitializeSid")) return FALSE;
    if (!pIdentifierAuthority || !pSid || nSubAuthorityCount == 0 || nSubAuthorityCount > 8) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const DWORD subs[8] = {nSubAuthority0, nSubAuthority1, nSubAuthority2, nSubAuthority3,
                           nSubAuthority4, nSubAuthority5, nSubAuthority6, nSubAuthority7};
    // Comes from calloc, so it must go back through FreeSid and not LocalFree. The size follows
    // the count: two subauthorities take 16 bytes, and the remaining arguments are ignored.
    BYTE* sid = static_cast<BYTE*>(std::calloc(1, 8 + 4 * nSubAuthorityCount));
    if (!sid) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    sid[0] = 1;
    sid[1] = nSubAuthorityCount;
    std::memcpy(sid + 2, pIdentifierAuthority->Value, 6);
    std::memcpy(sid + 8, subs, 4 * nSubAuthorityCount);
    *pSid = sid;
    return TRUE;
}

// Pairs with the calloc in AllocateAndInitializeSid. Null is allowed, and the result is always
// null.
PVOID FreeSid(PSID pSid) {
    std::free(pSid);
    return nullptr;
}

BOOL IsValidSid(PSID pSid) { return ValidSid(pSid) ? TRUE : FALSE; }

DWORD GetLengthSid(PSID pSid) { return ValidSid(pSid) ? SidLength(pSid) : 0; }

BOOL EqualSid(PSID pSid1, PSID pSid2) {
    if (!ValidSid(pSid1) || !ValidSid(pSid2)) {
        SetLastError(ERROR_INVALID_SID);
        return FALSE;
    }
    // Clears the last error so that a caller getting FALSE can tell two different SIDs from an
    // invalid one.
    SetLastError(ERROR_SUCCESS);
    return SidLength(pSid1) == SidLength(pSid2) && std::memcmp(pSid1, pSid2, SidLength(pSid1)) == 0;
}

// The length is what the destination can hold; a larger buffer is fine, and the bytes past the SID
// are left alone.
BOOL CopySid(DWORD nDestinationSidLength, PSID pDestinationSid, PSID pSourceSid) {
    if (!ValidSid(pSourceSid) || !pDestinationSid) {
        SetLastError(ERROR_INVALID_SID);
        return FALSE;
    }
    if (nDestinationSidLength < SidLength(pSourceSid)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    std::memcpy(pDestinationSid, pSourceSid, SidLength(pSourceSid));
    return TRUE;
}

BOOL CheckTokenMembership(HANDLE TokenHandle, PSID SidToCheck, BOOL* IsMember) {
    if (!IsMember || !ValidSid(SidToCheck)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // A null handle skips the lookup. Membership itself is worked out from the process's identity
    // and the world's flags.
    if (TokenHandle) {
        TOKEN_TYPE type;
        SECURITY_IMPERSONATION_LEVEL level;
        if (!LookupToken(TokenHandle, type, level)) return FALSE;
    }
    unsigned id = 0;
    *IsMember = IsMemberGroup(SidToCheck, security::ProcessIsAdministrator()) ||
                (UnixId(SidToCheck, 2, id) && TokenHasGroup(id));
    return TRUE;
}

// ---- explicit access entries ----

DWORD SetEntriesInAclW(ULONG cCountOfExplicitEntries, PEXPLICIT_ACCESS_W pListOfExplicitEntries, PACL OldAcl,
                       PACL* NewAcl) {
    // This function returns its error code, so an injected fault is passed on through
    // GetLastError.
    if (PLATFORM_FAULT("SetEntriesInAclW")) return GetLastError();
    if (!NewAcl || (cCountOfExplicitEntries && !pListOfExplicitEntries)) return ERROR_INVALID_PARAMETER;
    // A null OldAcl starts from an empty list, so the result then holds the new entries alone.
    std::vector<Ace> aces = ParseAcl(OldAcl);
    std::vector<Ace> denies, allows;
    for (ULONG i = 0; i < cCountOfExplicitEntries; ++i) {
        const EXPLICIT_ACCESS_W& entry = pListOfExplicitEntries[i];
        // With a trustee given as a SID, ptstrName holds a pointer to the SID and not a string.
        if (entry.Trustee.TrusteeForm != TRUSTEE_IS_SID || !ValidSid(entry.Trustee.ptstrName)) {
            return ERROR_INVALID_PARAMETER;
        }
        const BYTE* sid = reinterpret_cast<const BYTE*>(entry.Trustee.ptstrName);
        const SidBytes trustee(sid, sid + SidLength(sid));
        // Both modes first drop the trustee's allow entries that came from OldAcl; its deny
        // entries stay. SET then adds a new entry below, while REVOKE adds none.
        if (entry.grfAccessMode == SET_ACCESS || entry.grfAccessMode == REVOKE_ACCESS) {
            std::vector<Ace> kept;
            for (Ace& ace : aces) {
                if (ace.sid != trustee || ace.type != ACCESS_ALLOWED_ACE_TYPE) kept.push_back(std::move(ace));
            }
            aces = std::move(kept);
        }
        if (entry.grfAccessMode == SET_ACCESS || entry.grfAccessMode == GRANT_ACCESS ||
            entry.grfAccessMode == DENY_ACCESS) {
            Ace ace;
            ace.type = entry.grfAccessMode == DENY_ACCESS ? ACCESS_DENIED_ACE_TYPE : ACCESS_ALLOWED_ACE_TYPE;
            ace.flags = static_cast<BYTE>(entry.grfInheritance & 0x1F);
            ace.mask = entry.grfAccessPermissions;
            ace.sid = trustee;
            (ace.type == ACCESS_DENIED_ACE_TYPE ? denies : allows).push_back(std::move(ace));
        }
    }
    // Denials go first because Windows evaluates entries in order and a grant ahead of them could
    // win. An old ACL with A, plus a grant for B and a denial for C, becomes C, A, B.
    std::vector<Ace> merged = denies;
    merged.insert(merged.end(), aces.begin(), aces.end());
    merged.insert(merged.end(), allows.begin(), allows.end());
    // The ACL header stores its size in 16 bits, so a longer list cannot be written.
    if (AclSize(merged) > 0xFFFF) return ERROR_INVALID_PARAMETER;
    // Allocated with LocalAlloc because the caller releases the new ACL with LocalFree.
    BYTE* out = static_cast<BYTE*>(LocalAlloc(LMEM_ZEROINIT, AclSize(merged)));
    if (!out) return ERROR_NOT_ENOUGH_MEMORY;
    WriteAcl(merged, out);
    *NewAcl = reinterpret_cast<PACL>(out);
    return ERROR_SUCCESS;
}

// ---- descriptors of files ----

BOOL GetFileSecurityW(LPCWSTR lpFileName, SECURITY_INFORMATION RequestedInformation,
                      PSECURITY_DESCRIPTOR pSecurityDescriptor, DWORD nLength, LPDWORD lpnLengthNeeded) {
    if (PLATFORM_FAULT("GetFileSecurityW")) return FALSE;
    if (!lpnLengthNeeded) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (RequestedInformation & SACL_SECURITY_INFORMATION) {
        SetLastError(ERROR_PRIVILEGE_NOT_HELD);
        return FALSE;
    }
    std::string native;
    struct stat st;
    DWORD error = 0;
    if (!StatPath(lpFileName, native, st, error)) {
        SetLastError(error);
        return FALSE;
    }
    // The size is reported before the buffer is checked, so a caller can ask with length 0,
    // allocate and call again. Owner, group and DACL together need 144 bytes.
    const std::vector<BYTE> descriptor = BuildDescriptor(st, RequestedInformation);
    *lpnLengthNeeded = static_cast<DWORD>(descriptor.size());
    if (!pSecurityDescriptor || nLength < descriptor.size()) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    std::memcpy(pSecurityDescriptor, descriptor.data(), descriptor.size());
    return TRUE;
}

DWORD GetNamedSecurityInfoW(LPCWSTR pObjectName, SE_OBJECT_TYPE ObjectType, SECURITY_INFORMATION SecurityInfo,
                            PSID* ppsidOwner, PSID* ppsidGroup, PACL* ppDacl, PACL* ppSacl,
                            PSECURITY_DESCRIPTOR* ppSecurityDescriptor) {
    if (PLATFORM_FAULT("GetNamedSecurityInfoW")) return GetLastError();
    if (ObjectType != SE_FILE_OBJECT || !pObjectName) return ERROR_INVALID_PARAMETER;
    if (SecurityInfo & SACL_SECURITY_INFORMATION) return ERROR_PRIVILEGE_NOT_HELD;
    std::string native;
    struct stat st;
    DWORD error = 0;
    if (!StatPath(pObjectName, native, st, error)) return error;
    const std::vector<BYTE> descriptor = BuildDescriptor(st, SecurityInfo);
    BYTE* out = static_cast<BYTE*>(LocalAlloc(LMEM_ZEROINIT, descriptor.size()));
    if (!out) return ERROR_NOT_ENOUGH_MEMORY;
    std::memcpy(out, descriptor.data(), descriptor.size());
    DescriptorHeader header;
    std::memcpy(&header, out, sizeof header);
    // The results point into the one block in out, so they stay valid until the caller frees the
    // descriptor. A part that was not requested has offset 0 and comes back null.
    if (ppsidOwner) *ppsidOwner = header.Owner ? out + header.Owner : nullptr;
    if (ppsidGroup) *ppsidGroup = header.Group ? out + header.Group : nullptr;
    if (ppDacl) *ppDacl = header.Dacl ? reinterpret_cast<PACL>(out + header.Dacl) : nullptr;
    if (ppSacl) *ppSacl = nullptr;
    // The block can be freed through this pointer alone. When the caller gives no place for it,
    // the block is released here and the pointers into it are cleared.
    if (ppSecurityDescriptor) {
        *ppSecurityDescriptor = out;
    } else {
        LocalFree(out);
        if (ppsidOwner) *ppsidOwner = nullptr;
        if (ppsidGroup) *ppsidGroup = nullptr;
        if (ppDacl) *ppDacl = nullptr;
        return ERROR_INVALID_PARAMETER;
    }
    return ERROR_SUCCESS;
}

DWORD SetNamedSecurityInfoW(LPWSTR pObjectName, SE_OBJECT_TYPE ObjectType, SECURITY_INFORMATION SecurityInfo,
                            PSID psidOwner, PSID psidGroup, PACL pDacl, PACL pSacl) {
    (void)pSacl;
    if (PLATFORM_FAULT("SetNamedSecurityInfoW")) return GetLastError();
    if (ObjectType != SE_FILE_OBJECT || !pObjectName) return ERROR_INVALID_PARAMETER;
    if (SecurityInfo & SACL_SECURITY_INFORMATION) return ERROR_PRIVILEGE_NOT_HELD;
    std::string native;
    struct stat st;
    DWORD error = 0;
    if (!StatPath(pObjectName, native, st, error)) return error;
    if (SecurityInfo & (OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION)) {
        // chown takes -1 as "leave unchanged", so a part that was not requested keeps its value.
        unsigned uid = static_cast<unsigned>(-1), gid = static_cast<unsigned>(-1);
        // Only S-1-22-1 SIDs name a Unix user and S-1-22-2 SIDs a Unix group; others have no id to
        // hand to chown.
        if ((SecurityInfo & OWNER_SECURITY_INFORMATION) && !UnixId(psidOwner, 1, uid)) return ERROR_INVALID_OWNER;
        if ((SecurityInfo & GROUP_SECURITY_INFORMATION) && !UnixId(psidGroup, 2, gid)) return ERROR_INVALID_OWNER;
        // Like the chmod below, chown follows links, which matches StatPath. After it the file is
        // stat'ed again, since the DACL part compares SIDs with the new ids and a change of owner
        // can clear set-id bits.
        if (::chown(native.c_str(), uid, gid) != 0) return ERROR_ACCESS_DENIED;
        ::stat(native.c_str(), &st);
    }
    if (!(SecurityInfo & DACL_SECURITY_INFORMATION)) return ERROR_SUCCESS;

    const bool folder = S_ISDIR(st.st_mode);
    // Execute rights in the DACL are not mapped for a file, so its x bits are saved here and put
    // back at the end. Otherwise setting a DACL would stop a program from running.
    const mode_t keptExecute = folder ? 0 : (st.st_mode & 0111);
    mode_t mode = 0;
    if (!pDacl) {
        mode = folder ? 0777 : 0666;  // a NULL DACL grants everyone everything
    } else {
        const bool admin = security::ProcessIsAdministrator();
        for (const Ace& ace : ParseAcl(pDacl)) {
            // An inherit-only entry is meant for children and says nothing about this object.
            if (ace.type != ACCESS_ALLOWED_ACE_TYPE || (ace.flags & INHERIT_ONLY_ACE)) continue;
            const DWORD m = ace.mask;
            unsigned rwx = 0;
            if (m & (FILE_READ_DATA | GENERIC_READ | GENERIC_ALL)) rwx |= 4;
            if (m & (FILE_WRITE_DATA | FILE_APPEND_DATA | GENERIC_WRITE | GENERIC_ALL)) rwx |= 2;
            // Execute on a folder is the right to pass through it, which is what its x bit means;
            // for a file see keptExecute.
            if (folder && (m & (FILE_EXECUTE | GENERIC_EXECUTE | GENERIC_ALL))) rwx |= 1;
            unsigned id = 0;
            mode_t classes = 0;  // which of owner (0100), group (010), other (01) get rwx
            // Must be tested before IsMemberGroup, which also accepts Everyone and would leave out
            // the other class.
            if (SameSid(ace.sid.data(), Everyone())) {
                classes = 0111;
            } else if (IsMemberGroup(ace.sid.data(), true)) {
                (void)admin;
                classes = 0110;
            } else if (UnixId(ace.sid.data(), 1, id) && id == st.st_uid) {
                classes = 0100;
            } else if (UnixId(ace.sid.data(), 2, id) && id == st.st_gid) {
                classes = 0010;
            }
            // Multiplying copies the triple into each chosen class: 0111 * 5 is 0555 and 0110 * 7
            // is 0770. rwx is at most 7, so nothing carries into the next class.
            mode |= static_cast<mode_t>(classes * rwx);
        }
    }
    if (SecurityInfo & UNPROTECTED_DACL_SECURITY_INFORMATION) {
        // What the parent folder passes on: its own bits, without execute for a file.
        std::string parent = native;
        const size_t slash = parent.find_last_of('/');
        // "/a/b" gives "/a". For "/a" the slash is at 0 and the cut would leave an empty string,
        // so the root is named outright.
        parent = slash == 0 ? "/" : parent.substr(0, slash);
        struct stat ps;
        // If the parent cannot be read, nothing is inherited and the mode from the DACL stands.
        if (::stat(parent.c_str(), &ps) == 0) mode |= (ps.st_mode & (folder ? 0777 : 0666));
    }
    // A file of mode 0755 whose DACL lets Everyone read and its owner read and write gets 0444 |
    // 0600 = 0644, and its old x bits bring it back to 0755.
    mode |= keptExecute;
    // The set-id and sticky bits have no counterpart in the DACL, so they are carried over from
    // the file.
    if (::chmod(native.c_str(), mode | (st.st_mode & 07000)) != 0) return ERROR_ACCESS_DENIED;
    return ERROR_SUCCESS;
}

// ---- tokens ----

BOOL OpenThreadToken(HANDLE ThreadHandle, DWORD DesiredAccess, BOOL OpenAsSelf, PHANDLE TokenHandle) {
    (void)ThreadHandle, (void)DesiredAccess, (void)OpenAsSelf;
    if (PLATFORM_FAULT("OpenThreadToken")) return FALSE;
    // Programs commonly take ERROR_NO_TOKEN, set below, as the cue to open the process token
    // instead.
    if (!TokenHandle) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    SetLastError(ERROR_NO_TOKEN);  // thread impersonation is not emulated
    return FALSE;
}

BOOL DuplicateTokenEx(HANDLE hExistingToken, DWORD dwDesiredAccess, LPSECURITY_ATTRIBUTES lpTokenAttributes,
                      SECURITY_IMPERSONATION_LEVEL ImpersonationLevel, TOKEN_TYPE TokenType, PHANDLE phNewToken) {
    (void)dwDesiredAccess, (void)lpTokenAttributes;
    if (PLATFORM_FAULT("DuplicateTokenEx")) return FALSE;
    TOKEN_TYPE type;
    SECURITY_IMPERSONATION_LEVEL level;
    // The lookup just proves that the handle is a token; the copy takes its type and level from
    // the arguments.
    if (!LookupToken(hExistingToken, type, level)) return FALSE;
    if (!phNewToken || (TokenType != TokenPrimary && TokenType != TokenImpersonation) ||
        ImpersonationLevel > SecurityDelegation) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    auto token = std::make_shared<SecurityToken>();
    token->type = TokenType;
    token->level = ImpersonationLevel;
    // Carried over so that GetTokenInformation reports the same elevation for the copy as for the
    // source.
    token->desktopUser = security::TokenIsDesktopUser(hExistingToken);
    *phNewToken = InsertHandle(std::move(token));
    return TRUE;
}

BOOL DuplicateToken(HANDLE ExistingTokenHandle, SECURITY_IMPERSONATION_LEVEL ImpersonationLevel,
                    PHANDLE DuplicateTokenHandle) {
    // AccessCheck accepts impersonation tokens alone, so a program passes its process token
    // through here first.
    return DuplicateTokenEx(ExistingTokenHandle, TOKEN_IMPERSONATE | TOKEN_QUERY, nullptr, ImpersonationLevel,
                            TokenImpersonation, DuplicateTokenHandle);
}

// Each class builds its answer in out, and the shared code at the end reports the size, checks the
// buffer and copies. A new class needs just another case.
BOOL GetTokenInformation(HANDLE TokenHandle, TOKEN_INFORMATION_CLASS TokenInformationClass,
                         LPVOID TokenInformation, DWORD TokenInformationLength, PDWORD ReturnLength) {
    if (PLATFORM_FAULT("GetTokenInformation")) return FALSE;
    TOKEN_TYPE type;
    SECURITY_IMPERSONATION_LEVEL level;
    if (!LookupToken(TokenHandle, type, level)) return FALSE;
    std::vector<BYTE> out;
    // A desktop user's token may differ in elevation from the running process, so it is asked
    // separately.
    const bool elevated =
        security::TokenIsDesktopUser(TokenHandle) ? security::DesktopUserIsElevated() : security::ProcessIsElevated();
    auto put = [&out](const void* data, size_t size) {
        const BYTE* b = static_cast<const BYTE*>(data);
        out.insert(out.end(), b, b + size);
    };
    switch (TokenInformationClass) {
        case TokenUser: {
            const SidBytes sid = UserSid(security::TokenUid());
            // Leaves room for the structure, with the SID following it. Its pointer is filled in
            // after the copy, when the final address is known.
            out.resize(sizeof(TOKEN_USER));
            put(sid.data(), sid.size());
            break;
        }
        case TokenType: put(&type, sizeof type); break;
        case TokenImpersonationLevel:
            // A primary token has no impersonation level, so the question itself is an error.
            if (type != TokenImpersonation) {
                SetLastError(ERROR_INVALID_PARAMETER);
                return FALSE;
            }
            put(&level, sizeof level);
            break;
        case TokenElevation: {
            const TOKEN_ELEVATION e{elevated ? 1u : 0u};
            put(&e, sizeof e);
            break;
        }
        case TokenElevationType: {
            // An administrator without elevation holds the limited half of a split token; a plain
            // user has no split and gets the default type.
            const TOKEN_ELEVATION_TYPE t = elevated ? TokenElevationTypeFull
                                           : world::Flag("admin", false) ? TokenElevationTypeLimited
                                                                         : TokenElevationTypeDefault;
            put(&t, sizeof t);
            break;
        }
        default: SetLastError(ERROR_INVALID_PARAMETER); return FALSE;
    }
    // Set before the buffer check, so a first call with no buffer still learns the size to
    // allocate.
    if (ReturnLength) *ReturnLength = static_cast<DWORD>(out.size());
    if (!TokenInformation || TokenInformationLength < out.size()) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    std::memcpy(TokenInformation, out.data(), out.size());
    if (TokenInformationClass == TokenUser) {
        auto* user = static_cast<TOKEN_USER*>(TokenInformation);
        // Must point into the caller's buffer; an address inside out would dangle once this
        // function returns.
        user->User.Sid = static_cast<BYTE*>(TokenInformation) + sizeof(TOKEN_USER);
        user->User.Attributes = 0;
    }
    return TRUE;
}

// ---- the access check ----

VOID MapGenericMask(PDWORD AccessMask, PGENERIC_MAPPING GenericMapping) {
    if (!AccessMask || !GenericMapping) return;
    // Each generic bit adds its mapped rights, and then the generic bits are removed. GENERIC_READ
    // | DELETE becomes GenericRead | DELETE. Run this before AccessCheck, which refuses a mask
    // that still has generic bits.
    DWORD mask = *AccessMask;
    if (mask & GENERIC_READ) mask |= GenericMapping->GenericRead;
    if (mask & GENERIC_WRITE) mask |= GenericMapping->GenericWrite;
    if (mask & GENERIC_EXECUTE) mask |= GenericMapping->GenericExecute;
    if (mask & GENERIC_ALL) mask |= GenericMapping->GenericAll;
    *AccessMask = mask & ~GENERIC_MAPPED_BITS;
}

// The return value says whether the check could be carried out; the verdict is in AccessStatus. A
// refusal therefore returns TRUE with AccessStatus FALSE.
BOOL AccessCheck(PSECURITY_DESCRIPTOR pSecurityDescriptor, HANDLE ClientToken, DWORD DesiredAccess,
                 PGENERIC_MAPPING GenericMapping, PPRIVILEGE_SET PrivilegeSet, LPDWORD PrivilegeSetLength,
                 LPDWORD GrantedAccess, LPBOOL AccessStatus) {
    if (PLATFORM_FAULT("AccessCheck")) return FALSE;
    if (!pSecurityDescriptor || !GenericMapping || !PrivilegeSetLength || !GrantedAccess || !AccessStatus) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    TOKEN_TYPE type;
    SECURITY_IMPERSONATION_LEVEL level;
    if (!LookupToken(ClientToken, type, level)) return FALSE;
    if (type != TokenImpersonation) {
        SetLastError(ERROR_NO_IMPERSONATION_TOKEN);
        return FALSE;
    }
    if (DesiredAccess & GENERIC_MAPPED_BITS) {
        SetLastError(ERROR_GENERIC_NOT_MAPPED);
        return FALSE;
    }
    // The needed size is written back, so the caller can allocate and repeat the call.
    if (*PrivilegeSetLength < sizeof(PRIVILEGE_SET) || !PrivilegeSet) {
        *PrivilegeSetLength = sizeof(PRIVILEGE_SET);
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    // No privilege plays a part in the decision, so the set comes back empty.
    PrivilegeSet->PrivilegeCount = 0;
    PrivilegeSet->Control = 0;

    const BYTE* sd = static_cast<const BYTE*>(pSecurityDescriptor);
    ModeRecord record;
    // Reads bytes 20 to 35, so the descriptor must have at least 36. The copy avoids relying on
    // the alignment of the caller's buffer.
    std::memcpy(&record, sd + sizeof(DescriptorHeader), sizeof record);
    if (sd[0] != 1 || record.magic != kModeMagic) {
        SetLastError(ERROR_INVALID_SECURITY_DESCR);
        return FALSE;
    }
    // The POSIX class rule for the token's identity.
    const bool folder = S_ISDIR(record.mode);
    const bool owner = record.uid == security::TokenUid();
    // Exactly one class applies, the first that matches. With mode 0470 the owner gets 4 and not
    // the group's 7, even when also in that group.
    const unsigned rwx = owner ? (record.mode >> 6) & 7 : TokenHasGroup(record.gid) ? (record.mode >> 3) & 7 : record.mode & 7;
    // The same mapping BuildDescriptor uses for the ACEs, so the verdict agrees with the DACL a
    // program sees.
    const DWORD allowed = RightsOf(rwx, owner, folder);
    // MAXIMUM_ALLOWED asks what the token may do, so the answer is the full allowed set.
    if (DesiredAccess & MAXIMUM_ALLOWED) {
        *GrantedAccess = allowed | (DesiredAccess & ~MAXIMUM_ALLOWED & allowed);
        *AccessStatus = TRUE;
        return TRUE;
    }
    // All or nothing: one right that is missing refuses the whole request. On a file of mode 0644,
    // another user asking to read and write data gets 0 and not just the read part.
    if ((DesiredAccess & ~allowed) == 0) {
        *GrantedAccess = DesiredAccess;
        *AccessStatus = TRUE;
    } else {
        *GrantedAccess = 0;
        *AccessStatus = FALSE;
        SetLastError(ERROR_ACCESS_DENIED);
    }
    return TRUE;
}
