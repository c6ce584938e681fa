// Processes: starting programs (CreateProcessW), process handles that wait and give exit codes,
// OpenProcess / TerminateProcess, and Toolhelp process snapshots.
//
// A process handle is a pidfd with an entry of the layer's process table. A thread of the layer
// reaps every child it started as soon as it ends (no zombies are left, whoever holds or waits
// on the handle) and keeps the exit status for GetExitCodeProcess and the waits. A program runs
// as a host executable (the mapped native path of its Windows path), with the argument vector
// that the Windows start-up code would split from the command line, and in the same simulated
// world (PLATFORM_PREFIX is passed on).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/core/win32_types.h"
#include "platform/core/win32_errors.h"

#include "platform/core/show_window.h"

#define STILL_ACTIVE 259u

#define PROCESS_TERMINATE 0x0001u
#define PROCESS_CREATE_THREAD 0x0002u
#define PROCESS_VM_READ 0x0010u
#define PROCESS_DUP_HANDLE 0x0040u
#define PROCESS_QUERY_INFORMATION 0x0400u
#define PROCESS_QUERY_LIMITED_INFORMATION 0x1000u
#define PROCESS_ALL_ACCESS 0x001FFFFFu

#define DEBUG_PROCESS 0x00000001u
#define CREATE_SUSPENDED 0x00000004u
#define DETACHED_PROCESS 0x00000008u
#define CREATE_NEW_CONSOLE 0x00000010u
#define NORMAL_PRIORITY_CLASS 0x00000020u
#define CREATE_UNICODE_ENVIRONMENT 0x00000400u
#define CREATE_NO_WINDOW 0x08000000u

#define STARTF_USESHOWWINDOW 0x00000001u
#define STARTF_USESTDHANDLES 0x00000100u

typedef struct _STARTUPINFOW {
    DWORD cb;
    LPWSTR lpReserved;
    LPWSTR lpDesktop;
    LPWSTR lpTitle;
    DWORD dwX;
    DWORD dwY;
    DWORD dwXSize;
    DWORD dwYSize;
    DWORD dwXCountChars;
    DWORD dwYCountChars;
    DWORD dwFillAttribute;
    DWORD dwFlags;
    WORD wShowWindow;
    WORD cbReserved2;
    LPBYTE lpReserved2;
    HANDLE hStdInput;
    HANDLE hStdOutput;
    HANDLE hStdError;
} STARTUPINFOW, *LPSTARTUPINFOW;

typedef struct _PROCESS_INFORMATION {
    HANDLE hProcess;
    HANDLE hThread;
    DWORD dwProcessId;
    DWORD dwThreadId;
} PROCESS_INFORMATION, *PPROCESS_INFORMATION, *LPPROCESS_INFORMATION;

// Starts a program. The program is lpApplicationName, else the first word of lpCommandLine
// (".exe" is tried when that name has no extension and is missing); its arguments are the
// command line split by the Windows start-up rules (the first word is dropped: argv[0] is the
// native path). lpCurrentDirectory: a Windows folder. lpEnvironment: a block (UTF-16 with
// CREATE_UNICODE_ENVIRONMENT, else ANSI), else the caller's environment. Process and thread
// attributes, handle inheritance, console and window settings have nothing to act on here
// (standard handles are always the caller's). hThread is a second handle to the process object
// (the primary thread ends with the process; a host process has no thread to hand out).
// FALSE with ERROR_FILE_NOT_FOUND / ERROR_PATH_NOT_FOUND for a missing program,
// ERROR_ACCESS_DENIED for a folder or a file that is not executable, ERROR_BAD_EXE_FORMAT for
// one the host cannot run, ERROR_DIRECTORY for a missing current directory, ERROR_NOT_SUPPORTED
// for CREATE_SUSPENDED and DEBUG_PROCESS.
BOOL CreateProcessW(LPCWSTR lpApplicationName, LPWSTR lpCommandLine, LPSECURITY_ATTRIBUTES lpProcessAttributes,
                    LPSECURITY_ATTRIBUTES lpThreadAttributes, BOOL bInheritHandles, DWORD dwCreationFlags,
                    LPVOID lpEnvironment, LPCWSTR lpCurrentDirectory, LPSTARTUPINFOW lpStartupInfo,
                    LPPROCESS_INFORMATION lpProcessInformation);

// STILL_ACTIVE while the process runs, then its exit code: the code it passed to exit (a host
// process keeps only its low 8 bits), the code given to TerminateProcess, or 128 + the signal
// for a process that a signal ended. A process this one did not start gives 0 once it has ended
// (its status belongs to its own parent).
BOOL GetExitCodeProcess(HANDLE hProcess, LPDWORD lpExitCode);
// The process id of a process handle (or of the current process's pseudo handle); 0 with
// ERROR_INVALID_HANDLE otherwise.
DWORD GetProcessId(HANDLE Process);
// A handle to a running process by id (any user's; access rights are not modelled). FALSE-like
// NULL with ERROR_INVALID_PARAMETER when no such process runs.
HANDLE OpenProcess(DWORD dwDesiredAccess, BOOL bInheritHandle, DWORD dwProcessId);
// Ends the process at once (SIGKILL); its exit code becomes uExitCode. ERROR_ACCESS_DENIED when
// it has already ended or belongs to another user.
BOOL TerminateProcess(HANDLE hProcess, UINT uExitCode);

#define PROCESS_NAME_NATIVE 0x00000001u
// The Windows path of the program a process runs (the executable's file; `C:\...` inside a
// drive, `Z:\...` elsewhere), its length in *lpdwSize (terminator excluded). dwFlags must be 0:
// there are no native NT paths here. ERROR_INSUFFICIENT_BUFFER when the buffer is short,
// ERROR_ACCESS_DENIED for a process of another world or one whose image cannot be read.
BOOL QueryFullProcessImageNameW(HANDLE hProcess, DWORD dwFlags, LPWSTR lpExeName, PDWORD lpdwSize);

// ---- Toolhelp ----

#define TH32CS_SNAPHEAPLIST 0x00000001u
#define TH32CS_SNAPPROCESS 0x00000002u
#define TH32CS_SNAPTHREAD 0x00000004u
#define TH32CS_SNAPMODULE 0x00000008u

#ifndef ERROR_BAD_LENGTH
#define ERROR_BAD_LENGTH 24L
#endif

typedef struct tagPROCESSENTRY32W {
    DWORD dwSize;
    DWORD cntUsage;
    DWORD th32ProcessID;
    ULONG_PTR th32DefaultHeapID;
    DWORD th32ModuleID;
    DWORD cntThreads;
    DWORD th32ParentProcessID;
    LONG pcPriClassBase;
    DWORD dwFlags;
    WCHAR szExeFile[MAX_PATH];
} PROCESSENTRY32W, *LPPROCESSENTRY32W;

typedef struct tagPROCESSENTRY32 {
    DWORD dwSize;
    DWORD cntUsage;
    DWORD th32ProcessID;
    ULONG_PTR th32DefaultHeapID;
    DWORD th32ModuleID;
    DWORD cntThreads;
    DWORD th32ParentProcessID;
    LONG pcPriClassBase;
    DWORD dwFlags;
    CHAR szExeFile[MAX_PATH];
} PROCESSENTRY32, *LPPROCESSENTRY32;

// A snapshot of the processes (TH32CS_SNAPPROCESS; other kinds: ERROR_NOT_SUPPORTED), read
// from /proc. An entry's szExeFile is the file name of the process's executable (the /proc/PID/exe
// link, whose name is never cut short as the kernel's 15-byte process name is); processes whose
// link cannot be read (other users', kernel threads) are left out. Close with CloseHandle.
HANDLE CreateToolhelp32Snapshot(DWORD dwFlags, DWORD th32ProcessID);
// FALSE with ERROR_NO_MORE_FILES after the last entry, ERROR_BAD_LENGTH when dwSize is short.
BOOL Process32FirstW(HANDLE hSnapshot, LPPROCESSENTRY32W lppe);
BOOL Process32NextW(HANDLE hSnapshot, LPPROCESSENTRY32W lppe);
// The ANSI forms: names in the ANSI code page.
BOOL Process32First(HANDLE hSnapshot, LPPROCESSENTRY32 lppe);
BOOL Process32Next(HANDLE hSnapshot, LPPROCESSENTRY32 lppe);

namespace platform::process {

// What the layer's starts (CreateProcessW, ShellExecuteExW, CreateProcessWithTokenW) ask of
// the host.
struct SpawnRequest {
    std::string program;                 // native path of the executable
    std::vector<std::string> arguments;  // argv, argv[0] included
    std::string directory;               // native folder to start in; empty: the caller's
    std::vector<std::string> environment;  // NAME=value entries; empty: the caller's environment
    bool elevate = false;                // mark the child elevated
    bool dropElevation = false;          // start it without the elevated marker
    bool unelevated = false;             // mark the child not elevated (the desktop user's token)
    int stdoutFd = -1;                   // a descriptor that becomes the child's standard output; -1: the caller's
};

// The world's desktop shell: a process of the world's own that owns the shell window and runs
// as the desktop user, never elevated. It is no host process: OpenProcess gives a handle that is
// never signalled (the shell does not end) and cannot be terminated; its token is the desktop
// user's (OpenProcessToken).
constexpr DWORD kDesktopShellProcessId = 0x7FFFFFF0u;  // above every host process id
bool IsDesktopShellProcess(HANDLE process);

// Starts the program; a process handle (and its id in *processId), or NULL with GetLastError set
// (the errors of CreateProcessW).
HANDLE Spawn(const SpawnRequest& request, DWORD* processId);

// The arguments a Windows program's start-up code splits from `line`: blanks separate them,
// quotes group, 2n backslashes before a quote give n and toggle quoting, 2n+1 give n and a
// literal quote, other backslashes are literal, and "" inside quotes is one literal quote. With
// `programFirst` the first word follows the simpler program-name rule (up to the next quote or
// blank, no escapes).
std::vector<std::string> SplitCommandLine(std::u16string_view line, bool programFirst);

// The native path of a Windows program path, with the checks CreateProcessW makes: false with
// the error set (missing, folder, not executable).
bool ResolveProgram(std::u16string_view windowsPath, std::string& native);
// Whether the host can run the file as a program. Windows has no execute bit: a regular file
// named "*.exe" is a program whatever its mode (files written or renamed into place through the
// layer come without the bit), and gets the execute bits of its read bits here so that the host
// can run it.
bool IsRunnableProgram(const std::string& native);

// The native path of an existing Windows folder; false (ERROR_DIRECTORY) otherwise.
bool ResolveFolder(std::u16string_view windowsPath, std::string& native);

// Whether `handle` names a process object of the layer.
bool IsProcessHandle(HANDLE handle);

}  // namespace platform::process
