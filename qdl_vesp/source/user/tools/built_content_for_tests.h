// What the tests over builds from the content builder share: reading a host file or a whole
// folder, writing one, and the builder's digests as keys.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include "qdl_vesp/include/game/vesp/key.h"
#include "tools/content_builder/content_tree.h"

namespace vesp::test {

inline std::string ReadNative(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Relative name to content of every file below folder, and "<folder>" for every folder (a
// folder an update made and left behind counts).
inline std::map<std::string, std::string> Snapshot(const std::filesystem::path& folder) {
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        const std::string name = std::filesystem::relative(entry.path(), folder).string();
        if (entry.is_regular_file()) files[name] = ReadNative(entry.path());
        else if (entry.is_directory() && !entry.is_symlink()) files[name] = "<folder>";
    }
    return files;
}

// The names where two snapshots differ, each with what differs; empty when they are equal.
inline std::string Differences(const std::map<std::string, std::string>& now,
                               const std::map<std::string, std::string>& want) {
    std::string out;
    for (const auto& [name, content] : now) {
        const auto other = want.find(name);
        if (other == want.end()) out += " extra " + name;
        else if (other->second != content) out += " differs " + name;
    }
    for (const auto& [name, content] : want)
        if (now.count(name) == 0) out += " missing " + name;
    return out;
}

// The tree's files with "<folder>" for each folder that holds them: what a folder holding just
// those files gives as its snapshot.
inline std::map<std::string, std::string> WithFolders(const std::map<std::string, std::string>& files) {
    std::map<std::string, std::string> out = files;
    for (const auto& [name, content] : files)
        for (size_t slash = name.find('/'); slash != std::string::npos; slash = name.find('/', slash + 1))
            out[name.substr(0, slash)] = "<folder>";
    return out;
}

// Makes folder hold exactly the files of tree (relative name to content).
inline void WriteTree(const std::filesystem::path& folder, const std::map<std::string, std::string>& tree) {
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    for (const auto& [name, content] : tree) {
        std::filesystem::create_directories((folder / name).parent_path());
        std::ofstream(folder / name, std::ios::binary) << content;
    }
}

inline Key ToKey(const thalgrim::content_builder::Digest& digest) { return Key(digest.data(), 16); }

}  // namespace vesp::test
