/*
 * Starts helper programs through the Windows process calls and parses the log that argv-echo
 * appends to. Paths are built in native form and converted only where a command line needs them.
 * The parser takes the log as it stands, so a test lets the helper finish before reading its
 * record.
 */
#include "testing/helper_programs.h"

#include <windows.h>

#include <fstream>
#include <sstream>

#include "platform/core/path_map.h"
#include "platform/core/world.h"

#ifndef THALGRIM_HELPER_DIR
#error "THALGRIM_HELPER_DIR names the folder of the helper programs"
#endif

namespace thalgrim::testing {

std::string HelperPath(const std::string& name) { return std::string(THALGRIM_HELPER_DIR) + "/" + name; }

std::u16string HelperWindowsPath(const std::string& name) { return platform::NativeToWindows(HelperPath(name)); }

unsigned long RunHelper(const std::string& name, const std::u16string& arguments, unsigned long timeoutMs) {
    // The quotes keep a path with spaces one token; `arguments` goes through verbatim, so callers
    // quote their own.
    std::u16string line = u"\"" + HelperWindowsPath(name) + u"\" " + arguments;
    PROCESS_INFORMATION info = {};
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    // CreateProcessW may write into the command line, hence the mutable `line`.
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info))
        return 0xFFFFFFFFu;
    CloseHandle(info.hThread);
    // Stays the result unless the wait sees the process end.
    DWORD code = 0xFFFFFFFEu;
    if (WaitForSingleObject(info.hProcess, timeoutMs) == WAIT_OBJECT_0) GetExitCodeProcess(info.hProcess, &code);
    CloseHandle(info.hProcess);
    return code;
}

std::string EchoRecordPath() { return platform::world::Prefix() + "/argv-echo.log"; }

std::vector<EchoRecord> ReadEchoRecords(const std::string& path) {
    std::vector<EchoRecord> records;
    std::ifstream in(path, std::ios::binary);
    std::string header;
    // A record: "pid=<n> elevated=<0|1> argc=<n>\n", "<len>:<directory>\n", then "<len>:<arg>\n" each.
    auto field = [&in](std::string& out) {
        size_t length = 0;
        char colon = 0;
        if (!(in >> length) || !in.get(colon) || colon != ':') return false;
        out.resize(length);
        if (length && !in.read(out.data(), static_cast<std::streamsize>(length))) return false;
        // Consumes the closing newline; otherwise the next getline would return an empty header
        // and end the parse.
        return static_cast<bool>(in.get());
    };
    while (std::getline(in, header)) {
        EchoRecord record;
        unsigned elevated = 0;
        size_t argc = 0;
        // A malformed or cut-off record ends the parse, keeping those before it.
        if (std::sscanf(header.c_str(), "pid=%u elevated=%u argc=%zu", &record.pid, &elevated, &argc) != 3) break;
        record.elevated = elevated != 0;
        if (!field(record.directory)) break;
        record.arguments.resize(argc);
        bool ok = true;
        for (std::string& arg : record.arguments) ok = ok && field(arg);
        if (!ok) break;
        records.push_back(std::move(record));
    }
    return records;
}

}  // namespace thalgrim::testing
