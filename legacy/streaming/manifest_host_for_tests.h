// The manifest fill of a streaming test host: servers from the text form the library writes
// ("server=<name>" followed by tab-indented "key=value" lines, set through ServerItem::SetValue)
// and streamed files entered by their local path, whose inode number is the file id.
#pragma once

#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/inode_registry.h"
#include "legacy/streaming/manifest.h"

namespace thalgrim::testing {

// Adds the servers of `text` to the manifest (their locations also to its server list); the
// number of servers read. Lines may end in CR LF or LF.
inline int FillStreamingServers(const std::string& text) {
    auto& manifest = Velmora::Streaming::GetStreamingManifest();
    std::istringstream lines(text);
    std::string line;
    Velmora::Streaming::Manifests::ServerItem* current = nullptr;
    std::string currentName;
    int count = 0;
    auto finish = [&] {
        if (current != nullptr) manifest.serverList->AddServer(current->location, std::string(), 10);
        current = nullptr;
    };
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const bool indented = !line.empty() && line[0] == '\t';
        const std::string body = indented ? line.substr(1) : line;
        const size_t equals = body.find('=');
        if (equals == std::string::npos) continue;
        const std::string key = body.substr(0, equals), value = body.substr(equals + 1);
        if (!indented && key == "server") {
            finish();
            current = &manifest.servers[value];
            current->name = value;
            ++count;
        } else if (indented && current != nullptr) {
            current->SetValue(key.c_str(), value.c_str());
        }
    }
    finish();
    return count;
}

// Enters a present file: `localPath` where it appears (its inode number is the id returned),
// `relativePath` below a server location (split into folder and name as the entry keeps them).
inline uint32_t AddStreamedFile(const std::string& localPath, const std::string& relativePath, uint64_t size,
                                int32_t stamp,
                                std::optional<Velmora::Streaming::Manifests::BlockLayout> layout = std::nullopt,
                                std::vector<std::string> serverNames = {}) {
    const uint32_t id = Velmora::Inode::GetInodeNumber(localPath.c_str());
    auto& file = Velmora::Streaming::GetStreamingManifest().files[id];
    const size_t slash = relativePath.rfind('/');
    file.name = localPath;
    file.texts[0] = slash == std::string::npos ? relativePath : relativePath.substr(slash + 1);
    file.texts[1] = slash == std::string::npos ? std::string() : relativePath.substr(0, slash + 1);
    file.texts[2] = localPath;
    file.size = size;
    file.blockLayout = layout;
    file.present = 1;
    file.stamp = stamp;
    file.serverNames = std::move(serverNames);
    return id;
}

}  // namespace thalgrim::testing
