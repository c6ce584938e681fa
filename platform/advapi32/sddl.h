// Security descriptors from their string form (SDDL). Windows ACLs cannot exist here: a
// descriptor is reduced to the POSIX mode it stands for, which the file calls apply to what they
// create. Rights granted to Users, Everyone or Authenticated Users open the group and other
// bits, to Administrators the group bits, to the creator-owner or owner the owner bits; the
// inheritance flags (OI, CI) are accepted, and each folder made with the descriptor gets the mode.
#pragma once

#include "platform/core/win32_types.h"
#include "platform/core/win32_errors.h"

#define SDDL_REVISION_1 1u

typedef PVOID PSECURITY_DESCRIPTOR;
typedef ULONG* PULONG;

// A descriptor for `StringSecurityDescriptor` (only its DACL, "D:", is read; owner, group and
// SACL parts are accepted and ignored), freed with LocalFree. FALSE with ERROR_INVALID_PARAMETER
// for a revision other than 1 or a string that does not parse.
BOOL ConvertStringSecurityDescriptorToSecurityDescriptorW(LPCWSTR StringSecurityDescriptor, DWORD StringSDRevision,
                                                          PSECURITY_DESCRIPTOR* SecurityDescriptor,
                                                          PULONG SecurityDescriptorSize);
BOOL ConvertStringSecurityDescriptorToSecurityDescriptorA(LPCSTR StringSecurityDescriptor, DWORD StringSDRevision,
                                                          PSECURITY_DESCRIPTOR* SecurityDescriptor,
                                                          PULONG SecurityDescriptorSize);

namespace platform::security {

// The mode a descriptor made above stands for; false for anything else.
bool ModeOfDescriptor(const void* descriptor, unsigned& mode);

// The mode of an SDDL string, or false when it does not parse.
bool ModeOfSddl(const char* sddl, unsigned& mode);

}  // namespace platform::security
