// VERSION: the version resource of an executable (GetFileVersionInfoSizeW, GetFileVersionInfoW,
// VerQueryValueW).
//
// Here an executable's version resource is the RT_VERSION entry of the resource table the build
// embeds in it (platform/README.md, "Embedded resources" and "Version resources"): a
// VS_VERSIONINFO block in the Windows layout, made by tools/verstamp. The block is read from the
// file named, so the calls answer for the running program and for any other project-built
// executable (the agent stand-in, a copied setup) alike; an executable built without one has no
// version resource.
#pragma once

#include "platform/core/win32_types.h"

#define VS_FFI_SIGNATURE 0xFEEF04BDu
#define VS_FFI_STRUCVERSION 0x00010000u
#define VS_FFI_FILEFLAGSMASK 0x0000003Fu
#define VOS_NT_WINDOWS32 0x00040004u
#define VFT_APP 0x00000001u
#define VFT_UNKNOWN 0x00000000u

typedef struct tagVS_FIXEDFILEINFO {
    DWORD dwSignature;
    DWORD dwStrucVersion;
    DWORD dwFileVersionMS;
    DWORD dwFileVersionLS;
    DWORD dwProductVersionMS;
    DWORD dwProductVersionLS;
    DWORD dwFileFlagsMask;
    DWORD dwFileFlags;
    DWORD dwFileOS;
    DWORD dwFileType;
    DWORD dwFileSubtype;
    DWORD dwFileDateMS;
    DWORD dwFileDateLS;
} VS_FIXEDFILEINFO;

// Size in bytes of the file's version information, 0 on failure: ERROR_FILE_NOT_FOUND (no such
// file), ERROR_BAD_EXE_FORMAT (not an executable of this system), ERROR_RESOURCE_TYPE_NOT_FOUND
// (no version resource), ERROR_RESOURCE_DATA_NOT_FOUND (a damaged one). *lpdwHandle, when given,
// is set to 0.
DWORD GetFileVersionInfoSizeW(LPCWSTR lptstrFilename, LPDWORD lpdwHandle);
// Copies the version information into lpData. A buffer shorter than the information gets the
// information cut to its size (the block then ends there, so VerQueryValueW stays inside the
// buffer). FALSE with the errors above, or ERROR_INVALID_PARAMETER for a null buffer or length 0.
BOOL GetFileVersionInfoW(LPCWSTR lptstrFilename, DWORD dwHandle, DWORD dwLen, LPVOID lpData);
// A value of a block from GetFileVersionInfoW: "\" is the VS_FIXEDFILEINFO (*puLen its size in
// bytes), "\VarFileInfo\Translation" the language and code page pairs (bytes),
// "\StringFileInfo\<lang><codepage>\<name>" a string (*puLen in characters, the terminator
// included). Names compare without regard to case. FALSE (*puLen 0) when there is no such value.
// The pointer points into pBlock.
BOOL VerQueryValueW(LPCVOID pBlock, LPCWSTR lpSubBlock, LPVOID* lplpBuffer, UINT* puLen);
