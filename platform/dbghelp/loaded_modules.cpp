// POSIX note: this file may use the host's headers; nothing outside platform/ does.
#include "platform/dbghelp/loaded_modules.h"

#include <cxxabi.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace platform::dbghelp {
namespace {

// The lock guards the other fields. Each entry's name points into that same entry's path.
struct Table {
    std::mutex lock;
    LoadedModule modules[kMaxModules];
    size_t count = 0;
    bool filled = false;
};

Table& TheTable() {
    static Table* table = new Table;  // used from the crash path until the very end
    return *table;
}

// Called by dl_iterate_phdr for each loaded object; a nonzero return ends the walk, which is how a
// full table stops it.
int AddModule(dl_phdr_info* info, size_t, void* raw) {
    Table& table = *static_cast<Table*>(raw);
    if (table.count >= kMaxModules) return 1;
    ElfImage image;
    if (!ReadElfImageHeaders(reinterpret_cast<uintptr_t>(info->dlpi_phdr), info->dlpi_phnum, info->dlpi_addr,
                             &image)) {
        // An object without usable headers is skipped: the count stays put and the walk goes on.
        return 0;
    }
    LoadedModule& module = table.modules[table.count];
    std::memset(&module, 0, sizeof(module));
    // The size is taken from the rounded base, so base + size is still the true end. Low 0x401234
    // and high 0x405000 give base 0x401000 and size 0x4000.
    module.base = image.low & ~static_cast<uintptr_t>(0xFFF);
    module.size = image.high - module.base;
    module.bias = image.bias;
    module.loadCount = image.loadCount;
    for (size_t i = 0; i < image.loadCount; ++i) {
        module.loads[i].start = image.loads[i].start;
        module.loads[i].size = image.loads[i].size;
    }
    module.buildIdSize = image.buildIdSize;
    std::memcpy(module.buildId, image.buildId, image.buildIdSize);
    // The loader lists the main program under an empty name, so its path comes from /proc/self/exe
    // instead.
    if (info->dlpi_name && info->dlpi_name[0]) {
        std::strncpy(module.path, info->dlpi_name, sizeof(module.path) - 1);
    } else {
        // readlink adds no terminator, so one byte is held back for it; a failure (-1) gives an
        // empty path.
        const ssize_t got = ::readlink("/proc/self/exe", module.path, sizeof(module.path) - 1);
        module.path[got > 0 ? got : 0] = '\0';
    }
    const char* slash = std::strrchr(module.path, '/');
    module.name = slash ? slash + 1 : module.path;
    // Counted last, once the entry is complete.
    ++table.count;
    return 0;
}

// After a struct copy, name still points into the table's entry, which a later refresh overwrites.
// This aims it at the copy's own path.
void FixNames(LoadedModule* module) {
    const char* slash = std::strrchr(module->path, '/');
    module->name = slash ? slash + 1 : module->path;
}

// The caller must hold the table's lock; taking it here would deadlock, since std::mutex is not
// recursive.
size_t RefreshLocked(Table& table) {
    table.count = 0;
    ::dl_iterate_phdr(AddModule, &table);
    table.filled = true;
    return table.count;
}

// A module's ELF file, mapped once and kept: symbol lookups come from the crash path, where
// nothing should be opened twice.
struct MappedFile {
    char path[256];
    const unsigned char* data;
    size_t size;
};
MappedFile g_files[kMaxModules];
// Slots are added and never removed, so a pointer returned by MapFile stays valid after the lock
// is released.
size_t g_fileCount = 0;
std::mutex g_filesLock;

const MappedFile* MapFile(const char* path) {
    std::lock_guard<std::mutex> guard(g_filesLock);
    for (size_t i = 0; i < g_fileCount; ++i) {
        // A slot without data records an earlier failure, so the file is not tried again.
        if (std::strcmp(g_files[i].path, path) == 0) return g_files[i].data ? &g_files[i] : nullptr;
    }
    if (g_fileCount >= kMaxModules) return nullptr;
    // The slot is claimed before the open, so that every failure below is remembered under this
    // path.
    MappedFile& file = g_files[g_fileCount++];
    std::strncpy(file.path, path, sizeof(file.path) - 1);
    file.data = nullptr;
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat st {};
    // Anything shorter than an ELF header is refused, because the checks below read that header
    // straight from the mapping.
    if (::fstat(fd, &st) == 0 && st.st_size >= static_cast<off_t>(sizeof(ElfW(Ehdr)))) {
        // The mapping outlives the descriptor, which is closed right after.
        void* mapped = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
        if (mapped != MAP_FAILED) {
            file.data = static_cast<const unsigned char*>(mapped);
            file.size = static_cast<size_t>(st.st_size);
        }
    }
    ::close(fd);
    const ElfW(Ehdr)* eh = file.data ? reinterpret_cast<const ElfW(Ehdr)*>(file.data) : nullptr;
    if (eh && (std::memcmp(eh->e_ident, ELFMAG, SELFMAG) != 0 || eh->e_ident[EI_CLASS] != ELFCLASS64)) file.data = nullptr;
    return file.data ? &file : nullptr;
}

// The symbol table (.symtab, else .dynsym) of a mapped file, checked against its size.
struct SymbolTable {
    // Both pointers lead into the file's mapping; nothing is copied.
    const ElfW(Sym)* symbols;
    size_t count;
    const char* strings;
    size_t stringsSize;
};

bool FindSymbolTable(const MappedFile& file, SymbolTable* out) {
    const ElfW(Ehdr)* eh = reinterpret_cast<const ElfW(Ehdr)*>(file.data);
    if (eh->e_shoff == 0 || eh->e_shentsize != sizeof(ElfW(Shdr))) return false;
    if (eh->e_shoff + static_cast<size_t>(eh->e_shnum) * sizeof(ElfW(Shdr)) > file.size) return false;
    const ElfW(Shdr)* sections = reinterpret_cast<const ElfW(Shdr)*>(file.data + eh->e_shoff);
    // All sections are searched for .symtab before .dynsym is considered. A stripped file usually
    // has only the latter, which names just the dynamic symbols.
    for (uint32_t wanted : {static_cast<uint32_t>(SHT_SYMTAB), static_cast<uint32_t>(SHT_DYNSYM)}) {
        for (size_t i = 0; i < eh->e_shnum; ++i) {
            const ElfW(Shdr)& sh = sections[i];
            // sh_link of a symbol table is the index of its string table. A section that fails a
            // test is passed over, so an unusable .symtab still falls back to .dynsym.
            if (sh.sh_type != wanted || sh.sh_link >= eh->e_shnum || sh.sh_entsize != sizeof(ElfW(Sym))) continue;
            const ElfW(Shdr)& str = sections[sh.sh_link];
            if (sh.sh_offset + sh.sh_size > file.size || str.sh_offset + str.sh_size > file.size) continue;
            out->symbols = reinterpret_cast<const ElfW(Sym)*>(file.data + sh.sh_offset);
            out->count = sh.sh_size / sizeof(ElfW(Sym));
            out->strings = reinterpret_cast<const char*>(file.data + str.sh_offset);
            out->stringsSize = str.sh_size;
            return true;
        }
    }
    return false;
}

// Undefined symbols are imports: their code lies in another module, so their value says nothing
// about this one.
bool IsFunction(const ElfW(Sym)& sym) {
    const unsigned type = ELF64_ST_TYPE(sym.st_info);
    return (type == STT_FUNC || type == STT_GNU_IFUNC) && sym.st_shndx != SHN_UNDEF;
}

// The name must end inside the string table; otherwise the result is an empty string, not null.
const char* SymbolName(const SymbolTable& table, const ElfW(Sym)& sym) {
    if (sym.st_name >= table.stringsSize) return "";
    const char* name = table.strings + sym.st_name;
    return std::memchr(name, '\0', table.stringsSize - sym.st_name) ? name : "";
}

// "ns::Type::f(int) const" -> "ns::Type::f".
void CutParameters(char* name) {
    size_t length = std::strlen(name);
    // Only the working length shrinks here; for "f(int) const" it goes from 12 to 6, which puts
    // the closing parenthesis last.
    for (const char* suffix : {" const", " volatile", " &&", " &"}) {
        const size_t n = std::strlen(suffix);
        if (length > n && std::strcmp(name + length - n, suffix) == 0) length -= n;
    }
    if (length == 0 || name[length - 1] != ')') return;
    int depth = 0;
    // Scans back to the parenthesis that matches the last one, so nested ones are skipped: "f(void
    // (*)(int))" becomes "f", not "f(void (*)".
    for (size_t i = length; i-- > 0;) {
        if (name[i] == ')') ++depth;
        if (name[i] == '(' && --depth == 0) {
            // A name that is parenthesised from its first character stays whole, so the cut never
            // leaves it empty.
            if (i > 0) name[i] = '\0';
            return;
        }
    }
}

}  // namespace

size_t RefreshModules() {
    Table& table = TheTable();
    std::lock_guard<std::mutex> guard(table.lock);
    return RefreshLocked(table);
}

bool ModuleAt(size_t index, LoadedModule* out) {
    Table& table = TheTable();
    std::lock_guard<std::mutex> guard(table.lock);
    // Filled on first use only. Later calls see the list as it last was, so indexes hold until
    // something refreshes it.
    if (!table.filled) RefreshLocked(table);
    if (index >= table.count) return false;
    *out = table.modules[index];
    FixNames(out);
    return true;
}

bool ModuleFor(uintptr_t address, LoadedModule* out) {
    Table& table = TheTable();
    std::lock_guard<std::mutex> guard(table.lock);
    if (!table.filled) RefreshLocked(table);
    // The first pass uses the list as it stands; if it misses, the list is rebuilt once, to catch
    // a module loaded since. An address outside all modules therefore costs a full walk each time.
    for (int pass = 0; pass < 2; ++pass) {
        for (size_t i = 0; i < table.count; ++i) {
            const LoadedModule& m = table.modules[i];
            if (address >= m.base && address < m.base + m.size) {
                *out = m;
                FixNames(out);
                return true;
            }
        }
        if (pass == 0) RefreshLocked(table);
    }
    return false;
}

// The name buffer must hold at least one byte. On false, none of the outputs has been written.
bool FindSymbol(const LoadedModule& module, uintptr_t address, bool demangle, char* name, size_t nameSize,
                uintptr_t* symbolAddress, size_t* symbolSize) {
    // Only an absolute path can be opened; an object the loader lists by a bare name has no
    // symbols here.
    const MappedFile* file = module.path[0] == '/' ? MapFile(module.path) : nullptr;
    SymbolTable table{};
    if (!file || !FindSymbolTable(*file, &table)) return false;
    // A sized symbol holds [start, start + size). One without a size (hand-written code) holds
    // what lies between its start and the next function's, inside its own section: an address
    // past a function's end is not that function's, however near the last symbol below it is.
    const ElfW(Ehdr)* eh = reinterpret_cast<const ElfW(Ehdr)*>(file->data);
    const ElfW(Shdr)* sections = reinterpret_cast<const ElfW(Shdr)*>(file->data + eh->e_shoff);
    // Symbol values use the file's numbering: with bias 0x555555554000, address 0x555555555140 is
    // looked up as 0x1140.
    const uintptr_t wanted = address - module.bias;
    const ElfW(Sym)* best = nullptr;
    const ElfW(Sym)* nearest = nullptr;  // of the symbols without a size
    uintptr_t latestStart = 0;            // the highest function start at or below the address
    bool anyBelow = false;
    for (size_t i = 0; i < table.count; ++i) {
        const ElfW(Sym)& sym = table.symbols[i];
        if (!IsFunction(sym) || sym.st_value > wanted) continue;
        // Counts sized and unsized functions alike, so that a sized one can end the reach of an
        // unsized one before it.
        if (!anyBelow || sym.st_value > latestStart) latestStart = sym.st_value;
        anyBelow = true;
        if (sym.st_size > 0) {
            // Where sized symbols overlap, the highest start wins; of aliases with the same start,
            // the first in the table.
            if (wanted - sym.st_value < sym.st_size && (!best || sym.st_value > best->st_value)) best = &sym;
        } else if (!nearest || sym.st_value > nearest->st_value) {
            nearest = &sym;
        }
    }
    // With an unsized symbol at 0x1000 and a sized one over 0x1100-0x111F, address 0x1130 gets no
    // name: the latest start is 0x1100. The index test also drops reserved section numbers, such
    // as that of absolute symbols.
    if (!best && nearest && nearest->st_value == latestStart && nearest->st_shndx < eh->e_shnum) {
        const ElfW(Shdr)& section = sections[nearest->st_shndx];
        if (wanted >= section.sh_addr && wanted - section.sh_addr < section.sh_size) best = nearest;
    }
    if (!best) return false;
    const char* raw = SymbolName(table, *best);
    // An empty name means nothing has been written yet, and the raw name is used further down.
    name[0] = '\0';
    if (demangle && raw[0] == '_' && raw[1] == 'Z') {
        int status = 0;
        // The result is allocated with malloc, so it must go back through free, which accepts null
        // after a failure.
        char* plain = abi::__cxa_demangle(raw, nullptr, nullptr, &status);
        if (status == 0 && plain) {
            std::strncpy(name, plain, nameSize - 1);
            name[nameSize - 1] = '\0';
            CutParameters(name);
        }
        std::free(plain);
    }
    // Reached with no demangling asked for, a plain C name, or a failed demangling. strncpy leaves
    // a full buffer unterminated, hence the explicit zero.
    if (name[0] == '\0') {
        std::strncpy(name, raw, nameSize - 1);
        name[nameSize - 1] = '\0';
    }
    *symbolAddress = module.bias + best->st_value;
    *symbolSize = best->st_size;
    return true;
}

// Functions come in table order, not by address. False means that no symbol table was found; a
// callback that stops early still gives true.
bool EnumerateSymbols(const LoadedModule& module, SymbolCallback callback, void* context) {
    const MappedFile* file = module.path[0] == '/' ? MapFile(module.path) : nullptr;
    SymbolTable table{};
    if (!file || !FindSymbolTable(*file, &table)) return false;
    for (size_t i = 0; i < table.count; ++i) {
        const ElfW(Sym)& sym = table.symbols[i];
        if (!IsFunction(sym)) continue;
        // Names are passed as stored, still mangled and possibly empty. Neither lock is held by
        // this function here, so the callback may look up modules or symbols itself.
        if (!callback(SymbolName(table, sym), module.bias + sym.st_value, sym.st_size, context)) break;
    }
    return true;
}

}  // namespace platform::dbghelp
