// The space accounting of a writable archive. Sizes of regions are physical bytes: with MD5
// pieces every region's data is followed by one 16-byte MD5 per piece. Positions count from the
// archive start; the first appended region starts right behind the header, wherever the archive
// lies inside its container.
#include <algorithm>
#include <vector>

#include "legacy/archive/archive_tables.h"
#include "legacy/archive/archive_write.h"
#include "legacy/archive/name_list.h"

namespace System_ZFile {

namespace {

// Holds spaceLock for a scope, so that each return path gives it back. The thread that owns a
// critical section may enter it again, which InitializeSpace relies on when it calls
// RebuildFreeSpaceMap.
class SpaceGuard {
public:
    explicit SpaceGuard(ArchiveRecord* record) : record_(record) { EnterCriticalSection(&record_->spaceLock); }
    ~SpaceGuard() { LeaveCriticalSection(&record_->spaceLock); }
    SpaceGuard(const SpaceGuard&) = delete;
    SpaceGuard& operator=(const SpaceGuard&) = delete;

private:
    ArchiveRecord* record_;
};

// Turns a data size into a region size: with pieces of 4096 bytes, 10000 bytes make three pieces
// and take 10000 + 48 = 10048.
int64_t Physical(const ArchiveRecord* record, uint64_t size) {
    return SizeWithMD5Pieces(record->header.md5PieceSize, int64_t(size));
}

}  // namespace

// Takes no lock itself; ReserveSpace calls it with spaceLock held. The result is signed and may
// fall below zero, which makes ReserveSpace refuse.
int64_t GetAvailableSpace(ArchiveRecord* record) {
    if (record->bet) return INT64_MAX;  // packed tables have no size limit
    int64_t space = record->header.formatVersion == 0 ? int64_t(0xFFFFFFFFll) : int64_t(0xFFFFFFFFFFFFll);
    space -= kSpacePerName * int64_t(record->nameList.entries.size());
    space -= kSpacePerHashSlot * int64_t(record->hashEntries.size());
    space -= kSpacePerBlock * int64_t(record->blockEntries.size());
    space -= record->reservedSpace;
    // The "not computed" mark has to count as zero here: cast to a signed value it would be -1 and
    // add a byte.
    space -= int64_t(record->endOfData == ~uint64_t(0) ? 0 : record->endOfData);
    space -= kSpaceHeadroom;
    return space;
}

bool ReserveSpace(ArchiveRecord* record, uint64_t size) {
    SpaceGuard guard(record);
    const int64_t need = Physical(record, size);
    // The check and the booking share one hold of the lock, or two files being created could both
    // be promised the same last bytes.
    if (need > GetAvailableSpace(record)) return false;
    record->reservedSpace += need;
    return true;
}

uint64_t AllocateSpace(ArchiveRecord* record, uint64_t size, bool useFreeMap, bool physical) {
    SpaceGuard guard(record);
    const uint32_t p = record->header.md5PieceSize;
    const uint64_t need = physical ? size : uint64_t(Physical(record, size));
    if (useFreeMap) {
        for (auto it = record->freeSpace.lower_bound(need); it != record->freeSpace.end(); ++it) {
            const uint32_t index = it->second;
            if (index >= record->blockEntries.size()) continue;
            BlockEntry& e = record->blockEntries[index];
            const uint64_t f = uint64_t(SizeWithMD5Pieces(p, int64_t(e.storedSize)));
            if (f == need) {
                // An exact fit uses the region up. Its entry stays in the table with no bytes, so
                // a later rebuild counts nothing for it.
                e.storedSize = 0;
                record->freeSpace.erase(it);
                return e.position;
            }
            if (f < need) continue;
            const uint64_t r = f - need;
            uint64_t m = 0;
            // A larger region is cut only if the remainder is itself data plus MD5s. With
            // 4096-byte pieces a remainder of 4112 is 4096 + 16, but 4120 is too much for one
            // piece (at most 4112) and too little for two (at least 4129), so the search goes on.
            if (SplitMD5Pieces(&m, p, int64_t(r))) {
                record->freeSpace.erase(it);
                const uint64_t position = e.position;
                e.position += need;
                e.storedSize = r - m;
                record->freeSpace.emplace(r, index);
                return position;
            }
        }
    }
    // Appending needs the end that InitializeSpace computes. The bytes move from reserved to used,
    // so the result of GetAvailableSpace stays the same.
    const uint64_t position = record->endOfData;
    record->endOfData += need;
    record->reservedSpace -= int64_t(need);
    return position;
}

void ResizeRegion(ArchiveRecord* record, uint64_t position, uint64_t oldSize, uint64_t newSize, bool physical) {
    SpaceGuard guard(record);
    if (!physical) {
        oldSize = uint64_t(Physical(record, oldSize));
        newSize = uint64_t(Physical(record, newSize));
    }
    // Just the last region can move the end: one at 1000 with 500 bytes, cut to 300, takes the end
    // from 1500 to 1300. For a region further down nothing changes.
    if (record->endOfData == position + oldSize) record->endOfData = position + newSize;
}

// Ends an append whose caller entered spaceLock beforehand; the lock is left here, on the same
// thread. The reservation is given back for the full file size, while the end grows by the stored
// size alone.
void FinishAppend(ArchiveRecord* record, uint64_t storedSize, uint64_t fileSize) {
    record->endOfData += uint64_t(Physical(record, storedSize));
    record->reservedSpace -= Physical(record, fileSize);
    LeaveCriticalSection(&record->spaceLock);
}

void InitializeSpace(ArchiveRecord* record, uint32_t headerSize) {
    SpaceGuard guard(record);
    if (record->endOfData != ~uint64_t(0)) return;
    record->endOfData = headerSize;
    record->reservedSpace = 0;
    const uint32_t count = BlockEntryCount(record);
    for (uint32_t i = 0; i < count; ++i) {
        BlockEntry e;
        if (!GetBlockEntry(record, &e, i)) break;
        // Entries come in table order, not by position. One below the end found so far is passed
        // over, so the end finally lies behind the region placed highest.
        if ((e.flags & BLOCK_EXISTS) && e.position >= record->endOfData) {
            record->endOfData = e.position + uint64_t(Physical(record, e.storedSize));
        }
    }
    RebuildFreeSpaceMap(record);
}

void RebuildFreeSpaceMap(ArchiveRecord* record) {
    SpaceGuard guard(record);
    const uint32_t p = record->header.md5PieceSize;
    std::vector<BlockEntry>& blocks = record->blockEntries;
    std::vector<std::pair<uint64_t, uint32_t>> order;
    order.reserve(blocks.size());
    for (uint32_t i = 0; i < blocks.size(); ++i) order.emplace_back(blocks[i].position, i);
    // Pairs sort by position and then by index, which puts free entries with no existing file
    // between them side by side.
    std::sort(order.begin(), order.end());
    record->freeSpace.clear();
    size_t i = 0;
    while (i < order.size()) {
        // Entries not placed yet (files being created) take no room and end every run.
        auto isFree = [&](size_t k) {
            const BlockEntry& e = blocks[order[k].second];
            return !(e.flags & BLOCK_EXISTS) && e.position != ~uint64_t(0);
        };
        if (!isFree(i)) {
            ++i;
            continue;
        }
        size_t end = i + 1;
        while (end < order.size() && isFree(end)) ++end;
        BlockEntry& first = blocks[order[i].second];
        int64_t total = 0;
        for (size_t k = i; k < end; ++k) total += SizeWithMD5Pieces(p, int64_t(blocks[order[k].second].storedSize));
        uint64_t m = 0;
        size_t rest = i + 1;
        // Two free regions of 4016 and 104 bytes give 4120, which does not split at 4096-byte
        // pieces. Less 32 it is 4088, or 4072 + 16, and the second entry takes the other 32 as 16
        // bytes of data and their MD5.
        if (!SplitMD5Pieces(&m, p, total) && end - i >= 2) {
            // A merged run whose bytes do not split into data and pieces: its second entry keeps a
            // region of 16 bytes of its own behind the rest.
            total -= 32;
            BlockEntry& second = blocks[order[i + 1].second];
            second.position = first.position + uint64_t(total);
            second.storedSize = 16;
            record->freeSpace.emplace(16, order[i + 1].second);
            SplitMD5Pieces(&m, p, total);
            rest = i + 2;
        }
        first.storedSize = uint64_t(total) - m;
        record->freeSpace.emplace(first.storedSize, order[i].second);
        // The remaining entries of the run give their bytes to the first one and are parked,
        // empty, at the end of its region.
        for (size_t k = rest; k < end; ++k) {
            BlockEntry& e = blocks[order[k].second];
            e.position = first.position + uint64_t(total);
            e.storedSize = 0;
        }
        i = end;
    }
}

}  // namespace System_ZFile
