// A Pangolet key file "<folder>/<name>.pk" is local, but anything may have written it, and its
// name comes from the installation's settings. Whatever the bytes, Load accepts only a key of 16
// or 32 bytes followed by the first four bytes of its MD5, and leaves the key as it was otherwise;
// a name that is not a plain file name is never opened.
//
// Input: byte 0 bit 0 picks what is fuzzed: 0, the rest is the key file "k.pk"; 1, the rest is
// the name looked up in a folder that holds a good "k.pk" and a sub-folder with another.
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "foundation/qdl_md5.h"
#include "fuzz/fuzz_world.h"
#include "platform/core/world.h"
#include "qdl_vesp/include/game/vesp/pangolet.h"

namespace {

const char kFolder[] = "C:\\fz";
const uint8_t kMarker[32] = {0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A,
                             0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A,
                             0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A};

// The world's C:\fz as a native folder.
const std::string& Folder() {
    static const std::string folder = [] {
        const std::string native = fuzz::EnterScratchWorld() + "/drives/c/fz";
        if (!platform::world::RemoveTree(native)) std::abort();
        ::mkdir(native.c_str(), 0755);
        ::mkdir((native + "/sub").c_str(), 0755);
        return native;
    }();
    return folder;
}

void WriteFile(const std::string& path, const uint8_t* data, size_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    if (!out) std::abort();
}

// A good key file of 16 bytes of `fill`.
void WriteGoodKey(const std::string& path, uint8_t fill) {
    uint8_t bytes[20];
    std::memset(bytes, fill, 16);
    uint8_t digest[16];
    qdl_md5(digest, bytes, 16);
    std::memcpy(bytes + 16, digest, 4);
    WriteFile(path, bytes, sizeof bytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > 4096) return 0;
    const std::string& folder = Folder();
    vesp::PangoletKey key(kMarker, 32);
    if ((data[0] & 1) == 0) {
        const uint8_t* file = data + 1;
        const size_t length = size - 1;
        WriteFile(folder + "/k.pk", file, length);
        const vesp::ResultCode result = vesp::PangoletKey::Load(&key, "k", kFolder);
        if (result == vesp::E_SUCCESS) {
            if (length != 20 && length != 36) std::abort();
            const uint32_t keySize = static_cast<uint32_t>(length - 4);
            uint8_t digest[16];
            qdl_md5(digest, file, keySize);
            if (std::memcmp(digest, file + keySize, 4) != 0) std::abort();
            if (key.m_size != keySize || std::memcmp(key.m_key, file, keySize) != 0) std::abort();
        } else {
            if (result != vesp::E_INVALID_PANGOLETKEY) std::abort();
            if (key.m_size != 32 || std::memcmp(key.m_key, kMarker, 32) != 0) std::abort();
        }
        return 0;
    }
    static const bool planted = [&] {
        WriteGoodKey(folder + "/sub/k.pk", 0x22);
        WriteGoodKey(platform::world::Prefix() + "/drives/c/k.pk", 0x33);
        return true;
    }();
    (void)planted;
    WriteGoodKey(folder + "/k.pk", 0x11);
    const std::string name(reinterpret_cast<const char*>(data + 1), size - 1);
    const vesp::ResultCode result = vesp::PangoletKey::Load(&key, name, kFolder);
    if (name.empty()) {
        if (result != vesp::E_SUCCESS || key.m_size != 0) std::abort();
        return 0;
    }
    if (result == vesp::E_SUCCESS) {
        // Only a file of the folder itself may have been read.
        if (name.find_first_of("/\\:") != std::string::npos || name.find("..") != std::string::npos) std::abort();
        if (key.m_size != 16 || key.m_key[0] == 0x22 || key.m_key[0] == 0x33) std::abort();
    } else if (result != vesp::E_INVALID_PANGOLETKEY) {
        std::abort();
    }
    return 0;
}
