// KERNEL32 code pages and string helpers: MultiByteToWideChar / WideCharToMultiByte for UTF-8,
// the ANSI code page (platform.conf `ansi_codepage`, 1252 by default), Windows-1252 and
// ISO 8859-1; lstr* and CharUpper/CharLower.
#pragma once

#include "platform/core/win32_types.h"

#define CP_ACP 0
#define CP_OEMCP 1
#define CP_THREAD_ACP 3
#define CP_UTF8 65001

#define MB_PRECOMPOSED 0x00000001
#define MB_COMPOSITE 0x00000002
#define MB_USEGLYPHCHARS 0x00000004
#define MB_ERR_INVALID_CHARS 0x00000008

#define WC_COMPOSITECHECK 0x00000200
#define WC_DISCARDNS 0x00000010
#define WC_SEPCHARS 0x00000020
#define WC_DEFAULTCHAR 0x00000040
#define WC_ERR_INVALID_CHARS 0x00000080
#define WC_NO_BEST_FIT_CHARS 0x00000400

#ifndef ERROR_NO_UNICODE_TRANSLATION
#define ERROR_NO_UNICODE_TRANSLATION 1113L
#endif

// Converts cbMultiByte bytes (-1: up to and including the terminator) to UTF-16. Returns the
// units written, or with cchWideChar 0 the units needed. 0 on failure: ERROR_INVALID_PARAMETER
// (null input, cbMultiByte 0, negative sizes, unknown code page), ERROR_INVALID_FLAGS,
// ERROR_INSUFFICIENT_BUFFER, ERROR_NO_UNICODE_TRANSLATION (with MB_ERR_INVALID_CHARS).
// Ill-formed UTF-8 becomes U+FFFD unless MB_ERR_INVALID_CHARS is given.
int MultiByteToWideChar(UINT CodePage, DWORD dwFlags, LPCSTR lpMultiByteStr, int cbMultiByte,
                        LPWSTR lpWideCharStr, int cchWideChar);

// Converts cchWideChar units (-1: up to and including the terminator) to the code page. Returns
// the bytes written, or with cbMultiByte 0 the bytes needed; 0 on failure as above. For UTF-8
// lpDefaultChar and lpUsedDefaultChar must be null, and an unpaired surrogate becomes U+FFFD
// (ERROR_NO_UNICODE_TRANSLATION with WC_ERR_INVALID_CHARS). For the single-byte code pages a
// character without a byte becomes lpDefaultChar's first byte, else '?', and sets
// *lpUsedDefaultChar; no best-fit substitutes are made (as with WC_NO_BEST_FIT_CHARS).
int WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWSTR lpWideCharStr, int cchWideChar,
                        LPSTR lpMultiByteStr, int cbMultiByte, LPCSTR lpDefaultChar, LPBOOL lpUsedDefaultChar);

// The ANSI code page: platform.conf `ansi_codepage` when it names a supported one, else 1252.
UINT GetACP(void);
// TRUE for the code pages the layer converts: 65001, 1252 and 28591. The conversions also take
// CP_ACP and CP_THREAD_ACP (the ANSI one); the OEM code page is not provided, so CP_OEMCP fails
// as an unknown page.
BOOL IsValidCodePage(UINT CodePage);

// Length in units without the terminator; 0 for null.
int lstrlenW(LPCWSTR lpString);
int lstrlenA(LPCSTR lpString);
// Copies with the terminator and returns lpString1; lstrcpynW copies at most iMaxLength - 1 units
// and always terminates.
LPWSTR lstrcpyW(LPWSTR lpString1, LPCWSTR lpString2);
LPWSTR lstrcpynW(LPWSTR lpString1, LPCWSTR lpString2, int iMaxLength);
LPWSTR lstrcatW(LPWSTR lpString1, LPCWSTR lpString2);
// Negative, zero or positive as lpString1 sorts before, with or after lpString2. Null sorts first.
// Units are compared in order (after case folding for lstrcmpiW); Windows' locale-aware word
// sort has no counterpart here.
int lstrcmpW(LPCWSTR lpString1, LPCWSTR lpString2);
int lstrcmpiW(LPCWSTR lpString1, LPCWSTR lpString2);

// In place, returning lpsz; when lpsz's upper bits are zero its low word is one character, and
// the converted character is returned the same way. ASCII, Latin-1, Latin Extended-A, basic
// Greek and Cyrillic.
LPWSTR CharUpperW(LPWSTR lpsz);
LPWSTR CharLowerW(LPWSTR lpsz);
// The same over ANSI (GetACP) text: single-byte pages map every byte with a lower-case byte;
// UTF-8 (65001) lowers ASCII only.
LPSTR CharLowerA(LPSTR lpsz);
// Converts cchLength units in place; returns cchLength.
DWORD CharUpperBuffW(LPWSTR lpsz, DWORD cchLength);
DWORD CharLowerBuffW(LPWSTR lpsz, DWORD cchLength);
