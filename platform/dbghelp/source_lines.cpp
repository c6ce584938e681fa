// POSIX note: this file may use the host's headers; nothing outside platform/ does.
#include "platform/dbghelp/source_lines.h"

#include <elfutils/libdwelf.h>
#include <elfutils/libdwfl.h>
#include <libelf.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <cstring>
#include <mutex>

namespace platform::dbghelp {
namespace {

// Every module is reported with its own file: no other file is ever looked for as the module.
int NoOtherFile(Dwfl_Module*, void**, const char*, Dwarf_Addr, char**, Elf**) { return -1; }

// True when the ELF file open on fd carries the build id the module was loaded with: a debug
// file of another build would name wrong lines.
bool SameBuildId(int fd, const unsigned char* bits, int size) {
    elf_version(EV_CURRENT);
    Elf* elf = elf_begin(fd, ELF_C_READ_MMAP, nullptr);
    if (!elf) return false;
    const void* found = nullptr;
    const ssize_t length = dwelf_elf_gnu_build_id(elf, &found);
    const bool same = length == size && std::memcmp(found, bits, static_cast<size_t>(size)) == 0;
    elf_end(elf);
    return same;
}

// Opens path when it is the module's debug file; -1 otherwise.
int OpenDebugFile(const char* path, const unsigned char* bits, int size, char** debugFileName) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    if (!SameBuildId(fd, bits, size)) {
        ::close(fd);
        return -1;
    }
    if (debugFileName) *debugFileName = ::strdup(path);  // the library frees it
    return fd;
}

// A module without line tables of its own may have them in a separate debug file: the one its
// debug link names, beside the module itself (as the setup program ships), or the one the system
// keeps under its build id. Only those places are read: the library's standard search would also
// ask the debug-information servers the environment names, over the network, from the crash path.
int FindLocalDebugFile(Dwfl_Module* module, void**, const char*, Dwarf_Addr, const char* fileName,
                       const char* debuglinkFile, GElf_Word, char** debugFileName) {
    const unsigned char* bits = nullptr;
    GElf_Addr where = 0;
    const int size = dwfl_module_build_id(module, &bits, &where);
    if (size < 2 || size > 64) return -1;
    if (fileName && debuglinkFile && debuglinkFile[0] && !std::strchr(debuglinkFile, '/')) {
        const char* slash = std::strrchr(fileName, '/');
        const size_t folder = slash ? static_cast<size_t>(slash - fileName) + 1 : 0;
        char beside[1024];
        if (folder + std::strlen(debuglinkFile) < sizeof(beside)) {
            std::memcpy(beside, fileName, folder);
            std::strcpy(beside + folder, debuglinkFile);
            // The module's own file is not its debug file.
            if (std::strcmp(beside, fileName) != 0) {
                const int fd = OpenDebugFile(beside, bits, size, debugFileName);
                if (fd >= 0) return fd;
            }
        }
    }
    static const char kHex[] = "0123456789abcdef";
    char path[64 + 2 * 64 + 8] = "/usr/lib/debug/.build-id/";
    size_t at = std::strlen(path);
    for (int i = 0; i < size; ++i) {
        path[at++] = kHex[bits[i] >> 4];
        path[at++] = kHex[bits[i] & 15];
        if (i == 0) path[at++] = '/';
    }
    std::memcpy(path + at, ".debug", sizeof(".debug"));
    return OpenDebugFile(path, bits, size, debugFileName);
}

char* g_debugInfoPath = nullptr;
const Dwfl_Callbacks kCallbacks = {
    NoOtherFile,
    FindLocalDebugFile,
    dwfl_offline_section_address,
    &g_debugInfoPath,
};

// One reader per module, opened on the module's first lookup and kept: the crash path asks for
// many frames of the same few modules, and must not read a module's tables twice.
struct OpenedModule {
    char path[256];
    uintptr_t bias;
    Dwfl* session;
    Dwfl_Module* module;  // null: the module has no readable debug information
};
OpenedModule g_opened[kMaxModules];
size_t g_openedCount = 0;
std::mutex g_lock;

bool SameBuild(Dwfl_Module* module, const LoadedModule& loaded) {
    const unsigned char* bits = nullptr;
    GElf_Addr where = 0;
    const int size = dwfl_module_build_id(module, &bits, &where);
    if (loaded.buildIdSize == 0) return size <= 0;
    // The file on disk must be the one that is loaded (not a newer build of it).
    const size_t compared = loaded.buildIdSize;
    return size > 0 && static_cast<size_t>(size) >= compared && std::memcmp(bits, loaded.buildId, compared) == 0;
}

Dwfl_Module* OpenLocked(const LoadedModule& loaded) {
    for (size_t i = 0; i < g_openedCount; ++i) {
        if (g_opened[i].bias == loaded.bias && std::strcmp(g_opened[i].path, loaded.path) == 0) return g_opened[i].module;
    }
    if (g_openedCount >= kMaxModules) return nullptr;
    OpenedModule& entry = g_opened[g_openedCount++];
    std::memset(&entry, 0, sizeof(entry));
    std::memcpy(entry.path, loaded.path, sizeof(entry.path));
    entry.path[sizeof(entry.path) - 1] = '\0';
    entry.bias = loaded.bias;
    entry.session = dwfl_begin(&kCallbacks);
    if (!entry.session) return nullptr;
    dwfl_report_begin(entry.session);
    // A shared object (and a position-independent program) is placed at its load bias.
    Dwfl_Module* module = dwfl_report_elf(entry.session, loaded.name, loaded.path, -1, loaded.bias, false);
    dwfl_report_end(entry.session, nullptr, nullptr);
    if (!module || !SameBuild(module, loaded)) {
        dwfl_end(entry.session);
        entry.session = nullptr;
        return nullptr;
    }
    entry.module = module;
    return module;
}

}  // namespace

void FoldPath(char* path) {
    char folded[1024];
    const size_t length = std::strlen(path);
    if (length >= sizeof(folded)) return;
    const bool absolute = path[0] == '/';
    size_t out = 0;
    if (absolute) folded[out++] = '/';
    size_t marks[512];  // the output's length before each kept step
    size_t kept = 0;
    size_t ups = 0;  // ".." steps kept at the front of a relative path
    for (size_t at = 0; at <= length;) {
        size_t end = at;
        while (end < length && path[end] != '/') ++end;
        const char* step = path + at;
        const size_t size = end - at;
        const bool up = size == 2 && step[0] == '.' && step[1] == '.';
        if (size == 0 || (size == 1 && step[0] == '.')) {
            // nothing to keep
        } else if (up && kept > ups) {
            out = marks[--kept];
        } else if (up && absolute) {
            // above the root is the root
        } else {
            if (kept >= sizeof(marks) / sizeof(marks[0])) return;
            marks[kept++] = out;
            if (up) ++ups;
            if (out > 0 && folded[out - 1] != '/') folded[out++] = '/';
            std::memcpy(folded + out, step, size);
            out += size;
        }
        at = end + 1;
    }
    if (out == 0) folded[out++] = '.';
    folded[out] = '\0';
    std::memcpy(path, folded, out + 1);
}

bool FindSourceLine(const LoadedModule& module, uintptr_t address, SourceLine* out) {
    if (module.path[0] != '/') return false;  // the vDSO and the like have no file
    std::lock_guard<std::mutex> guard(g_lock);
    Dwfl_Module* opened = OpenLocked(module);
    if (!opened) return false;
    Dwfl_Line* row = dwfl_module_getsrc(opened, address);
    if (!row) return false;
    Dwarf_Addr rowAddress = 0;
    int line = 0;
    const char* file = dwfl_lineinfo(row, &rowAddress, &line, nullptr, nullptr, nullptr);
    if (!file || line <= 0 || rowAddress > address) return false;
    // A relative name is relative to the unit's build folder (itself recorded relative to the
    // tree's root when the build maps it so).
    const char* folder = file[0] == '/' ? nullptr : dwfl_line_comp_dir(row);
    size_t used = 0;
    for (const char* piece : {folder && folder[0] ? folder : nullptr, folder && folder[0] ? "/" : nullptr, file}) {
        if (!piece) continue;
        const size_t length = std::strlen(piece);
        const size_t kept = length < sizeof(out->file) - 1 - used ? length : sizeof(out->file) - 1 - used;
        std::memcpy(out->file + used, piece, kept);
        used += kept;
    }
    out->file[used] = '\0';
    FoldPath(out->file);
    out->line = static_cast<unsigned>(line);
    out->address = static_cast<uintptr_t>(rowAddress);
    return true;
}

}  // namespace platform::dbghelp
