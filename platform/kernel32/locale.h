// KERNEL32 locale: the user's default language ids.
//
// The simulated world's setting `ui_langid` (platform.conf, e.g. "0x0407") gives the id; without
// it the id is mapped from the POSIX locale of the environment (LC_ALL, then LC_MESSAGES, then
// LANG: "de_DE.UTF-8" gives 0x0407). An unset, "C" or "POSIX" locale gives 0x0409 (English, US).
// Both calls work from static initialisers, before any platform set-up.
#pragma once

#include "platform/core/win32_types.h"

#define MAKELANGID(p, s) ((((WORD)(s)) << 10) | (WORD)(p))
#define PRIMARYLANGID(lgid) ((WORD)(lgid) & 0x3ff)
#define SUBLANGID(lgid) ((WORD)(lgid) >> 10)
#define MAKELCID(lgid, srtid) ((DWORD)((((DWORD)((WORD)(srtid))) << 16) | ((DWORD)((WORD)(lgid)))))
#define LANGIDFROMLCID(lcid) ((WORD)(lcid))

#define LANG_NEUTRAL 0x00
#define LANG_ENGLISH 0x09
#define SUBLANG_NEUTRAL 0x00
#define SUBLANG_DEFAULT 0x01
#define SORT_DEFAULT 0x0

// The user's default language id (formats).
LANGID GetUserDefaultLangID(void);
// The user's user-interface language id; the same source as GetUserDefaultLangID here.
LANGID GetUserDefaultUILanguage(void);
// MAKELCID(GetUserDefaultLangID(), SORT_DEFAULT).
LCID GetUserDefaultLCID(void);

namespace platform {
// The Windows language id of a POSIX locale name ("pt_BR.UTF-8", "de", "zh_TW@variant"); 0x0409
// for an empty, "C" or "POSIX" name; SUBLANG_DEFAULT of the language for an unknown territory;
// 0 for an unknown language.
LANGID LangIdFromPosixLocale(const char* name);
}  // namespace platform
