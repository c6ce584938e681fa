// A build's archive indices come from the content servers, and the group over them is merged from
// whatever they hold: widths, counts and blocks of any kind. Whatever the indices, Create in file
// mode (the indices as "<key>.index" files of the current folder, no group key yet) either
// refuses, leaving no temporary merge file behind, or makes a group whose every answer names one
// of its archives; a memory group over the same indices with the merged key gives the same
// answers. Each index's key is taken from its own bytes, so inputs get past the key check.
//
// Input: byte 0 picks 1 to 3 indices; for each but the last a 2-byte little-endian length; the
// indices' bytes.
#include <windows.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "fuzz/fuzz_world.h"
#include "foundation/qdl_md5.h"
#include "platform/core/world.h"
#include "qdl_vesp/include/game/vesp/static_archive_index.h"
#include "qdl_vesp/include/game/vesp/static_archive_index_group.h"

namespace {

const std::string& Folder() {
    static const std::string folder = [] {
        const std::string native = fuzz::EnterScratchWorld() + "/drives/c/fz";
        ::mkdir(native.c_str(), 0755);
        if (!SetCurrentDirectoryW(u"C:\\fz")) std::abort();
        return native;
    }();
    return folder;
}

// Removes every file of the folder; true when one of them was a merge's temporary file.
bool Empty(const std::string& folder) {
    bool temporary = false;
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) std::abort();
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        temporary = temporary || name.rfind("index_group.", 0) == 0;
        ::unlink((folder + "/" + name).c_str());
    }
    ::closedir(dir);
    return temporary;
}

// The key an index's bytes give themselves: the MD5 of their last hashBytes + 20.
vesp::Key OwnKey(const uint8_t* data, size_t size) {
    uint8_t digest[16] = {};
    if (size >= 20) {
        const size_t hashBytes = data[size - 20 + 7];
        const size_t covered = hashBytes + 20 <= size ? hashBytes + 20 : size;
        qdl_md5(digest, data + size - covered, static_cast<uint32_t>(covered));
    }
    return vesp::Key(digest, 16);
}

struct Piece {
    const uint8_t* data;
    size_t size;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > (1u << 18)) return 0;
    const std::string& folder = Folder();
    const uint32_t count = 1 + data[0] % 3;
    size_t at = 1;
    std::vector<Piece> pieces;
    for (uint32_t i = 0; i + 1 < count; ++i) {
        if (at + 2 > size) return 0;
        const size_t length = data[at] | size_t{data[at + 1]} << 8;
        at += 2;
        if (at + length > size) return 0;
        pieces.push_back(Piece{data + at, length});
        at += length;
    }
    pieces.push_back(Piece{data + at, size - at});

    std::vector<vesp::Key> keys;
    for (const Piece& piece : pieces) {
        keys.push_back(OwnKey(piece.data, piece.size));
        std::ofstream out(folder + "/" + keys.back().ToHexString() + ".index", std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(piece.data), static_cast<std::streamsize>(piece.size));
        if (!out) std::abort();
    }

    vesp::StaticArchiveIndexGroup* made = nullptr;
    const vesp::ResultCode result = vesp::StaticArchiveIndexGroup::Create(&made, vesp::Key(), keys.data(), count, nullptr);
    if (result != vesp::E_SUCCESS) {
        if (made) std::abort();
        if (Empty(folder)) std::abort();  // a refused merge leaves no temporary file
        return 0;
    }
    vmr::intrusive_ptr<vesp::StaticArchiveIndexGroup> group(made);
    const vesp::Key groupKey = group->GetGroupKey();
    if (groupKey.size != 16) std::abort();

    // The same indices handed over in memory, merged under the key the file merge found.
    std::vector<vmr::intrusive_ptr<vesp::StaticArchiveIndex>> loaded;
    std::vector<vesp::StaticArchiveIndex*> sources;
    for (uint32_t i = 0; i < count; ++i) {
        // Two indices of one key were one file, the one written last.
        uint32_t last = i;
        for (uint32_t j = i + 1; j < count; ++j) last = keys[j] == keys[i] ? j : last;
        const Piece& piece = pieces[last];
        void* copy = std::malloc(piece.size ? piece.size : 1);
        if (piece.size) std::memcpy(copy, piece.data, piece.size);
        loaded.emplace_back(new vesp::StaticArchiveIndex());
        if (loaded.back()->LoadFromMemory(copy, piece.size, keys[i]) != vesp::E_SUCCESS) std::abort();
        sources.push_back(loaded.back().Get());
    }
    vesp::StaticArchiveIndexGroup* inMemory = nullptr;
    if (vesp::StaticArchiveIndexGroup::Create(&inMemory, groupKey, keys.data(), count, sources.data()) !=
        vesp::E_SUCCESS)
        std::abort();
    vmr::intrusive_ptr<vesp::StaticArchiveIndexGroup> memoryGroup(inMemory);

    // Every archive's first entries of its first blocks, looked up in both groups.
    for (uint32_t i = 0; i < count; ++i) {
        const vesp::StaticArchiveIndex::Layout& layout = sources[i]->GetLayout();
        std::vector<vesp::Span> locations(layout.entriesPerBlock);
        std::vector<vesp::Key> entryKeys(layout.entriesPerBlock);
        for (uint32_t b = 0; b < layout.blockCount && b < 4; ++b) {
            const uint32_t entries = sources[i]->GetBlockEntries(b, locations.data(), entryKeys.data());
            for (uint32_t e = 0; e < entries && e < 4; ++e) {
                vesp::Span fromFile, fromMemory;
                vesp::Key archiveFromFile, archiveFromMemory;
                const vesp::ResultCode file = group->Find(&fromFile, &archiveFromFile, entryKeys[e]);
                const vesp::ResultCode memory = memoryGroup->Find(&fromMemory, &archiveFromMemory, entryKeys[e]);
                if (file != memory) std::abort();
                if (file != vesp::E_SUCCESS) continue;
                if (archiveFromFile != archiveFromMemory || fromFile.offset != fromMemory.offset ||
                    fromFile.size != fromMemory.size)
                    std::abort();
                bool named = false;
                for (const vesp::Key& key : keys) named = named || key == archiveFromFile;
                if (!named) std::abort();
            }
        }
    }
    if (Empty(folder)) std::abort();  // the merge's temporary file became the group's index
    return 0;
}
