// POSIX note: this file may use the host's headers; nothing outside platform/ does.
//
// Fonts: memory fonts (AddFontMemResourceEx), installed fonts (the folders of the setting
// gdi.font_dirs, else fontconfig's list), CreateFontW and font realisation, EnumFontFamiliesExW,
// metrics and extents. Family names come from the sfnt name table (ids 1 and 16, every language),
// so a face matches under its native and its Latin spelling, as on Windows.
#include <dirent.h>
#include <fontconfig/fontconfig.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>

#include <ft2build.h>
#include FT_DRIVER_H
#include FT_MODULE_H
#include FT_SIZES_H
#include FT_SFNT_NAMES_H
#include FT_TRUETYPE_IDS_H
#include FT_TRUETYPE_TABLES_H

#include "platform/core/faults.h"
#include "platform/core/unicode.h"
#include "platform/core/win32_errors.h"
#include "platform/core/world.h"
#include "platform/gdi32/gdi_font.h"
#include "platform/gdi32/gdi_internal.h"

namespace platform::gdi {
namespace {

// Holds the state the font functions share and has no lock of its own: the API functions below
// that use it take Lock() first, and helpers such as FindFace and FontAt rely on that.
struct Registry {
    FT_Library library = nullptr;
    // Held by pointer so that a FaceEntry keeps its address while the vectors grow. Font::entry
    // and the keys of fonts are raw FaceEntry pointers.
    std::vector<std::unique_ptr<FaceEntry>> memoryFaces;
    std::vector<std::unique_ptr<FaceEntry>> installed;
    // Set when the installed list has been read, even if it came out empty; ResetInstalledFonts
    // clears it.
    bool installedLoaded = false;
    // Realised fonts by face and pixels per em. FontAt removes a key again when realisation fails,
    // so a key here means the face is in use.
    std::map<std::pair<FaceEntry*, int>, std::unique_ptr<Font>> fonts;
    // Source of the handles that AddFontMemResourceEx returns. It is raised by 4 before use, so
    // the first handle is 0x7004.
    uintptr_t nextOwner = 0x7000;
};

Registry& TheRegistry() {
    static Registry* registry = new Registry;  // fonts stay valid during static destruction
    return *registry;
}

// Opens FreeType on first use and returns the same library afterwards, or null when it cannot
// start.
FT_Library Library() {
    Registry& registry = TheRegistry();
    if (!registry.library) {
        if (FT_Init_FreeType(&registry.library) != 0) return nullptr;
        // Pinned hinting: the v40 TrueType interpreter, FreeType 2.12's default, so that glyph
        // shapes and advances do not change with the library's build options.
        FT_UInt version = TT_INTERPRETER_VERSION_40;
        FT_Property_Set(registry.library, "truetype", "interpreter-version", &version);
    }
    return registry.library;
}

// Upper-cases ASCII and Latin-1 letters for name comparison: 0xE9 becomes 0xC9. 0xF7 is the
// division sign and has no capital, and the capital of 0xFF lies outside Latin-1, so both stay.
// Names in other scripts compare by exact code unit.
char16_t Fold(char16_t c) {
    if (c >= u'a' && c <= u'z') return char16_t(c - 32);
    if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return char16_t(c - 32);
    return c;
}

std::u16string Folded(std::u16string_view text) {
    std::u16string out(text);
    for (auto& c : out) c = Fold(c);
    return out;
}

// A face name as LOGFONTW holds it: at most LF_FACESIZE - 1 characters.
std::u16string FaceField(std::u16string_view text) {
    return std::u16string(text.substr(0, std::min<size_t>(text.size(), LF_FACESIZE - 1)));
}

// Turns a name record into UTF-16. False means the record is of no use, and out may then hold a
// partial string, so callers must test the result first.
bool DecodeName(const FT_SfntName& name, std::u16string& out) {
    out.clear();
    if (name.platform_id == TT_PLATFORM_MICROSOFT || name.platform_id == TT_PLATFORM_APPLE_UNICODE) {
        if (name.platform_id == TT_PLATFORM_MICROSOFT && name.encoding_id != TT_MS_ID_UNICODE_CS &&
            name.encoding_id != TT_MS_ID_UCS_4 && name.encoding_id != TT_MS_ID_SYMBOL_CS) {
            return false;  // legacy CJK code pages: the same name exists in Unicode
        }
        // Names of these platforms are big-endian UTF-16: the bytes 0x00 0x41 give 'A'. An odd
        // last byte is dropped.
        for (FT_UInt i = 0; i + 1 < name.string_len; i += 2) {
            out.push_back(char16_t((name.string[i] << 8) | name.string[i + 1]));
        }
        return !out.empty();
    }
    if (name.platform_id == TT_PLATFORM_MACINTOSH && name.encoding_id == TT_MAC_ID_ROMAN) {
        for (FT_UInt i = 0; i < name.string_len; ++i) {
            // Mac Roman agrees with Unicode only below 0x80. A name with higher bytes would need a
            // conversion table, so the whole record is refused.
            if (name.string[i] >= 0x80) return false;
            out.push_back(char16_t(name.string[i]));
        }
        return !out.empty();
    }
    return false;
}

// Reads names and style of an opened face into the entry.
void Describe(FT_Face face, FaceEntry& entry) {
    entry.bold = (face->style_flags & FT_STYLE_FLAG_BOLD) != 0;
    entry.italic = (face->style_flags & FT_STYLE_FLAG_ITALIC) != 0;
    const FT_UInt count = FT_Get_Sfnt_Name_Count(face);
    std::u16string english, first, style;
    for (FT_UInt i = 0; i < count; ++i) {
        FT_SfntName name;
        if (FT_Get_Sfnt_Name(face, i, &name) != 0) continue;
        std::u16string text;
        if (!DecodeName(name, text)) continue;
        if (name.name_id == TT_NAME_ID_FONT_FAMILY || name.name_id == TT_NAME_ID_TYPOGRAPHIC_FAMILY) {
            // Id 1 is the legacy family and id 16 the typographic one. The flag is kept with the
            // name because MatchScore ranks a legacy match higher.
            const bool legacy = name.name_id == TT_NAME_ID_FONT_FAMILY;
            bool known = false;
            for (auto& existing : entry.names) {
                // The same family name is often stored once per platform and language. A text is
                // kept once for each kind, so it can appear both as a legacy and as a typographic
                // name.
                if (existing.text == text && existing.legacyFamily == legacy) known = true;
            }
            if (!known) entry.names.push_back({text, legacy, WORD(name.language_id)});
            if (legacy && first.empty()) first = text;
            // The US English Microsoft name becomes the display family whatever its place in the
            // table; the first legacy name is the next choice.
            if (legacy && name.platform_id == TT_PLATFORM_MICROSOFT && name.language_id == 0x0409) english = text;
        } else if (name.name_id == TT_NAME_ID_FONT_SUBFAMILY && style.empty()) {
            style = text;
        }
    }
    // A face without a readable family record still gets FreeType's own family name. AddFontFile
    // drops a face that has no name even after this.
    if (entry.names.empty() && face->family_name) {
        entry.names.push_back({Utf8ToWide(face->family_name), true, 0x0409});
    }
    entry.family = !english.empty() ? english : !first.empty() ? first : entry.names.empty() ? u"" : entry.names[0].text;
    entry.style = !style.empty() ? style : (face->style_name ? Utf8ToWide(face->style_name) : u"Regular");
}

// Opens a font file just long enough to read its names, then closes it; OpenFace opens it again
// when a font is realised. A long list of installed fonts therefore holds no open faces until they
// are used.
void AddFontFile(Registry& registry, const std::string& path, long index, std::set<std::string>& seen) {
    const std::string key = path + "#" + std::to_string(index);
    // The key is recorded before the file is opened, so a broken file is tried once. It also stops
    // double entries when the list names index 1 of a collection that the walk from index 0 has
    // already added.
    if (!seen.insert(key).second) return;
    FT_Face face = nullptr;
    if (FT_New_Face(Library(), path.c_str(), index, &face) != 0) return;
    // Bitmap-only and non-sfnt fonts are left out, since FontAt scales outlines to any size.
    if (FT_IS_SFNT(face) && FT_IS_SCALABLE(face)) {
        auto entry = std::make_unique<FaceEntry>();
        entry->path = path;
        entry->index = index;
        Describe(face, *entry);
        if (!entry->names.empty()) registry.installed.push_back(std::move(entry));
    }
    const long faces = face->num_faces;
    FT_Done_Face(face);
    if (index == 0) {
        // Index 0 stands for the whole file, so the other faces of a collection follow from here.
        // Those calls have a nonzero index and do not recurse further; at most 64 faces are read.
        for (long i = 1; i < faces && i < 64; ++i) AddFontFile(registry, path, i, seen);
    }
}

bool IsFontFileName(const std::string& name) {
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos) return false;
    std::string ext = name.substr(dot + 1);
    // The cast matters: std::tolower is undefined for negative values, which a plain char can hold
    // in a UTF-8 file name.
    for (auto& c : ext) c = char(std::tolower(static_cast<unsigned char>(c)));
    return ext == "ttf" || ext == "otf" || ext == "ttc" || ext == "otc";
}

void CollectFolder(const std::string& folder, std::vector<std::string>& files, int depth) {
    // stat follows symbolic links, so a link to a parent folder would recurse without end. The
    // start folder is depth 0 and the walk stops below depth 8.
    if (depth > 8) return;
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return;
    while (dirent* item = ::readdir(dir)) {
        const std::string name = item->d_name;
        if (name == "." || name == "..") continue;
        const std::string path = folder + "/" + name;
        struct stat info;
        if (::stat(path.c_str(), &info) != 0) continue;
        if (S_ISDIR(info.st_mode)) {
            CollectFolder(path, files, depth + 1);
        } else if (S_ISREG(info.st_mode) && IsFontFileName(name)) {
            files.push_back(path);
        }
    }
    ::closedir(dir);
}

void LoadInstalled(Registry& registry) {
    if (registry.installedLoaded) return;
    // Set before the work, so a missing folder or a failed fontconfig start is not retried at each
    // lookup.
    registry.installedLoaded = true;
    std::set<std::string> seen;
    const std::string folders = world::Value("gdi.font_dirs");
    if (!folders.empty()) {
        std::vector<std::string> files;
        size_t start = 0;
        // Splits at colons and skips empty parts: "/a::/b" gives "/a" and "/b". Without a further
        // colon, end is the string's size, so start passes it and the loop ends.
        while (start <= folders.size()) {
            const size_t end = std::min(folders.find(':', start), folders.size());
            if (end > start) CollectFolder(folders.substr(start, end - start), files, 0);
            start = end + 1;
        }
        std::sort(files.begin(), files.end());  // a stable order: the first matching face wins
        for (const auto& file : files) AddFontFile(registry, file, 0, seen);
        // Once folders are set, fontconfig is not asked, even if the folders hold no fonts.
        return;
    }
    if (!world::Flag("gdi.fontconfig", true)) return;
    FcConfig* config = FcInitLoadConfigAndFonts();
    if (!config) return;
    FcPattern* pattern = FcPatternCreate();
    // The argument list is variadic and ends at a null pointer. The cast gives the terminator
    // pointer type, which a bare NULL or 0 need not have.
    FcObjectSet* objects = FcObjectSetBuild(FC_FILE, FC_INDEX, static_cast<char*>(nullptr));
    // The pattern is empty, so it matches every font that the configuration knows.
    FcFontSet* set = FcFontList(config, pattern, objects);
    std::vector<std::pair<std::string, int>> files;
    for (int i = 0; set && i < set->nfont; ++i) {
        FcChar8* file = nullptr;
        int index = 0;
        if (FcPatternGetString(set->fonts[i], FC_FILE, 0, &file) != FcResultMatch) continue;
        FcPatternGetInteger(set->fonts[i], FC_INDEX, 0, &index);
        // The file name belongs to the pattern inside the set. It is copied here because the set
        // is destroyed before the files are opened.
        files.emplace_back(reinterpret_cast<const char*>(file), index);
    }
    if (set) FcFontSetDestroy(set);
    FcObjectSetDestroy(objects);
    FcPatternDestroy(pattern);
    FcConfigDestroy(config);
    std::sort(files.begin(), files.end());
    for (const auto& [file, index] : files) AddFontFile(registry, file, index, seen);
}

// Match quality of a face for a wanted family (lower is better), or -1 when it does not match.
int MatchScore(const FaceEntry& entry, const std::u16string& folded) {
    int best = -1;
    for (const auto& name : entry.names) {
        if (Folded(FaceField(name.text)) != folded) continue;
        // A regular face under its legacy name scores 0, under its typographic name 1; bold and
        // italic add 4 each, so a bold italic typographic match scores 9. The style thus outweighs
        // the kind of name.
        const int score = (entry.bold ? 4 : 0) + (entry.italic ? 4 : 0) + (name.legacyFamily ? 0 : 1);
        if (best < 0 || score < best) best = score;
    }
    return best;
}

// Finds the face with the lowest score for a family name, or null. The name is the whole request:
// the weight and italic of a LOGFONTW do not reach this search.
FaceEntry* FindFace(const std::u16string& wanted) {
    if (wanted.empty()) return nullptr;
    Registry& registry = TheRegistry();
    // Both sides are cut to LF_FACESIZE - 1 characters, so a longer family name is still found
    // through the shortened form a LOGFONTW can carry.
    const std::u16string folded = Folded(FaceField(wanted));
    FaceEntry* best = nullptr;
    int bestScore = 0;
    for (auto* list : {&registry.memoryFaces, &registry.installed}) {
        // The installed list is read only when no regular memory face matches (the program's
        // own font needs no scan of the system's fonts).
        if (list == &registry.installed) {
            if (best && bestScore == 0) break;
            LoadInstalled(registry);
        }
        for (auto& entry : *list) {
            if (entry->removed) continue;
            const int score = MatchScore(*entry, folded);
            // Strictly less, so on equal scores the earlier face stays: memory faces before
            // installed ones, and older additions before newer ones.
            if (score >= 0 && (!best || score < bestScore)) {
                best = entry.get();
                bestScore = score;
            }
        }
    }
    return best;
}

// Last resort of Realise: the first upright, non-bold face of any family, or null when there is
// none.
FaceEntry* AnyFace() {
    Registry& registry = TheRegistry();
    LoadInstalled(registry);
    for (auto* list : {&registry.memoryFaces, &registry.installed}) {
        for (auto& entry : *list) {
            if (!entry->removed && !entry->bold && !entry->italic) return entry.get();
        }
    }
    return nullptr;
}

// Opens a face on first use and keeps it open. Faces added from memory already have theirs, so
// this mostly serves installed files.
bool OpenFace(FaceEntry& entry) {
    if (entry.face) return true;
    FT_Error error = entry.memory
                         ? FT_New_Memory_Face(Library(), entry.memory->data(), FT_Long(entry.memory->size()), entry.index, &entry.face)
                         : FT_New_Face(Library(), entry.path.c_str(), entry.index, &entry.face);
    if (error != 0) entry.face = nullptr;
    return entry.face != nullptr;
}

// Converts font units to pixels, rounding to nearest for values of zero or more: 1200 units at 13
// ppem and 2048 units per em are 7.6 pixels, giving 8.
int Scale(long units, int ppem, int upem) { return int((units * ppem + upem / 2) / upem); }

// Returns the font of a face at the pixel size that lfHeight asks for, creating it on first
// request. The registry keeps ownership, and null means that FreeType could not open or size the
// face.
Font* FontAt(FaceEntry& entry, const LOGFONTW& logfont) {
    if (!OpenFace(entry)) return nullptr;
    FT_Face face = entry.face;
    const int upem = face->units_per_EM > 0 ? face->units_per_EM : 2048;
    const TT_OS2* os2 = static_cast<const TT_OS2*>(FT_Get_Sfnt_Table(face, FT_SFNT_OS2));
    // FreeType gives the descender as a negative number below the baseline; it is turned round so
    // that both parts add up to the cell height.
    long ascender = face->ascender, descender = -face->descender;
    // FreeType marks an absent OS/2 table with version 0xFFFF. When the table is there, its
    // Windows ascent and descent replace the general ones, and usWinDescent already counts
    // downwards as positive.
    if (os2 && os2->version != 0xFFFF && os2->usWinAscent + os2->usWinDescent > 0) {
        ascender = os2->usWinAscent;
        descender = os2->usWinDescent;
    }
    // Guards the division below against a font with no usable vertical metrics.
    if (ascender + descender <= 0) ascender = upem;
    // Negative heights are the em height; positive ones the cell height (ascent + descent), as in GDI.
    long height = logfont.lfHeight == 0 ? 16 : logfont.lfHeight;
    // With ascent 2048, descent 512 and 2048 units per em, height 16 gives (16 * 2048 + 1280) /
    // 2560 = 13 ppem, while height -16 gives 16 ppem directly.
    int ppem = height < 0 ? int(-height) : int((height * upem + (ascender + descender) / 2) / (ascender + descender));
    ppem = std::clamp(ppem, 1, 2048);

    Registry& registry = TheRegistry();
    // The key holds face and size alone, so logical fonts that differ in other fields share one
    // Font and its glyph cache. The lookup inserts an empty slot, which the failure path below has
    // to erase.
    auto& slot = registry.fonts[{&entry, ppem}];
    if (slot) return slot.get();
    auto font = std::make_unique<Font>();
    font->entry = &entry;
    font->ppem = ppem;
    // One FT_Face serves many sizes, so each Font has its own FT_Size. It must be active before
    // FT_Set_Pixel_Sizes, which changes the face's current size and would otherwise resize another
    // Font.
    if (FT_New_Size(face, &font->size) != 0 || FT_Activate_Size(font->size) != 0 ||
        FT_Set_Pixel_Sizes(face, 0, FT_UInt(ppem)) != 0) {
        registry.fonts.erase({&entry, ppem});
        return nullptr;
    }
    font->ascent = Scale(ascender, ppem, upem);
    font->descent = Scale(descender, ppem, upem);
    font->height = font->ascent + font->descent;
    font->aveCharWidth = os2 && os2->version != 0xFFFF ? Scale(os2->xAvgCharWidth, ppem, upem) : ppem / 2;
    font->maxCharWidth = Scale(face->max_advance_width, ppem, upem);
    font->weight = os2 && os2->version != 0xFFFF ? os2->usWeightClass : FW_NORMAL;
    // FreeType's underline position is negative below the baseline; negated, it is a distance
    // downwards. Offset and thickness are at least 1 pixel, so the line does not vanish at small
    // sizes.
    font->underlineOffset = std::max(1, Scale(-face->underline_position, ppem, upem));
    font->underlineThickness = std::max(1, Scale(face->underline_thickness, ppem, upem));
    slot = std::move(font);
    return slot.get();
}

}  // namespace

const Glyph& Font::ForChar(uint32_t codePoint) {
    static const Glyph kEmpty;
    // Control characters get an empty glyph without asking the font, so they have no advance and
    // no pixels.
    if (codePoint < 0x20 || codePoint == 0x7F) return kEmpty;
    auto known = glyphOfChar.find(codePoint);
    uint32_t index;
    if (known != glyphOfChar.end()) {
        index = known->second;
    } else {
        // A character the font lacks yields index 0, the font's missing-glyph shape. That answer
        // is cached as well.
        index = FT_Get_Char_Index(entry->face, codePoint);
        glyphOfChar[codePoint] = index;
    }
    return ForGlyph(index);
}

const Glyph& Font::ForGlyph(uint32_t index) {
    static const Glyph kEmpty;
    if (index == kNoGlyph) return kEmpty;
    auto cached = glyphs.find(index);
    if (cached != glyphs.end()) return cached->second;
    // The cache entry is made before loading. If loading or rendering fails, the entry stays as
    // far as it was filled and the glyph is not tried again.
    Glyph& glyph = glyphs[index];
    // Another Font on the same face may have been used last, so this font's size is made current
    // before loading; otherwise the glyph could come out at the wrong size.
    FT_Activate_Size(size);
    FT_Face face = entry->face;
    if (FT_Load_Glyph(face, index, FT_LOAD_DEFAULT | FT_LOAD_TARGET_NORMAL) != 0) return glyph;
    // The advance is in 1/64 pixel and is rounded to whole pixels: 600 gives 9 and 610 gives 10.
    // It is stored before rendering, so it survives a rendering failure.
    glyph.advance = int((face->glyph->advance.x + 32) >> 6);
    if (face->glyph->format != FT_GLYPH_FORMAT_BITMAP && FT_Render_Glyph(face->glyph, FT_RENDER_MODE_NORMAL) != 0) {
        return glyph;
    }
    const FT_Bitmap& bitmap = face->glyph->bitmap;
    if (bitmap.pixel_mode != FT_PIXEL_MODE_GRAY && bitmap.pixel_mode != FT_PIXEL_MODE_MONO) return glyph;
    glyph.left = face->glyph->bitmap_left;
    glyph.top = face->glyph->bitmap_top;
    glyph.width = int(bitmap.width);
    glyph.rows = int(bitmap.rows);
    glyph.coverage.assign(size_t(glyph.width) * size_t(glyph.rows), 0);
    for (int y = 0; y < glyph.rows; ++y) {
        // Rows are pitch bytes apart, which can differ from the width because of padding or packed
        // bits. The coverage array has no padding.
        const unsigned char* row = bitmap.buffer + ptrdiff_t(y) * bitmap.pitch;
        for (int x = 0; x < glyph.width; ++x) {
            BYTE value;
            if (bitmap.pixel_mode == FT_PIXEL_MODE_MONO) {
                // One bit per pixel, leftmost pixel in the highest bit: x = 10 reads byte 1 with
                // mask 0x20.
                value = (row[x >> 3] & (0x80 >> (x & 7))) ? 255 : 0;
            } else {
                // Bitmaps with fewer grey levels are stretched to 0..255: with 16 levels, 15
                // becomes 255.
                value = BYTE(bitmap.num_grays == 256 ? row[x] : row[x] * 255 / (bitmap.num_grays - 1));
            }
            glyph.coverage[size_t(y) * glyph.width + x] = value;
        }
    }
    return glyph;
}

// Finds a face by name, then tries the substitutes in turn, and sizes the result. An empty face
// name goes straight to the substitutes, and null is returned when no face is left or the chosen
// one cannot be opened or sized.
Font* Realise(const LOGFONTW& logfont) {
    FaceEntry* entry = FindFace(std::u16string(logfont.lfFaceName, WideLength(logfont.lfFaceName) < LF_FACESIZE
                                                                       ? WideLength(logfont.lfFaceName)
                                                                       : LF_FACESIZE));
    // Windows substitutes a face that is not there; here the substitute is a setting.
    if (!entry) entry = FindFace(Utf8ToWide(world::Value("gdi.substitute_face", "Velmora")));
    if (!entry) entry = FindFace(u"DejaVu Sans");
    if (!entry) entry = AnyFace();
    return entry ? FontAt(*entry, logfont) : nullptr;
}

// Realises the DC's font on first use, not on creation, so a memory font added in between is still
// found. The result stays with the font object; a failure is not stored and is tried again next
// time.
Font* CurrentFont(Dc& dc) {
    FontObject* font = LookupFont(dc.font);
    if (!font) return nullptr;
    if (!font->realised) font->realised = Realise(font->logfont);
    return font->realised;
}

// Takes no lock itself, so the caller must hold Lock().
void ResetInstalledFonts() {
    Registry& registry = TheRegistry();
    // Realised fonts of installed faces stay allocated (fonts may still point at them); the
    // list is read again on next use.
    for (auto& entry : registry.installed) entry->removed = true;
    static std::vector<std::unique_ptr<FaceEntry>>* retired = new std::vector<std::unique_ptr<FaceEntry>>;
    // The entries are kept because registry.fonts still has their addresses as keys. If they were
    // freed, a new entry could land on an old address and receive the wrong font.
    for (auto& entry : registry.installed) retired->push_back(std::move(entry));
    registry.installed.clear();
    registry.installedLoaded = false;
}

void ResetInstalledFontsForTesting() {
    std::lock_guard<std::recursive_mutex> guard(Lock());
    ResetInstalledFonts();
}

// Decodes UTF-16 into code points, replacing the contents of out. A negative count means that the
// text ends at its null; with a count of 0 the text is not read.
void ToCodePoints(const WCHAR* text, int count, std::vector<uint32_t>& out) {
    out.clear();
    const size_t length = count < 0 ? WideLength(text) : size_t(count);
    for (size_t i = 0; i < length; ++i) {
        const uint32_t c = text[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < length && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            // Each half of the pair carries 10 bits: 0xD83D 0xDE00 gives 0x10000 + 0xF400 + 0x200
            // = 0x1F600.
            out.push_back(0x10000 + ((c - 0xD800) << 10) + (uint32_t(text[i + 1]) - 0xDC00));
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            // Half a pair without its partner becomes the replacement character, so later steps do
            // not meet surrogate values.
            out.push_back(0xFFFD);
        } else {
            out.push_back(c);
        }
    }
}

}  // namespace platform::gdi

using namespace platform::gdi;

HANDLE AddFontMemResourceEx(PVOID pFileView, DWORD cjSize, PVOID pvResrved, DWORD* pNumFonts) {
    if (PLATFORM_FAULT("AddFontMemResourceEx")) return nullptr;
    if (!pFileView || cjSize == 0 || pvResrved != nullptr || !pNumFonts) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::lock_guard<std::recursive_mutex> guard(Lock());
    Registry& registry = TheRegistry();
    if (!Library()) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    // FreeType reads from the buffer for as long as a face is open, so the data is copied and the
    // caller may free its own. The faces of a collection share this one copy.
    auto bytes = std::make_shared<std::vector<BYTE>>(static_cast<BYTE*>(pFileView), static_cast<BYTE*>(pFileView) + cjSize);
    const HANDLE owner = reinterpret_cast<HANDLE>(registry.nextOwner += 4);
    DWORD added = 0;
    long faces = 1;
    for (long index = 0; index < faces && index < 64; ++index) {
        FT_Face face = nullptr;
        if (FT_New_Memory_Face(registry.library, bytes->data(), FT_Long(bytes->size()), index, &face) != 0) break;
        // The number of faces is known only after the first one is opened; until then the loop
        // expects one.
        faces = face->num_faces;
        if (FT_IS_SFNT(face) && FT_IS_SCALABLE(face)) {
            auto entry = std::make_unique<FaceEntry>();
            entry->memory = bytes;
            entry->index = index;
            entry->owner = owner;
            Describe(face, *entry);
            entry->face = face;  // kept open: the bytes live as long as the entry
            registry.memoryFaces.push_back(std::move(entry));
            ++added;
        } else {
            FT_Done_Face(face);
        }
    }
    // Data that FreeType cannot open and data with no scalable sfnt face both end here. If a later
    // face of a collection fails, those already added stay and the call succeeds.
    if (added == 0) {
        SetLastError(ERROR_INVALID_DATA);
        return nullptr;
    }
    *pNumFonts = added;
    return owner;
}

BOOL RemoveFontMemResourceEx(HANDLE h) {
    std::lock_guard<std::recursive_mutex> guard(Lock());
    Registry& registry = TheRegistry();
    bool found = false;
    for (auto& entry : registry.memoryFaces) {
        // The test of removed makes a second call with the same handle fail with
        // ERROR_INVALID_HANDLE, even while a face still in use remains in the list.
        if (entry->owner == h && !entry->removed) {
            // Fonts already realised from it keep working, as on Windows until they are deleted.
            entry->removed = true;
            found = true;
        }
    }
    if (!found) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // A removed face that no realised font uses can be reached no more: its face and bytes go now,
    // so fonts added and removed again and again take no more memory.
    auto unused = [&](const std::unique_ptr<FaceEntry>& entry) {
        // The loop above has marked each face of this handle as removed, so the owner is the only
        // test needed.
        if (entry->owner != h) return false;
        for (const auto& [key, font] : registry.fonts) {
            if (key.first == entry.get()) return false;
        }
        // The face is closed before the erase can drop the last reference to the bytes it reads.
        // std::remove_if calls the predicate once per element, so no face is closed twice.
        if (entry->face) FT_Done_Face(entry->face);
        return true;
    };
    registry.memoryFaces.erase(std::remove_if(registry.memoryFaces.begin(), registry.memoryFaces.end(), unused),
                               registry.memoryFaces.end());
    return TRUE;
}

// Stores a copy of the description and looks up no face, so an unknown face name is no error here;
// CurrentFont resolves it later.
HFONT CreateFontIndirectW(const LOGFONTW* lplf) {
    if (PLATFORM_FAULT("CreateFontIndirectW")) return nullptr;
    if (!lplf) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::lock_guard<std::recursive_mutex> guard(Lock());
    auto font = std::make_unique<FontObject>();
    font->logfont = *lplf;
    // Realise measures the name up to its null, so the terminator is forced in case the caller
    // filled the whole field.
    font->logfont.lfFaceName[LF_FACESIZE - 1] = 0;
    return static_cast<HFONT>(InsertObject(std::move(font)));
}

HFONT CreateFontW(int cHeight, int cWidth, int cEscapement, int cOrientation, int cWeight, DWORD bItalic,
                  DWORD bUnderline, DWORD bStrikeOut, DWORD iCharSet, DWORD iOutPrecision, DWORD iClipPrecision,
                  DWORD iQuality, DWORD iPitchAndFamily, LPCWSTR pszFaceName) {
    if (PLATFORM_FAULT("CreateFontW")) return nullptr;
    LOGFONTW lf{};
    lf.lfHeight = cHeight;
    lf.lfWidth = cWidth;
    lf.lfEscapement = cEscapement;
    lf.lfOrientation = cOrientation;
    lf.lfWeight = cWeight;
    lf.lfItalic = BYTE(bItalic);
    lf.lfUnderline = BYTE(bUnderline);
    lf.lfStrikeOut = BYTE(bStrikeOut);
    lf.lfCharSet = BYTE(iCharSet);
    lf.lfOutPrecision = BYTE(iOutPrecision);
    lf.lfClipPrecision = BYTE(iClipPrecision);
    lf.lfQuality = BYTE(iQuality);
    lf.lfPitchAndFamily = BYTE(iPitchAndFamily);
    if (pszFaceName) {
        // Longer names are cut to 31 characters. The structure starts zeroed, so a terminator
        // follows, and a null name leaves the field empty.
        for (int i = 0; i < LF_FACESIZE - 1 && pszFaceName[i]; ++i) lf.lfFaceName[i] = pszFaceName[i];
    }
    return CreateFontIndirectW(&lf);
}

namespace {

void FillMetrics(const Font& font, TEXTMETRICW& tm) {
    tm = TEXTMETRICW{};
    tm.tmHeight = font.height;
    tm.tmAscent = font.ascent;
    tm.tmDescent = font.descent;
    // The part of the cell beyond the em: height 16 at 13 ppem gives 3. It is held at 0 for fonts
    // whose cell is smaller than the em.
    tm.tmInternalLeading = std::max(0, font.height - font.ppem);
    tm.tmAveCharWidth = font.aveCharWidth;
    tm.tmMaxCharWidth = font.maxCharWidth;
    // The weight comes from the face itself, not from the lfWeight that was asked for.
    tm.tmWeight = font.weight;
    tm.tmDigitizedAspectX = 96;
    tm.tmDigitizedAspectY = 96;
    tm.tmFirstChar = 0x20;
    tm.tmLastChar = 0xFFFC;
    tm.tmDefaultChar = 0x1F;
    tm.tmBreakChar = 0x20;
    tm.tmItalic = font.entry->italic ? 255 : 0;
    tm.tmPitchAndFamily = 0x07;  // variable pitch, vector, TrueType
    tm.tmCharSet = ANSI_CHARSET;
}

// Null has two meanings: for an unknown DC the last error is set here, while for a DC without a
// usable font it is left alone.
Font* FontOfDc(HDC hdc) {
    Dc* dc = LookupDc(hdc);
    if (!dc) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return CurrentFont(*dc);
}

}  // namespace

// Lists installed faces; memory fonts are not enumerated. An empty face name gives one call per
// family, a given name one call for each matching face. The result is the callback's last value,
// or 1 if it was not called.
int EnumFontFamiliesExW(HDC hdc, LPLOGFONTW lpLogfont, FONTENUMPROCW lpProc, LPARAM lParam, DWORD dwFlags) {
    (void)dwFlags;
    std::lock_guard<std::recursive_mutex> guard(Lock());
    if (!LookupDc(hdc) || !lpLogfont || !lpProc) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    Registry& registry = TheRegistry();
    LoadInstalled(registry);
    size_t wantedLength = 0;
    while (wantedLength < LF_FACESIZE && lpLogfont->lfFaceName[wantedLength]) ++wantedLength;
    const std::u16string wanted = Folded(std::u16string(lpLogfont->lfFaceName, wantedLength));
    std::set<std::u16string> listed;
    int result = 1;
    // Snapshot: the callback may create fonts (which may load faces) without disturbing the walk.
    std::vector<FaceEntry*> faces;
    // The pointers stay valid even if the installed list is reset during the walk, since
    // ResetInstalledFonts retires entries without freeing them.
    for (auto& entry : registry.installed) faces.push_back(entry.get());
    for (FaceEntry* entry : faces) {
        std::u16string face;
        if (wanted.empty()) {
            face = FaceField(entry->family);
            // Regular and bold files of one family share a folded name; the first in the list is
            // reported and its flags stand for the family.
            if (!listed.insert(Folded(face)).second) continue;
        } else {
            bool matched = false;
            for (const auto& name : entry->names) {
                if (Folded(FaceField(name.text)) == wanted) {
                    // The name is reported in the spelling that matched, so a request by native
                    // name gets the native name back.
                    face = FaceField(name.text);
                    matched = true;
                    break;
                }
            }
            if (!matched) continue;
        }
        ENUMLOGFONTEXW elf{};
        elf.elfLogFont.lfHeight = 16;
        elf.elfLogFont.lfWeight = entry->bold ? FW_BOLD : FW_NORMAL;
        elf.elfLogFont.lfItalic = entry->italic ? 1 : 0;
        elf.elfLogFont.lfCharSet = ANSI_CHARSET;  // one call per face; charsets are not modelled
        elf.elfLogFont.lfOutPrecision = 3;
        elf.elfLogFont.lfClipPrecision = 2;
        elf.elfLogFont.lfQuality = 1;
        // FaceField leaves at least one element free and the structure is zeroed, so the copied
        // names stay terminated.
        std::copy(face.begin(), face.end(), elf.elfLogFont.lfFaceName);
        const std::u16string full = FaceField(entry->family + u" " + entry->style);
        std::copy(full.begin(), full.end(), elf.elfFullName);
        const std::u16string style = FaceField(entry->style);
        std::copy(style.begin(), style.end(), elf.elfStyle);
        const std::u16string script = u"Western";
        std::copy(script.begin(), script.end(), elf.elfScript);
        NEWTEXTMETRICEXW ntm{};
        ntm.ntmTm.tm.tmHeight = 16;
        ntm.ntmTm.tm.tmWeight = elf.elfLogFont.lfWeight;
        ntm.ntmTm.tm.tmPitchAndFamily = 0x07;
        // Italic is 0x01, bold 0x20 and regular 0x40, so a bold italic face gives 0x21.
        ntm.ntmTm.ntmFlags = (entry->italic ? 0x01 : 0) | (entry->bold ? 0x20 : 0) | (!entry->italic && !entry->bold ? 0x40 : 0);
        ntm.ntmTm.ntmSizeEM = 2048;
        // Runs with Lock() held. The mutex is recursive, so the callback may call font functions
        // on this thread, while other threads wait until it returns.
        result = lpProc(&elf.elfLogFont, &ntm.ntmTm.tm, TRUETYPE_FONTTYPE, lParam);
        if (result == 0) break;
    }
    return result;
}

BOOL GetTextMetricsW(HDC hdc, LPTEXTMETRICW lptm) {
    std::lock_guard<std::recursive_mutex> guard(Lock());
    Font* font = FontOfDc(hdc);
    if (!font || !lptm) return FALSE;
    FillMetrics(*font, *lptm);
    return TRUE;
}

BOOL GetTextExtentPoint32W(HDC hdc, LPCWSTR lpString, int c, LPSIZE psizl) {
    std::lock_guard<std::recursive_mutex> guard(Lock());
    Font* font = FontOfDc(hdc);
    if (!font || !psizl || c < 0 || (c > 0 && !lpString)) {
        // With no font, FontOfDc has already set any error that applies, and it must not be
        // overwritten.
        if (font) SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Kept per thread so that repeated measuring reuses its storage.
    thread_local std::vector<uint32_t> points;
    ToCodePoints(lpString, c, points);
    LONG width = 0;  // 1/64 pixel
    for (const ShapedGlyph& glyph : font->Shape(points.data(), points.size()).glyphs) width += glyph.advance;
    // The shaped advances are summed in 1/64 pixel and rounded up once, so a partial pixel counts:
    // 640 gives 10 and 641 gives 11. Rounding glyph by glyph would build up an error over a long
    // text.
    psizl->cx = (width + 63) >> 6;
    psizl->cy = font->height;
    return TRUE;
}

BOOL GetCharWidth32W(HDC hdc, UINT iFirst, UINT iLast, INT* lpBuffer) {
    std::lock_guard<std::recursive_mutex> guard(Lock());
    Font* font = FontOfDc(hdc);
    if (!font || !lpBuffer || iLast < iFirst) return FALSE;
    // These are ForChar's whole-pixel advances for single characters, without shaping, so their
    // sum can differ from GetTextExtentPoint32W. The buffer needs iLast - iFirst + 1 elements.
    for (UINT c = iFirst; c <= iLast; ++c) lpBuffer[c - iFirst] = font->ForChar(c).advance;
    return TRUE;
}

int GetTextFaceW(HDC hdc, int c, LPWSTR lpName) {
    std::lock_guard<std::recursive_mutex> guard(Lock());
    Font* font = FontOfDc(hdc);
    if (!font) return 0;
    const std::u16string& family = font->entry->family;
    // The two results count differently: the size query includes the terminator, the copy below
    // does not. For "DejaVu Sans" a null buffer gives 12, and a buffer of 5 receives "Deja" and
    // returns 4.
    if (!lpName) return int(family.size() + 1);
    if (c <= 0) return 0;
    const int n = std::min<int>(int(family.size()), c - 1);
    std::copy(family.begin(), family.begin() + n, lpName);
    lpName[n] = 0;
    return n;
}
