/*
 * Finds out whether programs run under a given file name by walking a snapshot of the system's
 * processes. ReadProcessList looks up the snapshot functions once, prefers the wide pair and turns
 * each entry into a process ID and a UTF-16 name. CountOtherProcesses and IsProcessRunning then
 * compare those names without regard to case.
 */
#include <windows.h>

#include <cstring>
#include <string>
#include <vector>

#include "foundation/file.h"
#include "foundation/process.h"
#include "foundation/sync.h"
#include "foundation/utf.h"

namespace Velmora::Process {
namespace {

typedef BOOL (*WideStep)(HANDLE, LPPROCESSENTRY32W);
typedef BOOL (*AnsiStep)(HANDLE, LPPROCESSENTRY32);

// A null member means that kernel32 does not offer the function; a first function is of use only
// together with its next.
struct StepFunctions {
    WideStep firstW = nullptr, nextW = nullptr;
    AnsiStep first = nullptr, next = nullptr;
};

Thread::OnceFlag g_stepsOnce = {};
StepFunctions g_steps;

// Runs once under g_stepsOnce; afterwards g_steps is only read, so callers on several threads need
// no lock for it.
void LookUpSteps(void*) {
    HMODULE kernel = GetModuleHandleW(u"kernel32.dll");
    g_steps.firstW = reinterpret_cast<WideStep>(GetProcAddress(kernel, "Process32FirstW"));
    g_steps.nextW = reinterpret_cast<WideStep>(GetProcAddress(kernel, "Process32NextW"));
    g_steps.first = reinterpret_cast<AnsiStep>(GetProcAddress(kernel, "Process32First"));
    g_steps.next = reinterpret_cast<AnsiStep>(GetProcAddress(kernel, "Process32Next"));
}

struct ListEntry {
    DWORD pid;
    std::u16string name;
};

// The running processes with their executables' file names; false when the list cannot be read.
bool ReadProcessList(std::vector<ListEntry>& out) {
    Thread::CallOnce(&g_stepsOnce, LookUpSteps, nullptr);
    const bool wide = g_steps.firstW && g_steps.nextW;
    if (!wide && !(g_steps.first && g_steps.next)) return false;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return false;
    if (wide) {
        PROCESSENTRY32W entry;
        std::memset(&entry, 0, sizeof entry);
        // The walk fails at its first step if dwSize does not hold the size of the structure.
        entry.dwSize = sizeof entry;
        for (BOOL more = g_steps.firstW(snapshot, &entry); more; more = g_steps.nextW(snapshot, &entry)) {
            char utf8[MAX_PATH];
            // The name goes through UTF-8 and back with the same conversion that the wanted name
            // gets, so both sides of a comparison are formed alike.
            String::Utf16ToUtf8Simple(utf8, sizeof utf8, entry.szExeFile);
            out.push_back({entry.th32ProcessID, String::Utf8ToUtf16String(utf8)});
        }
    } else {
        PROCESSENTRY32 entry;
        std::memset(&entry, 0, sizeof entry);
        entry.dwSize = sizeof entry;
        for (BOOL more = g_steps.first(snapshot, &entry); more; more = g_steps.next(snapshot, &entry)) {
            char utf8[String::kAnsiOutSize];
            String::AnsiToUtf8(utf8, entry.szExeFile);
            out.push_back({entry.th32ProcessID, String::Utf8ToUtf16String(utf8)});
        }
    }
    CloseHandle(snapshot);
    return true;
}

bool SameName(const std::u16string& a, const std::u16string& b) { return lstrcmpiW(a.c_str(), b.c_str()) == 0; }

// Looks at the text after the last dot: Agent.exe gives exe and passes, sleeper has no dot and
// fails, and C:/a.b/tool gives b/tool, which matches neither.
bool HasExecutableExtension(const std::string& name) {
    const size_t dot = name.find_last_of('.');
    if (dot == std::string::npos) return false;
    const std::u16string extension = String::Utf8ToUtf16String(name.c_str() + dot + 1);
    return SameName(extension, u"exe") || SameName(extension, u"com");
}

}  // namespace

bool CountOtherProcesses(const char* name, uint32_t& counter) {
    if (!name) return false;
    std::vector<ListEntry> list;
    if (!ReadProcessList(list)) return false;
    const std::u16string wanted = String::Utf8ToUtf16String(name);
    const DWORD self = GetCurrentProcessId();
    for (const ListEntry& entry : list) {
        // Adds to the caller's value and does not reset it: 5 with two other copies becomes 7.
        if (entry.pid != self && SameName(entry.name, wanted)) ++counter;
    }
    return true;
}

bool IsProcessRunning(const char* name) {
    if (!name || !HasExecutableExtension(name)) return false;
    std::string path = name;
    for (char& c : path) {
        if (c == '/') c = '\\';
    }
    // Only the file name is compared: C:/Somewhere/Agent.exe is searched as Agent.exe. Without a
    // separator find_last_of gives npos, and npos + 1 is 0, so the whole name is kept.
    const std::u16string wanted = String::Utf8ToUtf16String(path.substr(path.find_last_of('\\') + 1).c_str());
    std::vector<ListEntry> list;
    if (ReadProcessList(list)) {
        for (const ListEntry& entry : list) {
            if (SameName(entry.name, wanted)) return true;
        }
    }
    // The 9x family has no reliable process list: a running program's file cannot be moved.
    OSVERSIONINFOW version;
    std::memset(&version, 0, sizeof version);
    version.dwOSVersionInfoSize = sizeof version;
    if (GetVersionExW(&version) && version.dwPlatformId < VER_PLATFORM_WIN32_NT) {
        return !File::Move(name, name);
    }
    // This is also the answer when the list could not be read on an NT system, so false does not
    // prove that the program is absent.
    return false;
}

bool IsAgentProcessRunning() { return IsProcessRunning("Agent.exe"); }

}  // namespace Velmora::Process
