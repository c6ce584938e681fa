// Patches between two builds: binary patches in the ZBSDIFF1 form (control triplets, a diff stream
// added byte-wise to the old file, an extra stream copied as is, each one zlib stream) and the
// patch manifest ("PA") that names, per target file, the patches from older versions.
#pragma once

#include <cstdint>
#include <vector>

#include "tools/content_builder/content_digest.h"

namespace thalgrim::content_builder {

// A valid patch without a real difference search: one triplet that adds the byte differences
// over the common prefix length and takes the rest of the new file as extra bytes.
Bytes WriteZbsdiff(const Bytes& oldFile, const Bytes& newFile);

struct PatchEntryRecord {
    Digest oldKey{};  // the old file's EKey
    uint64_t oldSize = 0;
    Digest patchKey{};
    uint32_t patchSize = 0;
};

struct PatchRecord {
    Digest fileKey{};  // the target file's CKey
    uint64_t fileSize = 0;
    std::vector<PatchEntryRecord> patches;  // 1 to 16
};

struct PatchManifest {
    Bytes bytes;
    Digest key{};  // MD5 of the header (magic to the end of the block table)
};

// Version 1, 16-byte keys, 4 KiB blocks; records sorted by file key.
PatchManifest WritePatchManifest(std::vector<PatchRecord> records);

}  // namespace thalgrim::content_builder
