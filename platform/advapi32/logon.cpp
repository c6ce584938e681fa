/*
 * Starts a program under a token by turning the Win32 arguments into a SpawnRequest and handing it
 * to Spawn. The handle and the arguments are checked first, then program and folder are resolved,
 * so a bad call ends before a process exists. The token is not passed on: it only decides the
 * request's elevation flags.
 */
#include "platform/advapi32/logon.h"
#include "platform/advapi32/token_object.h"

#include <cstring>
#include <memory>
#include <string>

#include "platform/core/faults.h"
#include "platform/core/handles.h"
#include "platform/core/unicode.h"
#include "platform/kernel32/handle.h"
#include "platform/kernel32/module.h"

BOOL CreateProcessWithTokenW(HANDLE hToken, DWORD dwLogonFlags, LPCWSTR lpApplicationName, LPWSTR lpCommandLine,
                             DWORD dwCreationFlags, LPVOID lpEnvironment, LPCWSTR lpCurrentDirectory,
                             LPSTARTUPINFOW lpStartupInfo, LPPROCESS_INFORMATION lpProcessInformation) {
    (void)dwLogonFlags, (void)lpStartupInfo, (void)lpEnvironment, (void)dwCreationFlags;
    if (PLATFORM_FAULT("CreateProcessWithTokenW")) return FALSE;
    auto token = platform::LookupHandle(hToken);
    if (!token || std::strcmp(token->TypeName(), "Token") != 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (!lpProcessInformation || (!lpApplicationName && !lpCommandLine)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    using namespace platform::process;
    const std::u16string line = lpCommandLine ? std::u16string(lpCommandLine) : std::u16string();
    std::vector<std::string> words = SplitCommandLine(line, true);
    SpawnRequest request;
    // An explicit application name wins; otherwise the first word of the command line names the
    // program.
    const std::u16string program = lpApplicationName ? std::u16string(lpApplicationName) : platform::Utf8ToWide(words[0]);
    if (!ResolveProgram(program, request.program)) return FALSE;
    // The resolved program takes the place of the command line's first word, so for "app.exe -a"
    // the arguments are the resolved program and "-a".
    request.arguments.push_back(request.program);
    for (size_t i = 1; i < words.size(); ++i) request.arguments.push_back(words[i]);
    if (lpCurrentDirectory && !ResolveFolder(lpCurrentDirectory, request.directory)) return FALSE;
    request.dropElevation = true;
    // The desktop user's token starts the program as that user: elevated only when that user's
    // token is (an administrator without user account control).
    if (platform::security::TokenIsDesktopUser(hToken)) {
        request.elevate = platform::security::DesktopUserIsElevated();
        request.unelevated = !request.elevate;
    }
    DWORD pid = 0;
    HANDLE process = Spawn(request, &pid);
    if (!process) return FALSE;
    HANDLE thread = nullptr;
    // There is no separate thread object: the thread handle is a second handle to the process,
    // which the caller closes on its own, and the pid doubles as thread id.
    DuplicateHandle(GetCurrentProcess(), process, GetCurrentProcess(), &thread, 0, FALSE, DUPLICATE_SAME_ACCESS);
    *lpProcessInformation = PROCESS_INFORMATION{process, thread, pid, pid};
    return TRUE;
}

PLATFORM_EXPORT("advapi32.dll", CreateProcessWithTokenW);
