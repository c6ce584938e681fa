// The MD5 digest of a whole file: the content key by which installed files are recognised.
#pragma once

#include <cstdint>

#include "qdl_vesp/include/game/vesp/key.h"

namespace vesp::MD5Util {

constexpr uint32_t KEY_CHUNK_SIZE = 65536;

// Reads the file once in chunks of chunkSize bytes (files of any size). E_FAILURE without a
// record when it cannot be opened, E_FAILURE with "Failed to get MD5 for %s : %s" (channel
// "MD5Util") when a read fails, E_CANCEL when *cancel is set (checked after each chunk),
// E_INVALID_ARGUMENT for a chunk size of 0. The digest is only meaningful on E_SUCCESS.
ResultCode FileMd5(uint8_t digest[16], const char* path, uint32_t chunkSize, const bool* cancel);
// The digest as a 16-byte key, read in 65,536-byte chunks; the key is set only on success.
ResultCode FileMd5Key(Key* out, const char* path);

}  // namespace vesp::MD5Util
