/*
 * Emulates the service control manager on top of the settings of the simulated world. A caller
 * opens the manager, opens a service through it, and then queries, changes or starts that service.
 * Administrator rights are tested while a handle is opened, and later calls only compare the
 * rights kept in the handle with those they need. Start type and state live in the world's
 * settings and not in the handle, so a change made through one handle shows through the others at
 * their next query. A refused call returns null or FALSE and leaves the reason in the last error.
 */
#include "platform/advapi32/service.h"

#include <cstring>
#include <memory>
#include <string>

#include "platform/advapi32/security.h"
#include "platform/core/faults.h"
#include "platform/core/handles.h"
#include "platform/core/unicode.h"
#include "platform/core/world.h"

namespace {

// A handle of the manager or of one service, with the rights it was opened with.
class ServiceObject : public platform::KernelObject {
public:
    // An empty name is what marks the manager. OpenServiceW refuses empty names, so a service
    // handle can't be taken for a manager's.
    ServiceObject(std::string name, DWORD access) : name_(std::move(name)), access_(access) {}
    const char* TypeName() const override { return name_.empty() ? "ServiceManager" : "Service"; }
    bool IsManager() const { return name_.empty(); }
    const std::string& Name() const { return name_; }
    // Every requested bit must have been granted: a handle opened with 0x0005 allows 0x0004 but
    // not 0x0006.
    bool Allows(DWORD rights) const { return (access_ & rights) == rights; }

private:
    std::string name_;  // lower case; empty for the manager
    // The rights after Expand, so generic requests already include their specific bits.
    DWORD access_;
};

// Only ASCII letters change; other bytes, such as those of multi-byte UTF-8 characters, pass
// through untouched.
std::string Lower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    }
    return text;
}

// Builds a setting's key, for example "service.seclogon.start_type". The service name must already
// be in lower case and free of dots, which OpenServiceW sees to.
std::string Key(const std::string& service, const char* field) { return "service." + service + "." + field; }

// One setting of any kind is enough to make a service exist. The dot that ends the prefix keeps
// "foo" from matching settings of "foobar".
bool ServiceExists(const std::string& name) {
    return name == "seclogon" || !platform::world::WithPrefix("service." + name + ".").empty();
}

// Accepts a word in any case or a number. The words are tried first, and a missing setting counts
// as "demand".
DWORD StartType(const std::string& name) {
    const std::string value = Lower(platform::world::Value(Key(name, "start_type"), "demand"));
    if (value == "boot") return SERVICE_BOOT_START;
    if (value == "system") return SERVICE_SYSTEM_START;
    if (value == "auto") return SERVICE_AUTO_START;
    if (value == "demand" || value == "manual") return SERVICE_DEMAND_START;
    if (value == "disabled") return SERVICE_DISABLED;
    // ChangeServiceConfigW stores the start type as digits, so its changes are read back here: "4"
    // gives SERVICE_DISABLED. A number outside 0 to 4, such as 9, falls back to demand start.
    const long long number = platform::world::Number(Key(name, "start_type"), SERVICE_DEMAND_START);
    return number >= 0 && number <= SERVICE_DISABLED ? DWORD(number) : SERVICE_DEMAND_START;
}

// A missing state, or one other than "running", counts as stopped.
bool IsRunning(const std::string& name) { return Lower(platform::world::Value(Key(name, "state"), "stopped")) == "running"; }

// The rights that need an elevated administrator, as the manager's security descriptor has them.
constexpr DWORD kManagerAdminRights = SC_MANAGER_CREATE_SERVICE | SC_MANAGER_LOCK | SC_MANAGER_MODIFY_BOOT_CONFIG |
                                      GENERIC_WRITE | GENERIC_ALL | 0x000F0000u;
// The query, enumerate and interrogate rights are left out, so a caller without elevation can
// still read a service's configuration and status.
constexpr DWORD kServiceAdminRights =
    SERVICE_CHANGE_CONFIG | SERVICE_START | SERVICE_STOP | SERVICE_PAUSE_CONTINUE | GENERIC_WRITE | GENERIC_ALL | 0x000F0000u;

// On null the callers return at once without setting an error of their own.
std::shared_ptr<ServiceObject> Lookup(SC_HANDLE handle) {
    return platform::LookupHandleAs<ServiceObject>(reinterpret_cast<HANDLE>(handle));
}

// The service behind a handle with the rights asked for, or null with the error set.
std::shared_ptr<ServiceObject> ServiceFor(SC_HANDLE handle, DWORD rights) {
    auto object = Lookup(handle);
    if (!object) return nullptr;
    // This test has to come before the rights test, because manager and service rights share bit
    // values: 0x0001 is SC_MANAGER_CONNECT on one and SERVICE_QUERY_CONFIG on the other. Without
    // it a manager handle could pass for a service.
    if (object->IsManager()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    if (!object->Allows(rights)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    return object;
}

// Adds the specific rights that a generic request stands for and leaves the generic bits set. For
// a manager, GENERIC_READ (0x80000000) becomes 0x80000015: connect, enumerate and query lock
// status.
DWORD Expand(DWORD access, DWORD readRights, DWORD allRights) {
    if (access & GENERIC_READ) access |= readRights;
    if (access & GENERIC_EXECUTE) access |= readRights;
    if (access & GENERIC_ALL) access |= allRights;
    return access;
}

struct ServiceText {
    // Must not be null, since QueryServiceConfigW builds a string from it directly.
    const char16_t* binary;
    // Null makes QueryServiceConfigW show the service's own name.
    const char16_t* display;
};

ServiceText TextOf(const std::string& name) {
    if (name == "seclogon") return {u"C:\\Windows\\system32\\svchost.exe -k netsvcs", u"Secondary Logon"};
    return {u"C:\\Windows\\system32\\svchost.exe", nullptr};
}

}  // namespace

SC_HANDLE OpenSCManagerW(LPCWSTR lpMachineName, LPCWSTR lpDatabaseName, DWORD dwDesiredAccess) {
    if (PLATFORM_FAULT("OpenSCManagerW")) return nullptr;
    if (lpMachineName && *lpMachineName) {
        SetLastError(ERROR_ACCESS_DENIED);  // no remote machines on this system
        return nullptr;
    }
    if (lpDatabaseName && platform::WideToUtf8(lpDatabaseName) != "ServicesActive") {
        SetLastError(ERROR_DATABASE_DOES_NOT_EXIST);
        return nullptr;
    }
    // A single administrator bit in the request is enough to need elevation. Testing before Expand
    // loses nothing: GENERIC_ALL is in the mask itself, and the rights added for reading are not.
    if ((dwDesiredAccess & kManagerAdminRights) && !platform::security::ProcessIsAdministrator()) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    const DWORD access = Expand(dwDesiredAccess, SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE |
                                                     SC_MANAGER_QUERY_LOCK_STATUS, SC_MANAGER_ALL_ACCESS);
    return reinterpret_cast<SC_HANDLE>(platform::InsertHandle(std::make_shared<ServiceObject>(std::string(), access)));
}

SC_HANDLE OpenServiceW(SC_HANDLE hSCManager, LPCWSTR lpServiceName, DWORD dwDesiredAccess) {
    if (PLATFORM_FAULT("OpenServiceW")) return nullptr;
    auto manager = Lookup(hSCManager);
    if (!manager) return nullptr;
    if (!manager->IsManager()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    if (!lpServiceName || !*lpServiceName) {
        SetLastError(ERROR_INVALID_NAME);
        return nullptr;
    }
    const std::string name = Lower(platform::WideToUtf8(lpServiceName));
    // The name becomes part of a setting key, where a dot separates the segments: "a.b" would lead
    // to "service.a.b.state". Such names get the same answer as a service that does not exist.
    if (name.find_first_of("/\\.= ") != std::string::npos || !ServiceExists(name)) {
        SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
        return nullptr;
    }
    // Comes after the existence test, so a caller without elevation who names an unknown service
    // is told that it does not exist, not that access is denied.
    if ((dwDesiredAccess & kServiceAdminRights) && !platform::security::ProcessIsAdministrator()) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    const DWORD access = Expand(dwDesiredAccess, SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS |
                                                     SERVICE_ENUMERATE_DEPENDENTS | SERVICE_INTERROGATE,
                                SERVICE_ALL_ACCESS);
    // The handle keeps the lower-case name, so later calls build the same keys whatever case the
    // caller used.
    return reinterpret_cast<SC_HANDLE>(platform::InsertHandle(std::make_shared<ServiceObject>(name, access)));
}

BOOL CloseServiceHandle(SC_HANDLE hSCObject) {
    // The typed lookup comes first so that only manager and service handles are removed here. A
    // second close of the same handle fails.
    if (!Lookup(hSCObject)) return FALSE;
    return platform::RemoveHandle(reinterpret_cast<HANDLE>(hSCObject)) ? TRUE : FALSE;
}

BOOL QueryServiceConfigW(SC_HANDLE hService, LPQUERY_SERVICE_CONFIGW lpServiceConfig, DWORD cbBufSize,
                         LPDWORD pcbBytesNeeded) {
    if (PLATFORM_FAULT("QueryServiceConfigW")) return FALSE;
    if (!pcbBytesNeeded) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    auto service = ServiceFor(hService, SERVICE_QUERY_CONFIG);
    if (!service) return FALSE;
    const ServiceText text = TextOf(service->Name());
    const std::u16string binary = text.binary;
    const std::u16string display = text.display ? std::u16string(text.display) : platform::Utf8ToWide(service->Name());
    const std::u16string startName = u"LocalSystem";
    // The strings follow the structure: binary path, load-order group (empty), dependencies
    // (an empty double-NUL list), start name, display name.
    const size_t chars = (binary.size() + 1) + 1 + 2 + (startName.size() + 1) + (display.size() + 1);
    // For "seclogon" the strings take 43 + 1 + 2 + 12 + 16 = 74 characters, so 148 bytes follow
    // the structure. The size is stored before the buffer is examined, which lets a caller ask
    // with a null buffer first and then allocate.
    const DWORD needed = static_cast<DWORD>(sizeof(QUERY_SERVICE_CONFIGW) + chars * sizeof(char16_t));
    *pcbBytesNeeded = needed;
    if (!lpServiceConfig || cbBufSize < needed) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    // The strings start at the first byte past the structure, so the returned pointers are valid
    // only as long as the caller's buffer.
    char16_t* strings = reinterpret_cast<char16_t*>(lpServiceConfig + 1);
    // Copies one string at the shared cursor, moves the cursor past its terminators and returns
    // where the string began. The strings and terminator counts passed below must add up to the
    // characters counted above, or the copies would run past the size that was checked.
    auto place = [&](const std::u16string& value, size_t terminators) {
        char16_t* start = strings;
        std::memcpy(strings, value.data(), value.size() * sizeof(char16_t));
        strings += value.size();
        for (size_t i = 0; i < terminators; ++i) *strings++ = 0;
        return reinterpret_cast<LPWSTR>(start);
    };
    lpServiceConfig->dwServiceType = SERVICE_WIN32_SHARE_PROCESS;
    lpServiceConfig->dwStartType = StartType(service->Name());
    lpServiceConfig->dwErrorControl = SERVICE_ERROR_NORMAL;
    lpServiceConfig->dwTagId = 0;
    lpServiceConfig->lpBinaryPathName = place(binary, 1);
    lpServiceConfig->lpLoadOrderGroup = place(std::u16string(), 1);
    lpServiceConfig->lpDependencies = place(std::u16string(), 2);
    lpServiceConfig->lpServiceStartName = place(startName, 1);
    lpServiceConfig->lpDisplayName = place(display, 1);
    return TRUE;
}

BOOL QueryServiceStatus(SC_HANDLE hService, LPSERVICE_STATUS lpServiceStatus) {
    if (PLATFORM_FAULT("QueryServiceStatus")) return FALSE;
    if (!lpServiceStatus) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    auto service = ServiceFor(hService, SERVICE_QUERY_STATUS);
    if (!service) return FALSE;
    const bool running = IsRunning(service->Name());
    // Clears the exit codes, checkpoint and wait hint, which are not set below.
    std::memset(lpServiceStatus, 0, sizeof *lpServiceStatus);
    lpServiceStatus->dwServiceType = SERVICE_WIN32_SHARE_PROCESS;
    lpServiceStatus->dwCurrentState = running ? SERVICE_RUNNING : SERVICE_STOPPED;
    lpServiceStatus->dwControlsAccepted = running ? SERVICE_ACCEPT_STOP : 0;
    return TRUE;
}

BOOL ChangeServiceConfigW(SC_HANDLE hService, DWORD dwServiceType, DWORD dwStartType, DWORD dwErrorControl,
                          LPCWSTR lpBinaryPathName, LPCWSTR lpLoadOrderGroup, LPDWORD lpdwTagId,
                          LPCWSTR lpDependencies, LPCWSTR lpServiceStartName, LPCWSTR lpPassword,
                          LPCWSTR lpDisplayName) {
    if (PLATFORM_FAULT("ChangeServiceConfigW")) return FALSE;
    auto service = ServiceFor(hService, SERVICE_CHANGE_CONFIG);
    if (!service) return FALSE;
    // The whole request is refused before anything is stored, so a failed call changes nothing.
    // SERVICE_NO_CHANGE is 0xFFFFFFFF and needs its own exception from the upper bound on the
    // start type.
    if (dwServiceType != SERVICE_NO_CHANGE || dwErrorControl != SERVICE_NO_CHANGE || lpBinaryPathName ||
        lpLoadOrderGroup || lpdwTagId || lpDependencies || lpServiceStartName || lpPassword || lpDisplayName ||
        (dwStartType != SERVICE_NO_CHANGE && dwStartType > SERVICE_DISABLED)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // A request that leaves everything unchanged succeeds without writing a setting.
    if (dwStartType != SERVICE_NO_CHANGE) {
        platform::world::Set(Key(service->Name(), "start_type"), std::to_string(dwStartType));
    }
    return TRUE;
}

BOOL StartServiceW(SC_HANDLE hService, DWORD /*dwNumServiceArgs*/, LPCWSTR* /*lpServiceArgVectors*/) {
    if (PLATFORM_FAULT("StartServiceW")) return FALSE;
    auto service = ServiceFor(hService, SERVICE_START);
    if (!service) return FALSE;
    // Tested before the running state, so a service that is both disabled and running reports
    // ERROR_SERVICE_DISABLED.
    if (StartType(service->Name()) == SERVICE_DISABLED) {
        SetLastError(ERROR_SERVICE_DISABLED);
        return FALSE;
    }
    if (IsRunning(service->Name())) {
        SetLastError(ERROR_SERVICE_ALREADY_RUNNING);
        return FALSE;
    }
    // Nothing runs behind a service here: starting one only changes what its status reports.
    platform::world::Set(Key(service->Name(), "state"), "running");
    return TRUE;
}
