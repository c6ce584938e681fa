// The build's tables in their published forms: the encoding table ("EN"), the binary install
// manifest ("IN") with its tag section, the build and CDN configuration texts, and PSV tables.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/content_builder/content_digest.h"

namespace thalgrim::content_builder {

struct EncodingEntry {
    Digest ckey{};
    Digest ekey{};
    uint64_t contentSize = 0;
    uint64_t encodedSize = 0;
    std::string espec;
};

// 4 KiB pages of each kind; C/E pages zero padded, E pages padded with 0xFF so the entry after the
// last reads an E-spec number of all ones; the own E-spec text at the end.
Bytes WriteEncodingTable(const std::vector<EncodingEntry>& entries, const std::string& ownEspec);

struct TagDefinition {
    std::string name;
    uint16_t groupId = 0;  // 1..16383 inclusion, 16384..32767 exclusion
};

struct InstallRecord {
    std::string name;  // relative, '/' separated
    Digest ckey{};
    uint32_t size = 0;
    std::vector<std::string> tags;
};

Bytes WriteInstallManifest(const std::vector<InstallRecord>& records, const std::vector<TagDefinition>& tags);

// "name = value" lines in the given order, under a comment line.
std::string WriteConfig(const std::string& title, const std::vector<std::pair<std::string, std::string>>& lines);

struct PsvColumn {
    std::string name;
    std::string type;  // "STRING:0", "HEX:16", "DEC:4"
};
// The header line, then the metadata lines ("## name = values"), then the rows.
std::string WritePsv(const std::vector<PsvColumn>& columns, const std::vector<std::vector<std::string>>& rows,
                     const std::vector<std::string>& metadata = {});

}  // namespace thalgrim::content_builder
