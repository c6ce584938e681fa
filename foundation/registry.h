// The maker's per-user registry values ("Velmora::Registry"): one key of the current user,
// "Software\Velmora Entertainment\", with a subkey per purpose, and the persistent user id
// "UserUUID" under "Velmora Error". Text in and out is UTF-8. On failure each operation leaves
// the registry status in the thread's last error (SetLastError) and returns false; nothing is
// thrown or logged.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Velmora::Registry {

constexpr size_t kKeyPathSize = 260;
constexpr size_t kUserUuidSize = 64;

// "Software\Velmora Entertainment\" + subkey into out (kKeyPathSize bytes), cut to fit and
// always terminated.
void BuildMakerKeyPath(const char* subkey, char* out);

// Reads the value `name` of the maker's subkey into data (size bytes). *type is preset to
// REG_DWORD and *length to 0; on success they hold the value's type and byte length. A missing
// key or value: false, last error ERROR_FILE_NOT_FOUND; a value larger than the buffer: false,
// ERROR_MORE_DATA.
bool ReadMakerRegistryValue(const char* subkey, const char* name, uint32_t* type, void* data, uint32_t size,
                            uint32_t* length);

// The user id into out (kUserUuidSize bytes): a REG_SZ id as UTF-8 (cut to fit at a character
// boundary), a REG_DWORD id printed as a decimal number; a value of any other type leaves out
// unchanged and still succeeds.
bool ReadUserUuid(char* out);

// Stores the id as REG_SZ in UTF-16 without a terminator (twice its length in characters).
bool WriteUserUuid(const char* id);

}  // namespace Velmora::Registry
