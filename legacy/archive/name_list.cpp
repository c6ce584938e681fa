// "(listfile)" names and the archive's name list. The listfile text is kept as one block and cut
// into names in place; names added later go into 260,000-byte blocks. The name list matches the
// names against the tables by their two name hashes.
#include "legacy/archive/name_list.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "foundation/memory.h"
#include "foundation/string.h"
#include "legacy/archive/archive_tables.h"
#include "legacy/archive/packed_tables.h"
#include "legacy/archive/table_cipher.h"
#include "legacy/file_record.h"
#include "legacy/tarvex_api.h"

namespace System_ZFile {

namespace {

// Makes an unlinked block whose bytes are all zero and all count as free; AddListfileName relies
// on those zeros to end the names it copies. Size 0 still allocates one byte.
ListfileNames::Block* NewBlock(uint32_t size) {
    char* data = static_cast<char*>(Velmora::Memory::AllocateEx(size ? size : 1, Velmora::Memory::FLAG_ZERO,
                                                                "ListfileNames", __FILE__, __LINE__));
    if (!data) return nullptr;
    ListfileNames::Block* block = new ListfileNames::Block{data, size, size, nullptr};
    return block;
}

// Names from outside go to standard error with their control bytes shown as escapes.
void PrintEscaped(const char* format, const char* text) {
    char escaped[1100];
    size_t n = 0;
    // Stops while there is still room for a four-character escape and the final zero, so longer
    // text is cut. A 259-byte name fits even when every byte becomes \xNN: 1036 characters.
    for (const char* p = text; *p && n + 5 < sizeof escaped; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (c < 0x20 || c == 0x7F || c == '"' || c == '\\') {
            if (c == '\\') {
                escaped[n++] = '\\';
                escaped[n++] = '\\';
            } else if (c == '"') {
                escaped[n++] = '\\';
                escaped[n++] = '"';
            } else {
                n += size_t(std::snprintf(escaped + n, sizeof escaped - n, "\\x%02X", c));
            }
        } else {
            escaped[n++] = char(c);
        }
    }
    escaped[n] = '\0';
    std::fprintf(stderr, format, escaped);
    std::fflush(stderr);
}

// The longest "(listfile)" the archive's tables can name: a line per hash slot or block entry.
uint64_t LongestListfile(uint64_t handle) {
    const ArchiveRecord* record = GetArchivePtr(false, handle);
    // For a record with a parent handle the parent's tables set the limit; without a record the
    // limit is 0 and only an empty listfile passes.
    if (record && record->parentHandle) record = GetArchivePtr(false, record->parentHandle);
    if (!record) return 0;
    const uint64_t slots = std::max<uint64_t>({record->hashEntries.size(), record->header.hashEntryCount,
                                               BlockEntryCount(record)});
    // One line more than there are slots, each with two bytes for its break: 16 slots allow 17 x
    // 261 = 4437 bytes.
    return (slots + 1) * (kMaxListfileNameLength + 2);
}

const char* const kSpecialNames[] = {"(listfile)", "(attributes)", "(signature)", "(patch_metadata)"};

}  // namespace

// Leaves head null, so a second call does nothing. The names vector is not touched and its
// pointers into the blocks dangle afterwards; a caller that goes on using the object must clear
// it.
void ListfileNames::FreeBlocks() {
    while (head) {
        Block* next = head->next;
        Velmora::Memory::Free(head->data);
        delete head;
        head = next;
    }
}

// Appends pointers into buffer rather than copies, so the buffer must outlive the names. Each name
// ends at the zero written over its line break, which is why the text needs no terminator of its
// own.
void SplitListfileLines(ListfileNames* names, char* buffer, int64_t size) {
    int64_t start = 0;
    int64_t i = 0;
    while (i < size) {
        if (buffer[i] == '\r' || buffer[i] == '\n') {
            buffer[i] = '\0';
            ++i;
            if (i < size && buffer[i] == '\n') {
                buffer[i] = '\0';
                ++i;
            }
            names->names.push_back(buffer + start);
            start = i;
            ++i;  // the byte at the new line's start is not tested
        } else {
            ++i;
        }
    }
}

bool LoadListfile(ListfileNames* names, uint64_t handle) {
    HZFILE file = nullptr;
    if (ZFileOpenFile("(listfile)", 0x10, handle, &file) != 1) {
        ZFileCloseFile(file);
        return false;
    }
    const uint64_t fileSize = ZFileGetFileSize(file);
    // One line per name the tables can hold, each at most a longest name and its line break: a
    // longer "(listfile)" is damaged and is not read.
    if (fileSize > LongestListfile(handle)) {
        ZFileCloseFile(file);
        return false;
    }
    const uint32_t size = uint32_t(fileSize);
    ListfileNames::Block* block = NewBlock(size);
    bool ok = false;
    if (block) {
        uint32_t got = 0;
        // A short read counts as a failure. The block is linked into the chain only after success,
        // so the failure branch can free it without leaving names that point into it.
        ok = size == 0 || (ZFileReadFile(file, block->data, size, &got) && got == size);
        if (ok) {
            // No free bytes: AddListfileName passes over this block and never writes into the
            // loaded text.
            block->bytesFree = 0;
            block->next = names->head;
            names->head = block;
            SplitListfileLines(names, block->data, size);
        } else {
            Velmora::Memory::Free(block->data);
            delete block;
        }
    }
    ZFileCloseFile(file);
    return ok;
}

bool LoadListfileFromBuffer(ListfileNames* names, const void* buffer, int64_t size) {
    // The names go first because they point into the blocks freed next. The new text is copied, so
    // the caller keeps its own buffer.
    names->names.clear();
    names->FreeBlocks();
    if (size < 0) size = 0;
    ListfileNames::Block* block = NewBlock(uint32_t(size));
    if (!block) return true;
    if (size) std::memcpy(block->data, buffer, size_t(size));
    block->bytesFree = 0;
    names->head = block;
    SplitListfileLines(names, block->data, size);
    return true;
}

const char* AddListfileName(ListfileNames* names, const char* name) {
    if (!name) return nullptr;
    const size_t length = std::strlen(name);
    // A name longer than the format's names would never fit a block.
    if (length > kMaxListfileNameLength) return nullptr;
    if (!names->head && !(names->head = NewBlock(kListfileBlockSize))) return nullptr;
    ListfileNames::Block* block = names->head;
    // Asks for more than length + 1 free bytes, so a block is never filled to its last byte:
    // 259-byte names take 260 bytes each and the 1000th moves to the next block. A fresh block has
    // room for any accepted name, which ends the loop.
    while (block->bytesFree <= length + 1) {
        if (!block->next && !(block->next = NewBlock(kListfileBlockSize))) return nullptr;
        block = block->next;
    }
    // Free bytes lie at the block's end, so the first one is at size - bytesFree. Only the
    // characters are copied; the extra byte counted below is the terminator, already zero from the
    // allocation.
    char* at = block->data + block->size - block->bytesFree;
    std::memcpy(at, name, length);
    block->bytesFree -= uint32_t(length + 1);
    names->names.push_back(at);
    return at;
}

bool AcquireNameList(ArchiveRecord* record) {
    // The count rises before anything can fail, so an acquire that returns false still needs its
    // ReleaseNameList. Nested acquires reuse the stored answer.
    if (record->nameList.acquireCount++ > 0) return record->nameListComplete != 0;
    // Tables come before names: the listfile's size limit and both builders read them.
    InitializeTables(record);
    if (!record->listfileNames) {
        // The object stays even when LoadListfile fails, so a missing or damaged listfile is not
        // tried again by later acquires.
        record->listfileNames = new ListfileNames();
        LoadListfile(record->listfileNames, record->handle);
    }
    // The hash table is preferred when it has entries; the HET path serves only archives without
    // them.
    if (record->hashEntries.empty() && record->het) {
        BuildNameListFromHet(record);
    } else {
        BuildNameList(record);
    }
    return record->nameListComplete != 0;
}

void ReleaseNameList(ArchiveRecord* record) {
    if (--record->nameList.acquireCount <= 0) {
        record->nameList.entries.clear();
        record->nameListComplete = 0;
    }
}

// Sorts the used hash slots by their combined name hashes, then looks each name up by binary
// search and ticks off the slots it accounts for. Slots still unticked at the end have no known
// name, which makes the list incomplete.
void BuildNameList(ArchiveRecord* record) {
    struct Slot {
        uint64_t key;  // hash B in the high half
        uint32_t index;
        bool seen;
    };
    std::vector<Slot> slots;
    for (uint32_t i = 0; i < record->hashEntries.size(); ++i) {
        const HashEntry& e = record->hashEntries[i];
        if (e.blockIndex < kHashSlotDeleted) slots.push_back({uint64_t(e.hashB) << 32 | e.hashA, i, false});
    }
    size_t unmatched = slots.size();
    // Among slots with equal keys the lowest table index comes first, and that slot supplies the
    // block index match returns.
    std::sort(slots.begin(), slots.end(),
              [](const Slot& a, const Slot& b) { return a.key != b.key ? a.key < b.key : a.index < b.index; });
    // Marks every slot of the name; the first one's block index, or -1 for none.
    auto match = [&](const char* name) -> int64_t {
        const uint64_t key = uint64_t(HashString(name, HASH_NAME_B)) << 32 | HashString(name, HASH_NAME_A);
        auto it = std::lower_bound(slots.begin(), slots.end(), key, [](const Slot& s, uint64_t k) { return s.key < k; });
        if (it == slots.end() || it->key != key) return -1;
        const int64_t block = record->hashEntries[it->index].blockIndex;
        for (; it != slots.end() && it->key == key; ++it) {
            // A slot is counted down once, however often its name comes up; otherwise a special
            // name that the listfile also holds would take unmatched below the true count and wrap
            // it at 0.
            if (!it->seen) {
                it->seen = true;
                --unmatched;
            }
        }
        return block;
    };
    std::vector<NameList::Entry>& list = record->nameList.entries;
    list.clear();
    list.reserve(4);
    // Special names are tried without help from the listfile, so their slots count as matched even
    // when it omits them. Their entries carry 0xFFFFFFFF instead of a block index.
    for (const char* special : kSpecialNames) {
        if (match(special) >= 0) list.push_back({special, 0xFFFFFFFFu});
    }
    const std::vector<const char*>& names = record->listfileNames ? record->listfileNames->names
                                                                  : std::vector<const char*>();
    list.reserve(list.size() + names.size());
    for (const char* name : names) {
        const int64_t block = match(name);
        if (block >= 0) {
            list.push_back({name, uint32_t(block)});
        } else {
            PrintEscaped("Listfile references unknown file \"%s\"!\n", name);
        }
    }
    // For names that compare equal the block index decides, so a special name found in the
    // listfile too appears twice, the entry with the real block index ahead of the 0xFFFFFFFF one.
    std::sort(list.begin(), list.end(), [](const NameList::Entry& a, const NameList::Entry& b) {
        const int c = Velmora::String::CompareI(a.name.c_str(), b.name.c_str());
        return c != 0 ? c < 0 : a.blockIndex < b.blockIndex;
    });
    if (unmatched != 0) {
        PrintEscaped("Archive \"%s\" has an incomplete listfile!\n", record->name);
        record->nameListComplete = 0;
    } else {
        record->nameListComplete = 1;
    }
}

// Looks each listfile name up by its HET hash. Unlike BuildNameList it keeps the listfile's order,
// prints nothing, and keeps a name the tables lack, with 0xFFFFFFFF as its block index. Without
// names, HET or BET the list stays empty.
void BuildNameListFromHet(ArchiveRecord* record) {
    std::vector<NameList::Entry>& list = record->nameList.entries;
    list.clear();
    if (record->listfileNames && record->het && record->bet) {
        for (const char* name : record->listfileNames->names) {
            if (Velmora::String::CompareI(name, "(signature)") == 0 || Velmora::String::CompareI(name, "(listfile)") == 0 ||
                Velmora::String::CompareI(name, "(attributes)") == 0) {
                continue;
            }
            const int64_t block = record->het->Find(HetNameHash(name), *record->bet);
            list.push_back({name, block < 0 ? 0xFFFFFFFFu : uint32_t(block)});
        }
    }
    record->nameListComplete = 1;
}

// A last partial piece gets a full MD5: 10000 bytes in pieces of 4096 make 3 pieces and 10048
// bytes in all. A piece size of 0 means no MD5s, so n comes back unchanged.
int64_t SizeWithMD5Pieces(uint32_t p, int64_t n) {
    if (p == 0 || n <= 0) return n;
    return n + 16 * ((n + p - 1) / p);
}

bool SplitMD5Pieces(uint64_t* m, uint32_t p, int64_t x) {
    // Nothing to split: all bytes count as data, and the split is exact.
    if (p == 0 || x <= 0) {
        *m = 0;
        return true;
    }
    *m = 16 * uint64_t((x + p + 16 - 1) / (int64_t(p) + 16));
    // The count above takes every piece as p + 16 bytes, rounded up; rebuilding the total exposes
    // sizes no data length can give. With p = 4096, x = 4129 gives 2 pieces, m = 32 and 4097 data
    // bytes, which rebuild to 4129. m is set even when the result is false.
    return SizeWithMD5Pieces(p, x - int64_t(*m)) == x;
}

}  // namespace System_ZFile
