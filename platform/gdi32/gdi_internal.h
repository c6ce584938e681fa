// GDI objects and contexts behind the handles, shared by the files of this folder.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "platform/gdi32/gdi32.h"

namespace platform::gdi {

struct Font;  // a realised face at a pixel size (gdi_font.cpp)

struct Object {
    explicit Object(DWORD t) : type(t) {}
    virtual ~Object() = default;
    DWORD type;        // OBJ_BITMAP, OBJ_FONT, ...
    bool stock = false;
};

struct BitmapObject : Object {
    BitmapObject() : Object(OBJ_BITMAP) {}
    int width = 0;
    int height = 0;        // always positive; `topDown` keeps the orientation
    int bitsPerPixel = 0;
    int stride = 0;
    bool topDown = false;
    bool dib = false;      // made by CreateDIBSection (GetObjectW then fills a DIBSECTION)
    BITMAPINFOHEADER header{};  // as passed to CreateDIBSection
    std::unique_ptr<BYTE[]> storage;
    BYTE* bits = nullptr;
    HDC selectedInto = nullptr;
};

struct FontObject : Object {
    FontObject() : Object(OBJ_FONT) {}
    LOGFONTW logfont{};
    Font* realised = nullptr;  // set on first use; fonts of the registry live for the process
};

struct SimpleObject : Object {  // stock brushes and pens: recorded, never drawn with here
    explicit SimpleObject(DWORD t) : Object(t) {}
};

enum class DcKind { Screen, Memory, Surface };

struct Dc {
    DcKind kind = DcKind::Memory;
    HBITMAP bitmap = nullptr;   // selected bitmap (memory) or the surface (window)
    HFONT font = nullptr;
    HGDIOBJ brush = nullptr;
    HGDIOBJ pen = nullptr;
    COLORREF textColor = RGB(0, 0, 0);
    COLORREF bkColor = RGB(255, 255, 255);
    int bkMode = OPAQUE;
    UINT textAlign = TA_LEFT | TA_TOP;
    int mapMode = MM_TEXT;
    DWORD layout = 0;
};

// One lock for every GDI object and context: painting is the GUI thread's, the lock only keeps
// a stray call from another thread safe.
std::recursive_mutex& Lock();

// Stores a new object; its handle is never reused.
HGDIOBJ InsertObject(std::unique_ptr<Object> object);
Object* LookupObject(HGDIOBJ h);
BitmapObject* LookupBitmap(HGDIOBJ h);
FontObject* LookupFont(HGDIOBJ h);
Dc* LookupDc(HDC hdc);

// The font selected into a context, realised (null when no face at all is available).
Font* CurrentFont(Dc& dc);

}  // namespace platform::gdi
