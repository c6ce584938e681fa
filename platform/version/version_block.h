// The VS_VERSIONINFO block of an executable's version resource: writing one (the build, through
// tools/verstamp), finding a value in one (VerQueryValueW), and re-stamping the version of an
// executable that carries one. Plain C++ with no other part of the layer, so the build tool can
// compile it on its own.
//
// Layout, as on Windows: nodes of { WORD wLength; WORD wValueLength; WORD wType (0 binary, 1
// text); WCHAR szKey[] (NUL-terminated); padding to 4; value; padding to 4; children }. The root
// is "VS_VERSION_INFO" with a 52-byte VS_FIXEDFILEINFO value and the children "StringFileInfo"
// (one table "040904b0" of strings) and "VarFileInfo" ("Translation" = 0x0409, 1200). The
// "FileVersion" and "ProductVersion" strings are written into slots of kVersionTextSlot
// characters, so a stamp can replace them without moving anything.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace platform::version {

// Characters reserved for a version string: "65535.65535.65535.65535" and its terminator.
constexpr size_t kVersionTextSlot = 24;

struct VersionFields {
    uint16_t fileVersion[4] = {0, 0, 0, 0};
    uint16_t productVersion[4] = {0, 0, 0, 0};
    std::string companyName;       // UTF-8; empty ones are left out of the block
    std::string fileDescription;
    std::string productName;
    std::string originalFilename;
};

// Parses "a.b.c.d" (each 0..65535; fewer parts are filled with 0). False for anything else.
bool ParseVersionText(const std::string& text, uint16_t out[4]);

// The whole block for these fields.
std::vector<uint8_t> BuildVersionBlock(const VersionFields& fields);

// The value at `path` ("\" the fixed file info, "\StringFileInfo\040904b0\FileVersion", names
// without regard to case, '\' separated) of the block at `block` holding at most `size` bytes.
// Every length is checked against the block and against `size`. For text values *length is in
// characters (terminator included), for binary ones in bytes. False when absent or damaged.
bool FindValue(const uint8_t* block, size_t size, const std::u16string& path, const uint8_t** value, uint32_t* length,
               bool* isText);

// True when `block` (at most `size` bytes) starts with a well-formed VS_VERSION_INFO root whose
// value is a fixed file info with the right signature; *rootLength is then the root's length.
bool IsVersionBlock(const uint8_t* block, size_t size, size_t* rootLength);

// Rewrites, in place, the file and product versions (fixed file info and the two version
// strings) of every version block in the file at `hostPath`. The file keeps its size and every
// other byte. False with a message in `error` when the file cannot be read or written or holds no
// version block.
bool StampFile(const std::string& hostPath, const uint16_t fileVersion[4], const uint16_t productVersion[4],
               std::string& error);

}  // namespace platform::version
