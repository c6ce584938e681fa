// tvxtool: the legacy archives from the command line, read the way the archive library reads them.
//
//   tvxtool cat [--flags=N] [--inner=NAME] ARCHIVE FILE   the file's bytes to the standard output
//   tvxtool list [--flags=N] [--inner=NAME] ARCHIVE        the archive's name list, one per line
//   tvxtool add [--flags=N] ARCHIVE NAME FILE              stores FILE's bytes as NAME through the
//                                                          library's write path, which writes the
//                                                          archive's tables again on close
//   tvxtool ls [--flags=N] [--enum=N] [--inner=NAME] ARCHIVE [ROOT]
//                                                          the enumerator's results below ROOT: one
//                                                          "NAME RESULT" line each, then "end"
//
// ARCHIVE is a native path (a relative one from the working directory) or a Windows path; --flags
// gives the archive open flags (default 0x800, tables loaded while opening; 0x400 reads the packed
// tables); --inner=NAME opens the archive stored as NAME inside ARCHIVE and closes the outer
// archive and the entry before reading. Failures print the library's error to the standard error
// (and, for an error without a code of its own, the cause before it) and exit with 1.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <string>
#include <vector>

#include "foundation/file.h"
#include "legacy/archive/archive_record.h"
#include "legacy/archive/name_list.h"
#include "legacy/tarvex_api.h"

namespace {

// A path as the library takes it. A native path relative to the working directory is made
// absolute first: the library would resolve it against the tool's own folder. A Windows path
// ("C:\\...", "\\\\server\\...") is passed as it is.
std::string LibraryPath(const std::string& path) {
    const bool windows = (path.size() >= 2 && path[1] == ':') || (!path.empty() && path[0] == '\\');
    if (path.empty() || windows) return path;
    std::error_code error;
    const std::filesystem::path absolute = std::filesystem::absolute(path, error);
    return "Z:" + (error ? path : absolute.lexically_normal().string());
}

// Prints what failed with the library's newest error; when that one carries no code of its own
// (a read's failure, whose cause the layers below recorded first), the cause with its code too.
int Fail(const char* what) {
    const Velmora::File::ErrorRecord* record = Velmora::File::GetErrorRecord();
    const Velmora::Debug::ErrorInfo* newest = record ? record->chain : nullptr;
    if (!newest) {
        std::fprintf(stderr, "tvxtool: %s\n", what);
        return 1;
    }
    const Velmora::Debug::ErrorInfo* cause = newest;
    while (cause && cause->code == 0) cause = cause->older;
    if (newest->code != 0 || !cause) {
        std::fprintf(stderr, "tvxtool: %s: %s (%u)\n", what, newest->message, newest->code);
    } else {
        std::fprintf(stderr, "tvxtool: %s: %s: %s (%u)\n", what, newest->message, cause->message, cause->code);
    }
    return 1;
}

int Usage() {
    std::fputs("usage: tvxtool cat [--flags=N] [--inner=NAME] ARCHIVE FILE\n"
               "       tvxtool list [--flags=N] [--inner=NAME] ARCHIVE\n"
               "       tvxtool add [--flags=N] ARCHIVE NAME FILE\n"
               "       tvxtool ls [--flags=N] [--enum=N] [--inner=NAME] ARCHIVE [ROOT]\n",
               stderr);
    return 2;
}

// Opens the archive (and the one inside it with --inner); 0 on failure.
ZFileArchiveHandle OpenArchive(const std::string& path, uint32_t flags, const std::string& inner) {
    ZFileArchiveHandle outer = 0;
    if (!ZFileOpenArchive(LibraryPath(path).c_str(), 1, flags, &outer)) return 0;
    if (inner.empty()) return outer;
    HZFILE entry = nullptr;
    ZFileArchiveHandle nested = 0;
    const bool ok = ZFileOpenFile(inner.c_str(), 0, outer, &entry) != 0 &&
                    ZFileOpenArchiveFromFile(entry, inner.c_str(), 1, flags, &nested);
    ZFileCloseFile(entry);
    ZFileCloseArchive(outer);
    return ok ? nested : 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) return Usage();
    const std::string command = args.front();
    args.erase(args.begin());
    uint32_t flags = ZFILE_OPEN_LOAD_TABLES;
    std::string inner;
    uint32_t enumFlags = Velmora::Tarvex::ENUM_FILES | Velmora::Tarvex::ENUM_FOLDERS;
    std::vector<std::string> positional;
    for (const std::string& a : args) {
        if (a.rfind("--flags=", 0) == 0) {
            flags = uint32_t(std::strtoul(a.c_str() + 8, nullptr, 0));
        } else if (a.rfind("--enum=", 0) == 0) {
            enumFlags = uint32_t(std::strtoul(a.c_str() + 7, nullptr, 0));
        } else if (a.rfind("--inner=", 0) == 0) {
            inner = a.substr(8);
        } else {
            positional.push_back(a);
        }
    }
    if (command == "cat" && positional.size() == 2) {
        const ZFileArchiveHandle archive = OpenArchive(positional[0], flags, inner);
        if (!archive) return Fail("cannot open the archive");
        HZFILE file = nullptr;
        if (ZFileOpenFile(positional[1].c_str(), 0, archive, &file) == 0) {
            const int code = Fail("cannot open the file");
            ZFileCloseArchive(archive);
            return code;
        }
        std::vector<uint8_t> buffer(1 << 16);
        for (;;) {
            uint32_t got = 0;
            if (!ZFileReadFile(file, buffer.data(), uint32_t(buffer.size()), &got)) {
                const int code = Fail("read failed");
                ZFileCloseFile(file);
                ZFileCloseArchive(archive);
                return code;
            }
            if (got == 0) break;
            if (std::fwrite(buffer.data(), 1, got, stdout) != got) break;
        }
        ZFileCloseFile(file);
        ZFileCloseArchive(archive);
        return std::fflush(stdout) == 0 ? 0 : 1;
    }
    if (command == "list" && positional.size() == 1) {
        const ZFileArchiveHandle archive = OpenArchive(positional[0], flags, inner);
        if (!archive) return Fail("cannot open the archive");
        System_ZFile::ArchiveRecord* record = System_ZFile::GetArchivePtr(true, archive);
        if (!record) return Fail("cannot find the archive");
        const bool complete = System_ZFile::AcquireNameList(record);
        for (const auto& entry : record->nameList.entries) std::printf("%s\n", entry.name.c_str());
        System_ZFile::ReleaseNameList(record);
        System_ZFile::ReleaseArchive(record);
        ZFileCloseArchive(archive);
        if (!complete) std::fputs("tvxtool: the list of names is incomplete\n", stderr);
        return 0;
    }
    if (command == "add" && positional.size() == 3 && inner.empty()) {
        std::FILE* in = std::fopen(positional[2].c_str(), "rb");
        if (!in) return Fail("cannot read the file");
        std::vector<uint8_t> bytes;
        uint8_t chunk[1 << 16];
        for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, in)) > 0;) bytes.insert(bytes.end(), chunk, chunk + n);
        std::fclose(in);
        const ZFileArchiveHandle archive = OpenArchive(positional[0], flags | ZFILE_OPEN_WRITABLE, inner);
        if (!archive) return Fail("cannot open the archive for writing");
        HZFILE file = nullptr;
        bool ok = ZFileCreateFile(positional[1].c_str(), uint32_t(bytes.size()), archive, &file) &&
                  ZFileWriteFile(file, bytes.data(), uint32_t(bytes.size()));
        if (!ok) Fail("cannot store the file");
        if (file && !ZFileCloseFile(file)) ok = ok && Fail("cannot finish the file") == 0;
        // The last release writes the tables and the header back.
        if (!ZFileCloseArchive(archive)) ok = ok && Fail("cannot write the archive") == 0;
        return ok ? 0 : 1;
    }
    if (command == "ls" && (positional.size() == 1 || positional.size() == 2)) {
        const ZFileArchiveHandle archive = OpenArchive(positional[0], flags, inner);
        if (!archive) return Fail("cannot open the archive");
        Velmora::Tarvex::Enumerator* enumerator = nullptr;
        if (!ZFileOpenArchiveEnumerator(positional.size() == 2 ? positional[1].c_str() : nullptr, enumFlags, archive,
                                        &enumerator)) {
            const int code = Fail("cannot enumerate");
            ZFileCloseArchive(archive);
            return code;
        }
        char name[1024];
        uint32_t result = 0;
        while ((result = enumerator->Next(name, sizeof name)) >= Velmora::Tarvex::ENUM_FILE &&
               result != Velmora::Tarvex::ENUM_NAME_TOO_LONG) {
            std::printf("%s %u\n", name, result);
        }
        if (result == Velmora::Tarvex::ENUM_END) {
            std::printf("end\n");
        } else {
            std::printf("end %u\n", result);
        }
        ZFileCloseArchiveEnumerator(enumerator);
        ZFileCloseArchive(archive);
        return result == Velmora::Tarvex::ENUM_END ? 0 : 1;
    }
    return Usage();
}
