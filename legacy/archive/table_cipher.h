// The archive format's own cipher and name hash: the cipher scrambles the hash and block tables
// (and the HET and BET payloads) with two fixed keys; the name hash places names in the classic
// hash table, verifies them there and keys the sectors of a stored file. Pure functions.
#pragma once

#include <cstddef>
#include <cstdint>

namespace System_ZFile {

// Hash types of HashString.
enum : uint32_t {
    HASH_HOME_SLOT = 0,   // the classic hash table slot (masked with entry count - 1)
    HASH_NAME_A = 1,
    HASH_NAME_B = 2,
    HASH_FILE_KEY = 3,    // the key of a stored file's sectors
};

// The two fixed table keys.
uint32_t HashTableKey();
uint32_t BlockTableKey();

// The hash of type 0-3 of the name's bytes up to its terminating zero, each byte passed through
// the format's character map first (ASCII case and '/' versus '\' do not matter). A type above
// 3 is taken modulo 4; a null name hashes as the empty one.
uint32_t HashString(const char* name, uint32_t hashType);

// Scramble and unscramble byteCount bytes in place: only whole 32-bit words are processed, the
// trailing 0-3 bytes stay as they are. Encrypting then decrypting with the same key restores
// the data.
void EncryptBlock(void* buffer, size_t byteCount, uint32_t key);
void DecryptBlock(void* buffer, size_t byteCount, uint32_t key);

}  // namespace System_ZFile
