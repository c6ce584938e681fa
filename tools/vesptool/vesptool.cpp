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
//
// FILE is a path of this machine (an absolute one is reached through drive Z:) or a Windows
// path of the world (C:/...). Exit status: 0 success, 1 refused input, 2 usage.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "qdl_base/source/base/diag.h"
#include "qdl_vesp/include/game/vesp/config.h"
#include "qdl_vesp/include/game/vesp/file.h"
#include "qdl_vesp/include/game/vesp/info_tables.h"
#include "qdl_vesp/include/game/vesp/key.h"
#include "qdl_vesp/include/game/vesp/md5_util.h"
#include "qdl_vesp/include/game/vesp/path.h"
#include "qdl_vesp/include/game/vesp/path_ops.h"
#include "qdl_vesp/include/game/vesp/query_handler.h"

namespace {

using Args = std::vector<std::string>;

int Usage() {
    std::cerr << "usage: vesptool key parse|cdnpath HEX | psv versions|cdns|install FILE | config build|cdn FILE [KEY]\n"
                 "       | path parse|normalize|join ... | md5 FILE | stat FILE | handler SIZE OFFSET LENGTH\n";
    return 2;
}

void PrintRecord(void*, int, const char* channel, const char* text) { std::fprintf(stderr, "%s: %s\n", channel, text); }

// The library's form of a path given on the command line.
std::string LibraryPath(const std::string& path) { return !path.empty() && path[0] == '/' ? "Z:" + path : path; }

bool ReadHostFile(const std::string& path, std::string* out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::cerr << "vesptool: cannot read " << path << "\n";
        return false;
    }
    out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

std::string BaseName(const std::string& path) {
    const size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool ParseWholeKey(const std::string& text, vesp::Key* key) {
    return !text.empty() && key->ParseHex(text.data(), static_cast<uint32_t>(text.size())) == text.size();
}

std::string Join(const std::vector<std::string>& words) {
    std::string out;
    for (const std::string& word : words) out += (out.empty() ? "" : " ") + word;
    return out;
}

int KeyCommand(const Args& args) {
    if (args.size() != 3) return Usage();
    vesp::Key key;
    if (!ParseWholeKey(args[2], &key)) {
        std::cerr << "vesptool: not a key: " << args[2] << "\n";
        return 1;
    }
    if (args[1] == "parse") {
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

int PathCommand(const Args& args) {
    if (args.size() < 3) return Usage();
    if (args[1] == "parse" && args.size() == 3) {
        const vesp::Path path(args[2].c_str());
        if (!path.IsValid()) {
            std::cout << "invalid\n";
            return 1;
        }
        for (uint32_t i = 0; i < path.NumComponents(); ++i) {
            std::cout << "component " << std::string(path.ComponentBytes(i), path.GetComponent(i).length) << "\n";
        }
        std::cout << "text " << path.ToString() << "\n";
        return 0;
    }
    if (args[1] == "normalize" && (args.size() == 3 || (args.size() == 4 && args[3] == "--leading"))) {
        std::vector<char> buffer(args[2].begin(), args[2].end());
        buffer.push_back('\0');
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

int HandlerCommand(const Args& args) {
    if (args.size() != 4) return Usage();
    const uint64_t size = std::strtoull(args[1].c_str(), nullptr, 10);
    const vesp::Span span{std::strtoull(args[2].c_str(), nullptr, 10), std::strtoull(args[3].c_str(), nullptr, 10)};
    if (size > (64u << 20) || span.size > (64u << 20)) {
        std::cerr << "vesptool: sizes above 64 MiB are not tried\n";
        return 2;
    }
    vmr::intrusive_ptr<vesp::MemoryBufferHandler> handler(
        new vesp::MemoryBufferHandler(static_cast<uint8_t*>(std::calloc(size ? size : 1, 1)), size));
    std::vector<uint8_t> data(span.size ? span.size : 1);
    vesp::QueryParams params;
    params.span = span;
    params.data = data.data();
    params.flags = vesp::QueryParams::QUERY_READ;
    vesp::QueryResult result = handler->Execute(params);
    std::cout << "read transferred " << result.transferred << " total " << result.totalSize << "\n";
    params.flags = vesp::QueryParams::QUERY_WRITE;
    result = handler->Execute(params);
    std::cout << "write transferred " << result.transferred << " total " << result.totalSize << "\n";
    return 0;
}

}  // namespace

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
    return Usage();
}
