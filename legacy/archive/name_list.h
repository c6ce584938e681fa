// The names of an archive's files: "(listfile)" loaded into text blocks and split into names,
// and the archive's name list, which matches those names against the tables and lives while it
// is acquired. Also the sizes of regions followed by their MD5 pieces.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "legacy/archive/archive_record.h"

namespace System_ZFile {

// Size of the text blocks that take names added after loading.
constexpr uint32_t kListfileBlockSize = 260000;
// The longest name a block takes (the archive's names are at most 259 bytes).
constexpr uint32_t kMaxListfileNameLength = 259;

// One archive's listfile names: pointers into a chain of zero-filled text blocks.
struct ListfileNames {
    struct Block {
        char* data;
        uint32_t size;
        uint32_t bytesFree;
        Block* next;
    };
    std::vector<const char*> names;
    Block* head = nullptr;

    ListfileNames() = default;
    ~ListfileNames() { FreeBlocks(); }
    ListfileNames(const ListfileNames&) = delete;
    ListfileNames& operator=(const ListfileNames&) = delete;
    void FreeBlocks();
};

// Splits the text in place: a '\r' or '\n' ends a line (with a '\n' right after it); the byte
// after a break is not itself tested; a last line without a break is dropped.
void SplitListfileLines(ListfileNames* names, char* buffer, int64_t size);
// Reads "(listfile)" of the archive (found inside it) into one block and splits it; true only when
// the read succeeded.
bool LoadListfile(ListfileNames* names, uint64_t handle);
// Replaces the names with those of the buffer; true.
bool LoadListfileFromBuffer(ListfileNames* names, const void* buffer, int64_t size);
// Stores a copy of the name in a 260,000-byte block; null (nothing stored) for a null name or
// one longer than 259 bytes.
const char* AddListfileName(ListfileNames* names, const char* name);

// The first acquire loads the tables and the listfile names (once per archive) and builds the
// name list; every acquire returns whether the list names every used table entry.
bool AcquireNameList(ArchiveRecord* record);
// The last release empties the name list (the listfile names stay).
void ReleaseNameList(ArchiveRecord* record);
void BuildNameList(ArchiveRecord* record);
void BuildNameListFromHet(ArchiveRecord* record);

// n data bytes followed by one 16-byte MD5 per piece of p bytes: n + 16 x ceil(n / p).
int64_t SizeWithMD5Pieces(uint32_t p, int64_t n);
// The MD5 bytes m inside x physical bytes; true when x splits exactly into data and pieces.
bool SplitMD5Pieces(uint64_t* m, uint32_t p, int64_t x);

}  // namespace System_ZFile
