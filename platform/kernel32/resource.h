// KERNEL32 resources: FindResourceW/A, SizeofResource, LoadResource, LockResource.
//
// An executable's resources are the table the build embeds in it (tools/respack, see
// platform/README.md, "Embedded resources"). The table is constant data in the ELF section
// `thalgrim_rsrc`, so these calls work during static initialisation, before any platform set-up.
// Names and types match as in Win32: an integer id (MAKEINTRESOURCE, or a "#123" string), or a
// string compared without regard to case.
#pragma once

#include <string>
#include <vector>

#include "platform/core/win32_types.h"

typedef struct HRSRC__* HRSRC;
typedef HANDLE HGLOBAL;

#define IS_INTRESOURCE(r) ((((ULONG_PTR)(r)) >> 16) == 0)
#define MAKEINTRESOURCEA(i) ((LPSTR)((ULONG_PTR)((WORD)(i))))
#define MAKEINTRESOURCEW(i) ((LPWSTR)((ULONG_PTR)((WORD)(i))))
// The program is a Unicode program (it calls the W functions), so the undecorated form and the
// RT_ types are the wide ones, as in a Windows build with UNICODE defined.
#define MAKEINTRESOURCE MAKEINTRESOURCEW

#define RT_CURSOR MAKEINTRESOURCE(1)
#define RT_BITMAP MAKEINTRESOURCE(2)
#define RT_ICON MAKEINTRESOURCE(3)
#define RT_MENU MAKEINTRESOURCE(4)
#define RT_DIALOG MAKEINTRESOURCE(5)
#define RT_STRING MAKEINTRESOURCE(6)
#define RT_FONTDIR MAKEINTRESOURCE(7)
#define RT_FONT MAKEINTRESOURCE(8)
#define RT_ACCELERATOR MAKEINTRESOURCE(9)
#define RT_RCDATA MAKEINTRESOURCE(10)
#define RT_MESSAGETABLE MAKEINTRESOURCE(11)
#define RT_GROUP_CURSOR MAKEINTRESOURCE(12)
#define RT_GROUP_ICON MAKEINTRESOURCE(14)
#define RT_VERSION MAKEINTRESOURCE(16)
#define RT_MANIFEST MAKEINTRESOURCE(24)

// The resource of that name and type in the module, or NULL with ERROR_RESOURCE_TYPE_NOT_FOUND /
// ERROR_RESOURCE_NAME_NOT_FOUND. hModule NULL is the program itself; the program has no other
// modules with resources here, so every module handle names the program's own table.
HRSRC FindResourceW(HMODULE hModule, LPCWSTR lpName, LPCWSTR lpType);
// As FindResourceW; the names are UTF-8 (this system's ANSI code page for resource names).
HRSRC FindResourceA(HMODULE hModule, LPCSTR lpName, LPCSTR lpType);
// As FindResourceW, limited to one language; LANG_NEUTRAL (0) matches every entry.
HRSRC FindResourceExW(HMODULE hModule, LPCWSTR lpType, LPCWSTR lpName, WORD wLanguage);

// Size in bytes of the resource; 0 (ERROR_INVALID_HANDLE) for a NULL or unknown HRSRC.
DWORD SizeofResource(HMODULE hModule, HRSRC hResInfo);
// A handle to the resource's bytes (never moved or freed), NULL for a NULL or unknown HRSRC.
HGLOBAL LoadResource(HMODULE hModule, HRSRC hResInfo);
// The first byte of the loaded resource; NULL for NULL.
LPVOID LockResource(HGLOBAL hResData);
// Obsolete in Win32 and a no-op here: FALSE.
BOOL FreeResource(HGLOBAL hResData);

namespace platform {

// One resource of a table, with its bytes. `typeId`/`nameId` are non-zero for integer ids, then
// the string is empty.
struct ResourceEntry {
    WORD typeId = 0;
    std::u16string type;
    WORD nameId = 0;
    std::u16string name;
    LANGID language = 0;
    const BYTE* data = nullptr;
    DWORD size = 0;
};

// The resource table of another executable, read from its file.
struct ResourceFile {
    std::vector<BYTE> bytes;              // the table's section; entries point into it
    std::vector<ResourceEntry> entries;   // in table order
    // The entry of that type and name (integer ids and strings matched as FindResourceW does), or null.
    const ResourceEntry* Find(LPCWSTR name, LPCWSTR type) const;
};

// Reads the resource table from the ELF executable at `hostPath` (a host path, UTF-8). False with
// ERROR_FILE_NOT_FOUND / ERROR_ACCESS_DENIED when it cannot be read, ERROR_BAD_EXE_FORMAT when it
// is not an ELF file, ERROR_RESOURCE_DATA_NOT_FOUND when it carries no table or a damaged one.
bool ReadResourceTableFromFile(const std::string& hostPath, ResourceFile& out);

// Parses table bytes (one or more tables back to back, each 16-byte aligned, as in the section).
// False when any table is damaged; `out` is then empty. The entries point into `bytes`.
bool ParseResourceTable(const BYTE* bytes, size_t size, std::vector<ResourceEntry>& out);

// Every resource of the running program, in table order (for tests and tools).
std::vector<ResourceEntry> ProgramResources();

}  // namespace platform
