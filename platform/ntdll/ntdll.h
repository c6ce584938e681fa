// NTDLL: the one native call the program looks up at run time, RtlQueryElevationFlags. The
// program finds it through GetModuleHandleW("ntdll.dll") and GetProcAddress, as on Windows, where
// systems before Vista lack it.
#pragma once

#include "platform/core/win32_types.h"

typedef LONG NTSTATUS;

#ifndef STATUS_SUCCESS
#define STATUS_SUCCESS ((NTSTATUS)0x00000000L)
#endif
#ifndef STATUS_INVALID_PARAMETER
#define STATUS_INVALID_PARAMETER ((NTSTATUS)0xC000000DL)
#endif

// Bits of the elevation flags word.
#define ELEVATION_UAC_ENABLED 0x1u
#define ELEVATION_VIRTUALIZATION_ENABLED 0x2u
#define ELEVATION_INSTALLER_DETECTION_ENABLED 0x4u

// Writes the elevation flags of the simulated system (platform.conf `uac`, default on: UAC
// enabled, with file and registry virtualisation and installer detection, as a default install
// has them; `uac = 0` clears every bit). STATUS_INVALID_PARAMETER for a null pointer.
NTSTATUS RtlQueryElevationFlags(DWORD* pFlags);
