// Small stateless services of the setup over Windows: administrator and elevation questions, the
// secondary-logon service, the agent's debugger redirection, UUID texts and the session hash,
// the SID of a process's user, the persistent user id, text values under the maker's registry
// key, and the free space for an install folder. None throws; each reports failure by its result.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace Bootstrapper {

// Sizes of the callers' buffers.
constexpr size_t kUuidStringSize = 64;
constexpr size_t kSessionHashSize = 32;

// Not an administrator.
bool IsStandardUser();
// Whether an elevated restart of the setup can work: false for a standard user without the
// secondary-logon service (no way to enter an administrator's credentials); otherwise whether
// user account control is on (RtlQueryElevationFlags bit 0; off when ntdll lacks the function).
bool CanElevate();
// Whether the "seclogon" service is not disabled; false when it cannot be asked.
bool IsSecondaryLogonEnabled();
// Deletes the image-file-execution "Debugger" value of Agent.exe under the local machine (which
// would start another program instead of the agent). True when there is none or it was deleted;
// false when the deletion failed (no administrator rights: the caller restarts elevated).
bool RemoveAgentDebuggerValue();
// A new UUID as 36 upper-case characters into `buffer` (kUuidStringSize bytes). 0, or the RPC
// status of the failing step with `buffer` unchanged.
long MakeUuidString(char* buffer);
// A new session hash: the decimal FNV-1a 64 (case-folded) of a new UUID text, into `buffer`
// (kSessionHashSize bytes).
void MakeSessionHash(char* buffer);
// The text SID ("S-1-...") of the user running process `processId` into `sid`; false when any
// step fails (`sid` then unchanged).
bool GetProcessOwnerSid(uint32_t processId, std::string& sid);
// The current user's text SID; empty when it cannot be read.
std::string GetCurrentUserSid();
// The persistent user id (HKCU "Software\Velmora Entertainment\Velmora Error" "UserUUID"),
// made and stored when there is none: a new id is 36 upper-case characters, a stored one is
// returned as stored.
std::string GetOrCreateUserUuid();
// Stores `value` as REG_SZ (its bytes, no terminator) under HKCU "Software\Velmora
// Entertainment\<subkey>", making the key when needed; nothing happens when it cannot be opened
// or made.
void WriteMakerRegistryValue(const std::string& subkey, const std::string& name, const std::string& value);
// Reads such a value (at most 511 bytes) into `value`, the text up to its first NUL. True when the
// key was opened and the value read; a longer value gives false. `value` is untouched when the
// key cannot be opened, and empty when the value cannot be read.
bool ReadMakerRegistryValue(const std::string& subkey, const std::string& name, std::string& value);
// Free bytes for the caller on the volume of `path` or of its nearest existing parent folder;
// 0 when no part of the path exists (a missing drive) or the space cannot be read.
uint64_t GetAvailableDiskSpace(const std::string& path);

}  // namespace Bootstrapper
