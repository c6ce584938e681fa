// Whether files and byte ranges are present on disk. The archive engine asks before it reads
// and fails instead of waiting when the open requires local data. While streaming is not
// enabled every range is local and nothing can be invalidated; a patch file still walks its
// chain, since a chain that cannot be followed cannot be read either.
#pragma once

#include <cstdint>

#include "foundation/file.h"
#include "legacy/archive/block_entry.h"

struct HZFILERecord;

namespace Velmora::Streaming {

// The record has a streaming part with a unit.
bool IsStreamed(const Velmora::File::StreamRecord* record);
// Streaming is enabled and the manifest has a present entry for the path.
bool IsStreamedPath(const char* path);
// 1 when the range is present locally, else 0.
int32_t IsRangeLocal(const Velmora::File::StreamRecord* record, uint64_t offset, uint64_t length);
// Clears the range from the storage, so that it is fetched again; false without a unit or
// backing store.
bool InvalidateStreamRange(const Velmora::File::StreamRecord* record, uint64_t offset, uint64_t length);
// 1 local, 0 not local, -1 when a patch chain cannot be followed.
int32_t IsArchiveFileLocal(HZFILERecord* file);
// 1 for local (also for a null handle), else 0.
int32_t IsArchiveRangeLocal(HZFILERecord* file, uint64_t offset, uint64_t length);
// Opens the file by name through the archive file API and walks its patch chain: 1 when every
// member's stored bytes (with its MD5 table) are local, the first other answer of a member
// otherwise, -1 when a member cannot be opened or a patch names no different source.
int32_t CheckPatchChain(const char* name, uint64_t size);

// Decides whether the bytes behind a range of an archive file are on disk.
class LocalityHelper {
public:
    // What the helper knows of the file.
    struct Info {
        uint64_t size;
        HZFILERecord* stream;
        System_ZFile::BlockEntry entry;
    };
    // The archive file the helper asks about.
    class Source {
    public:
        virtual ~Source() = default;
        // A logical range of the file into the stored range that backs it; false when the
        // stack cannot tell.
        virtual bool TranslateRange(uint64_t* offset, uint64_t* length) = 0;
        virtual const char* GetName() = 0;
        virtual uint64_t GetSize() = 0;
        virtual HZFILERecord* GetRecord() = 0;
        virtual const Info* GetInfo() = 0;
        // The OS file of the archive that holds the file (null for a file on disk).
        virtual Velmora::File::StreamRecord* GetArchiveStream() = 0;
        // The file's own OS file (null for a file inside an archive).
        virtual Velmora::File::StreamRecord* GetOwnStream() = 0;
    };
    // Over a file handle of the archive file API (the handle stays the caller's).
    class HZFileSource : public Source {
    public:
        explicit HZFileSource(HZFILERecord* file);
        bool TranslateRange(uint64_t* offset, uint64_t* length) override;
        const char* GetName() override;
        uint64_t GetSize() override;
        HZFILERecord* GetRecord() override { return file_; }
        const Info* GetInfo() override { return &info_; }
        Velmora::File::StreamRecord* GetArchiveStream() override;
        Velmora::File::StreamRecord* GetOwnStream() override;

    private:
        HZFILERecord* file_;
        Info info_;
    };

    // Takes the source.
    LocalityHelper(Source* source, uint64_t offset, uint64_t length);
    virtual ~LocalityHelper();
    LocalityHelper(const LocalityHelper&) = delete;
    LocalityHelper& operator=(const LocalityHelper&) = delete;

    virtual int32_t CheckPatchChain() = 0;
    // The range (already stored positions) against the archive's stream.
    virtual int32_t CheckArchiveRange(uint64_t offset, uint64_t length) = 0;
    // 1 when the range is local, else 0.
    virtual int32_t Check();

protected:
    Source* source_;
    uint64_t offset_;
    uint64_t length_;
};

// The helper of IsArchiveRangeLocal: logical ranges of files in archives or on disk.
class IsLogicalLocalHelper : public LocalityHelper {
public:
    using LocalityHelper::LocalityHelper;
    int32_t CheckPatchChain() override;
    int32_t CheckArchiveRange(uint64_t offset, uint64_t length) override;
};

}  // namespace Velmora::Streaming
