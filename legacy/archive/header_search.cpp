// Finding where an archive begins inside its container file, checking the candidate header, and
// finishing the open. A container that is a program is searched behind the program's own image.
// The container is looked at in 4096-byte windows; a window is fetched again
// only when the search leaves it. The first window is read on its own (most archives start
// there); once the search moves on, windows come out of reads of 1 MiB, so a program with its
// archive far behind its start costs a few large reads rather than one read per window.
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "foundation/file.h"
#include "foundation/format.h"
#include "legacy/archive/archive_error.h"
#include "legacy/archive/archive_record.h"
#include "legacy/archive/little_endian.h"
#include "legacy/archive/md5_digest.h"
#include "legacy/streaming/locality.h"
#include "legacy/tarvex_api.h"

namespace System_ZFile {

namespace {

using LittleEndian::Get16;
using LittleEndian::Get32;
using LittleEndian::Get64;

constexpr uint32_t kStreamingErrorCategory = 21;

void Fail(uint32_t code, const char* format, const char* argument) { SetArchiveError(code, format, argument); }

// The read failed in the transport: told by an error the read itself added, not by one an earlier
// call of the thread left in the chain (a read past the data's end fails without one).
bool StreamingFailed(int32_t before) {
    return ErrorChainHasCategorySince(before, kStreamingErrorCategory);
}

bool RepairsAllowed(uint32_t flags) {
    CRITICAL_SECTION* lock = ZFileGetGlobalOptionsLock();
    EnterCriticalSection(lock);
    const bool noRepair = ZFileGetGlobalOptions()->noRepair != 0;
    LeaveCriticalSection(lock);
    return !noRepair && !(flags & OPEN_REQUIRE_LOCAL);
}

uint64_t RoundUp512(uint64_t n) { return (n + kHeaderAlignment - 1) / kHeaderAlignment * kHeaderAlignment; }

constexpr uint32_t kSearchReadAhead = 1u << 20;

// Fetches the search's windows: the same bytes and short ends as reading each window itself.
class WindowSource {
public:
    // aheadAllowed false (only local bytes may be read): every window is read on its own.
    WindowSource(const System_Tarvex::IOStreamRef& container, bool aheadAllowed)
        : m_container(container), m_aheadAllowed(aheadAllowed) {}

    // The window's bytes are read into `own`, or found in the read-ahead without a copy: *bytes
    // points at them, valid until the next Read.
    bool Read(uint8_t* own, uint64_t p, const uint8_t** bytes, uint32_t* got) {
        if (m_reads++ == 0 || !m_aheadAllowed || !Fill(p)) {
            *bytes = own;
            return System_Tarvex::StreamRead(m_container, own, p, kHeaderSearchWindow, got);
        }
        const uint64_t at = p - m_position;
        *got = static_cast<uint32_t>(std::min<uint64_t>(kHeaderSearchWindow, m_bytes - at));
        *bytes = m_ahead.get() + at;
        return true;
    }

private:
    // The read-ahead holds the window at p, or all there is from p on; false when it cannot be
    // had (no memory, a failed read: the window is then read on its own).
    bool Fill(uint64_t p) {
        if (m_valid && p >= m_position) {
            const uint64_t at = p - m_position;
            if (at + kHeaderSearchWindow <= m_bytes || (m_bytes < kSearchReadAhead && at <= m_bytes)) return true;
        }
        m_valid = false;
        if (!m_ahead) {
            // Not cleared: every byte handed out was read into it first.
            m_ahead.reset(new (std::nothrow) uint8_t[kSearchReadAhead]);
            if (!m_ahead) return false;
        }
        uint32_t got = 0;
        if (!System_Tarvex::StreamRead(m_container, m_ahead.get(), p, kSearchReadAhead, &got)) return false;
        m_position = p;
        m_bytes = got;
        m_valid = true;
        return true;
    }

    const System_Tarvex::IOStreamRef& m_container;
    const bool m_aheadAllowed;
    std::unique_ptr<uint8_t[]> m_ahead;
    uint64_t m_position = 0;
    uint32_t m_bytes = 0;
    bool m_valid = false;
    uint32_t m_reads = 0;
};

// Where the program image at the container's start ends: the ELF header, its program and section
// header tables and the file bytes of every segment and section, as its headers tell them; 0 when
// the container does not start with a 64-bit little-endian ELF image whose parts all lie in it.
// A program carries an archive behind its own bytes: a setup program searching itself then reads
// a few kilobytes of headers instead of every byte of its code and data.
uint64_t ProgramImageEnd(const System_Tarvex::IOStreamRef& container, uint64_t f) {
    constexpr uint32_t kElfHeaderSize = 64, kProgramHeaderSize = 56, kSectionHeaderSize = 64;
    constexpr uint32_t kSectionNoBits = 8;
    uint8_t header[kElfHeaderSize];
    uint32_t got = 0;
    if (f == ~uint64_t(0) || f < kElfHeaderSize || !System_Tarvex::StreamRead(container, header, 0, kElfHeaderSize, &got) ||
        got != kElfHeaderSize) {
        return 0;
    }
    if (std::memcmp(header, "\x7f" "ELF", 4) != 0 || header[4] != 2 || header[5] != 1) return 0;
    const auto within = [f](uint64_t offset, uint64_t size) { return offset <= f && size <= f - offset; };
    uint64_t end = kElfHeaderSize;
    // Reads one header table whole (at most 65535 entries of its fixed size) and folds in the
    // file range each entry covers.
    const auto table = [&](uint64_t offset, uint16_t entrySize, uint16_t count, uint32_t expectedSize,
                           auto&& range) -> bool {
        if (count == 0) return true;
        if (entrySize != expectedSize || !within(offset, uint64_t(entrySize) * count)) return false;
        const uint32_t size = uint32_t(entrySize) * count;
        std::unique_ptr<uint8_t[]> entries(new (std::nothrow) uint8_t[size]);
        if (!entries || !System_Tarvex::StreamRead(container, entries.get(), offset, size, &got) || got != size) {
            return false;
        }
        end = std::max(end, offset + size);
        for (uint32_t i = 0; i < count; ++i) {
            uint64_t start = 0, length = 0;
            if (!range(entries.get() + uint64_t(i) * entrySize, &start, &length)) continue;
            if (!within(start, length)) return false;
            end = std::max(end, start + length);
        }
        return true;
    };
    const bool segments = table(Get64(header + 32), Get16(header + 54), Get16(header + 56), kProgramHeaderSize,
                                [](const uint8_t* entry, uint64_t* start, uint64_t* length) {
                                    *start = Get64(entry + 8);
                                    *length = Get64(entry + 32);
                                    return true;
                                });
    // A section table of more than 65535 entries keeps its count elsewhere: not followed.
    if (!segments || (Get16(header + 60) == 0 && Get64(header + 40) != 0)) return 0;
    const bool sections = table(Get64(header + 40), Get16(header + 58), Get16(header + 60), kSectionHeaderSize,
                                [](const uint8_t* entry, uint64_t* start, uint64_t* length) {
                                    if (Get32(entry + 4) == kSectionNoBits) return false;  // no file bytes
                                    *start = Get64(entry + 24);
                                    *length = Get64(entry + 32);
                                    return true;
                                });
    return sections ? end : 0;
}

}  // namespace

bool ValidateArchiveHeader(ArchiveRecord* record, uint64_t f) {
    ArchiveHeader& h = record->header;
    if (h.magic != kHeaderMagic) return false;
    // A 68-byte version-2 header has been read as version 1.
    if (!HeaderSizeFitsVersion(h.formatVersion, h.headerSize) &&
        !(h.formatVersion == 1 && h.headerSize == kHeaderSizeV2)) {
        return false;
    }
    const uint64_t hashPosition = h.HashTablePosition();
    const uint64_t blockPosition = h.BlockTablePosition();
    if (hashPosition == 0 || hashPosition > f) return false;
    if (blockPosition < hashPosition || blockPosition > hashPosition + 16ull * h.hashEntryCount || blockPosition > f) {
        return false;
    }
    const uint64_t high = h.highPositionTablePosition;
    if (high != 0 && high < blockPosition) return false;
    if (high > blockPosition + uint32_t(16u * h.blockEntryCount) || high > f || high + 2ull * h.blockEntryCount > f) {
        return false;
    }
    if (h.formatVersion >= 2 && f < h.archiveSize64) return false;
    record->archiveEnd = record->archiveOffset + h.archiveSize64;
    return true;
}

bool s_OpenArchive(ArchiveRecord* record, uint32_t flags, uint64_t* outHandle) {
    const System_Tarvex::IOStreamRef& container = record->container;
    const uint64_t f = System_Tarvex::StreamGetSize(container);
    uint8_t window[kHeaderSearchWindow];
    const uint8_t* windowData = window;
    WindowSource windows(container, !(flags & OPEN_REQUIRE_LOCAL));
    uint64_t windowPosition = 0;
    uint32_t windowBytes = 0;
    bool windowValid = false;
    // A program's own image holds no archive: the search starts at the first boundary behind it.
    // Where only local bytes may be read, or a missing header is to be repaired, every position
    // from the start is looked at.
    uint64_t p = 0;
    if (!(flags & (OPEN_REQUIRE_LOCAL | OPEN_REPAIR_MISSING_HEADER))) p = RoundUp512(ProgramImageEnd(container, f));
    uint64_t lastValid = 0;
    bool haveLastValid = false;
    bool repairTried = false;

    for (;;) {
        // 1. The window holds the bytes at p (as many as there are, up to a whole header).
        const bool inWindow = windowValid && p >= windowPosition &&
                              (p + kHeaderSizeV3 <= windowPosition + windowBytes ||
                               (p == windowPosition && windowBytes < kHeaderSizeV3));
        if (!inWindow) {
            if ((flags & OPEN_REQUIRE_LOCAL) &&
                Velmora::Streaming::IsRangeLocal(System_Tarvex::StreamOsFile(container), p, kHeaderSearchWindow) !=
                    1) {
                SetArchiveError(ZFILE_ERROR_NOT_LOCAL, "OpenArchive - not local");
                return false;
            }
            uint32_t got = 0;
            const int32_t before = ErrorChainDepth();
            if (!windows.Read(window, p, &windowData, &got)) {
                if (StreamingFailed(before)) {
                    Fail(ZFILE_ERROR_NOT_LOCAL, "OpenArchive - HTTP error - %s", record->name);
                    return false;
                }
                got = 0;  // taken as the end of the data
            }
            windowPosition = p;
            windowBytes = got;
            windowValid = true;
        }
        const uint64_t at = p - windowPosition;
        const bool exhausted = f == ~uint64_t(0) || windowBytes < at + kMinimumHeaderBytes || p + kMinimumHeaderBytes > f;
        bool notHeader = false;
        bool found = false;
        if (exhausted) {
            // 6. With flag 0x20 the last valid archive is read again and taken.
            if ((flags & OPEN_LAST_ARCHIVE) && haveLastValid) {
                p = lastValid;
                windowValid = false;
                flags &= ~OPEN_LAST_ARCHIVE;
                continue;
            }
            Fail(ZFILE_ERROR_NOT_ARCHIVE, "OpenArchive - ZFILE_ERROR_NOT_ARCHIVE - %s", record->name);
            return false;
        }
        const uint8_t* bytes = windowData + at;
        const uint32_t magic = Get32(bytes);
        if (magic == kUserDataMagic) {
            const uint32_t headerOffset = Get32(bytes + 8);
            if (headerOffset == 0) {
                // A record that points at itself would hold the search here for ever.
                notHeader = true;
            } else {
                record->userDataPosition = p + kUserDataRecordSize;
                record->userDataSize = Get32(bytes + 4);
                p += headerOffset;
                continue;
            }
        } else if (magic == kHeaderMagic) {
            // 3. The candidate, with its own MD5 checked for version 3 and later.
            uint8_t candidate[kHeaderSizeV3] = {};
            const uint32_t available = uint32_t(std::min<uint64_t>(kHeaderSizeV3, windowBytes - at));
            std::memcpy(candidate, bytes, available);
            bool acceptable = true;
            const uint16_t version = Get16(candidate + 12);
            if (version >= 3 && Get32(candidate + 4) >= kHeaderSizeV3) {
                uint8_t md5[16];
                ComputeHeaderMd5(candidate, md5);
                if (std::memcmp(md5, candidate + kHeaderMd5Offset, 16) != 0) {
                    char message[1024];
                    Velmora::String::Format(message, sizeof message, "%s - Failed to validate archive header hash - %s",
                                            "System_ZFile::s_OpenArchive", record->name);
                    SetArchiveError(ZFILE_ERROR_NOT_ARCHIVE, message);
                    // The repair rereads the region and takes its first bytes as the header: the
                    // region starts at the candidate, which need not be the window's start.
                    acceptable = RepairsAllowed(flags) &&
                                 RepairArchiveHeader(record, candidate, p, windowBytes - uint32_t(at));
                }
            }
            // 4. Validation.
            record->archiveOffset = p;
            if (acceptable && ReadArchiveHeader(candidate, available, &record->header) &&
                ValidateArchiveHeader(record, f)) {
                if (!(flags & OPEN_LAST_ARCHIVE)) {
                    found = true;
                } else {
                    lastValid = p;
                    haveLastValid = true;
                    // The next archive can only start behind this one; an empty one still steps.
                    p = std::max(RoundUp512(record->archiveEnd), p + kHeaderAlignment);
                    continue;
                }
            } else {
                notHeader = true;
            }
        } else {
            notHeader = true;
        }
        if (notHeader) {
            // 5. One repair of the region when asked for, else the next 512-byte boundary.
            if (flags & OPEN_REPAIR_MISSING_HEADER) {
                if (repairTried || !RepairsAllowed(flags) ||
                    !(repairTried = true, RepairArchiveRegion(record, windowPosition, windowBytes))) {
                    Fail(ZFILE_ERROR_NOT_ARCHIVE, "OpenArchive - ZFILE_ERROR_NOT_ARCHIVE - %s", record->name);
                    return false;
                }
                windowValid = false;
                continue;
            }
            p += kHeaderAlignment;
            continue;
        }
        if (found) break;
    }

    // 7. Finishing.
    record->archiveOffset = p;
    record->sectorSize = record->header.SectorSize();
    if (flags & OPEN_NO_TRUNCATE) record->truncateOnWrite = 0;
    record->newFileAttributeKinds = ATTRIBUTE_CRC32 | ATTRIBUTE_MD5;
    record->compressionMethods.assign(1, uint16_t(0x02));
    if (container) container->baseOffset = p;
    if ((flags & OPEN_LOAD_TABLES) && !InitializeTables(record)) {
        Fail(ZFILE_ERROR_INIT_TABLES, "OpenArchive - INIT TABLE ERROR - %s", record->name);
        return false;
    }
    if (outHandle) *outHandle = record->handle;
    record->openFlags &= ~OPEN_REQUIRE_LOCAL;
    return true;
}

}  // namespace System_ZFile
