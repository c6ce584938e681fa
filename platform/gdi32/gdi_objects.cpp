// GDI handles: objects (bitmaps, fonts, stock brushes and pens) and device contexts.
#include <cstring>
#include <map>
#include <new>

#include "platform/core/faults.h"
#include "platform/core/win32_errors.h"
#include "platform/gdi32/gdi_internal.h"

namespace platform::gdi {
namespace {

// Owns all objects and contexts: erasing an entry destroys what it holds. Both maps draw their
// keys from the one counter `next`, so a value names an object or a context but not both. `stock`
// and `defaultBitmap` hold handles of entries that live in `objects`. Nothing here locks, so
// whoever touches the table must hold Lock().
struct Table {
    std::map<uintptr_t, std::unique_ptr<Object>> objects;
    std::map<uintptr_t, std::unique_ptr<Dc>> dcs;
    uintptr_t next = 0x10000;
    std::map<int, HGDIOBJ> stock;
    HBITMAP defaultBitmap = nullptr;
};

Table& TheTable() {
    static Table* table = new Table;  // used from static destructors too
    return *table;
}

// The counter is raised before it is read, so the first handle is 0x10004 and null is not among
// the early values; the next is 0x10008, whichever map it goes to.
uintptr_t NextValue(Table& table) {
    // Handle values step by 4 and are never reused, so a stale handle stays invalid.
    table.next += 4;
    return table.next;
}

// Takes ownership. The map holds pointers, so an Object* from a lookup stays valid while other
// objects are inserted, until its own entry is erased.
HGDIOBJ Insert(std::unique_ptr<Object> object) {
    Table& table = TheTable();
    const uintptr_t value = NextValue(table);
    table.objects[value] = std::move(object);
    return reinterpret_cast<HGDIOBJ>(value);
}

// The 1x1 monochrome bitmap a new memory context holds (never drawn to here).
HBITMAP DefaultBitmap() {
    Table& table = TheTable();
    // Made on first use and then shared by all new memory contexts. The stock mark is what permits
    // that: SelectObject does not tie a stock bitmap to one context, and DeleteObject leaves it in
    // place.
    if (!table.defaultBitmap) {
        auto bitmap = std::make_unique<BitmapObject>();
        bitmap->stock = true;
        bitmap->width = 1;
        bitmap->height = 1;
        bitmap->bitsPerPixel = 1;
        // The row needs one bit, padded to a 16-bit word; Stride() would pad to 32 bits and give
        // 4.
        bitmap->stride = 2;
        bitmap->storage.reset(new BYTE[2]());
        bitmap->bits = bitmap->storage.get();
        table.defaultBitmap = static_cast<HBITMAP>(Insert(std::move(bitmap)));
    }
    return table.defaultBitmap;
}

// Expects the lock to be held and the bitmap to be checked by the caller; it does not mark the
// bitmap as selected. GetStockObject takes the lock again, which works because the mutex is
// recursive.
HDC NewDc(DcKind kind, HBITMAP bitmap) {
    Table& table = TheTable();
    auto dc = std::make_unique<Dc>();
    dc->kind = kind;
    dc->bitmap = bitmap;
    dc->font = static_cast<HFONT>(GetStockObject(SYSTEM_FONT));
    dc->brush = GetStockObject(WHITE_BRUSH);
    dc->pen = GetStockObject(BLACK_PEN);
    // Taken after the stock objects, which may use up values themselves. If
    // CreateCompatibleDC(nullptr) is the first call of all, the default bitmap gets 0x10004, the
    // font 0x10008, the brush 0x1000C, the pen 0x10010 and the context 0x10014.
    const uintptr_t value = NextValue(table);
    table.dcs[value] = std::move(dc);
    return reinterpret_cast<HDC>(value);
}

// Bytes in a row, rounded up to whole 32-bit units as DIB rows are. Three pixels of 24 bits make
// 72 bits: (72 + 31) / 32 = 3 units, so 12 bytes. The product is taken in 64 bits so that it
// cannot overflow an int.
int Stride(int width, int bitsPerPixel) { return int(((int64_t(width) * bitsPerPixel + 31) / 32) * 4); }

}  // namespace

// Recursive because the calls nest: CreateCompatibleDC holds it while NewDc reaches
// GetStockObject, which locks again. Like the table, it is not destroyed at exit, so late calls
// still find it.
std::recursive_mutex& Lock() {
    static std::recursive_mutex* lock = new std::recursive_mutex;
    return *lock;
}

// Takes no lock itself: the caller holds Lock() already.
HGDIOBJ InsertObject(std::unique_ptr<Object> object) { return Insert(std::move(object)); }

// Gives null for a null, deleted or context handle. The pointer belongs to the table and dies with
// DeleteObject, so the caller must hold Lock() from before the call until it is done with the
// pointer.
Object* LookupObject(HGDIOBJ h) {
    Table& table = TheTable();
    auto found = table.objects.find(reinterpret_cast<uintptr_t>(h));
    return found == table.objects.end() ? nullptr : found->second.get();
}

// The downcast relies on the type tag alone, so OBJ_BITMAP may be given to nothing but a
// BitmapObject. The same bond holds between OBJ_FONT and FontObject below.
BitmapObject* LookupBitmap(HGDIOBJ h) {
    Object* object = LookupObject(h);
    return object && object->type == OBJ_BITMAP ? static_cast<BitmapObject*>(object) : nullptr;
}

FontObject* LookupFont(HGDIOBJ h) {
    Object* object = LookupObject(h);
    return object && object->type == OBJ_FONT ? static_cast<FontObject*>(object) : nullptr;
}

// The same terms as LookupObject: no lock taken, null for an unknown handle, and a pointer that
// lasts until DeleteDC.
Dc* LookupDc(HDC hdc) {
    Table& table = TheTable();
    auto found = table.dcs.find(reinterpret_cast<uintptr_t>(hdc));
    return found == table.dcs.end() ? nullptr : found->second.get();
}

// Counts the stock objects and the default bitmap too. These appear on first use, so a leak check
// should create a context before it takes its starting count. Contexts are not counted.
size_t ObjectCountForTesting() {
    std::lock_guard<std::recursive_mutex> guard(Lock());
    return TheTable().objects.size();
}

// The context neither owns the surface nor sets `selectedInto`, so DeleteObject does not refuse
// the bitmap on its account.
HDC CreateSurfaceDC(HBITMAP surface) {
    std::lock_guard<std::recursive_mutex> guard(Lock());
    if (!LookupBitmap(surface)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return NewDc(DcKind::Surface, surface);
}

bool SurfaceOf(HDC hdc, Surface& out) {
    std::lock_guard<std::recursive_mutex> guard(Lock());
    Dc* dc = LookupDc(hdc);
    if (!dc || dc->kind == DcKind::Screen) return false;
    // Looked up afresh on each call, so a context whose surface has been deleted yields false and
    // not a dangling pointer. On false, `out` is untouched; on true, `out.bits` is borrowed and
    // lasts as long as the bitmap.
    BitmapObject* bitmap = LookupBitmap(dc->bitmap);
    if (!bitmap) return false;
    out.bits = bitmap->bits;
    out.width = bitmap->width;
    out.height = bitmap->height;
    out.bitsPerPixel = bitmap->bitsPerPixel;
    out.stride = bitmap->stride;
    out.topDown = bitmap->topDown;
    return true;
}

}  // namespace platform::gdi

using namespace platform::gdi;

HDC CreateDCW(LPCWSTR lpszDriver, LPCWSTR lpszDevice, LPCWSTR lpszPort, const void* lpInitData) {
    (void)lpszDevice;
    (void)lpszPort;
    (void)lpInitData;
    if (PLATFORM_FAULT("CreateDCW")) return nullptr;
    static const char16_t kDisplay[] = u"DISPLAY";
    bool display = lpszDriver != nullptr;
    // Eight steps compare the seven letters and the terminator, ignoring ASCII case. "display"
    // passes, "DISPLAY1" fails at index 7, and "DISP" fails at index 4, where the loop stops
    // before reading past the end of the string.
    for (int i = 0; display && i < 8; ++i) {
        char16_t c = lpszDriver[i];
        if (c >= u'a' && c <= u'z') c = char16_t(c - 32);
        display = c == kDisplay[i];
    }
    if (!display) {
        SetLastError(ERROR_INVALID_PARAMETER);  // printers and other devices do not exist here
        return nullptr;
    }
    std::lock_guard<std::recursive_mutex> guard(Lock());
    return NewDc(DcKind::Screen, nullptr);
}

HDC CreateCompatibleDC(HDC hdc) {
    if (PLATFORM_FAULT("CreateCompatibleDC")) return nullptr;
    std::lock_guard<std::recursive_mutex> guard(Lock());
    // Null is allowed and gives a context with the defaults; a handle that is not null must be a
    // live context.
    if (hdc && !LookupDc(hdc)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    Dc* reference = hdc ? LookupDc(hdc) : nullptr;
    HDC made = NewDc(DcKind::Memory, DefaultBitmap());
    // The layout is the one attribute taken over; font, colours and modes start from the defaults.
    // `reference` is still valid here because inserting into the map does not move the contexts.
    if (reference) LookupDc(made)->layout = reference->layout;
    return made;
}

BOOL DeleteDC(HDC hdc) {
    std::lock_guard<std::recursive_mutex> guard(Lock());
    auto& dcs = TheTable().dcs;
    auto found = dcs.find(reinterpret_cast<uintptr_t>(hdc));
    if (found == dcs.end()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    Dc& dc = *found->second;
    // Frees the bitmap to be selected elsewhere or deleted. The kind is checked because a surface
    // context did not set the mark: without the check, deleting it could release a bitmap that a
    // memory context still holds.
    if (dc.kind == DcKind::Memory) {
        if (BitmapObject* bitmap = LookupBitmap(dc.bitmap)) bitmap->selectedInto = nullptr;
    }
    dcs.erase(found);
    return TRUE;
}

int GetDeviceCaps(HDC hdc, int index) {
    std::lock_guard<std::recursive_mutex> guard(Lock());
    Dc* dc = LookupDc(hdc);
    if (!dc) return 0;
    switch (index) {
    case BITSPIXEL: {
        // A new memory context reports 1, the depth of its default bitmap, until another bitmap is
        // selected. Screen and surface contexts report 32.
        if (dc->kind == DcKind::Memory) {
            if (BitmapObject* bitmap = LookupBitmap(dc->bitmap)) return bitmap->bitsPerPixel;
        }
        return 32;
    }
    case PLANES: return 1;
    case LOGPIXELSX:
    case LOGPIXELSY: return 96;  // the program's layouts are in pixels at 96 dpi
    case HORZRES:
    case VERTRES: {
        // A memory or surface context is as large as its bitmap. The screen context has none, so
        // its lookup fails and the fixed screen size below applies.
        if (BitmapObject* bitmap = LookupBitmap(dc->bitmap)) return index == HORZRES ? bitmap->width : bitmap->height;
        return index == HORZRES ? 1920 : 1080;
    }
    default: return 0;
    }
}

HGDIOBJ SelectObject(HDC hdc, HGDIOBJ h) {
    std::lock_guard<std::recursive_mutex> guard(Lock());
    Dc* dc = LookupDc(hdc);
    Object* object = LookupObject(h);
    if (!dc || !object) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    HGDIOBJ previous = nullptr;
    switch (object->type) {
    case OBJ_BITMAP: {
        auto* bitmap = static_cast<BitmapObject*>(object);
        if (dc->kind != DcKind::Memory) return nullptr;  // only memory contexts hold bitmaps
        // Must come before the next test, which would refuse the bitmap because this very context
        // has marked it.
        if (h == dc->bitmap) return h;
        if (bitmap->selectedInto != nullptr && !bitmap->stock) return nullptr;  // one context at a time
        // Releases the old bitmap first, so that it can be deleted or selected into another
        // context as soon as this call returns.
        if (BitmapObject* old = LookupBitmap(dc->bitmap)) old->selectedInto = nullptr;
        previous = dc->bitmap;
        dc->bitmap = static_cast<HBITMAP>(h);
        // Stock bitmaps stay unmarked, since many contexts hold the default one at the same time.
        if (!bitmap->stock) bitmap->selectedInto = hdc;
        return previous;
    }
    // Fonts, brushes and pens carry no mark, so several contexts may hold the same one.
    case OBJ_FONT:
        previous = dc->font;
        dc->font = static_cast<HFONT>(h);
        return previous;
    case OBJ_BRUSH:
        previous = dc->brush;
        dc->brush = h;
        return previous;
    case OBJ_PEN:
        previous = dc->pen;
        dc->pen = h;
        return previous;
    default:
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
}

BOOL DeleteObject(HGDIOBJ ho) {
    std::lock_guard<std::recursive_mutex> guard(Lock());
    auto& objects = TheTable().objects;
    auto found = objects.find(reinterpret_cast<uintptr_t>(ho));
    if (found == objects.end()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    Object& object = *found->second;
    // Reports success but keeps the object: the stock map and the contexts go on using its handle.
    if (object.stock) return TRUE;
    // Deleting it would leave the context with a dead handle; the caller must select another
    // bitmap or delete the context first.
    if (object.type == OBJ_BITMAP && static_cast<BitmapObject&>(object).selectedInto) return FALSE;
    if (object.type == OBJ_FONT) {
        // A selected font may be deleted in Win32 only after it is deselected; contexts that
        // still name it fall back to the system font.
        for (auto& [value, dc] : TheTable().dcs) {
            // GetStockObject may insert into `objects` while `found` points into it. Insertion
            // keeps the iterators of a std::map valid, so the erase below still hits the right
            // entry.
            if (dc->font == ho) dc->font = static_cast<HFONT>(GetStockObject(SYSTEM_FONT));
        }
    }
    objects.erase(found);
    return TRUE;
}

// Creates a stock object on first request and returns the same handle from then on. An index not
// listed in the switch gives null.
HGDIOBJ GetStockObject(int i) {
    std::lock_guard<std::recursive_mutex> guard(Lock());
    Table& table = TheTable();
    auto found = table.stock.find(i);
    if (found != table.stock.end()) return found->second;
    std::unique_ptr<Object> object;
    switch (i) {
    case WHITE_BRUSH:
    case BLACK_BRUSH:
    case NULL_BRUSH: object = std::make_unique<SimpleObject>(OBJ_BRUSH); break;
    case WHITE_PEN:
    case BLACK_PEN:
    case NULL_PEN: object = std::make_unique<SimpleObject>(OBJ_PEN); break;
    case SYSTEM_FONT:
    case DEFAULT_GUI_FONT: {
        // The substitute face at the size Windows uses for these fonts.
        auto font = std::make_unique<FontObject>();
        // A positive lfHeight asks for a cell height, a negative one for the em height: a 16 pixel
        // line here, an 11 pixel em there.
        font->logfont.lfHeight = i == SYSTEM_FONT ? 16 : -11;
        font->logfont.lfWeight = FW_NORMAL;
        font->logfont.lfCharSet = DEFAULT_CHARSET;
        object = std::move(font);
        break;
    }
    default: return nullptr;
    }
    // Set before the handle is given out, so that DeleteObject leaves it alone.
    object->stock = true;
    HGDIOBJ h = Insert(std::move(object));
    table.stock[i] = h;
    return h;
}

HGDIOBJ GetCurrentObject(HDC hdc, UINT type) {
    std::lock_guard<std::recursive_mutex> guard(Lock());
    Dc* dc = LookupDc(hdc);
    if (!dc) return nullptr;
    switch (type) {
    case OBJ_BITMAP: return dc->bitmap;
    case OBJ_FONT: return dc->font;
    case OBJ_BRUSH: return dc->brush;
    case OBJ_PEN: return dc->pen;
    default: return nullptr;
    }
}

DWORD GetObjectType(HGDIOBJ h) {
    std::lock_guard<std::recursive_mutex> guard(Lock());
    if (Object* object = LookupObject(h)) return object->type;
    // Objects and contexts share one run of handle values, so the order of the two lookups does
    // not matter. Surface and screen contexts both count as plain OBJ_DC.
    if (Dc* dc = LookupDc(static_cast<HDC>(h))) return dc->kind == DcKind::Memory ? OBJ_MEMDC : OBJ_DC;
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
}

// With a null `pv` it returns the size to provide; otherwise it returns the bytes written, or 0
// with nothing written if `c` is too small. Brushes and pens also give 0.
int GetObjectW(HANDLE h, int c, LPVOID pv) {
    std::lock_guard<std::recursive_mutex> guard(Lock());
    Object* object = LookupObject(h);
    if (!object) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    if (object->type == OBJ_FONT) {
        if (!pv) return int(sizeof(LOGFONTW));
        if (c < int(sizeof(LOGFONTW))) return 0;
        std::memcpy(pv, &static_cast<FontObject*>(object)->logfont, sizeof(LOGFONTW));
        return int(sizeof(LOGFONTW));
    }
    if (object->type != OBJ_BITMAP) return 0;
    auto* bitmap = static_cast<BitmapObject*>(object);
    if (!pv) return int(sizeof(BITMAP));
    if (c < int(sizeof(BITMAP))) return 0;
    BITMAP bm{};
    bm.bmType = 0;
    bm.bmWidth = bitmap->width;
    bm.bmHeight = bitmap->height;
    bm.bmWidthBytes = bitmap->stride;
    bm.bmPlanes = 1;
    bm.bmBitsPixel = WORD(bitmap->bitsPerPixel);
    bm.bmBits = bitmap->dib ? bitmap->bits : nullptr;  // only DIB sections expose their bits
    // A DIB section answers by the size of the buffer: room for a DIBSECTION gets the full record,
    // less gets the BITMAP alone. The query with a null `pv` above names the BITMAP size even for
    // a DIB section.
    if (bitmap->dib && c >= int(sizeof(DIBSECTION))) {
        DIBSECTION ds{};
        ds.dsBm = bm;
        ds.dsBmih = bitmap->header;  // biHeight keeps the sign it was created with
        // Computed from the stored bitmap and not taken from the caller's header: 3 by 2 pixels at
        // 24 bits give 12 * 2 = 24 bytes.
        ds.dsBmih.biSizeImage = DWORD(bitmap->stride) * DWORD(bitmap->height);
        std::memcpy(pv, &ds, sizeof ds);
        return int(sizeof(DIBSECTION));
    }
    std::memcpy(pv, &bm, sizeof bm);
    return int(sizeof(BITMAP));
}

// Defines a setter that returns the previous value and its getter. The setter stores whatever it
// is given, so this suits fields where no value needs refusing; the background and mapping modes
// are written out below because they check theirs. On a bad handle both return `failure`, but the
// setter alone sets the last error.
#define DC_FIELD_ACCESSORS(Set, Get, Type, field, failure)  \
    Type Set(HDC hdc, Type value) {                          \
        std::lock_guard<std::recursive_mutex> guard(Lock()); \
        Dc* dc = LookupDc(hdc);                              \
        if (!dc) {                                           \
            SetLastError(ERROR_INVALID_HANDLE);              \
            return failure;                                  \
        }                                                    \
        Type previous = dc->field;                           \
        dc->field = value;                                   \
        return previous;                                     \
    }                                                        \
    Type Get(HDC hdc) {                                      \
        std::lock_guard<std::recursive_mutex> guard(Lock()); \
        Dc* dc = LookupDc(hdc);                              \
        return dc ? dc->field : failure;                     \
    }

// The failure values differ from 0 because 0 is an ordinary previous value for these fields:
// black, the default alignment or the default layout.
DC_FIELD_ACCESSORS(SetTextColor, GetTextColor, COLORREF, textColor, CLR_INVALID)
DC_FIELD_ACCESSORS(SetBkColor, GetBkColor, COLORREF, bkColor, CLR_INVALID)
DC_FIELD_ACCESSORS(SetTextAlign, GetTextAlign, UINT, textAlign, GDI_ERROR)
DC_FIELD_ACCESSORS(SetLayout, GetLayout, DWORD, layout, GDI_ERROR)

int SetBkMode(HDC hdc, int mode) {
    std::lock_guard<std::recursive_mutex> guard(Lock());
    Dc* dc = LookupDc(hdc);
    // Zero can stand for failure here, since neither TRANSPARENT nor OPAQUE is 0. A bad handle is
    // reported ahead of a bad mode.
    if (!dc || (mode != TRANSPARENT && mode != OPAQUE)) {
        SetLastError(dc ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
        return 0;
    }
    const int previous = dc->bkMode;
    dc->bkMode = mode;
    return previous;
}

int GetBkMode(HDC hdc) {
    std::lock_guard<std::recursive_mutex> guard(Lock());
    Dc* dc = LookupDc(hdc);
    return dc ? dc->bkMode : 0;
}

int SetMapMode(HDC hdc, int mode) {
    std::lock_guard<std::recursive_mutex> guard(Lock());
    Dc* dc = LookupDc(hdc);
    // Only MM_TEXT (pixels, y down) exists here: the program uses no other mapping mode.
    if (!dc || mode != MM_TEXT) {
        SetLastError(dc ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
        return 0;
    }
    const int previous = dc->mapMode;
    dc->mapMode = mode;
    return previous;
}

int GetMapMode(HDC hdc) {
    std::lock_guard<std::recursive_mutex> guard(Lock());
    Dc* dc = LookupDc(hdc);
    return dc ? dc->mapMode : 0;
}

BOOL GdiFlush(void) { return TRUE; }

namespace {

// Expects a positive width and height, which both callers check, and the lock to be held. The
// callers fill in whatever else the object needs.
HBITMAP MakeBitmap(int width, int height, int bitsPerPixel, bool topDown, bool dib) {
    const int stride = Stride(width, bitsPerPixel);
    // Reckoned in 64 bits because the permitted sizes go far beyond an int: 65536 by 65536 at 32
    // bits is 2^34 bytes. The limit lets exactly 2^31 through, such as 8192 by 65536 at 32 bits.
    const uint64_t bytes = uint64_t(stride) * uint64_t(height);
    if (bytes > (uint64_t(1) << 31)) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    auto bitmap = std::make_unique<BitmapObject>();
    // The trailing parentheses clear the pixels, so a new bitmap starts black. The nothrow form
    // turns a failed allocation into a null result with an error code.
    bitmap->storage.reset(new (std::nothrow) BYTE[size_t(bytes)]());
    if (!bitmap->storage) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    bitmap->bits = bitmap->storage.get();
    bitmap->width = width;
    bitmap->height = height;
    bitmap->bitsPerPixel = bitsPerPixel;
    bitmap->stride = stride;
    bitmap->topDown = topDown;
    bitmap->dib = dib;
    return static_cast<HBITMAP>(Insert(std::move(bitmap)));
}

}  // namespace

HBITMAP CreateDIBSection(HDC hdc, const BITMAPINFO* pbmi, UINT usage, void** ppvBits, HANDLE hSection,
                         DWORD offset) {
    (void)offset;
    // Done before any check, so the caller finds null there after every failure.
    if (ppvBits) *ppvBits = nullptr;
    if (PLATFORM_FAULT("CreateDIBSection")) return nullptr;
    std::lock_guard<std::recursive_mutex> guard(Lock());
    if (hdc && !LookupDc(hdc)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    // A larger biSize is accepted, because longer headers begin with the same fields and nothing
    // beyond those is read. Palette colours and file-mapping sections are refused.
    if (!pbmi || pbmi->bmiHeader.biSize < sizeof(BITMAPINFOHEADER) || usage != DIB_RGB_COLORS || hSection) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    const BITMAPINFOHEADER& h = pbmi->bmiHeader;
    const int bpp = h.biBitCount;
    // INT32_MIN is refused by name because it has no positive counterpart to negate to; the other
    // bounds keep the stride within an int.
    if (h.biWidth <= 0 || h.biHeight == 0 || h.biHeight == INT32_MIN || h.biPlanes != 1 ||
        (bpp != 24 && bpp != 32) || h.biCompression != BI_RGB || h.biWidth > 65536 || h.biHeight > 65536 ||
        h.biHeight < -65536) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // A negative height means that the first row in memory is the top one. The object stores the
    // height as positive and keeps the direction in the flag.
    const bool topDown = h.biHeight < 0;
    HBITMAP made = MakeBitmap(h.biWidth, topDown ? -h.biHeight : h.biHeight, bpp, topDown, true);
    if (!made) return nullptr;
    BitmapObject* bitmap = LookupBitmap(made);
    bitmap->header = h;
    // The copy holds the basic header alone, whatever longer form the caller passed, so its size
    // must say so.
    bitmap->header.biSize = sizeof(BITMAPINFOHEADER);
    // The pointer leads into the bitmap's own storage: the caller must not free it, nor use it
    // after DeleteObject.
    if (ppvBits) *ppvBits = bitmap->bits;
    return made;
}

HBITMAP CreateCompatibleBitmap(HDC hdc, int cx, int cy) {
    if (PLATFORM_FAULT("CreateCompatibleBitmap")) return nullptr;
    std::lock_guard<std::recursive_mutex> guard(Lock());
    // Unlike CreateDIBSection, this call needs a context, though nothing is read from it.
    if (!LookupDc(hdc)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    if (cx <= 0 || cy <= 0 || cx > 65536 || cy > 65536) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // 32 bits deep whatever the context reports, and not a DIB section, so GetObjectW gives no
    // pointer to its pixels.
    return MakeBitmap(cx, cy, 32, false, false);
}
