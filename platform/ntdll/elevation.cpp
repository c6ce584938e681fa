#include "platform/ntdll/ntdll.h"

#include "platform/core/world.h"
#include "platform/kernel32/module.h"

NTSTATUS RtlQueryElevationFlags(DWORD* pFlags) {
    if (!pFlags) return STATUS_INVALID_PARAMETER;
    *pFlags = 0;
    // User account control has no Linux counterpart: it is a setting of the simulated world.
    if (platform::world::Flag("uac", true)) {
        *pFlags = ELEVATION_UAC_ENABLED | ELEVATION_VIRTUALIZATION_ENABLED | ELEVATION_INSTALLER_DETECTION_ENABLED;
    }
    return STATUS_SUCCESS;
}

PLATFORM_EXPORT("ntdll.dll", RtlQueryElevationFlags);
