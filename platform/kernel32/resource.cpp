// POSIX note: this file may use the host's headers; nothing outside platform/ does.
//
// The resource table format is described in platform/README.md ("Embedded resources"); the
// packer that writes it is tools/respack. Everything here reads constant data only, so it is safe
// to call from static initialisers of any translation unit.
#include "platform/kernel32/resource.h"

#include <cstring>
#include <fstream>

#include "platform/core/faults.h"
#include "platform/core/unicode.h"
#include "platform/core/win32_errors.h"

// Bounds of the program's table section, defined by the linker for a section whose name is a C
// identifier. Weak: an executable without resources links too, and then has none.
extern "C" {
extern const unsigned char __start_thalgrim_rsrc[] __attribute__((weak, visibility("hidden")));
extern const unsigned char __stop_thalgrim_rsrc[] __attribute__((weak, visibility("hidden")));
}

namespace platform {
namespace {

constexpr char kMagic[8] = {'T', 'H', 'A', 'L', 'R', 'S', 'R', 'C'};
constexpr uint32_t kVersion = 1;
constexpr size_t kHeaderSize = 32;
constexpr size_t kEntrySize = 32;

uint32_t U32(const BYTE* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;  // little-endian host (x86-64), as the table
}
uint16_t U16(const BYTE* p) {
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}

// One validated table: its bytes and entry count.
struct Table {
    const BYTE* base = nullptr;
    size_t size = 0;
    uint32_t count = 0;
    const BYTE* Entry(uint32_t i) const { return base + kHeaderSize + size_t(i) * kEntrySize; }
};

// A string field (an offset) is valid when it is even, past the entries and NUL-terminated in the table.
bool ValidString(const BYTE* base, size_t size, size_t stringsStart, uint32_t offset) {
    if (offset < stringsStart || (offset & 1) != 0) return false;
    for (size_t at = offset; at + 2 <= size; at += 2) {
        if (U16(base + at) == 0) return true;
    }
    return false;
}

bool ValidKey(const BYTE* base, size_t size, size_t stringsStart, uint32_t id, uint32_t offset) {
    if (id != 0) return offset == 0 && id <= 0xFFFF;
    return ValidString(base, size, stringsStart, offset);
}

// Checks one table at `p` (at most `avail` bytes); its length is stored in `table.size`.
bool ParseTable(const BYTE* p, size_t avail, Table& table) {
    if (avail < kHeaderSize || std::memcmp(p, kMagic, 8) != 0) return false;
    if (U32(p + 8) != kVersion) return false;
    const uint32_t size = U32(p + 12);
    const uint32_t count = U32(p + 16);
    if (size < kHeaderSize || size % 16 != 0 || size > avail) return false;
    if (count > (size - kHeaderSize) / kEntrySize) return false;
    const size_t stringsStart = kHeaderSize + size_t(count) * kEntrySize;
    for (uint32_t i = 0; i < count; ++i) {
        const BYTE* e = p + kHeaderSize + size_t(i) * kEntrySize;
        if (!ValidKey(p, size, stringsStart, U32(e + 0), U32(e + 4))) return false;
        if (!ValidKey(p, size, stringsStart, U32(e + 8), U32(e + 12))) return false;
        const uint64_t dataOffset = U32(e + 16);
        const uint64_t dataSize = U32(e + 20);
        if (dataSize != 0 && (dataOffset < stringsStart || dataOffset + dataSize > size)) return false;
    }
    table.base = p;
    table.size = size;
    table.count = count;
    return true;
}

// Calls `visit(table)` for each table in a run of tables; stops early when it returns true.
// False when a table is damaged.
template <class Visit>
bool ForEachTable(const BYTE* bytes, size_t size, Visit visit) {
    size_t at = 0;
    while (at + kHeaderSize <= size) {
        // The linker may pad between tables of several objects; padding is zero.
        if (U32(bytes + at) == 0) {
            at += 16;
            continue;
        }
        Table table;
        if (!ParseTable(bytes + at, size - at, table)) return false;
        if (visit(table)) return true;
        at += table.size;
    }
    // What is left is too short for a table: only padding may be there.
    for (; at < size; ++at) {
        if (bytes[at] != 0) return false;
    }
    return true;
}

const BYTE* SectionStart() { return __start_thalgrim_rsrc; }
size_t SectionSize() {
    if (!__start_thalgrim_rsrc || !__stop_thalgrim_rsrc) return 0;
    return size_t(__stop_thalgrim_rsrc - __start_thalgrim_rsrc);
}

char16_t Fold(char16_t c) {
    if (c >= u'a' && c <= u'z') return char16_t(c - 32);
    // Latin-1 lower-case letters (not the division sign, not y-diaeresis).
    if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return char16_t(c - 32);
    return c;
}

// A resource name or type as the caller gave it: an integer id or a string.
struct Key {
    WORD id = 0;
    const WCHAR* text = nullptr;
    bool valid = true;
};

Key MakeKey(LPCWSTR value) {
    Key key;
    if (IS_INTRESOURCE(value)) {
        key.id = WORD(ULONG_PTR(value));
        key.valid = key.id != 0;
        return key;
    }
    if (value[0] == u'#') {
        // "#123" names the integer id 123, as in Win32.
        unsigned long n = 0;
        size_t i = 1;
        for (; value[i] >= u'0' && value[i] <= u'9' && n <= 0xFFFF; ++i) n = n * 10 + (value[i] - u'0');
        key.valid = i > 1 && value[i] == 0 && n >= 1 && n <= 0xFFFF;
        key.id = WORD(n);
        return key;
    }
    key.text = value;
    return key;
}

bool KeyMatches(const Key& key, const BYTE* base, uint32_t id, uint32_t offset) {
    if (key.text == nullptr) return id != 0 && id == key.id;
    if (id != 0) return false;
    const BYTE* stored = base + offset;
    for (size_t i = 0;; ++i) {
        const char16_t s = U16(stored + 2 * i);
        const char16_t q = key.text[i];
        if (Fold(s) != Fold(q)) return false;
        if (s == 0) return true;
    }
}

std::u16string StoredString(const BYTE* base, uint32_t offset) {
    std::u16string out;
    for (const BYTE* p = base + offset; U16(p) != 0; p += 2) out.push_back(char16_t(U16(p)));
    return out;
}

// Looks up (type, name[, language]) in the program's section; the entry record or null with the
// Win32 error set.
HRSRC FindInProgram(LPCWSTR lpName, LPCWSTR lpType, bool anyLanguage, WORD language) {
    if (lpName == nullptr || lpType == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    const Key name = MakeKey(lpName);
    const Key type = MakeKey(lpType);
    bool typeSeen = false;
    const BYTE* found = nullptr;
    if (type.valid) {  // an invalid name matches nothing, but the type is still looked for
        ForEachTable(SectionStart(), SectionSize(), [&](const Table& table) {
            for (uint32_t i = 0; i < table.count; ++i) {
                const BYTE* e = table.Entry(i);
                if (!KeyMatches(type, table.base, U32(e + 0), U32(e + 4))) continue;
                typeSeen = true;
                if (!KeyMatches(name, table.base, U32(e + 8), U32(e + 12))) continue;
                if (!anyLanguage && language != 0 && U16(e + 24) != language) continue;
                found = e;
                return true;
            }
            return false;
        });
    }
    if (!found) {
        SetLastError(typeSeen ? ERROR_RESOURCE_NAME_NOT_FOUND : ERROR_RESOURCE_TYPE_NOT_FOUND);
        return nullptr;
    }
    return reinterpret_cast<HRSRC>(const_cast<BYTE*>(found));
}

// The table holding an entry record of the program's section, or false for a foreign pointer.
bool TableOfEntry(const void* entry, Table& out) {
    const BYTE* e = static_cast<const BYTE*>(entry);
    bool found = false;
    ForEachTable(SectionStart(), SectionSize(), [&](const Table& table) {
        const BYTE* first = table.base + kHeaderSize;
        if (e >= first && e < first + size_t(table.count) * kEntrySize &&
            size_t(e - first) % kEntrySize == 0) {
            out = table;
            found = true;
        }
        return found;
    });
    return found;
}

}  // namespace

bool ParseResourceTable(const BYTE* bytes, size_t size, std::vector<ResourceEntry>& out) {
    out.clear();
    const bool ok = ForEachTable(bytes, size, [&](const Table& table) {
        for (uint32_t i = 0; i < table.count; ++i) {
            const BYTE* e = table.Entry(i);
            ResourceEntry entry;
            entry.typeId = WORD(U32(e + 0));
            if (entry.typeId == 0) entry.type = StoredString(table.base, U32(e + 4));
            entry.nameId = WORD(U32(e + 8));
            if (entry.nameId == 0) entry.name = StoredString(table.base, U32(e + 12));
            entry.language = U16(e + 24);
            entry.size = U32(e + 20);
            entry.data = table.base + U32(e + 16);
            out.push_back(std::move(entry));
        }
        return false;
    });
    if (!ok) out.clear();
    return ok;
}

std::vector<ResourceEntry> ProgramResources() {
    std::vector<ResourceEntry> entries;
    ParseResourceTable(SectionStart(), SectionSize(), entries);
    return entries;
}

const ResourceEntry* ResourceFile::Find(LPCWSTR name, LPCWSTR type) const {
    if (!name || !type) return nullptr;
    const Key nameKey = MakeKey(name);
    const Key typeKey = MakeKey(type);
    auto matches = [](const Key& key, WORD id, const std::u16string& text) {
        if (!key.valid) return false;
        if (key.text == nullptr) return id != 0 && id == key.id;
        if (id != 0) return false;
        size_t i = 0;
        for (; key.text[i] != 0 && i < text.size(); ++i) {
            if (Fold(key.text[i]) != Fold(text[i])) return false;
        }
        return key.text[i] == 0 && i == text.size();
    };
    for (const ResourceEntry& entry : entries) {
        if (matches(typeKey, entry.typeId, entry.type) && matches(nameKey, entry.nameId, entry.name)) {
            return &entry;
        }
    }
    return nullptr;
}

bool ReadResourceTableFromFile(const std::string& hostPath, ResourceFile& out) {
    out = ResourceFile();
    std::ifstream file(hostPath, std::ios::binary);
    if (!file) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return false;
    }
    file.seekg(0, std::ios::end);
    const std::streamoff end = file.tellg();
    const uint64_t fileSize = end > 0 ? uint64_t(end) : 0;
    // Every size and offset below comes from the file: a range is read, and memory for it taken,
    // only once the file is known to hold it.
    auto inFile = [&](uint64_t offset, uint64_t length) { return offset <= fileSize && length <= fileSize - offset; };
    auto readAt = [&](uint64_t offset, void* buffer, size_t length) {
        file.clear();
        file.seekg(std::streamoff(offset));
        file.read(static_cast<char*>(buffer), std::streamsize(length));
        return file.good() || size_t(file.gcount()) == length;
    };
    BYTE ident[64];
    if (!readAt(0, ident, sizeof ident) || std::memcmp(ident, "\x7f" "ELF", 4) != 0 || ident[4] != 2 ||
        ident[5] != 1) {
        SetLastError(ERROR_BAD_EXE_FORMAT);  // not a 64-bit little-endian ELF file
        return false;
    }
    uint64_t shoff;
    std::memcpy(&shoff, ident + 0x28, 8);
    const uint16_t shentsize = U16(ident + 0x3A);
    const uint16_t shnum = U16(ident + 0x3C);
    const uint16_t shstrndx = U16(ident + 0x3E);
    if (shoff == 0 || shentsize < 64 || shnum == 0 || shstrndx >= shnum) {
        SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
        return false;
    }
    if (!inFile(shoff, uint64_t(shnum) * shentsize)) {
        SetLastError(ERROR_BAD_EXE_FORMAT);  // section headers past the file's end
        return false;
    }
    std::vector<BYTE> headers(size_t(shnum) * shentsize);
    if (!readAt(shoff, headers.data(), headers.size())) {
        SetLastError(ERROR_BAD_EXE_FORMAT);
        return false;
    }
    auto field64 = [&](size_t index, size_t at) {
        uint64_t v;
        std::memcpy(&v, headers.data() + index * shentsize + at, 8);
        return v;
    };
    const uint64_t namesOffset = field64(shstrndx, 24);
    const uint64_t namesSize = field64(shstrndx, 32);
    if (namesSize > (1u << 24) || !inFile(namesOffset, namesSize)) {
        SetLastError(ERROR_BAD_EXE_FORMAT);
        return false;
    }
    std::vector<char> names(size_t(namesSize) + 1, '\0');
    if (!readAt(namesOffset, names.data(), size_t(namesSize))) {
        SetLastError(ERROR_BAD_EXE_FORMAT);
        return false;
    }
    static const char kSection[] = "thalgrim_rsrc";
    for (size_t i = 0; i < shnum; ++i) {
        const uint32_t nameAt = U32(headers.data() + i * shentsize);
        const uint32_t type = U32(headers.data() + i * shentsize + 4);
        if (nameAt >= namesSize || std::strcmp(names.data() + nameAt, kSection) != 0) continue;
        const uint64_t offset = field64(i, 24);
        const uint64_t size = field64(i, 32);
        // A section that claims more than the file holds is a damaged table.
        if (type == 8 /* SHT_NOBITS */ || size > (1ull << 31) || !inFile(offset, size)) break;
        out.bytes.resize(size_t(size));
        if (!readAt(offset, out.bytes.data(), out.bytes.size()) ||
            !ParseResourceTable(out.bytes.data(), out.bytes.size(), out.entries)) {
            out = ResourceFile();
            break;
        }
        return true;
    }
    SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
    return false;
}

}  // namespace platform

HRSRC FindResourceW(HMODULE hModule, LPCWSTR lpName, LPCWSTR lpType) {
    (void)hModule;  // one module with resources: the program
    if (PLATFORM_FAULT("FindResourceW")) return nullptr;
    return platform::FindInProgram(lpName, lpType, true, 0);
}

HRSRC FindResourceExW(HMODULE hModule, LPCWSTR lpType, LPCWSTR lpName, WORD wLanguage) {
    (void)hModule;
    if (PLATFORM_FAULT("FindResourceExW")) return nullptr;
    return platform::FindInProgram(lpName, lpType, false, wLanguage);
}

HRSRC FindResourceA(HMODULE hModule, LPCSTR lpName, LPCSTR lpType) {
    (void)hModule;
    if (PLATFORM_FAULT("FindResourceA")) return nullptr;
    if (lpName == nullptr || lpType == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::u16string name, type;
    LPCWSTR wideName = reinterpret_cast<LPCWSTR>(lpName);
    LPCWSTR wideType = reinterpret_cast<LPCWSTR>(lpType);
    if (!IS_INTRESOURCE(lpName)) {
        name = platform::Utf8ToWide(lpName);
        wideName = name.c_str();
    }
    if (!IS_INTRESOURCE(lpType)) {
        type = platform::Utf8ToWide(lpType);
        wideType = type.c_str();
    }
    return platform::FindInProgram(wideName, wideType, true, 0);
}

DWORD SizeofResource(HMODULE hModule, HRSRC hResInfo) {
    (void)hModule;
    platform::Table table;
    if (!hResInfo || !platform::TableOfEntry(hResInfo, table)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    return platform::U32(reinterpret_cast<const BYTE*>(hResInfo) + 20);
}

HGLOBAL LoadResource(HMODULE hModule, HRSRC hResInfo) {
    (void)hModule;
    platform::Table table;
    if (!hResInfo || !platform::TableOfEntry(hResInfo, table)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    const BYTE* e = reinterpret_cast<const BYTE*>(hResInfo);
    // An empty resource still loads: its handle is the table's end, which is never read.
    const uint32_t offset = platform::U32(e + 20) == 0 ? uint32_t(table.size) : platform::U32(e + 16);
    return const_cast<BYTE*>(table.base + offset);
}

LPVOID LockResource(HGLOBAL hResData) { return hResData; }

BOOL FreeResource(HGLOBAL hResData) {
    (void)hResData;
    return FALSE;
}
