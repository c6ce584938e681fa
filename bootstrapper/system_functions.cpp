/*
 * Puts questions to Windows and changes a few registry values for the setup. Where a Windows
 * object must be released, a unique_ptr holder with a matching deleter owns it, so an early return
 * on failure releases what was already acquired. CanElevate builds on the administrator check, the
 * service check and the elevation flags, in that order. MakeUuidString supplies both the session
 * hash and a new user id, and MakerKeyPath gives reader and writer of maker values the same key.
 * Nothing is remembered between calls except what the registry holds.
 */
#include "bootstrapper/system_functions.h"

#include <windows.h>

#include <cstring>
#include <memory>
#include <vector>

#include "bootstrapper/main_log.h"
#include "foundation/file.h"
#include "foundation/format.h"
#include "foundation/hash.h"
#include "foundation/path.h"
#include "foundation/process_info.h"
#include "foundation/registry.h"
#include "foundation/string.h"

namespace Bootstrapper {

namespace {

// Relative to HKEY_LOCAL_MACHINE. Windows looks here by file name alone, so the entry affects an
// Agent.exe in whatever folder it lies.
constexpr const char16_t* kAgentImageOptionsKey =
    u"Software\\Microsoft\\Windows NT\\CurrentVersion\\Image File Execution Options\\Agent.exe";
constexpr const char16_t* kDebuggerValue = u"Debugger";
constexpr long kUuidLocalOnly = 1824;  // RPC_S_UUID_LOCAL_ONLY: unique on this machine, still usable
// Longest value in bytes that ReadMakerRegistryValue accepts; its buffer is one byte larger to
// leave room for a terminator.
constexpr DWORD kMakerValueLimit = 511;

// unique_ptr calls its deleter only for a non-null pointer, so no null test is needed. HKEY is a
// pointer to HKEY__, hence the type named in the holder.
struct KeyCloser {
    void operator()(HKEY key) const { RegCloseKey(key); }
};
using KeyHolder = std::unique_ptr<HKEY__, KeyCloser>;

struct HandleCloser {
    void operator()(HANDLE handle) const {
        // GetProcessOwnerSid may hold the pseudo handle of the current process, which was never
        // opened and needs no closing.
        if (handle && handle != GetCurrentProcess()) CloseHandle(handle);
    }
};
using HandleHolder = std::unique_ptr<void, HandleCloser>;

struct ServiceCloser {
    void operator()(SC_HANDLE handle) const { CloseServiceHandle(handle); }
};
using ServiceHolder = std::unique_ptr<SC_HANDLE__, ServiceCloser>;

// For memory that must go back through LocalFree: the LocalAlloc block of the service query and
// the text made by ConvertSidToStringSidA.
struct LocalFreer {
    void operator()(void* memory) const { LocalFree(memory); }
};

typedef NTSTATUS (*RtlQueryElevationFlagsFunction)(DWORD* flags);

// Finds the function at run time, so the program still starts where ntdll does not export it; the
// flags then stay 0, which CanElevate reads as UAC off. GetModuleHandleW adds no reference, so
// there is nothing to release.
DWORD QueryElevationFlags() {
    DWORD flags = 0;
    HMODULE ntdll = GetModuleHandleW(u"ntdll.dll");
    if (!ntdll) return flags;
    auto query = reinterpret_cast<RtlQueryElevationFlagsFunction>(GetProcAddress(ntdll, "RtlQueryElevationFlags"));
    if (query) query(&flags);
    return flags;
}

// The subkey "Launcher" gives "Software\Velmora Entertainment\Launcher", to be opened under
// HKEY_CURRENT_USER.
std::string MakerKeyPath(const std::string& subkey) {
    char path[Velmora::Registry::kKeyPathSize];
    Velmora::Registry::BuildMakerKeyPath(subkey.c_str(), path);
    return path;
}

}  // namespace

bool IsStandardUser() { return !Velmora::Process::IsCurrentUserAdmin(); }

bool CanElevate() {
    // For an administrator the left side is already false, so the service manager is not asked and
    // the UAC flag alone decides.
    if (!Velmora::Process::IsCurrentUserAdmin() && !IsSecondaryLogonEnabled()) return false;
    return (QueryElevationFlags() & ELEVATION_UAC_ENABLED) != 0;
}

bool IsSecondaryLogonEnabled() {
    ServiceHolder manager(OpenSCManagerW(nullptr, nullptr, GENERIC_READ));
    if (!manager) return false;
    ServiceHolder service(OpenServiceW(manager.get(), u"seclogon", SERVICE_QUERY_CONFIG));
    if (!service) return false;
    DWORD needed = 0;
    // The first call passes no buffer and is meant to fail: ERROR_INSUFFICIENT_BUFFER is the one
    // outcome that leaves a usable size in `needed`. That size exceeds the structure's own,
    // because the strings it points to lie in the same block.
    if (QueryServiceConfigW(service.get(), nullptr, 0, &needed) || GetLastError() != ERROR_INSUFFICIENT_BUFFER ||
        needed < sizeof(QUERY_SERVICE_CONFIGW)) {
        return false;
    }
    std::unique_ptr<void, LocalFreer> buffer(LocalAlloc(LMEM_FIXED, needed));
    if (!buffer) return false;
    auto* config = static_cast<LPQUERY_SERVICE_CONFIGW>(buffer.get());
    if (!QueryServiceConfigW(service.get(), config, needed, &needed)) return false;
    // The start type counts, not whether the service runs now: a stopped service that starts on
    // demand is still usable.
    return config->dwStartType != SERVICE_DISABLED;
}

// Looks with read access before it asks for write access, so a standard user with nothing to
// delete gets true without needing more rights.
bool RemoveAgentDebuggerValue() {
    {
        HKEY raw = nullptr;
        const LONG opened = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kAgentImageOptionsKey, 0, KEY_READ, &raw);
        if (opened == ERROR_FILE_NOT_FOUND) return true;
        // With any other error the answer is still open, so control falls through and the deletion
        // attempt decides.
        if (opened == ERROR_SUCCESS) {
            KeyHolder key(raw);
            const LONG found = RegQueryValueExW(key.get(), kDebuggerValue, nullptr, nullptr, nullptr, nullptr);
            if (found == ERROR_FILE_NOT_FOUND) return true;
        }
    }
    HKEY raw = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kAgentImageOptionsKey, 0, KEY_SET_VALUE, &raw) != ERROR_SUCCESS) return false;
    KeyHolder key(raw);
    return RegDeleteValueW(key.get(), kDebuggerValue) == ERROR_SUCCESS;
}

long MakeUuidString(char* buffer) {
    UUID uuid{};
    // A failed UuidCreate leaves no id worth keeping: it must not become a user id of zeros.
    const RPC_STATUS created = UuidCreate(&uuid);
    if (created != RPC_S_OK && created != kUuidLocalOnly) return created;
    RPC_CSTR text = nullptr;
    const RPC_STATUS converted = UuidToStringA(&uuid, &text);
    if (converted != RPC_S_OK) return converted;
    // Copied only after both RPC calls succeeded, which keeps the caller's buffer unchanged on
    // failure.
    Velmora::String::Copy(buffer, reinterpret_cast<const char*>(text), kUuidStringSize);
    for (char* p = buffer; *p; ++p) {
        // Shifts 'a' to 'f' into upper case, as in 'c' (99) - 97 + 65 = 67, 'C'; digits and
        // hyphens lie outside the range and stay.
        if (*p >= 'a' && *p <= 'z') *p = char(*p - 'a' + 'A');
    }
    RpcStringFreeA(&text);
    return RPC_S_OK;
}

void MakeSessionHash(char* buffer) {
    char uuid[kUuidStringSize] = {};
    MakeUuidString(uuid);
    const uint64_t hash = Velmora::Hash::Fnv1a64Upper(uuid, Velmora::String::Length(uuid));
    // The largest 64-bit value has 20 digits, so with its terminator it fits the 32 bytes.
    Velmora::String::Format(buffer, kSessionHashSize, "%llu", static_cast<unsigned long long>(hash));
}

bool GetProcessOwnerSid(uint32_t processId, std::string& sid) {
    // The setup's own process needs no opening: its pseudo handle carries every right.
    HandleHolder process(processId == GetCurrentProcessId()
                             ? GetCurrentProcess()
                             : OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, processId));
    if (!process) return false;
    HANDLE rawToken = nullptr;
    if (!OpenProcessToken(process.get(), TOKEN_QUERY, &rawToken)) return false;
    HandleHolder token(rawToken);
    // A SID takes at most 68 bytes, so the first call normally succeeds; the retry below covers a
    // larger need.
    std::vector<BYTE> information(256);
    DWORD needed = 0;
    if (!GetTokenInformation(token.get(), TokenUser, information.data(), DWORD(information.size()), &needed)) {
        if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || needed == 0) return false;
        information.resize(needed);
        if (!GetTokenInformation(token.get(), TokenUser, information.data(), DWORD(information.size()), &needed)) {
            return false;
        }
    }
    LPSTR text = nullptr;
    // The Sid pointer leads into `information` itself, so the vector must not be resized or
    // destroyed before this conversion.
    if (!ConvertSidToStringSidA(reinterpret_cast<TOKEN_USER*>(information.data())->User.Sid, &text)) return false;
    std::unique_ptr<char, LocalFreer> holder(text);
    sid = text;
    return true;
}

std::string GetCurrentUserSid() {
    std::string sid;
    if (!GetProcessOwnerSid(GetCurrentProcessId(), sid)) return std::string();
    return sid;
}

std::string GetOrCreateUserUuid() {
    char id[Velmora::Registry::kUserUuidSize] = {};
    Velmora::Registry::ReadUserUuid(id);
    // The order matters: an id is made only when none was read, stored only when made, and warned
    // about only when storing failed. If no UUID can be made, the result is empty and no warning
    // is logged.
    if (id[0] == '\0' && MakeUuidString(id) == RPC_S_OK && !Velmora::Registry::WriteUserUuid(id)) {
        // The id still serves this run; the next run makes another, so say why they differ.
        LogMainWarning("Could not store UserUUID in the registry (error " + std::to_string(GetLastError()) +
                       "); the next run will use another user id");
    }
    return id;
}

void WriteMakerRegistryValue(const std::string& subkey, const std::string& name, const std::string& value) {
    const std::string path = MakerKeyPath(subkey);
    HKEY raw = nullptr;
    if (RegOpenKeyExA(HKEY_CURRENT_USER, path.c_str(), 0, KEY_WRITE, &raw) != ERROR_SUCCESS &&
        RegCreateKeyExA(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr,
                        &raw, nullptr) != ERROR_SUCCESS) {
        return;
    }
    KeyHolder key(raw);
    // The text's own bytes, without a terminator: readers of this value expect exactly these.
    RegSetValueExA(key.get(), name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(value.data()),
                   static_cast<DWORD>(value.size()));
}

bool ReadMakerRegistryValue(const std::string& subkey, const std::string& name, std::string& value) {
    const std::string path = MakerKeyPath(subkey);
    HKEY raw = nullptr;
    if (RegOpenKeyExA(HKEY_CURRENT_USER, path.c_str(), 0, KEY_READ, &raw) != ERROR_SUCCESS) return false;
    KeyHolder key(raw);
    // The zero fill ends a value stored without a terminator: "deDE" fills bytes 0 to 3 and byte 4
    // is already 0.
    char buffer[kMakerValueLimit + 1] = {};
    DWORD size = kMakerValueLimit;
    const LONG read = RegQueryValueExA(key.get(), name.c_str(), nullptr, nullptr, reinterpret_cast<BYTE*>(buffer), &size);
    if (read != ERROR_SUCCESS) buffer[0] = '\0';  // a short read leaves no text worth keeping
    buffer[kMakerValueLimit] = '\0';
    value = buffer;
    return read == ERROR_SUCCESS;
}

uint64_t GetAvailableDiskSpace(const std::string& path) {
    char buffer[MAX_PATH];
    Velmora::String::Copy(buffer, path.c_str(), sizeof buffer);
    // Climbs one level per round until a folder exists: with only C:\Games present,
    // "C:\Games\New\Sub" becomes "C:\Games\New", then "C:\Games".
    while (buffer[0] != '\0' && Velmora::File::GetPathType(buffer) != Velmora::File::KIND_DIRECTORY) {
        char parent[MAX_PATH];
        Velmora::Path::Split(buffer, parent, sizeof parent, nullptr, 0);
        Velmora::Path::RemoveTrailingSeparator(parent);
        // Without this test a path that can no longer be shortened would keep the loop running
        // forever.
        if (std::strcmp(parent, buffer) == 0) break;  // no shorter form: nothing exists
        Velmora::String::Copy(buffer, parent, sizeof buffer);
    }
    if (buffer[0] == '\0' || Velmora::File::GetPathType(buffer) != Velmora::File::KIND_DIRECTORY) return 0;
    // A bare "C:" means the current folder of that drive; the separator makes it the root.
    Velmora::Path::AddTrailingSeparator(buffer, sizeof buffer, 0);
    const uint64_t space = Velmora::File::GetFreeSpace(buffer);
    return space > 0 ? space : 0;
}

}  // namespace Bootstrapper
