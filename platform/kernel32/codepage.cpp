/*
 * Converts text between UTF-16 and the code pages 1252, 28591 and UTF-8, and holds the Win32
 * string helpers for length, copy, comparison and case. Both conversions run the same way: resolve
 * the page, check the arguments and flags, build the whole result in a string, then hand it to one
 * function that applies the buffer rules. A failed conversion returns 0 with the last error set
 * and leaves the output buffer untouched. The case functions share templates that take the mapping
 * as a parameter, and the ANSI one goes through the same byte tables as the conversions.
 */
#include "platform/kernel32/codepage.h"

#include <cstdint>
#include <string>

#include "platform/core/unicode.h"
#include "platform/core/win32_errors.h"
#include "platform/core/world.h"

namespace {

// Windows-1252 0x80..0x9F. The five bytes the standard leaves undefined (0x81, 0x8D, 0x8F, 0x90,
// 0x9D) map to the C1 controls of the same value, as Windows maps them, both ways.
const char16_t kCp1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

UINT ResolveCodePage(UINT page) {
    return (page == CP_ACP || page == CP_THREAD_ACP) ? GetACP() : page;
}

bool SingleByte(UINT page) { return page == 1252 || page == 28591; }

// Outside 0x80 to 0x9F in page 1252, a byte's value is its UTF-16 value, and in page 28591 that
// holds for the whole range.
char16_t ByteToWide(UINT page, unsigned char b) {
    if (page == 1252 && b >= 0x80 && b <= 0x9F) return kCp1252High[b - 0x80];
    return b;
}

// The byte for `c`, or -1 when the code page has none.
int WideToByte(UINT page, char16_t c) {
    if (c < 0x80) return c;
    if (page == 28591) return c < 0x100 ? c : -1;
    if (c >= 0xA0 && c <= 0xFF) return c;
    // The position in the table gives the byte: U+2019 is at index 18, so it becomes 0x80 + 18 =
    // 0x92. U+0080 is not in the table and so has no byte in page 1252.
    for (int i = 0; i < 32; ++i) {
        if (kCp1252High[i] == c) return 0x80 + i;
    }
    return -1;
}

// Applies the buffer rules for both conversions. Capacity 0 asks for the size; a buffer too small
// gets nothing and the call returns 0. No terminator is added: the output has one only if the
// input included it.
template <class T>
int Deliver(const std::basic_string<T>& result, T* out, int capacity) {
    // The length is returned as an int, so a longer result is refused before the cast.
    if (result.size() > 0x7FFFFFFF) {
        SetLastError(ERROR_ARITHMETIC_OVERFLOW);
        return 0;
    }
    const int needed = static_cast<int>(result.size());
    if (capacity == 0) return needed;
    if (needed > capacity) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    result.copy(out, result.size());
    return needed;
}

}  // namespace

// Reads the setting on each call and falls back to 1252 for a page not handled here, so resolving
// the ANSI page always gives a valid one.
UINT GetACP(void) {
    const long long page = platform::world::Number("ansi_codepage", 1252);
    return (page == 1252 || page == 28591 || page == CP_UTF8) ? static_cast<UINT>(page) : 1252u;
}

BOOL IsValidCodePage(UINT CodePage) {
    return CodePage == CP_UTF8 || SingleByte(CodePage);
}

int MultiByteToWideChar(UINT CodePage, DWORD dwFlags, LPCSTR lpMultiByteStr, int cbMultiByte,
                        LPWSTR lpWideCharStr, int cchWideChar) {
    const UINT page = ResolveCodePage(CodePage);
    if (!lpMultiByteStr || cbMultiByte == 0 || cbMultiByte < -1 || cchWideChar < 0 ||
        (cchWideChar > 0 && !lpWideCharStr) || !IsValidCodePage(page)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // A length of -1 takes in the terminator, so the output has one too: in page 1252 "abc" gives
    // 4 with -1 and 3 with an explicit 3.
    const size_t length = cbMultiByte == -1 ? std::char_traits<char>::length(lpMultiByteStr) + 1
                                            : static_cast<size_t>(cbMultiByte);
    const std::string_view input(lpMultiByteStr, length);
    std::u16string result;
    if (page == CP_UTF8) {
        if (dwFlags & ~static_cast<DWORD>(MB_ERR_INVALID_CHARS)) {
            SetLastError(ERROR_INVALID_FLAGS);
            return 0;
        }
        if (dwFlags & MB_ERR_INVALID_CHARS) {
            if (!platform::Utf8ToWideStrict(input, result)) {
                SetLastError(ERROR_NO_UNICODE_TRANSLATION);
                return 0;
            }
        } else {
            result = platform::Utf8ToWide(input);
        }
    } else {
        // Decomposed output is not provided; MB_USEGLYPHCHARS is taken as without it.
        const DWORD known = MB_PRECOMPOSED | MB_USEGLYPHCHARS | MB_ERR_INVALID_CHARS;
        if ((dwFlags & ~known) != 0) {
            SetLastError(ERROR_INVALID_FLAGS);
            return 0;
        }
        result.reserve(length);
        // Each byte has a character in these pages, so MB_ERR_INVALID_CHARS is accepted but can
        // find nothing to reject, and the result is as long as the input.
        for (char b : input) result.push_back(ByteToWide(page, static_cast<unsigned char>(b)));
    }
    return Deliver(result, lpWideCharStr, cchWideChar);
}

int WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWSTR lpWideCharStr, int cchWideChar,
                        LPSTR lpMultiByteStr, int cbMultiByte, LPCSTR lpDefaultChar, LPBOOL lpUsedDefaultChar) {
    const UINT page = ResolveCodePage(CodePage);
    if (!lpWideCharStr || cchWideChar == 0 || cchWideChar < -1 || cbMultiByte < 0 ||
        (cbMultiByte > 0 && !lpMultiByteStr) || !IsValidCodePage(page)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const size_t length = cchWideChar == -1 ? platform::WideLength(lpWideCharStr) + 1
                                            : static_cast<size_t>(cchWideChar);
    const std::u16string_view input(lpWideCharStr, length);
    std::string result;
    if (page == CP_UTF8) {
        if (dwFlags & ~static_cast<DWORD>(WC_ERR_INVALID_CHARS)) {
            SetLastError(ERROR_INVALID_FLAGS);
            return 0;
        }
        // The default character belongs to the single-byte pages; with UTF-8 even asking whether
        // it was used is an error.
        if (lpDefaultChar || lpUsedDefaultChar) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return 0;
        }
        if (dwFlags & WC_ERR_INVALID_CHARS) {
            if (!platform::WideToUtf8Strict(input, result)) {
                SetLastError(ERROR_NO_UNICODE_TRANSLATION);
                return 0;
            }
        } else {
            result = platform::WideToUtf8(input);
        }
    } else {
        // Composition flags change nothing: the output is made from precomposed characters.
        const DWORD known = WC_COMPOSITECHECK | WC_DISCARDNS | WC_SEPCHARS | WC_DEFAULTCHAR | WC_NO_BEST_FIT_CHARS;
        if ((dwFlags & ~known) != 0) {
            SetLastError(ERROR_INVALID_FLAGS);
            return 0;
        }
        // Just the first byte of the caller's default is used, so one unit always gives one byte.
        const char fallback = lpDefaultChar ? lpDefaultChar[0] : '?';
        bool usedDefault = false;
        result.reserve(length);
        // Works on single UTF-16 units, so a character stored as a surrogate pair becomes two
        // fallback bytes.
        for (char16_t c : input) {
            const int b = WideToByte(page, c);
            if (b < 0) {
                usedDefault = true;
                result.push_back(fallback);
            } else {
                result.push_back(static_cast<char>(b));
            }
        }
        // Set before the buffer is checked, so a sizing call or one with too small a buffer also
        // reports it.
        if (lpUsedDefaultChar) *lpUsedDefaultChar = usedDefault ? TRUE : FALSE;
    }
    return Deliver(result, lpMultiByteStr, cbMultiByte);
}

int lstrlenW(LPCWSTR lpString) { return static_cast<int>(platform::WideLength(lpString)); }

int lstrlenA(LPCSTR lpString) { return lpString ? static_cast<int>(std::char_traits<char>::length(lpString)) : 0; }

// The loop tests the unit it has just copied, so the terminator is copied too. The destination
// must have room for it, as no size is passed.
LPWSTR lstrcpyW(LPWSTR lpString1, LPCWSTR lpString2) {
    if (!lpString1 || !lpString2) return nullptr;
    size_t i = 0;
    do {
        lpString1[i] = lpString2[i];
    } while (lpString2[i++]);
    return lpString1;
}

// iMaxLength counts the terminator: with 4, "abcdef" becomes "abc", and with 1 the result is
// empty. The result is terminated whenever the arguments are accepted.
LPWSTR lstrcpynW(LPWSTR lpString1, LPCWSTR lpString2, int iMaxLength) {
    if (!lpString1 || !lpString2 || iMaxLength <= 0) return nullptr;
    int i = 0;
    for (; i < iMaxLength - 1 && lpString2[i]; ++i) lpString1[i] = lpString2[i];
    lpString1[i] = 0;
    return lpString1;
}

// Copying starts on the old terminator, which the first unit of the second string replaces.
LPWSTR lstrcatW(LPWSTR lpString1, LPCWSTR lpString2) {
    if (!lpString1 || !lpString2) return nullptr;
    lstrcpyW(lpString1 + platform::WideLength(lpString1), lpString2);
    return lpString1;
}

namespace {

// Orders by UTF-16 unit value, not by language rules, with null before a string and equal to null.
// Folding goes to lower case, which affects the order: "_" (0x5F) comes after "A" (0x41) exactly,
// but before it when folded to "a" (0x61).
int Compare(LPCWSTR a, LPCWSTR b, bool fold) {
    if (!a || !b) return a ? 1 : (b ? -1 : 0);
    for (size_t i = 0;; ++i) {
        const char16_t x = fold ? platform::ToLower(a[i]) : a[i];
        const char16_t y = fold ? platform::ToLower(b[i]) : b[i];
        if (x != y) return x < y ? -1 : 1;
        // Both units are equal here, so testing one finds the end of both strings.
        if (!x) return 0;
    }
}

// A pointer with nothing above its low 16 bits is taken as a character passed by value. Null
// counts as character 0 and so is not read through.
bool IsSingleCharacter(LPCWSTR p) { return (reinterpret_cast<uintptr_t>(p) >> 16) == 0; }

// A character passed by value comes back mapped in the same form; a string is changed in place up
// to its terminator, so it must be writable.
template <char16_t (*Map)(char16_t)>
LPWSTR MapString(LPWSTR lpsz) {
    if (IsSingleCharacter(lpsz)) {
        const char16_t c = static_cast<char16_t>(reinterpret_cast<uintptr_t>(lpsz));
        return reinterpret_cast<LPWSTR>(static_cast<uintptr_t>(Map(c)));
    }
    for (LPWSTR p = lpsz; *p; ++p) *p = Map(*p);
    return lpsz;
}

// Goes by the count alone, so zeros inside the buffer do not stop it and no terminator is needed.
template <char16_t (*Map)(char16_t)>
DWORD MapBuffer(LPWSTR lpsz, DWORD cchLength) {
    if (!lpsz) return 0;
    for (DWORD i = 0; i < cchLength; ++i) lpsz[i] = Map(lpsz[i]);
    return cchLength;
}

}  // namespace

int lstrcmpW(LPCWSTR lpString1, LPCWSTR lpString2) { return Compare(lpString1, lpString2, false); }

int lstrcmpiW(LPCWSTR lpString1, LPCWSTR lpString2) { return Compare(lpString1, lpString2, true); }

LPWSTR CharUpperW(LPWSTR lpsz) { return MapString<platform::ToUpper>(lpsz); }

LPWSTR CharLowerW(LPWSTR lpsz) { return MapString<platform::ToLower>(lpsz); }

namespace {

// One ANSI byte lowered through its UTF-16 character; a byte whose lower case has no byte in the
// code page, and every byte of a multibyte page above ASCII, stays as it is.
unsigned char LowerAnsiByte(UINT page, unsigned char b) {
    if (b < 0x80) return static_cast<unsigned char>(b >= 'A' && b <= 'Z' ? b + 32 : b);
    if (!SingleByte(page)) return b;
    // Going through UTF-16 lets the two cases lie anywhere in the page: where ToLower gives U+0161
    // for U+0160, byte 0x8A becomes 0x9A.
    const int lowered = WideToByte(page, platform::ToLower(ByteToWide(page, b)));
    return lowered < 0 ? b : static_cast<unsigned char>(lowered);
}

}  // namespace

// Takes a pointer or a character by value, as the wide version does. The page is read once, so one
// string is lowered under one page, and each byte gives one byte, so the length stays the same.
LPSTR CharLowerA(LPSTR lpsz) {
    const UINT page = GetACP();
    if ((reinterpret_cast<uintptr_t>(lpsz) >> 16) == 0) {
        const auto c = static_cast<unsigned char>(reinterpret_cast<uintptr_t>(lpsz));
        return reinterpret_cast<LPSTR>(static_cast<uintptr_t>(LowerAnsiByte(page, c)));
    }
    for (LPSTR p = lpsz; *p; ++p) *p = static_cast<char>(LowerAnsiByte(page, static_cast<unsigned char>(*p)));
    return lpsz;
}

DWORD CharUpperBuffW(LPWSTR lpsz, DWORD cchLength) { return MapBuffer<platform::ToUpper>(lpsz, cchLength); }

DWORD CharLowerBuffW(LPWSTR lpsz, DWORD cchLength) { return MapBuffer<platform::ToLower>(lpsz, cchLength); }
