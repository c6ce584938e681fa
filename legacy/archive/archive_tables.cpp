// Loading an archive's tables once, under its lock: the packed HET and BET tables when the open
// asks for them, else the classic hash and block tables with the high-position table, then the
// per-file values of "(attributes)". A load that fails leaves empty tables marked ready.
#include "legacy/archive/archive_tables.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <stdexcept>

#include "foundation/md5.h"
#include "foundation/memory.h"
#include "foundation/string.h"
#include "legacy/archive/archive_error.h"
#include "legacy/archive/inline_buffer.h"
#include "legacy/archive/little_endian.h"
#include "legacy/archive/name_list.h"
#include "legacy/archive/packed_tables.h"
#include "legacy/archive/table_cipher.h"
#include "legacy/compression/compression.h"
#include "legacy/streaming/locality.h"
#include "legacy/file_record.h"
#include "legacy/tarvex_api.h"

namespace System_ZFile {

namespace {

// BuildHashEntryTable looks these up even if the listfile omits them, and accepts that an archive
// lacks them.
const char* const kSpecialNames[] = {"(signature)", "(listfile)", "(attributes)"};

// A table message on standard error, with the archive's name.
void Report(const char* format, const ArchiveRecord* record) {
    std::fprintf(stderr, format, record->name);
    std::fflush(stderr);
}

bool RepairsOff() {
    CRITICAL_SECTION* lock = ZFileGetGlobalOptionsLock();
    EnterCriticalSection(lock);
    const bool off = ZFileGetGlobalOptions()->noRepair != 0;
    LeaveCriticalSection(lock);
    return off;
}

// A writable archive keeps the classic block entries, because the space accounting edits them in
// place.
bool PackedTablesWanted(const ArchiveRecord* record) {
    return (record->openFlags & OPEN_PACKED_TABLES) && !(record->openFlags & OPEN_WRITABLE);
}

// Only the answer 1 counts as local; any other result is treated as not local.
bool IsLocal(const ArchiveRecord* record, uint64_t position, uint64_t size) {
    return Velmora::Streaming::IsRangeLocal(System_Tarvex::StreamOsFile(record->container),
                                            record->archiveOffset + position, size) == 1;
}

// A classic table of `count` 16-byte entries stored in `stored` bytes: read as it is when that is
// its full size, else read, decrypted and decompressed into the entries.
bool ReadTable(ArchiveRecord* record, uint64_t position, uint32_t stored, uint32_t count, uint32_t key,
               const uint8_t* md5, void* out) {
    // The size is computed in 64 bits, since 0x10000000 entries already need 4 GiB and would wrap
    // to 0 in 32 bits.
    const uint64_t full = 16ull * count;
    if (full > 0xFFFFFFFFull || !FitsArchive(record, position, stored)) return false;
    if (stored == full) {
        if (!ReadTableData(record, position, out, stored, md5)) return false;
        DecryptBlock(out, stored, key);
        return true;
    }
    Velmora::InlineBuffer4096 scratch;
    if (stored == 0 || !scratch.Resize(stored)) return false;
    // The MD5 covers the bytes as stored, so it is checked before they are decrypted, and
    // decryption comes before decompression.
    if (!ReadTableData(record, position, scratch.Data(), stored, md5)) return false;
    DecryptBlock(scratch.Data(), stored, key);
    uint32_t size = uint32_t(full);
    // Anything but the exact size fails, as a shorter result would leave part of the caller's
    // entries unfilled.
    return System_ZComp::Decompress(out, &size, scratch.Data(), stored) && size == full;
}

// An HET or BET table: its 12-byte head, then the payload scrambled and perhaps compressed.
bool ReadExtendedTable(ArchiveRecord* record, uint64_t position, uint64_t storedSize, uint32_t key,
                       uint32_t signature, const uint8_t* md5, std::vector<uint8_t>* payload, bool* compressed) {
    if (storedSize < kExtendedTableHeaderSize || storedSize > 0xFFFFFFFFull || !FitsArchive(record, position, storedSize)) {
        return false;
    }
    const uint32_t d = uint32_t(storedSize);
    Velmora::InlineBuffer4096 scratch;
    if (!scratch.Resize(d) || !ReadTableData(record, position, scratch.Data(), d, md5)) return false;
    ExtendedTableHeader head;
    // The head is stored in the clear. Its signature is checked before the body is touched, and
    // the decryption below starts behind the head.
    if (!ReadExtendedTableHeader(scratch.Data(), d, &head) || head.signature != signature) return false;
    uint8_t* body = scratch.Data() + kExtendedTableHeaderSize;
    const uint32_t bodySize = d - kExtendedTableHeaderSize;
    DecryptBlock(body, bodySize, key);
    *compressed = head.payloadSize != bodySize;
    if (!*compressed) {
        payload->assign(body, body + bodySize);
        return true;
    }
    // The payload size comes from the archive itself, so it is bounded before the vector is
    // resized to it.
    if (head.payloadSize == 0 || !FitsUnpacked(record, head.payloadSize)) return false;
    payload->resize(head.payloadSize);
    uint32_t size = head.payloadSize;
    return System_ZComp::Decompress(payload->data(), &size, body, bodySize) && size == head.payloadSize;
}

// Loads both packed tables or neither. The parsed objects stay in local owners until the second
// one succeeds, so a failure on the way leaves the record's pointers as they were and LoadTables
// can turn to the classic tables.
bool LoadPackedTables(ArchiveRecord* record) {
    const ArchiveHeader& h = record->header;
    if (h.betTablePosition == 0 || h.hetTablePosition == 0) return false;
    std::vector<uint8_t> payload;
    bool compressed = false;
    if (!ReadExtendedTable(record, h.betTablePosition, h.betTableStoredSize, BlockTableKey(), kBetSignature,
                           h.betTableMd5, &payload, &compressed)) {
        return false;
    }
    std::unique_ptr<BlockEntryTable> bet(BlockEntryTable::Parse(payload.data(), payload.size(), record->openFlags));
    if (!bet) return false;
    if (!ReadExtendedTable(record, h.hetTablePosition, h.hetTableStoredSize, HashTableKey(), kHetSignature,
                           h.hetTableMd5, &payload, &compressed)) {
        return false;
    }
    std::unique_ptr<HashEntryTable> het(HashEntryTable::Parse(payload.data(), payload.size()));
    if (!het) return false;
    if (compressed) record->tablesStoredCompressed = 1;
    // From here the record owns both objects through raw pointers, and DeletePackedTables frees
    // them.
    record->het = het.release();
    record->bet = bet.release();
    return true;
}

// Clears the pointers after deleting, so a second call does nothing and readers that test bet fall
// back to the classic entries.
void DeletePackedTables(ArchiveRecord* record) {
    delete record->het;
    record->het = nullptr;
    delete record->bet;
    record->bet = nullptr;
}

// The names of the text, or of the archive's "(listfile)" without a text.
void ListNames(ArchiveRecord* record, const char* text, size_t length, ListfileNames* names) {
    if (text) {
        LoadListfileFromBuffer(names, text, int64_t(length));
    } else {
        LoadListfile(names, record->handle);
    }
}

bool IsSpecialName(const char* name) {
    for (const char* special : kSpecialNames) {
        if (Velmora::String::CompareI(name, special) == 0) return true;
    }
    return false;
}

}  // namespace

// Gives 0 for a null record, a folder archive or a size that cannot be told. FitsArchive then
// refuses everything but an empty range at position 0.
uint64_t ArchiveRoom(const ArchiveRecord* record) {
    if (!record || !record->container) return 0;
    const uint64_t size = System_Tarvex::StreamGetSize(record->container);
    return size == ~uint64_t(0) ? 0 : size;
}

bool FitsArchive(const ArchiveRecord* record, uint64_t position, uint64_t size) {
    const uint64_t room = ArchiveRoom(record);
    // Written as a subtraction because position + size could wrap. With room for 1000 bytes,
    // position 900 leaves 100, so a size of 200 is refused.
    return position <= room && size <= room - position;
}

// Unpacked data may be larger than the archive, so the limit is the greater of the archive's size
// and the bound. It keeps a damaged size field from asking for unlimited memory.
bool FitsUnpacked(const ArchiveRecord* record, uint64_t size, uint64_t bound) {
    return size <= std::max<uint64_t>(ArchiveRoom(record), bound);
}

// Puts the record into the state of an archive without files. One hash slot remains, filled with
// ones, so that the table is not empty and the probe mask of FindHashEntry is 0. The header counts
// are overwritten to match.
void ResetTables(ArchiveRecord* record) {
    record->blockEntries.clear();
    DeletePackedTables(record);
    record->header.blockEntryCount = 0;
    HashEntry empty;
    std::memset(&empty, 0xFF, sizeof empty);
    record->hashEntries.assign(1, empty);
    record->header.hashEntryCount = 1;
    record->tablesReset = 1;
    // Ready is set after a failure too. The call that failed returns false, but later calls of
    // InitializeTables return true at once and see the empty tables instead of trying the load
    // again.
    record->tablesReady = 1;
}

// Frees what the record owns through raw pointers. The pointers are cleared, so calling it twice
// does no harm.
void FreeTableObjects(ArchiveRecord* record) {
    if (!record) return;
    DeletePackedTables(record);
    delete record->listfileNames;
    record->listfileNames = nullptr;
}

bool ReadTableData(ArchiveRecord* record, uint64_t position, void* out, uint32_t size, const uint8_t expectedMd5[16]) {
    uint32_t got = 0;
    // A short read fails even when the stream reports success, because the rest of the buffer
    // would hold no table data.
    if (!System_Tarvex::StreamRead(record->container, out, position, size, &got) || got != size) return false;
    // Without a piece size in the header, or without an expected MD5, the bytes are accepted as
    // read.
    if (record->header.md5PieceSize == 0 || !expectedMd5) return true;
    uint8_t md5[16];
    Velmora::Hash::MD5(md5, out, size);
    if (std::memcmp(md5, expectedMd5, 16) == 0) return true;
    if (RepairsOff()) return false;
    // The repair gets the same buffer and the same expected MD5, and its result decides the read.
    // With repairs switched off a mismatch is final.
    return RepairTableData(record, out, position, size, expectedMd5);
}

bool LoadHashTable(ArchiveRecord* record) {
    const ArchiveHeader& h = record->header;
    const uint32_t stored = ClassicHashTableStoredSize(h);
    const uint64_t full = 16ull * h.hashEntryCount;
    if (stored != full) record->tablesStoredCompressed = 1;
    // The entries are allocated only for a table the archive can hold (or, compressed, unpack).
    if (!FitsArchive(record, h.HashTablePosition(), stored) || (stored != full && !FitsUnpacked(record, full))) {
        return false;
    }
    // Sized before the read because ReadTable writes straight into the entries. If the load fails
    // later, LoadTables discards them through ResetTables.
    record->hashEntries.resize(h.hashEntryCount);
    if (!ReadTable(record, h.HashTablePosition(), stored, h.hashEntryCount, HashTableKey(), h.hashTableMd5,
                   record->hashEntries.data())) {
        return false;
    }
    for (HashEntry& entry : record->hashEntries) {
        entry.reserved = 0;
        if (entry.blockIndex != kHashSlotEmpty && entry.blockIndex >= h.blockEntryCount) return false;
    }
    return true;
}

bool LoadBlockTable(ArchiveRecord* record) {
    const ArchiveHeader& h = record->header;
    const uint32_t storedSize = ClassicBlockTableStoredSize(h);
    const uint64_t full = 16ull * h.blockEntryCount;
    if (!FitsArchive(record, h.BlockTablePosition(), std::min<uint64_t>(storedSize, full)) ||
        (storedSize < full && !FitsUnpacked(record, full))) {
        return false;
    }
    // The stored entries are read into a buffer of their own, because the entries in memory have
    // more fields than the 16 bytes on disk.
    std::vector<StoredBlockEntry> stored(h.blockEntryCount);
    if (!ReadTable(record, h.BlockTablePosition(), ClassicBlockTableStoredSize(h), h.blockEntryCount,
                   BlockTableKey(), h.blockTableMd5, stored.data())) {
        return false;
    }
    record->blockEntries.assign(h.blockEntryCount, BlockEntry{});
    for (uint32_t i = 0; i < h.blockEntryCount; ++i) {
        const uint8_t* raw = reinterpret_cast<const uint8_t*>(&stored[i]);
        BlockEntry& e = record->blockEntries[i];
        std::memset(&e, 0, sizeof e);
        // Four little-endian words are decoded byte by byte, whatever the host's order. This gives
        // just the low 32 bits of the position; LoadTables adds the high part afterwards.
        e.position = LittleEndian::Get32(raw);
        e.storedSize = LittleEndian::Get32(raw + 4);
        e.fileSize = LittleEndian::Get32(raw + 8);
        e.flags = LittleEndian::Get32(raw + 12);
    }
    return true;
}

namespace {

// The load itself, under the archive's lock.
bool LoadTables(ArchiveRecord* record) {
    // An archive with a parent loads nothing itself and is ready when its parent is. The parent's
    // lock is taken while this record's lock is held, so the order is child first, then parent;
    // taking them the other way round could deadlock.
    if (record->parentHandle) {
        ArchiveRecord* parent = GetArchivePtr(false, record->parentHandle);
        const bool ready = parent && InitializeTables(parent);
        record->tablesReady = ready ? 1 : 0;
        return ready;
    }
    // Also ends the recursion of a load in progress: BuildHashEntryTable calls FindHashEntry,
    // which calls InitializeTables again on the same thread while tablesReady is still 0. That
    // inner call gets through the lock, finds the entries here and uses them.
    if (!record->hashEntries.empty() || record->bet) return true;
    ArchiveHeader& h = record->header;
    if (h.hashEntryCount == 0 || h.blockEntryCount == 0) {
        Report("Unable to read archive hash/block table: \"%s\"\n", record);
        ResetTables(record);
        return false;
    }
    const bool requireLocal = (record->openFlags & OPEN_REQUIRE_LOCAL) != 0;
    bool packed = false;
    if (h.formatVersion >= 2 && PackedTablesWanted(record)) {
        // Asked before any table is read. Packed tables that are not local fail the load outright;
        // the classic tables are not tried in their place.
        if (requireLocal && (!IsLocal(record, h.betTablePosition, h.betTableStoredSize) ||
                             !IsLocal(record, h.hetTablePosition, h.hetTableStoredSize))) {
            ResetTables(record);
            SetArchiveError(ZFILE_ERROR_NOT_LOCAL, "InitializeTables - not local");
            return false;
        }
        // Damaged or absent packed tables are no error yet, as the classic tables below are still
        // to be tried.
        packed = LoadPackedTables(record);
        if (packed) {
            record->hashEntries.clear();
            record->blockEntries.clear();
        } else {
            DeletePackedTables(record);
        }
    }
    if (!packed) {
        // All classic tables must be local, including the high-position table if there is one,
        // which takes 2 bytes for each block entry.
        if (requireLocal &&
            (!IsLocal(record, h.HashTablePosition(), ClassicHashTableStoredSize(h)) ||
             !IsLocal(record, h.BlockTablePosition(), ClassicBlockTableStoredSize(h)) ||
             (h.highPositionTablePosition && !IsLocal(record, h.highPositionTablePosition, 2ull * h.blockEntryCount)))) {
            ResetTables(record);
            SetArchiveError(ZFILE_ERROR_NOT_LOCAL, "InitializeTables - not local");
            return false;
        }
        if (!LoadHashTable(record)) {
            Report("Unable to read archive hash table: \"%s\"\n", record);
            ResetTables(record);
            return false;
        }
        if (!LoadBlockTable(record)) {
            Report("Unable to read archive block table: \"%s\"\n", record);
            ResetTables(record);
            return false;
        }
        // Position 0 means that there is no such table and that the 32-bit positions are already
        // complete.
        if (h.highPositionTablePosition != 0) {
            if (!FitsArchive(record, h.highPositionTablePosition, 2ull * h.blockEntryCount)) {
                Report("Unable to read extended block table: \"%s\"\n", record);
                ResetTables(record);
                return false;
            }
            std::vector<uint8_t> high(2ull * h.blockEntryCount);
            if (!ReadTableData(record, h.highPositionTablePosition, high.data(), uint32_t(high.size()),
                               h.highPositionTableMd5)) {
                Report("Unable to read extended block table: \"%s\"\n", record);
                ResetTables(record);
                return false;
            }
            // The 16-bit value goes above the low 32 bits: a low part of 0x1000 and a high part of
            // 2 give 0x200001000.
            for (uint32_t i = 0; i < h.blockEntryCount; ++i) {
                record->blockEntries[i].position += uint64_t(LittleEndian::Get16(&high[2 * i])) << 32;
            }
        }
        // The classic tables were read although packed ones are wanted, so packed ones are built
        // in memory. If just the BET can be built, the hash entries stay and lead into it by block
        // index.
        if (PackedTablesWanted(record) && BuildBlockEntryTable(record, true)) {
            // The HET replaces the classic hash entries only when it names every one of them.
            BuildHashEntryTable(record, nullptr, 0, true);
        }
    }
    // Attributes are extras: if they cannot be read, this is reported and the load still succeeds.
    if (!ZFileGetGlobalOptions()->skipAttributes && !ReadAttributes(record, requireLocal)) {
        Report("Unable to read extra attributes: \"%s\"\n", record);
    }
    record->tablesReset = 0;
    // Set after all else, because InitializeTables lets other threads pass without the lock as
    // soon as they see it.
    record->tablesReady = 1;
    return true;
}

}  // namespace

// Loads on first use. The first test takes no lock and serves the usual case; the second, under
// the lock, catches a thread that waited while another one did the load.
bool InitializeTables(ArchiveRecord* record) {
    if (!record) return false;
    if (record->tablesReady) return true;
    EnterCriticalSection(&record->lock);
    // Declared outside the try block, so the lock is still held while the handler resets the
    // tables, and is left on every return.
    struct Leave {
        ArchiveRecord* r;
        ~Leave() { LeaveCriticalSection(&r->lock); }
    } leave{record};
    if (record->tablesReady) return true;
    // Every size is checked against the archive before it is allocated; memory that still runs
    // out fails the load like a damaged table, never the process.
    try {
        return LoadTables(record);
    } catch (const std::exception&) {
        Report("Unable to read archive hash/block table: \"%s\"\n", record);
        ResetTables(record);
        return false;
    }
}

// Tells whether a reader of the classic tables reaches each file the stored BET lists. Entries are
// matched by index: an existing BET entry must have a classic block of the same index that some
// hash entry points to. With three classic blocks, an existing BET entry 3 gives false. If there
// is no usable BET to compare with, the answer is true.
bool ClassicTablesNameEveryPackedFile(ArchiveRecord* record) {
    const ArchiveHeader& h = record->header;
    if (h.formatVersion < 2 || h.betTablePosition == 0 || !InitializeTables(record)) return true;
    std::vector<uint8_t> payload;
    bool compressed = false;
    if (!ReadExtendedTable(record, h.betTablePosition, h.betTableStoredSize, BlockTableKey(), kBetSignature,
                           h.betTableMd5, &payload, &compressed)) {
        return true;  // no packed table a reader could take instead
    }
    std::unique_ptr<BlockEntryTable> bet(BlockEntryTable::Parse(payload.data(), payload.size(), 0));
    if (!bet) return true;
    const size_t classic = record->blockEntries.size();
    std::vector<uint8_t> named(classic, 0);
    for (const HashEntry& e : record->hashEntries) {
        if (e.blockIndex < classic) named[e.blockIndex] = 1;
    }
    for (uint32_t i = 0; i < bet->EntryCount(); ++i) {
        BlockEntry entry;
        if (bet->GetEntry(i, &entry) && (entry.flags & BLOCK_EXISTS) && (i >= classic || !named[i])) return false;
    }
    return true;
}

// Returns the slot of a name, or -1 if the tables fail to load, are empty or lack the name. It
// probes from the home slot upwards and wraps at the end: with 8 slots and home slot 6 it visits
// 6, 7, 0, 1 until it meets an empty slot.
int64_t FindHashEntry(ArchiveRecord* record, const char* name, bool allowFallback) {
    if (!record || !InitializeTables(record)) return -1;
    const std::vector<HashEntry>& entries = record->hashEntries;
    if (entries.empty()) return -1;
    // The mask stands in for a modulo and matches it when the count is a power of two.
    const uint32_t mask = uint32_t(entries.size() - 1);
    uint32_t i = HashString(name, HASH_HOME_SLOT) & mask;
    const uint32_t start = i;
    if (entries[i].blockIndex == kHashSlotEmpty) return -1;
    const uint32_t a = HashString(name, HASH_NAME_A);
    const uint32_t b = HashString(name, HASH_NAME_B);
    int64_t best = -1;
    // A table whose count is no power of two could cycle without reaching the start again: no
    // probe runs longer than the table.
    for (size_t steps = 0; steps < entries.size(); ++steps) {
        const HashEntry& e = entries[i];
        // A deleted slot does not match, but the probe goes on past it, since names placed behind
        // it must stay reachable.
        if (e.hashA == a && e.hashB == b && e.blockIndex != kHashSlotDeleted) {
            if (e.locale == record->currentLocale && e.platform == record->currentPlatform) return i;
            // A neutral entry, with 0 for locale or platform, is remembered while the search for
            // an exact match goes on. If there are several, the last one wins.
            if (allowFallback && (e.locale == 0 || e.locale == record->currentLocale) &&
                (e.platform == 0 || e.platform == record->currentPlatform)) {
                best = i;
            }
        }
        i = (i + 1) & mask;
        if (i == start || entries[i].blockIndex == kHashSlotEmpty) break;
    }
    return best;
}

// The BET goes first because the classic entries may have been cleared once it exists; the other
// accessors follow the same order.
uint32_t BlockEntryCount(const ArchiveRecord* record) {
    if (!record) return 0;
    return record->bet ? record->bet->EntryCount() : uint32_t(record->blockEntries.size());
}

bool GetBlockEntry(const ArchiveRecord* record, BlockEntry* out, uint32_t index) {
    if (!record || !out) return false;
    if (record->bet) return record->bet->GetEntry(index, out);
    if (index >= record->blockEntries.size()) return false;
    *out = record->blockEntries[index];
    return true;
}

// The BET takes the time only if the archive was opened to keep times, while a classic entry has
// the field in any case. An index past the classic entries is ignored.
void SetBlockTime(ArchiveRecord* record, uint32_t index, uint64_t time) {
    if (record->bet) {
        if (record->openFlags & OPEN_KEEP_TIME) record->bet->SetTime(index, time);
    } else if (index < record->blockEntries.size()) {
        record->blockEntries[index].fileTime = time;
    }
}

void ClearModifiedFlag(ArchiveRecord* record, uint32_t blockIndex) {
    if (!record) return;
    if (record->bet) {
        if (record->openFlags & OPEN_KEEP_MODIFIED) record->bet->ClearModified(blockIndex);
    } else if (blockIndex < record->blockEntries.size()) {
        record->blockEntries[blockIndex].modified = 0;
    }
}

// Expects loaded tables: with neither hash entries nor packed tables it answers "absent". Absent
// is the largest signed value, so that a caller looking for the lowest position needs no special
// case.
int64_t GetSpecialFileOffset(ArchiveRecord* record, const char* name) {
    constexpr int64_t kAbsent = 0x7FFFFFFFFFFFFFFFll;
    int64_t block = -1;
    if (!record->hashEntries.empty()) {
        // The hash entries are preferred if there are any, even beside a BET, because LoadTables
        // can leave that mixture when the HET could not be built.
        const int64_t slot = FindHashEntry(record, name, true);
        if (slot >= 0) block = record->hashEntries[size_t(slot)].blockIndex;
    } else if (record->het && record->bet) {
        block = record->het->Find(HetNameHash(name), *record->bet);
    }
    BlockEntry entry;
    if (block < 0 || !GetBlockEntry(record, &entry, uint32_t(block))) return kAbsent;
    return int64_t(entry.position);
}

// The lowest position of the three files, or the largest signed value if the archive has none of
// them.
int64_t GetFirstSpecialFileOffset(ArchiveRecord* record) {
    int64_t first = 0x7FFFFFFFFFFFFFFFll;
    for (const char* name : {"(attributes)", "(listfile)", "(signature)"}) {
        const int64_t at = GetSpecialFileOffset(record, name);
        if (at < first) first = at;
    }
    return first;
}

uint64_t MD5PieceTableSize(const ArchiveRecord* record, int64_t size) {
    const uint32_t p = record ? record->header.md5PieceSize : 0;
    if (p == 0 || size <= 0) return 0;
    // Rounds up to whole pieces: 10000 bytes in pieces of 4096 need 3 MD5s, or 48 bytes, and
    // exactly 8192 need 2, or 32 bytes.
    return ((uint64_t(size) - 1) / p + 1) * 16;
}

uint64_t MD5PieceTableOffset(const ArchiveRecord* record, uint64_t position) {
    const uint32_t p = record ? record->header.md5PieceSize : 0;
    // Finds the MD5 of the piece that holds the position: 10000 lies in piece 2, counted from 0,
    // whose MD5 starts at byte 32.
    return p == 0 ? 0 : position / p * 16;
}

bool ReadAttributes(ArchiveRecord* record, bool requireLocal) {
    HZFILE file = nullptr;
    // Also while the archive is being opened (its open count still 0).
    if (ZFileOpenFile("(attributes)", 0x10, record->handle, &file) == 0) {
        // An archive without the file is fine and gives true. One that has it but cannot open it
        // gives false.
        return ZFileFileExists("(attributes)", record->handle) == 0;
    }
    std::unique_ptr<HZFILERecord, bool (*)(HZFILE)> guard(file, ZFileCloseFile);
    const uint32_t n = BlockEntryCount(record);
    const uint64_t size = System_Tarvex::StreamGetSize(file->stream);
    // The size is held against the block count before the buffer is allocated: for 10 blocks, up
    // to 5128 bytes are accepted.
    if (size < 8 || size > uint64_t(n) * 512 + 8) return false;
    if (requireLocal && Velmora::Streaming::IsArchiveFileLocal(file) != 1) return false;
    std::vector<uint8_t> data(size);
    uint32_t got = 0;
    if (!ZFileReadFile(file, data.data(), uint32_t(size), &got) || got != size) return false;
    // The bytes are copied by now, so the file is closed before they are parsed; the guard closes
    // it on the earlier returns.
    guard.reset();
    Attributes attributes;
    if (!System_ZFile::ReadAttributes(data.data(), data.size(), n, &attributes)) return false;
    // Records the kinds the archive had, even those the open flags leave out of the BET below.
    record->attributeKinds = attributes.flags & 0xF;
    const uint32_t flags = record->openFlags;
    for (uint32_t i = 0; i < n; ++i) {
        if (!attributes.crc32.empty()) {
            if (record->bet) {
                if (flags & OPEN_KEEP_CRC32) record->bet->SetCrc32(i, attributes.crc32[i]);
            } else {
                record->blockEntries[i].crc32 = attributes.crc32[i];
            }
        }
        if (!attributes.fileTime.empty()) SetBlockTime(record, i, attributes.fileTime[i]);
        if (!attributes.md5.empty()) {
            if (record->bet) {
                if (flags & OPEN_KEEP_MD5) record->bet->SetMd5(i, &attributes.md5[size_t(i) * 16]);
            } else {
                std::memcpy(record->blockEntries[i].md5, &attributes.md5[size_t(i) * 16], 16);
            }
        }
        if (i + 1 < n && i < attributes.deltaFlag.size() && attributes.deltaFlag[i]) {
            if (record->bet) {
                if (flags & OPEN_KEEP_DELTA) record->bet->SetDelta(i);
            } else {
                record->blockEntries[i].deltaFlag = 1;
            }
        }
    }
    // Runs after all values are stored, so that entries just loaded do not count as changed.
    for (uint32_t i = 0; i < n; ++i) ClearModifiedFlag(record, i);
    return true;
}

// Builds the new table aside and replaces the old one on success alone, so a failure leaves both
// the BET and the block entries untouched. Dropping the entries saves holding the data twice, as
// reads prefer the BET from then on.
bool BuildBlockEntryTable(ArchiveRecord* record, bool dropBlockEntries) {
    std::unique_ptr<BlockEntryTable> bet(new BlockEntryTable());
    if (!bet->Build(record->blockEntries.data(), uint32_t(record->blockEntries.size()), record->openFlags)) {
        return false;
    }
    delete record->bet;
    record->bet = bet.release();
    if (dropBlockEntries) record->blockEntries.clear();
    return true;
}

// Builds an HET by looking up each known name in the classic hash table and inserting its name
// hash with the block index found. It needs the BET, which takes part in the inserts, and classic
// hash entries to search. Any failure keeps the old HET and the hash entries.
bool BuildHashEntryTable(ArchiveRecord* record, const char* text, size_t length, bool dropHashEntries) {
    BlockEntryTable* bet = record->bet;
    if (!bet) return false;
    // Of the 64-bit name hash 56 bits are the tail, which leaves 8.
    bet->SetTailWidth(64 - 8);
    std::unique_ptr<HashEntryTable> het(new HashEntryTable());
    if (!het->Create(bet->EntryCount(), 64)) return false;
    ListfileNames names;
    ListNames(record, text, length, &names);
    // The pointers are borrowed from names, which has to outlive this list.
    std::vector<const char*> all(names.names.begin(), names.names.end());
    for (const char* special : kSpecialNames) {
        bool listed = false;
        // Compared without regard to case, so a special name the listfile already has is not
        // inserted a second time.
        for (const char* name : names.names) listed = listed || Velmora::String::CompareI(name, special) == 0;
        if (!listed) all.push_back(special);
    }
    std::set<int64_t> reached;
    for (const char* name : all) {
        const int64_t slot = FindHashEntry(record, name, true);
        // A special file may be absent, but a listed name that is not in the table ends the build.
        if (slot < 0) {
            if (IsSpecialName(name)) continue;
            return false;
        }
        if (!het->Insert(HetNameHash(name), record->hashEntries[size_t(slot)].blockIndex, bet)) return false;
        // A set of slots, so a name listed twice counts once in the comparison below.
        reached.insert(slot);
    }
    size_t used = 0;
    for (const HashEntry& e : record->hashEntries) used += e.blockIndex < kHashSlotDeleted ? 1 : 0;
    // With 5 used slots and names for 4, one file could no longer be found through the HET, so the
    // classic entries stay. A name present in several locales has the same effect, since each
    // lookup returns one slot.
    if (reached.size() < used) return false;
    delete record->het;
    record->het = het.release();
    if (dropHashEntries) record->hashEntries.clear();
    return true;
}

}  // namespace System_ZFile
