/*
 * Answers the Windows version queries from settings of the simulated world. Reported parses the
 * settings, Fill writes them into the caller's structure, and the W and A functions instantiate
 * Fill for their character type. GetVersion packs the numbers that GetVersionExW gives it.
 */
#include "platform/kernel32/version_info.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/core/win32_errors.h"
#include "platform/core/world.h"

namespace platform {
namespace {

struct ReportedVersion {
    DWORD major = 6, minor = 1, build = 7601;
    WORD servicePack = 1;
};

// Read on every call, so a test may change the setting at any time.
ReportedVersion Reported() {
    ReportedVersion version;
    const std::string text = world::Value("os_version", "6.1.7601");
    unsigned major = 0, minor = 0, build = 0;
    const int parts = std::sscanf(text.c_str(), "%u.%u.%u", &major, &minor, &build);
    // Two numbers are enough: "10.0" gives build 0. With fewer, as in "6", the defaults of
    // ReportedVersion stay as a whole.
    if (parts >= 2) {
        version.major = major;
        version.minor = minor;
        version.build = parts == 3 ? build : 0;
    }
    version.servicePack = static_cast<WORD>(world::Number("os_service_pack", 1));
    return version;
}

template <class Info, class InfoEx, class Char>
BOOL Fill(Info* info) {
    // The size is checked before anything is written, since it alone tells how much memory the
    // caller provided.
    if (!info || (info->dwOSVersionInfoSize != sizeof(Info) && info->dwOSVersionInfoSize != sizeof(InfoEx))) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    const ReportedVersion version = Reported();
    info->dwMajorVersion = version.major;
    info->dwMinorVersion = version.minor;
    info->dwBuildNumber = version.build;
    info->dwPlatformId = VER_PLATFORM_WIN32_NT;
    // The longest text, "Service Pack 65535", takes 18 characters and a terminator. It is plain
    // ASCII, so widening it character by character is enough for WCHAR.
    char csd[32] = "";
    if (version.servicePack) std::snprintf(csd, sizeof(csd), "Service Pack %u", version.servicePack);
    size_t i = 0;
    for (; csd[i]; ++i) info->szCSDVersion[i] = static_cast<Char>(csd[i]);
    info->szCSDVersion[i] = 0;
    // The EX form begins with the same fields as the plain one; those below lie past the end of a
    // plain structure.
    if (info->dwOSVersionInfoSize == sizeof(InfoEx)) {
        auto* ex = reinterpret_cast<InfoEx*>(info);
        ex->wServicePackMajor = version.servicePack;
        ex->wServicePackMinor = 0;
        ex->wSuiteMask = 0;
        ex->wProductType = VER_NT_WORKSTATION;
        ex->wReserved = 0;
    }
    return TRUE;
}

}  // namespace
}  // namespace platform

BOOL GetVersionExW(LPOSVERSIONINFOW lpVersionInformation) {
    return platform::Fill<OSVERSIONINFOW, OSVERSIONINFOEXW, WCHAR>(lpVersionInformation);
}

BOOL GetVersionExA(LPOSVERSIONINFOA lpVersionInformation) {
    return platform::Fill<OSVERSIONINFOA, OSVERSIONINFOEXA, CHAR>(lpVersionInformation);
}

DWORD GetVersion(void) {
    OSVERSIONINFOW info;
    info.dwOSVersionInfoSize = sizeof(info);
    GetVersionExW(&info);
    // For 6.1.7601 the build is 0x1DB1, so the result is 0x1DB10106.
    return (info.dwBuildNumber & 0x7FFF) << 16 | (info.dwMinorVersion & 0xFF) << 8 | (info.dwMajorVersion & 0xFF);
}
