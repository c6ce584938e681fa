// vesptool COMMAND ...: the content library's values and files from the command line, read the
// way the library reads them. Records the library writes (warnings and errors) go to stderr.
//
//   key parse HEX                    the key's hex and size; fails unless the whole text is a key
//   key cdnpath HEX                  the key's content-server path ("01/23/0123...")
//   psv versions|cdns|install FILE   loads the table (named after FILE) and prints its rows
//   config build|cdn FILE [KEY]      parses a build or CDN configuration (KEY names it)
//   path parse TEXT                  a Path's components and text form
//   path normalize TEXT [--leading]  PathOps::Normalize (--leading allows a leading "..")
//   path join BASE RELATIVE          PathOps::Join
//   md5 FILE                         the file's MD5 as the library reads it
//   stat FILE                        the size and kind a file tree reports
//   handler SIZE OFFSET LENGTH       a memory handler over SIZE bytes: read, then write, of a span
//   manifest list FILE               a binary install manifest's entries with their tags
//   manifest select FILE QUERY       the entries a tag query selects; fails when the query does not parse
//   encoding ckey|ekey FILE HEX      an encoding table's answer for a content or encoded key
//   patchmanifest FILE [KEY]         a patch manifest's records (KEY defaults to the header's digest)
//   bspatch OLD PATCH NEW            applies a ZBSDIFF1 patch
//
// FILE is a path of this machine (an absolute one is reached through drive Z:) or a Windows
// path of the world (C:/...). Exit status: 0 success, 1 refused input, 2 usage.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "qdl_base/source/base/diag.h"
#include "foundation/qdl_md5.h"
#include "qdl_vesp/include/game/vesp/bs_patch.h"
#include "qdl_vesp/include/game/vesp/config.h"
#include "qdl_vesp/include/game/vesp/encoding_table.h"
#include "qdl_vesp/include/game/vesp/file.h"
#include "qdl_vesp/include/game/vesp/info_tables.h"
#include "qdl_vesp/include/game/vesp/key.h"
#include "qdl_vesp/include/game/vesp/md5_util.h"
#include "qdl_vesp/include/game/vesp/path.h"
#include "qdl_vesp/include/game/vesp/path_ops.h"
#include "qdl_vesp/include/game/vesp/patch_manifest.h"
#include "qdl_vesp/include/game/vesp/query_handler.h"
#include "qdl_vesp/include/tools/vesp/bit_array.h"
#include "qdl_vesp/include/tools/vesp/install_manifest.h"

namespace {

using Args = std::vector<std::string>;

// Returns the exit status for a malformed command line, so a command can end with return Usage()
// and main passes the 2 on unchanged.
int Usage() {
    std::cerr << "usage: vesptool key parse|cdnpath HEX | psv versions|cdns|install FILE | config build|cdn FILE [KEY]\n"
                 "       | path parse|normalize|join ... | md5 FILE | stat FILE | handler SIZE OFFSET LENGTH\n"
                 "       | manifest list|select FILE [QUERY] | encoding ckey|ekey FILE HEX | patchmanifest FILE [KEY]\n"
                 "       | bspatch OLD PATCH NEW\n";
    return 2;
}

// The sink that main registers. Records go to stderr while the commands print their results on
// stdout, so a caller that reads the results does not find log lines among them. The two unnamed
// parameters are required by the sink's signature and are not used.
void PrintRecord(void*, int, const char* channel, const char* text) { std::fprintf(stderr, "%s: %s\n", channel, text); }

// The library's form of a path given on the command line.
std::string LibraryPath(const std::string& path) { return !path.empty() && path[0] == '/' ? "Z:" + path : path; }

// Opens the path exactly as typed, without the drive prefix that LibraryPath adds, because the
// standard stream reads it here and not the library. It prints its own message on failure, so
// callers just return 1. An empty file is a success and leaves *out empty.
bool ReadHostFile(const std::string& path, std::string* out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::cerr << "vesptool: cannot read " << path << "\n";
        return false;
    }
    // assign replaces whatever the string held. The stream is binary, so line ends and zero bytes
    // arrive unchanged; the digests and table offsets computed later depend on that.
    out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

// Either separator ends the folder part: "C:/data\versions" gives "versions". A path without a
// separator comes back whole, and one that ends in a separator gives an empty name.
std::string BaseName(const std::string& path) {
    const size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// ParseHex's return value is compared with the length of the text, so a key followed by other
// characters is refused. The empty text needs its own test first: a return of 0 would equal its
// size of 0 and pass.
bool ParseWholeKey(const std::string& text, vesp::Key* key) {
    return !text.empty() && key->ParseHex(text.data(), static_cast<uint32_t>(text.size())) == text.size();
}

// The space is put before a word once the result is non-empty, so there is none at the end: {"a",
// "b"} gives "a b", and an empty list gives an empty string.
std::string Join(const std::vector<std::string>& words) {
    std::string out;
    for (const std::string& word : words) out += (out.empty() ? "" : " ") + word;
    return out;
}

// args[0] is the command word itself, so "key parse HEX" counts as three. The key is checked
// before the subcommand, so a bad key ends with status 1 even where the subcommand is unknown too.
int KeyCommand(const Args& args) {
    if (args.size() != 3) return Usage();
    vesp::Key key;
    if (!ParseWholeKey(args[2], &key)) {
        std::cerr << "vesptool: not a key: " << args[2] << "\n";
        return 1;
    }
    if (args[1] == "parse") {
        // The conversion to unsigned makes the size print as a number even if the field is a
        // character-sized integer, which a stream would print as a character.
        std::cout << key.ToHexString() << "\nsize " << unsigned{key.size} << "\n";
        return 0;
    }
    if (args[1] == "cdnpath") {
        char path[128];
        key.ToCdnPath(path, sizeof path);
        std::cout << path << "\n";
        return 0;
    }
    return Usage();
}

// Shared by the three psv tables. Table must offer SetName, Load from a stream and Rows, and Print
// takes one row. The name is set before Load runs. A refused table prints "refused" on stdout,
// since that is the command's result, and no rows; a table that loads with no rows prints "rows 0"
// and succeeds.
template <class Table, class Print>
int LoadTable(const std::string& file, Print print) {
    std::string text;
    if (!ReadHostFile(file, &text)) return 1;
    Table table;
    table.SetName(BaseName(file));
    std::istringstream in(text);
    if (!table.Load(in)) {
        std::cout << "refused\n";
        return 1;
    }
    for (const auto& row : table.Rows()) print(row);
    std::cout << "rows " << table.Rows().size() << "\n";
    return 0;
}

// Each branch differs just in the table type and in the lambda that formats a row; reading,
// refusal and the row count are left to LoadTable. A new table needs one more branch here and a
// word in the usage text.
int PsvCommand(const Args& args) {
    if (args.size() != 3) return Usage();
    if (args[1] == "versions") {
        return LoadTable<vesp::VersionInfo>(args[2], [](const vesp::VersionInfoEntry& row) {
            std::cout << "Region " << row.Region << " BuildConfig " << row.BuildConfig.ToHexString() << " CDNConfig "
                      << row.CDNConfig.ToHexString() << " BuildId " << row.BuildId << " VersionsName "
                      << row.VersionsName << "\n";
        });
    }
    if (args[1] == "cdns") {
        return LoadTable<vesp::CDNInfo>(args[2], [](const vesp::CDNInfoEntry& row) {
            std::cout << "Name " << row.Name << " Path " << row.Path << " Urls " << Join(row.GetServerUrls()) << "\n";
        });
    }
    if (args[1] == "install") {
        return LoadTable<vesp::InstallationInfo>(args[2], [](const vesp::InstallInfoEntry& row) {
            std::cout << "Branch " << row.Branch << " Active " << row.Active << " Build Key "
                      << row.BuildKey.ToHexString() << " CDN Key " << row.CDNKey.ToHexString() << "\n";
        });
    }
    return Usage();
}

// The file is read and KEY is checked before the kind is looked at, so a missing file or a bad key
// is reported ahead of an unknown kind. Without KEY the parsers get a default-constructed key.
int ConfigCommand(const Args& args) {
    if (args.size() < 3 || args.size() > 4) return Usage();
    std::string text;
    if (!ReadHostFile(args[2], &text)) return 1;
    vesp::Key key;
    if (args.size() == 4 && !ParseWholeKey(args[3], &key)) {
        std::cerr << "vesptool: not a key: " << args[3] << "\n";
        return 1;
    }
    if (args[1] == "build") {
        vesp::BuildConfig config;
        if (!config.Parse(text.data(), text.size(), key)) {
            std::cout << "refused\n";
            return 1;
        }
        std::cout << "root " << config.root.ToHexString() << "\nencoding " << config.encoding[0].ToHexString() << " "
                  << config.encoding[1].ToHexString() << "\nencoding-size " << config.encodingSize[0] << " "
                  << config.encodingSize[1] << "\ninstall " << config.install[0].ToHexString() << "\npatch "
                  << config.patch[0].ToHexString() << "\nmode " << (config.plainData ? "plain-data" : "encoded")
                  << "\n";
        return 0;
    }
    if (args[1] == "cdn") {
        vesp::CdnConfig config;
        // CdnConfig takes its key through this field, unlike BuildConfig, which takes it as an
        // argument of Parse. It is set first so that it is in place while Parse runs.
        config.configKey = key;
        if (!config.Parse(text.data(), text.size())) {
            std::cout << "refused\n";
            return 1;
        }
        std::cout << "archives " << config.archives.size() << "\narchive-group "
                  << config.archiveGroup.ToHexString() << "\nfile-index " << config.fileIndex.ToHexString() << "\n";
        return 0;
    }
    return Usage();
}

// Each subcommand is matched together with its argument count, so a known word with the wrong
// number of arguments falls through to the usage text. A path the library rejects ends with status
// 1.
int PathCommand(const Args& args) {
    if (args.size() < 3) return Usage();
    if (args[1] == "parse" && args.size() == 3) {
        const vesp::Path path(args[2].c_str());
        if (!path.IsValid()) {
            std::cout << "invalid\n";
            return 1;
        }
        for (uint32_t i = 0; i < path.NumComponents(); ++i) {
            // The component is built from its pointer and length, so the output does not depend on
            // a terminator after each component.
            std::cout << "component " << std::string(path.ComponentBytes(i), path.GetComponent(i).length) << "\n";
        }
        std::cout << "text " << path.ToString() << "\n";
        return 0;
    }
    if (args[1] == "normalize" && (args.size() == 3 || (args.size() == 4 && args[3] == "--leading"))) {
        // Normalize takes a writable C string, so the argument is copied and given its terminator.
        // The result may point into this buffer and is therefore printed before the buffer goes
        // out of scope.
        std::vector<char> buffer(args[2].begin(), args[2].end());
        buffer.push_back('\0');
        // The condition above lets a fourth argument through only when it is "--leading", so the
        // count alone stands for the flag here.
        const char* result = vesp::PathOps::Normalize(buffer.data(), args.size() == 4);
        if (!result) return 1;
        std::cout << result << "\n";
        return 0;
    }
    if (args[1] == "join" && args.size() == 4) {
        char out[vesp::PathOps::MAX_PATH_LENGTH];
        const char* result = vesp::PathOps::Join(out, args[2].c_str(), args[3].c_str());
        if (!result) return 1;
        std::cout << result << "\n";
        return 0;
    }
    return Usage();
}

// The library opens the file itself here, so the path goes through LibraryPath: "/tmp/a" is passed
// as "Z:/tmp/a". The chunk size 1u << 20 is 1,048,576 bytes.
int Md5Command(const Args& args) {
    if (args.size() != 2) return Usage();
    // Large chunks: a check of a file of several GiB should not wait on a read per 64 KiB.
    uint8_t digest[16];
    const vesp::ResultCode result = vesp::MD5Util::FileMd5(digest, LibraryPath(args[1]).c_str(), 1u << 20, nullptr);
    if (result != vesp::E_SUCCESS) {
        std::cerr << "vesptool: " << vesp::ResultCodeName(result) << "\n";
        return 1;
    }
    std::cout << vesp::Key(digest, 16).ToHexString() << "\n";
    return 0;
}

// The path is split so that the tree is rooted at the folder and asked for a single name: "/tmp/a"
// becomes "Z:/tmp/a", which gives the root "Z:/tmp/" and the name "a". The root keeps its final
// slash. A bare file name gives an empty root.
int StatCommand(const Args& args) {
    if (args.size() != 2) return Usage();
    const std::string path = LibraryPath(args[1]);
    const size_t slash = path.find_last_of('/');
    vmr::intrusive_ptr<vesp::FileTree> tree(
        new vesp::FileTree(slash == std::string::npos ? "" : path.substr(0, slash + 1).c_str(), true));
    vesp::FileInfo info;
    const vesp::ResultCode result = tree->Stat(&info, vesp::Path(BaseName(path).c_str()));
    if (result != vesp::E_SUCCESS) {
        std::cerr << "vesptool: " << vesp::ResultCodeName(result) << "\n";
        return 1;
    }
    std::cout << "size " << info.size << "\nkind " << (info.isDirectory ? "folder" : "file") << "\n";
    return 0;
}

// strtoull reads decimal digits and yields 0 for text that starts with none. The span is not
// checked against SIZE, because showing how the handler answers one that runs over the end is a
// use of this command: SIZE 10, OFFSET 8, LENGTH 4 asks for two bytes too many.
int HandlerCommand(const Args& args) {
    if (args.size() != 4) return Usage();
    const uint64_t size = std::strtoull(args[1].c_str(), nullptr, 10);
    const vesp::Span span{std::strtoull(args[2].c_str(), nullptr, 10), std::strtoull(args[3].c_str(), nullptr, 10)};
    // SIZE and LENGTH each decide an allocation below, hence the cap of 64 x 1,048,576 =
    // 67,108,864 bytes; exactly that size still passes. OFFSET allocates nothing and is left free.
    if (size > (64u << 20) || span.size > (64u << 20)) {
        std::cerr << "vesptool: sizes above 64 MiB are not tried\n";
        return 2;
    }
    vmr::intrusive_ptr<vesp::MemoryBufferHandler> handler(
        new vesp::MemoryBufferHandler(static_cast<uint8_t*>(std::calloc(size ? size : 1, 1)), size));
    // At least one byte is allocated, so data() is a real pointer even for a LENGTH of 0, while
    // span.size stays 0.
    std::vector<uint8_t> data(span.size ? span.size : 1);
    vesp::QueryParams params;
    params.span = span;
    params.data = data.data();
    params.flags = vesp::QueryParams::QUERY_READ;
    vesp::QueryResult result = handler->Execute(params);
    std::cout << "read transferred " << result.transferred << " total " << result.totalSize << "\n";
    // The write reuses the span and the buffer of the read, so it puts back what the read
    // delivered; bytes the read did not deliver are still zero from the vector. Just the handler's
    // counts are of interest.
    params.flags = vesp::QueryParams::QUERY_WRITE;
    result = handler->Execute(params);
    std::cout << "write transferred " << result.transferred << " total " << result.totalSize << "\n";
    return 0;
}

// A memory handler over a copy of the host file's bytes.
vmr::intrusive_ptr<vesp::MemoryBufferHandler> HandlerOf(const std::string& bytes) {
    // malloc may return null for a size of 0, so an empty input gets one byte and the handler
    // still has a block to point to; the size passed to it remains 0. The copy makes the handler
    // independent of the caller's string.
    uint8_t* copy = static_cast<uint8_t*>(std::malloc(bytes.empty() ? 1 : bytes.size()));
    if (copy && !bytes.empty()) std::memcpy(copy, bytes.data(), bytes.size());
    return vmr::intrusive_ptr<vesp::MemoryBufferHandler>(new vesp::MemoryBufferHandler(copy, bytes.size()));
}

// select takes a query and list must not have one, so each form is accepted with its exact
// argument count. Both then share one path: load, build a bit mask of entries, and print the
// entries whose bit is set.
int ManifestCommand(const Args& args) {
    const bool select = args.size() == 4 && args[1] == "select";
    if (!select && !(args.size() == 3 && args[1] == "list")) return Usage();
    std::string bytes;
    if (!ReadHostFile(args[2], &bytes)) return 1;
    vesp::InstallManifest manifest;
    if (manifest.LoadBinary(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()) == 0) {
        std::cout << "refused\n";
        return 1;
    }
    // One bit per entry, rounded up to whole bytes: 10 entries need (10 + 7) / 8 = 2 bytes. All
    // bits start set, so list, which skips SelectEntries, shows every entry.
    std::vector<uint8_t> mask((manifest.m_numEntries + 7) / 8, 0xFF);
    if (select && !manifest.SelectEntries(mask.data(), args[3].c_str())) {
        std::cout << "query refused\n";
        return 1;
    }
    uint32_t shown = 0;
    for (uint32_t i = 0; i < manifest.m_numEntries; ++i) {
        if (!vesp::BitArray::GetBit(mask.data(), i)) continue;
        const vesp::InstallEntry& entry = manifest.m_entries[i];
        std::string tags;
        manifest.GetEntryTags(&tags, entry);
        std::cout << entry.name << " " << entry.CKey.ToHexString() << " " << entry.CSize << " [" << tags << "]\n";
        ++shown;
    }
    std::cout << "entries " << shown << " of " << manifest.m_numEntries << "\n";
    return 0;
}

// One result variable runs through creation and lookup, and the tail prints its name for whichever
// step failed. A key that the table does not answer for therefore ends like a table that could not
// be created: the code's name on stdout and status 1.
int EncodingCommand(const Args& args) {
    if (args.size() != 4 || (args[1] != "ckey" && args[1] != "ekey")) return Usage();
    std::string bytes;
    vesp::Key key;
    if (!ReadHostFile(args[2], &bytes)) return 1;
    if (!ParseWholeKey(args[3], &key)) {
        std::cerr << "vesptool: not a key: " << args[3] << "\n";
        return 1;
    }
    auto handler = HandlerOf(bytes);
    uint8_t digest[16];
    // Create is given a key for the table, and the tool has just the file, so the key is the MD5
    // of the bytes that were read.
    qdl_md5(digest, bytes.data(), static_cast<uint32_t>(bytes.size()));
    std::unique_ptr<vesp::EncodingTable> table;
    vesp::ResultCode result = vesp::EncodingTable::Create(&table, handler.Get(), vesp::Key(digest, 16), vesp::Key());
    if (result == vesp::E_SUCCESS && args[1] == "ckey") {
        vesp::Key keys[16];
        uint64_t size = 0;
        uint32_t count = 0;
        result = table->GetEKeys(key, &size, keys, 16, &count);
        if (result == vesp::E_SUCCESS) {
            std::cout << "size " << size << "\n";
            // The loop is held by the reported count and by the array's 16 places, so a count of
            // 20 would print 16 keys and not run past the array.
            for (uint32_t i = 0; i < count && i < 16; ++i) std::cout << "ekey " << keys[i].ToHexString() << "\n";
        }
    } else if (result == vesp::E_SUCCESS) {
        char text[4096];
        uint32_t length = 0;
        uint64_t size = 0;
        result = table->GetESpec(key, text, sizeof text, &length, &size);
        if (result == vesp::E_SUCCESS) std::cout << "size " << size << "\nespec " << text << "\n";
    }
    if (result != vesp::E_SUCCESS) {
        std::cout << vesp::ResultCodeName(result) << "\n";
        return 1;
    }
    return 0;
}

// With KEY the manifest is loaded under the given key, so a wrong one can be tried; without it the
// key is computed from the file. Each record prints one "file" line, followed by one indented
// "from" line per patch.
int PatchManifestCommand(const Args& args) {
    if (args.size() != 2 && args.size() != 3) return Usage();
    std::string bytes;
    if (!ReadHostFile(args[1], &bytes)) return 1;
    vesp::Key key;
    if (args.size() == 3 && !ParseWholeKey(args[2], &key)) {
        std::cerr << "vesptool: not a key: " << args[2] << "\n";
        return 1;
    }
    // A file below 10 bytes is not asked for its header length; it goes to Load with the default
    // key, and Load decides.
    if (args.size() == 2 && bytes.size() >= 10) {
        // The header's own digest.
        const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
        const uint64_t length = vesp::ClientPatchManifest::DeclaredHeaderLength(data, bytes.size());
        uint8_t digest[16];
        // The declared length comes from the file and may exceed it, so the digest covers at most
        // the bytes that were read: a declared 500 in a file of 200 bytes hashes 200.
        qdl_md5(digest, data, static_cast<uint32_t>(std::min<uint64_t>(length, bytes.size())));
        key = vesp::Key(digest, 16);
    }
    auto handler = HandlerOf(bytes);
    auto manifest = vesp::ClientPatchManifest::Load(handler.Get(), key);
    if (!manifest) {
        std::cout << "refused\n";
        return 1;
    }
    uint32_t records = 0;
    for (auto it = manifest->begin(); it != manifest->end(); it.Advance(), ++records) {
        std::cout << "file " << it.FileKey().ToHexString() << " " << it.FileSize() << "\n";
        // The patches of a record lie in one byte range at a fixed distance, which the iterator
        // supplies as PatchStride. Step by that and not by sizeof(PatchEntry): ReadPatchEntry
        // decodes the stored bytes into that struct.
        for (const uint8_t* p = it.PatchesBegin(); p < it.PatchesEnd(); p += it.PatchStride()) {
            const vesp::PatchEntry patch = manifest->ReadPatchEntry(p);
            std::cout << "  from " << patch.oldKey.ToHexString() << " " << patch.oldSize << " patch "
                      << patch.patchKey.ToHexString() << " " << patch.patchSize << "\n";
        }
    }
    std::cout << "records " << records << "\n";
    return 0;
}

// Works wholly in memory: both inputs are read, the output buffer is made at its final size, and
// NEW is opened after the patch has succeeded. A refused patch thus leaves an existing NEW as it
// was.
int BsPatchCommand(const Args& args) {
    if (args.size() != 4) return Usage();
    std::string oldBytes, patchBytes;
    if (!ReadHostFile(args[1], &oldBytes) || !ReadHostFile(args[2], &patchBytes)) return 1;
    // Must stay ahead of the read at byte 24, which takes the new size out of the header.
    if (patchBytes.size() < vesp::kBsPatchHeaderSize) {
        std::cout << "E_DATA_ERROR\n";
        return 1;
    }
    const int64_t newSize = vesp::BsPatchReadOffset(reinterpret_cast<const uint8_t*>(patchBytes.data()) + 24);
    // The size comes from the patch and becomes an allocation, so a negative one is refused before
    // the cast to size_t would turn it into a huge one. The limit is 2^32 = 4,294,967,296 bytes,
    // and that value itself passes.
    if (newSize < 0 || newSize > (int64_t{1} << 32)) {
        std::cerr << "vesptool: new sizes above 4 GiB are not tried\n";
        return 1;
    }
    auto oldHandler = HandlerOf(oldBytes);
    auto patchHandler = HandlerOf(patchBytes);
    // The output handler starts as newSize zero bytes, which BsPatch overwrites through the output
    // file.
    auto outHandler = HandlerOf(std::string(static_cast<size_t>(newSize), '\0'));
    vesp::BsPatchInputFile oldInput(oldHandler.Get(), vesp::Key());
    vesp::BsPatchInputFile patchInput(patchHandler.Get(), vesp::Key());
    vesp::BsPatchOutputFile output(outHandler.Get(), vesp::Key());
    const vesp::ResultCode result =
        vesp::BsPatch(oldInput, patchInput, output, vesp::kBsPatchChunkSize, vesp::kBsPatchReadAheadSize).status;
    if (result != vesp::E_SUCCESS) {
        std::cout << vesp::ResultCodeName(result) << "\n";
        return 1;
    }
    std::ofstream out(args[3], std::ios::binary);
    out.write(reinterpret_cast<const char*>(outHandler->Buffer()), static_cast<std::streamsize>(newSize));
    if (!out) {
        std::cerr << "vesptool: cannot write " << args[3] << "\n";
        return 1;
    }
    std::cout << "size " << newSize << "\n";
    return 0;
}

}  // namespace

// The program name is dropped, so args[0] is the command and the argument counts in the commands
// include it. The sink is registered before the dispatch so that records made during a command are
// printed. The command's return value is the exit status.
int main(int argc, char** argv) {
    const Args args(argv + 1, argv + argc);
    if (args.empty()) return Usage();
    qdl::Diag::AddSink(nullptr, nullptr, &PrintRecord);
    const std::string& command = args[0];
    if (command == "key") return KeyCommand(args);
    if (command == "psv") return PsvCommand(args);
    if (command == "config") return ConfigCommand(args);
    if (command == "path") return PathCommand(args);
    if (command == "md5") return Md5Command(args);
    if (command == "stat") return StatCommand(args);
    if (command == "handler") return HandlerCommand(args);
    if (command == "manifest") return ManifestCommand(args);
    if (command == "encoding") return EncodingCommand(args);
    if (command == "patchmanifest") return PatchManifestCommand(args);
    if (command == "bspatch") return BsPatchCommand(args);
    return Usage();
}
