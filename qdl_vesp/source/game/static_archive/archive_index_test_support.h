// Archive indices for the index and group tests, written by the content builder (its own writer,
// not the library's merge) and handed to the library as it receives them: malloc'd buffers or
// files.
#pragma once

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "qdl_vesp/include/game/vesp/key.h"
#include "qdl_vesp/include/game/vesp/static_archive_index.h"
#include "tools/content_builder/archive_index_writer.h"

namespace vesp::test_support {

namespace cb = thalgrim::content_builder;

inline Key ToKey(const cb::Digest& digest) { return Key(digest.data(), 16); }
inline Key ToKey(const cb::Bytes& bytes, size_t size) { return Key(bytes.data(), static_cast<uint32_t>(size)); }

// count distinct 16-byte keys, the same for the same seed; sizes and offsets derived from them.
inline std::vector<cb::IndexEntry> MakeEntries(size_t count, const std::string& seed) {
    std::vector<cb::IndexEntry> entries;
    for (size_t i = 0; i < count; ++i) {
        const cb::Digest digest = cb::Md5(seed + "/" + std::to_string(i));
        entries.push_back(cb::IndexEntry{cb::Bytes(digest.begin(), digest.end()), 100 + i, 4096 * i});
    }
    return entries;
}

inline void* CopyToHeap(const cb::Bytes& bytes) {
    void* buffer = std::malloc(bytes.empty() ? 1 : bytes.size());
    if (!bytes.empty()) std::memcpy(buffer, bytes.data(), bytes.size());
    return buffer;
}

inline ResultCode LoadFromMemory(StaticArchiveIndex& index, const cb::Bytes& bytes, const Key& key) {
    return index.LoadFromMemory(CopyToHeap(bytes), bytes.size(), key);
}

inline void WriteNative(const std::string& path, const cb::Bytes& bytes) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
}

}  // namespace vesp::test_support
