/*
 * Loads Pangolet keys from small checksummed files and applies them to data with Salsa20. A load
 * builds the path, reads the file once, checks its length and digest, and writes the caller's key
 * only when all of that passes or the name is empty. Crypt then pairs that key with a nonce taken
 * from the file key, building its cipher state afresh on each call, so calls share nothing but the
 * key.
 */
#include "qdl_vesp/include/game/vesp/pangolet.h"

#include <io.h>

#include <cstring>

#include "foundation/qdl_md5.h"
#include "foundation/relative_name.h"
#include "qdl_base/source/base/assertion.h"
#include "qdl_base/source/base/diag.h"
#include "qdl_base/source/base/file_io.h"
#include "qdl_vesp/include/game/vesp/coder_crypt.h"
#include "qdl_vesp/include/game/vesp/key_ring.h"

namespace vesp {

namespace {

const char kChannel[] = "PangoletKey";
// Larger than the longest accepted file (36 bytes), so an oversized file shows up as a wrong count
// instead of passing as a cut-off key.
constexpr int kMaxRead = 64;

}  // namespace

PangoletKey::PangoletKey(const uint8_t* bytes, uint32_t size) {
    if (!QDL_CHECK(IsValidSize(size))) return;
    std::memcpy(m_key, bytes, size);
    m_size = size;
}

void PangoletKey::Clear() {
    SecureWipe(m_key, sizeof m_key);
    SecureWipe(&m_size, sizeof m_size);
}

ResultCode PangoletKey::Load(PangoletKey* out, const std::string& name, const std::string& folder) {
    if (name.empty()) {
        out->Clear();
        return E_SUCCESS;
    }
    std::string path = folder;
    if (path.empty() || (path.back() != '\\' && path.back() != '/')) path += '/';
    path += name;
    path += ".pk";
    // The name comes from the installation's settings: it may only name a file in the folder.
    const int fd = Velmora::RelativeName::IsSafeComponent(name) ? qdl_open(path.c_str(), _O_RDONLY | _O_BINARY, 0) : -1;
    if (fd < 0) {
        qdl::Diag::LogMessage(qdl::Diag::LEVEL_ERROR, kChannel, __FILE__, __LINE__, "Failed to open Pangolet Key - %s")
            << path.c_str();
        return E_INVALID_PANGOLETKEY;
    }
    uint8_t bytes[kMaxRead];
    const int count = _read(fd, bytes, kMaxRead);
    _close(fd);
    ResultCode result = E_SUCCESS;
    if (count != 20 && count != 36) {
        qdl::Diag::LogMessage(qdl::Diag::LEVEL_ERROR, kChannel, __FILE__, __LINE__,
                              "Unsupported Pangolet Key - %s: length %d")
            << path.c_str() << count;
        result = E_INVALID_PANGOLETKEY;
    } else {
        // The last 4 bytes are the start of the MD5 of the key before them: 20 bytes hold a
        // 16-byte key, 36 a 32-byte one.
        const uint32_t size = static_cast<uint32_t>(count - 4);
        uint8_t digest[16];
        qdl_md5(digest, bytes, size);
        if (std::memcmp(digest, bytes + size, 4) != 0) {
            qdl::Diag::LogMessage(qdl::Diag::LEVEL_ERROR, kChannel, __FILE__, __LINE__, "Broken Pangolet Key - %s")
                << path.c_str();
            result = E_INVALID_PANGOLETKEY;
        } else {
            *out = PangoletKey(bytes, size);
        }
        SecureWipe(digest, sizeof digest);
    }
    // Reached on the refused paths too, since the buffer may hold key bytes there as well.
    SecureWipe(bytes, sizeof bytes);
    return result;
}

void PangoletCoder::Crypt(uint8_t* data, const Key& fileKey, uint64_t offset, uint32_t size) const {
    if (size == 0) return;
    if (!QDL_CHECK(fileKey.size >= 8)) return;
    Salsa20State state;
    state.SetKey(m_userKey.m_key, m_userKey.m_size == 32 ? 256 : 128);
    // The nonce is the file key's last 8 bytes, hence the minimum size checked above; a 16-byte
    // key gives bytes 8 to 15.
    state.SetNonce(fileKey.data + fileKey.size - 8);
    state.CryptAt(data, offset, size);
    state.Wipe();
}

}  // namespace vesp
