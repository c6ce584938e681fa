/*
 * Hashes a file with MD5 by reading it chunk by chunk into one buffer, so memory use does not
 * depend on the file's size, and can wrap the 16-byte digest as a Key.
 */
#include "qdl_vesp/include/game/vesp/md5_util.h"

#include <io.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

#include "foundation/qdl_md5.h"
#include "qdl_base/source/base/diag.h"
#include "qdl_base/source/base/file_io.h"

namespace vesp::MD5Util {

ResultCode FileMd5(uint8_t digest[16], const char* path, uint32_t chunkSize, const bool* cancel) {
    if (chunkSize == 0) return E_INVALID_ARGUMENT;
    const int fd = qdl_open(path, _O_RDONLY | _O_BINARY, 0);
    if (fd < 0) return E_FAILURE;
    std::unique_ptr<uint8_t[]> chunk(new (std::nothrow) uint8_t[chunkSize]);
    if (!chunk) {
        _close(fd);
        return E_FAILURE;
    }
    qdl_md5_context context;
    qdl_md5_init(&context);
    bool failed = false;
    int readError = 0;
    for (;;) {
        const int count = _read(fd, chunk.get(), chunkSize);
        if (count < 0) {
            failed = true;
            // Saved at once, because _close may overwrite errno before the message is built.
            readError = errno;
            break;
        }
        if (count == 0) break;
        qdl_md5_update(&context, chunk.get(), static_cast<uint32_t>(count));
        // After a cancel the digest covers only the chunks read so far; the result E_CANCEL tells
        // the caller not to use it.
        if (cancel && *cancel) break;
    }
    qdl_md5_final(&context, digest);
    _close(fd);
    if (failed) {
        qdl::Diag::LogMessage(qdl::Diag::LEVEL_ERROR, "MD5Util", __FILE__, __LINE__, "Failed to get MD5 for %s : %s")
            << path << std::strerror(readError);
        return E_FAILURE;
    }
    return cancel && *cancel ? E_CANCEL : E_SUCCESS;
}

ResultCode FileMd5Key(Key* out, const char* path) {
    uint8_t digest[16];
    const ResultCode result = FileMd5(digest, path, KEY_CHUNK_SIZE, nullptr);
    // On any failure *out keeps its old value.
    if (result == E_SUCCESS) *out = Key(digest, 16);
    return result;
}

}  // namespace vesp::MD5Util
