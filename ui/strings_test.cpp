/*
 * Checks the string table against the shipped resource and against damaged copies of it. The
 * fixture sets a simulated Windows language id and reloads before each test, then clears the id
 * and reloads afterwards, so no test inherits another's locale or table. Most tests go through the
 * public Strings calls; a few read the raw bytes to confirm the header or to find key names and
 * fields to damage. The font tests replace the list of installed fonts and look at which face is
 * picked.
 */
#include "ui/strings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "ui/text_render.h"
#include "testing/world_environment.h"
#include "ui/ui_test_support.h"

THALGRIM_TEST_WORLD("");

namespace {

using Bootstrapper::Strings;

// Captured before any test runs: the table was loaded by its static initialiser.
const std::string g_closeAtStart = Strings::Localize("Btn_Close");

// Returns a copy, so that tests can damage the bytes without touching the loaded table. The names
// differ in case from those the loader passes, so the resource lookup has to ignore case.
std::vector<uint8_t> Shipped() {
    DWORD size = 0;
    const auto* data = static_cast<const uint8_t*>(ui::LoadResourceData(nullptr, u"strings.bin", "Strings", &size));
    return std::vector<uint8_t>(data, data + size);
}

// Copies in the machine's byte order, which suits the table's low-byte-first fields on a
// little-endian machine. The caller must leave four bytes after `at`.
uint32_t U32(const std::vector<uint8_t>& b, size_t at) {
    uint32_t v;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}

class StringTable : public ::testing::Test {
protected:
    void SetUp() override { Load(0x0409); }
    // The reload matters after a test that loaded from its own buffer: the table would otherwise
    // keep pointing into memory that is freed when the test ends.
    void TearDown() override {
        platform::world::Set("ui_langid", "");
        Strings::Load();
    }
    // The language id is only read during a load, so changing it has no effect until Strings::Load
    // runs.
    static void Load(LANGID id) {
        char text[16];
        std::snprintf(text, sizeof text, "0x%04x", id);
        platform::world::Set("ui_langid", text);
        Strings::Load();
    }
};

TEST_F(StringTable, LoadedBeforeTheProcessEntry) { EXPECT_NE(g_closeAtStart, "{Btn_Close}"); }

TEST_F(StringTable, ShippedHeader) {
    const auto b = Shipped();
    ASSERT_GE(b.size(), 0x1Cu);
    EXPECT_EQ(std::memcmp(b.data(), "Str\0", 4), 0);
    EXPECT_EQ(U32(b, 4), 1u);
    EXPECT_EQ(U32(b, 0x14), 37u);
    EXPECT_EQ(b[0x18] | (b[0x19] << 8), 15);
    EXPECT_EQ(b[0x1A] | (b[0x1B] << 8), 3);
    int ids = 0;
    // Counts terminators from the first language id up to the display names, which works because
    // the names follow the ids directly. There are more ids than locales because a locale may own
    // several.
    for (size_t at = U32(b, 8); at < U32(b, 0x0C); ++at) ids += b[at] == 0;
    EXPECT_EQ(ids, 17);
    EXPECT_EQ(Strings::LocaleCodes().size(), 15u);
    EXPECT_EQ(Strings::DisplayNames().at("jaJP"), "日本語");
    EXPECT_EQ(Strings::Localize("Btn_Close"), "Close");
}

// Ids without an entry of their own can match by primary language. 0x041E gives thTH but 0x081E,
// with the same primary language, falls back to enUS, so that locale is listed by its exact id
// only.
TEST_F(StringTable, UserInterfaceLocaleFromTheLanguageId) {
    struct Case {
        LANGID id;
        const char* locale;
    } cases[] = {
        {0x0409, "enUS"}, {0x0809, "enGB"}, {0x0416, "ptBR"}, {0x0816, "ptBR"}, {0x0C0A, "esES"},
        {0x040A, "esMX"}, {0x0404, "zhTW"}, {0x0C04, "zhTW"}, {0x0804, "zhCN"}, {0x1004, "zhCN"},
        {0x0423, "ruRU"}, {0x041E, "thTH"}, {0x0407, "deDE"}, {0x0422, "enUS"}, {0x081E, "enUS"},
    };
    for (const Case& c : cases) {
        Load(c.id);
        EXPECT_EQ(Strings::UserInterfaceLocale(), c.locale) << std::hex << c.id;
        EXPECT_EQ(Strings::CurrentLocale(), c.locale) << std::hex << c.id;
    }
    Load(0x0422);
    // This query reports the bare match and so can be empty, whereas UserInterfaceLocale above
    // already holds the enUS fallback.
    EXPECT_EQ(Strings::GetUserInterfaceLocale(), "") << "no match at all";
}

TEST_F(StringTable, ResolvingNamesAliasesAndRegions) {
    // German is loaded so that the fallback differs from enUS; a name resolving to deDE therefore
    // shows that the user-interface locale was used. "frfr" ends there because codes are
    // case-sensitive.
    Load(0x0407);
    struct Case {
        const char* name;
        const char* locale;
        const char* region;
    } cases[] = {
        {"enCN", "zhCN", "CN"}, {"zhCN", "zhCN", "CN"}, {"ptPT", "ptBR", ""}, {"enTW", "zhTW", ""},
        {"frFR", "frFR", ""},   {"frfr", "deDE", ""},   {"xxYY", "deDE", ""}, {"", "deDE", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Strings::ResolveLocale(c.name), c.locale) << c.name;
        EXPECT_EQ(Strings::GetLocaleRegion(c.name), c.region) << c.name;
    }
    Strings::SetLocale("enCN");
    EXPECT_EQ(Strings::CurrentLocale(), "zhCN");
    EXPECT_EQ(Strings::Localize("Btn_Close"), "关闭");
}

TEST_F(StringTable, MissingKeysShowInBracesInEveryLocale) {
    for (const std::string& code : Strings::LocaleCodes()) {
        Strings::SetLocale(code.c_str());
        EXPECT_EQ(Strings::Localize("No_Such_Key"), "{No_Such_Key}") << code;
        // A real key is checked as well, to show that the locale switch left a usable table and
        // not one that answers in braces for everything.
        EXPECT_NE(Strings::Localize("Btn_Cancel"), "{Btn_Cancel}") << code;
    }
}

TEST_F(StringTable, ByteSizesInEveryLocale) {
    // The unit texts of each locale, and whether it writes a decimal comma.
    struct Units {
        const char* code;
        bool comma;
        const char* unit[5];
    } units[] = {
        {"deDE", true, {"%s Bytes", "%s KB", "%s MB", "%s GB", "%s TB"}},
        {"enGB", false, {"%s bytes", "%s KB", "%s MB", "%s GB", "%s TB"}},
        {"enUS", false, {"%s bytes", "%s KB", "%s MB", "%s GB", "%s TB"}},
        {"esES", true, {"%s bytes", "%s KB", "%s MB", "%s GB", "%s TB"}},
        {"esMX", false, {"%s bytes", "%s KB", "%s MB", "%s GB", "%s TB"}},
        {"frFR", true, {"%s octets", "%s Ko", "%s Mo", "%s Go", "%s To"}},
        {"itIT", true, {"%s byte", "%s KB", "%s MB", "%s GB", "%s TB"}},
        {"jaJP", false, {"%sバイト", "%sKB", "%sMB", "%sGB", "%sTB"}},
        {"koKR", false, {"%s바이트", "%sKB", "%sMB", "%sGB", "%sTB"}},
        {"plPL", true, {"%s B", "%s KB", "%s MB", "%s GB", "%s TB"}},
        {"ptBR", true, {"%s bytes", "%s KB", "%s MB", "%s GB", "%s TB"}},
        {"ruRU", true, {"%s байт", "%s КБ", "%s МБ", "%s ГБ", "%s ТБ"}},
        {"thTH", false, {"%s ไบต์", "%s KB", "%s MB", "%s GB", "%s TB"}},
        {"zhCN", false, {"%s字节", "%sKB", "%sMB", "%sGB", "%sTB"}},
        {"zhTW", false, {"%s 位元組", "%s KB", "%s MB", "%s GB", "%s TB"}},
    };
    // The rows cover each way the number is cut. 12345678901 becomes 12.35 and then "12.3"; 999999
    // becomes 1000.00 and then "1000" without moving up to megabytes; the two largest values stay
    // in terabytes because there is no unit above.
    struct Row {
        uint64_t bytes;
        const char* number;
        int unit;
    } rows[] = {
        {0, "0.00", 0},          {5, "5.00", 0},           {999, "999", 0},
        {1500000, "1.50", 2},    {12345678901ull, "12.3", 3}, {999999, "1000", 1},
        {1000000000000000ull, "1000", 4}, {1000000000000000000ull, "1000000", 4}, {1000, "1.00", 1},
    };
    for (const Units& u : units) {
        Strings::SetLocale(u.code);
        ASSERT_EQ(Strings::CurrentLocale(), u.code);
        for (const Row& r : rows) {
            std::string number = r.number;
            if (u.comma) {
                // Only the number is changed before it goes into the unit text, matching
                // FormatByteSize, which leaves the unit as written.
                for (char& c : number) c = c == '.' ? ',' : c;
            }
            char want[64];
            std::snprintf(want, sizeof want, u.unit[r.unit], number.c_str());
            EXPECT_EQ(Strings::FormatByteSize(r.bytes), want) << u.code << " " << r.bytes;
        }
    }
    // The forms a reader of each locale expects, written out.
    const struct {
        const char* code;
        uint64_t bytes;
        const char* text;
    } written[] = {
        {"ptBR", 1500000000, "1,50 GB"}, {"ptPT", 1500000000, "1,50 GB"}, {"jaJP", 1500000000, "1.50GB"},
        {"thTH", 1500000000, "1.50 GB"}, {"plPL", 999, "999 B"},        {"deDE", 1500000, "1,50 MB"},
        {"ruRU", 1500, "1,50 \u041a\u0411"},  // Cyrillic Ka and Be, no Latin K
        {"ruRU", 1500000, "1,50 \u041c\u0411"},
    };
    for (const auto& w : written) {
        Strings::SetLocale(w.code);
        EXPECT_EQ(Strings::FormatByteSize(w.bytes), w.text) << w.code;
    }
}

// Key names of the shipped table, in table order.
std::vector<std::string> ShippedKeys() {
    const auto b = Shipped();
    const size_t locales = b[0x18] | (b[0x19] << 8), aliases = b[0x1A] | (b[0x1B] << 8);
    // The key offsets follow the header, the 16-byte locale records and the 8-byte aliases. Unlike
    // value offsets, they count from the start of the data.
    const size_t offsets = 0x1C + 16 * locales + 8 * aliases;
    std::vector<std::string> keys;
    for (size_t i = 0; i < U32(b, 0x14); ++i) {
        keys.emplace_back(reinterpret_cast<const char*>(b.data() + (b[offsets + 2 * i] | (b[offsets + 2 * i + 1] << 8))));
    }
    return keys;
}

TEST_F(StringTable, NoValueIsAnUnfinishedPlaceholder) {
    const auto keys = ShippedKeys();
    ASSERT_EQ(keys.size(), 37u);
    for (const std::string& code : Strings::LocaleCodes()) {
        Strings::SetLocale(code.c_str());
        for (const std::string& key : keys) {
            const std::string value = Strings::Localize(key);
            EXPECT_FALSE(value.empty()) << code << " " << key;
            EXPECT_EQ(value.find("(placeholder)"), std::string::npos) << code << " " << key;
            // Searching backwards from position 0 can only match at the very start, so this is a
            // prefix test that gives 0 on a match and npos otherwise.
            EXPECT_NE(value.rfind("(xx", 0), 0u) << code << " " << key;
            EXPECT_EQ(value.find("PH AGT_"), std::string::npos) << code << " " << key;
            EXPECT_EQ(value.rfind("(" + code + ")", 0), std::string::npos) << code << " " << key;
        }
    }
}

TEST_F(StringTable, FormatLocalizedUsesTheValueAsFormat) {
    Strings::SetLocale("deDE");
    // The value holds "%d%%", so the number is followed by a literal percent sign.
    EXPECT_EQ(Strings::FormatLocalized("Installing_App", 42), "Wird installiert... (42%)");
    EXPECT_EQ(Strings::FormatLocalized("Install_Space_Requirements", "1,50 GB", "12,3 GB"), "1,50 GB benötigt, 12,3 GB verfügbar");
    EXPECT_EQ(Strings::FormatLocalized("Missing_%s_Key", "x"), "{Missing_%s_Key}") << "a missing key is not a format";
}

TEST_F(StringTable, MalformedTablesLoadAsTheSafeEmptyTable) {
    const auto shipped = Shipped();
    // The first locale record comes right after the header and begins with the offset of its value
    // table.
    const size_t firstValueTable = U32(shipped, 0x1C);
    std::vector<std::pair<const char*, std::vector<uint8_t>>> broken;
    broken.emplace_back("cut to 100 bytes", std::vector<uint8_t>(shipped.begin(), shipped.begin() + 100));
    // Overwrites four bytes in a fresh copy, so each case carries a single kind of damage. `value`
    // is stored in the machine's byte order.
    auto with = [&](const char* what, size_t at, uint32_t value) {
        auto b = shipped;
        std::memcpy(b.data() + at, &value, 4);
        broken.emplace_back(what, std::move(b));
    };
    with("bad magic", 0, 0x00727473);
    with("version 2", 4, 2);
    with("language ids past the end", 0x08, uint32_t(shipped.size() + 10));
    with("display names past the end", 0x0C, uint32_t(shipped.size()));
    with("font lists past the end", 0x10, 0xFFFFFFF0u);
    // One above 0xFFFF, the largest key count the loader accepts.
    with("key count too large", 0x14, 0x10000);
    with("value table past the end", 0x1C, uint32_t(shipped.size() - 4));
    // Value offsets are two bytes wide, so this four-byte write also sets the second key's offset
    // to zero. The first one alone is enough for rejection.
    with("value offset past the end", firstValueTable, 0xFFFF);
    {
        auto b = shipped;  // a translation that lost its "%%": the format no longer matches enUS
        const char needle[] = "installiert... (%d%%)";
        auto at = std::search(b.begin(), b.end(), needle, needle + sizeof needle - 1);
        ASSERT_NE(at, b.end());
        // Index 19 is the second '%' of "%%", so the text becomes "(%d%s)". Its conversions are
        // then "%d" and "%s" instead of "%d" and "%%", and the comparison with enUS fails.
        at[19] = 's';
        broken.emplace_back("deDE conversions differ from enUS", std::move(b));
    }
    broken.emplace_back("empty", std::vector<uint8_t>());
    for (auto& [what, bytes] : broken) {
        EXPECT_FALSE(Strings::LoadFromMemory(bytes.data(), bytes.size())) << what;
        EXPECT_EQ(Strings::Localize("Btn_Close"), "{Btn_Close}") << what;
        EXPECT_EQ(Strings::ResolveLocale("deDE"), "enUS") << what;
        EXPECT_EQ(Strings::CurrentLocale(), "enUS") << what;
        // The unit key is missing too, so the braces form comes back and the number is dropped.
        EXPECT_EQ(Strings::FormatByteSize(1500000), "{Megabytes}") << what;
        EXPECT_TRUE(Strings::LocaleCodes().empty()) << what;
    }
    // A good table must load again after the failures. It points into `shipped`, which is gone
    // after this test, so TearDown has to reload from the resource.
    EXPECT_TRUE(Strings::LoadFromMemory(shipped.data(), shipped.size()));
}

TEST_F(StringTable, FontFacesOfLocales) {
    ui::testing::UseInstalledFonts(ui::testing::DebianCjkFonts());
    EXPECT_EQ(Strings::GetLocaleFontFace("enCN"), "") << "no alias for font lists";
    EXPECT_EQ(Strings::GetLocaleFontFace("enUS"), "");
    EXPECT_EQ(Strings::GetLocaleFontFace("zhCN"), "WenQuanYi Micro Hei");
    EXPECT_EQ(Strings::GetLocaleFontFace("koKR"), "NanumGothic") << "the earlier listed installed face wins";
    EXPECT_TRUE(ui::IsFontInstalled("나눔고딕")) << "native spellings match";
    EXPECT_TRUE(ui::IsFontInstalled("nanumgothic"));
    EXPECT_TRUE(ui::IsFontInstalled("文泉驿微米黑"));
    EXPECT_FALSE(ui::IsFontInstalled("Velmora")) << "the embedded font is private";
    Strings::SetLocale("jaJP");
    // Changing the locale does not by itself update the current face in this test; the refresh
    // does, here and again after the font list is emptied.
    ui::RefreshFontFace();
    EXPECT_EQ(ui::g_currentFontFace, "IPAPGothic");
    ui::testing::UseInstalledFonts("");
    ui::RefreshFontFace();
    EXPECT_EQ(ui::g_currentFontFace, "Velmora");
}

}  // namespace
