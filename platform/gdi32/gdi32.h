// GDI32: device contexts, bitmaps and DIB sections, fonts and text.
//
// Device contexts: the screen ("DISPLAY"), memory contexts (CreateCompatibleDC, starting with a
// 1x1 monochrome default bitmap) and window contexts, which USER32 makes over a window's surface
// (platform::gdi::CreateSurfaceDC). State is kept per context; SelectObject returns the previous
// object. Text is drawn by FreeType: fonts added with AddFontMemResourceEx (private to the process,
// as in Win32) and the installed fonts of the simulated world (platform/README.md: gdi.* keys).
// DrawTextW lives in USER32 on Windows; it is here because it is the text engine's front end.
#pragma once

#include "platform/core/win32_types.h"
#include "platform/gdi32/windef.h"

// ---- objects -------------------------------------------------------------------------------
#define OBJ_PEN 1
#define OBJ_BRUSH 2
#define OBJ_DC 3
#define OBJ_FONT 6
#define OBJ_BITMAP 7
#define OBJ_MEMDC 10

#define WHITE_BRUSH 0
#define BLACK_BRUSH 4
#define NULL_BRUSH 5
#define WHITE_PEN 6
#define BLACK_PEN 7
#define NULL_PEN 8
#define SYSTEM_FONT 13
#define DEFAULT_GUI_FONT 17

#define HGDI_ERROR ((HGDIOBJ)(LONG_PTR)-1)
#define CLR_INVALID 0xFFFFFFFFu
#define GDI_ERROR 0xFFFFFFFFu

#define TRANSPARENT 1
#define OPAQUE 2
#define MM_TEXT 1
#define LAYOUT_RTL 0x00000001
#define LAYOUT_BITMAPORIENTATIONPRESERVED 0x00000008

#define TA_LEFT 0
#define TA_TOP 0
#define TA_NOUPDATECP 0
#define TA_UPDATECP 1
#define TA_RIGHT 2
#define TA_CENTER 6
#define TA_BOTTOM 8
#define TA_BASELINE 24

#define HORZRES 8
#define VERTRES 10
#define BITSPIXEL 12
#define PLANES 14
#define LOGPIXELSX 88
#define LOGPIXELSY 90

// ---- bitmaps -------------------------------------------------------------------------------
#define BI_RGB 0L
#define BI_BITFIELDS 3L
#define DIB_RGB_COLORS 0
#define DIB_PAL_COLORS 1

typedef struct tagRGBQUAD {
    BYTE rgbBlue;
    BYTE rgbGreen;
    BYTE rgbRed;
    BYTE rgbReserved;
} RGBQUAD;

typedef struct tagBITMAPINFOHEADER {
    DWORD biSize;
    LONG biWidth;
    LONG biHeight;
    WORD biPlanes;
    WORD biBitCount;
    DWORD biCompression;
    DWORD biSizeImage;
    LONG biXPelsPerMeter;
    LONG biYPelsPerMeter;
    DWORD biClrUsed;
    DWORD biClrImportant;
} BITMAPINFOHEADER, *PBITMAPINFOHEADER, *LPBITMAPINFOHEADER;

typedef struct tagBITMAPINFO {
    BITMAPINFOHEADER bmiHeader;
    RGBQUAD bmiColors[1];
} BITMAPINFO, *PBITMAPINFO, *LPBITMAPINFO;

typedef struct tagBITMAP {
    LONG bmType;
    LONG bmWidth;
    LONG bmHeight;
    LONG bmWidthBytes;
    WORD bmPlanes;
    WORD bmBitsPixel;
    LPVOID bmBits;
} BITMAP, *PBITMAP, *LPBITMAP;

typedef struct tagDIBSECTION {
    BITMAP dsBm;
    BITMAPINFOHEADER dsBmih;
    DWORD dsBitfields[3];
    HANDLE dshSection;
    DWORD dsOffset;
} DIBSECTION, *PDIBSECTION, *LPDIBSECTION;

// ---- fonts ---------------------------------------------------------------------------------
#define LF_FACESIZE 32
#define LF_FULLFACESIZE 64

#define FW_DONTCARE 0
#define FW_NORMAL 400
#define FW_BOLD 700

#define ANSI_CHARSET 0
#define DEFAULT_CHARSET 1
#define OUT_DEFAULT_PRECIS 0
#define CLIP_DEFAULT_PRECIS 0
#define DEFAULT_QUALITY 0
#define ANTIALIASED_QUALITY 4
#define CLEARTYPE_QUALITY 5
#define DEFAULT_PITCH 0
#define FF_DONTCARE 0

#define RASTER_FONTTYPE 0x0001
#define DEVICE_FONTTYPE 0x0002
#define TRUETYPE_FONTTYPE 0x0004

typedef struct tagLOGFONTW {
    LONG lfHeight;
    LONG lfWidth;
    LONG lfEscapement;
    LONG lfOrientation;
    LONG lfWeight;
    BYTE lfItalic;
    BYTE lfUnderline;
    BYTE lfStrikeOut;
    BYTE lfCharSet;
    BYTE lfOutPrecision;
    BYTE lfClipPrecision;
    BYTE lfQuality;
    BYTE lfPitchAndFamily;
    WCHAR lfFaceName[LF_FACESIZE];
} LOGFONTW, *PLOGFONTW, *LPLOGFONTW;

typedef struct tagENUMLOGFONTEXW {
    LOGFONTW elfLogFont;
    WCHAR elfFullName[LF_FULLFACESIZE];
    WCHAR elfStyle[LF_FACESIZE];
    WCHAR elfScript[LF_FACESIZE];
} ENUMLOGFONTEXW, *LPENUMLOGFONTEXW;

typedef struct tagTEXTMETRICW {
    LONG tmHeight;
    LONG tmAscent;
    LONG tmDescent;
    LONG tmInternalLeading;
    LONG tmExternalLeading;
    LONG tmAveCharWidth;
    LONG tmMaxCharWidth;
    LONG tmWeight;
    LONG tmOverhang;
    LONG tmDigitizedAspectX;
    LONG tmDigitizedAspectY;
    WCHAR tmFirstChar;
    WCHAR tmLastChar;
    WCHAR tmDefaultChar;
    WCHAR tmBreakChar;
    BYTE tmItalic;
    BYTE tmUnderlined;
    BYTE tmStruckOut;
    BYTE tmPitchAndFamily;
    BYTE tmCharSet;
} TEXTMETRICW, *PTEXTMETRICW, *LPTEXTMETRICW;

typedef struct tagNEWTEXTMETRICW {
    TEXTMETRICW tm;  // the TEXTMETRICW fields, in their order
    DWORD ntmFlags;
    UINT ntmSizeEM;
    UINT ntmCellHeight;
    UINT ntmAvgWidth;
} NEWTEXTMETRICW;

typedef struct tagFONTSIGNATURE {
    DWORD fsUsb[4];
    DWORD fsCsb[2];
} FONTSIGNATURE;

typedef struct tagNEWTEXTMETRICEXW {
    NEWTEXTMETRICW ntmTm;
    FONTSIGNATURE ntmFontSig;
} NEWTEXTMETRICEXW;

// The callback receives an ENUMLOGFONTEXW and a NEWTEXTMETRICEXW through these pointer types.
typedef int(CALLBACK* FONTENUMPROCW)(const LOGFONTW*, const TEXTMETRICW*, DWORD, LPARAM);

// ---- DrawTextW format flags ----------------------------------------------------------------
#define DT_TOP 0x00000000
#define DT_LEFT 0x00000000
#define DT_CENTER 0x00000001
#define DT_RIGHT 0x00000002
#define DT_VCENTER 0x00000004
#define DT_BOTTOM 0x00000008
#define DT_WORDBREAK 0x00000010
#define DT_SINGLELINE 0x00000020
#define DT_EXPANDTABS 0x00000040
#define DT_TABSTOP 0x00000080
#define DT_NOCLIP 0x00000100
#define DT_EXTERNALLEADING 0x00000200
#define DT_CALCRECT 0x00000400
#define DT_NOPREFIX 0x00000800
#define DT_INTERNAL 0x00001000
#define DT_EDITCONTROL 0x00002000
#define DT_PATH_ELLIPSIS 0x00004000
#define DT_END_ELLIPSIS 0x00008000
#define DT_MODIFYSTRING 0x00010000
#define DT_RTLREADING 0x00020000
#define DT_WORD_ELLIPSIS 0x00040000
#define DT_NOFULLWIDTHCHARBREAK 0x00080000
#define DT_HIDEPREFIX 0x00100000
#define DT_PREFIXONLY 0x00200000

// ---- device contexts -----------------------------------------------------------------------
// Only the display: lpszDriver "DISPLAY" (any case), the others NULL. Deleted with DeleteDC.
HDC CreateDCW(LPCWSTR lpszDriver, LPCWSTR lpszDevice, LPCWSTR lpszPort, const void* lpInitData);
// A memory context; hdc NULL or any context (all share the 32-bit screen format here).
HDC CreateCompatibleDC(HDC hdc);
BOOL DeleteDC(HDC hdc);
int GetDeviceCaps(HDC hdc, int index);

// The previous object of that kind; NULL when hdc or h is invalid, or when a bitmap is already
// selected into another context or the context is not a memory context.
HGDIOBJ SelectObject(HDC hdc, HGDIOBJ h);
// FALSE for an unknown handle or an object still selected into a context. Stock objects: TRUE.
BOOL DeleteObject(HGDIOBJ ho);
HGDIOBJ GetStockObject(int i);
HGDIOBJ GetCurrentObject(HDC hdc, UINT type);
DWORD GetObjectType(HGDIOBJ h);
// Bitmaps: DIBSECTION (for a DIB section and c >= sizeof(DIBSECTION)) or BITMAP; fonts: LOGFONTW.
// With pv NULL, the size needed. 0 on failure.
int GetObjectW(HANDLE h, int c, LPVOID pv);

COLORREF SetTextColor(HDC hdc, COLORREF color);
COLORREF GetTextColor(HDC hdc);
COLORREF SetBkColor(HDC hdc, COLORREF color);
COLORREF GetBkColor(HDC hdc);
int SetBkMode(HDC hdc, int mode);
int GetBkMode(HDC hdc);
UINT SetTextAlign(HDC hdc, UINT align);
UINT GetTextAlign(HDC hdc);
int SetMapMode(HDC hdc, int mode);
int GetMapMode(HDC hdc);
// Right-to-left layout is recorded, not applied: the program never sets it.
DWORD SetLayout(HDC hdc, DWORD l);
DWORD GetLayout(HDC hdc);
BOOL GdiFlush(void);

// 24- and 32-bit BI_RGB DIB sections, top-down (negative height) or bottom-up, rows padded to 4
// bytes, zero-filled. hSection must be NULL (no file mappings here). NULL and *ppvBits NULL on
// failure (ERROR_INVALID_PARAMETER, ERROR_NOT_ENOUGH_MEMORY).
HBITMAP CreateDIBSection(HDC hdc, const BITMAPINFO* pbmi, UINT usage, void** ppvBits, HANDLE hSection,
                         DWORD offset);
// A 32-bit bitmap of the screen format (bottom-up), zero-filled.
HBITMAP CreateCompatibleBitmap(HDC hdc, int cx, int cy);

// ---- fonts and text ------------------------------------------------------------------------
// Registers the fonts of a TrueType/OpenType file image for this process (the bytes are copied).
// Not listed by EnumFontFamiliesExW. *pNumFonts receives the number of faces. NULL on bad data.
HANDLE AddFontMemResourceEx(PVOID pFileView, DWORD cjSize, PVOID pvResrved, DWORD* pNumFonts);
BOOL RemoveFontMemResourceEx(HANDLE h);

// The font is realised when text is drawn: the face whose family name matches lfFaceName without
// regard to case (any language of the name table), else the configured substitute face.
HFONT CreateFontW(int cHeight, int cWidth, int cEscapement, int cOrientation, int cWeight, DWORD bItalic,
                  DWORD bUnderline, DWORD bStrikeOut, DWORD iCharSet, DWORD iOutPrecision, DWORD iClipPrecision,
                  DWORD iQuality, DWORD iPitchAndFamily, LPCWSTR pszFaceName);
HFONT CreateFontIndirectW(const LOGFONTW* lplf);

// Installed fonts only. An empty lfFaceName lists every family once; a name lists that family's
// faces. Returns the last value the callback returned (1 when it never ran).
int EnumFontFamiliesExW(HDC hdc, LPLOGFONTW lpLogfont, FONTENUMPROCW lpProc, LPARAM lParam, DWORD dwFlags);

BOOL GetTextMetricsW(HDC hdc, LPTEXTMETRICW lptm);
BOOL GetTextExtentPoint32W(HDC hdc, LPCWSTR lpString, int c, LPSIZE psizl);
BOOL GetCharWidth32W(HDC hdc, UINT iFirst, UINT iLast, INT* lpBuffer);
int GetTextFaceW(HDC hdc, int c, LPWSTR lpName);
BOOL TextOutW(HDC hdc, int x, int y, LPCWSTR lpString, int c);

#define ETO_OPAQUE 0x0002
#define ETO_CLIPPED 0x0004
#define ETO_GLYPH_INDEX 0x0010

// The text shaped and drawn with its cell's top-left at (x, y) (TA_LEFT | TA_TOP). ETO_OPAQUE fills
// `lprect` with the background colour, ETO_CLIPPED clips to it, ETO_GLYPH_INDEX takes the string as
// glyph ids (not shaped); `lpDx`, one entry per UTF-16 unit, spaces the clusters.
BOOL ExtTextOutW(HDC hdc, int x, int y, UINT options, const RECT* lprect, LPCWSTR lpString, UINT c, const INT* lpDx);

// Shaped text (each run of one script, with the face's substitutions and mark positions), hinted
// advances, no pair kerning, line height tmHeight, lines broken and ellipses placed between
// clusters only, greyscale anti-aliasing blended from the background to the text colour. Returns the text height (with DT_VCENTER or DT_BOTTOM on a
// single line: the offset from the rectangle's top to the bottom of the text), 0 on failure.
int DrawTextW(HDC hdc, LPCWSTR lpchText, int cchText, LPRECT lprc, UINT format);

namespace platform::gdi {

// For USER32: a window context drawing straight into `surface` (a bitmap of this layer), which
// stays owned by the caller. Deleted with DeleteDC.
HDC CreateSurfaceDC(HBITMAP surface);

// Pixels of a context's target: the bitmap selected into a memory context or a window context's
// surface. Row(y) honours bottom-up bitmaps. False for the screen or an invalid context.
struct Surface {
    BYTE* bits = nullptr;
    int width = 0;
    int height = 0;
    int bitsPerPixel = 0;
    int stride = 0;
    bool topDown = false;
    BYTE* Row(int y) const { return bits + size_t(topDown ? y : height - 1 - y) * size_t(stride); }
};
bool SurfaceOf(HDC hdc, Surface& out);

// Tests only: the number of live GDI objects (bitmaps, fonts, stock objects), for leak checks.
size_t ObjectCountForTesting();

// Tests only: forgets the installed-font list, so that changed gdi.* settings take effect.
void ResetInstalledFontsForTesting();

}  // namespace platform::gdi
