// System message texts: FormatMessageA for Win32 and Winsock error codes, in English.
#pragma once

#include <cstdarg>

#include "platform/core/win32_types.h"

#define FORMAT_MESSAGE_ALLOCATE_BUFFER 0x00000100
#define FORMAT_MESSAGE_IGNORE_INSERTS 0x00000200
#define FORMAT_MESSAGE_FROM_STRING 0x00000400
#define FORMAT_MESSAGE_FROM_HMODULE 0x00000800
#define FORMAT_MESSAGE_FROM_SYSTEM 0x00001000
#define FORMAT_MESSAGE_ARGUMENT_ARRAY 0x00002000
#define FORMAT_MESSAGE_MAX_WIDTH_MASK 0x000000FF

#define ERROR_MR_MID_NOT_FOUND 317L
#ifndef ERROR_RESOURCE_LANG_NOT_FOUND
#define ERROR_RESOURCE_LANG_NOT_FOUND 1815L
#endif

// FORMAT_MESSAGE_FROM_SYSTEM only: the English text of a Win32 code (a common subset) or a
// Winsock code (10000-11999), ended by "\r\n" as Windows ends them (FORMAT_MESSAGE_MAX_WIDTH_MASK
// drops the line end). Language 0 or an English one (primary language 9, e.g. 1033); another is
// ERROR_RESOURCE_LANG_NOT_FOUND. Inserts are never expanded. Returns the characters written
// without the NUL; 0 with ERROR_MR_MID_NOT_FOUND for a code without text, ERROR_INSUFFICIENT_BUFFER
// when nSize cannot hold the text and its NUL, ERROR_INVALID_PARAMETER for other sources or
// FORMAT_MESSAGE_ALLOCATE_BUFFER.
DWORD FormatMessageA(DWORD dwFlags, LPCVOID lpSource, DWORD dwMessageId, DWORD dwLanguageId, LPSTR lpBuffer,
                     DWORD nSize, va_list* Arguments);
