/*
 * Checks that POSIX locale names turn into Windows language ids, and that the ui_langid setting
 * takes precedence over the environment in the calls that report the user's defaults.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include <windows.h>

#include "platform/core/test_world.h"
#include "platform/core/world.h"

namespace {

// A territory without an entry keeps the language's default sublanguage: fr_CI gives (1 << 10) |
// 0x0c = 0x040c.
TEST(Locale, PosixLocaleNamesMapToLanguageIds) {
    struct Case {
        const char* name;
        LANGID id;
    } cases[] = {
        {"de_DE.UTF-8", 0x0407}, {"de_AT", 0x0c07}, {"pt_BR.UTF-8", 0x0416}, {"pt_PT@euro", 0x0816},
        {"es_ES", 0x0c0a},       {"es_MX", 0x080a}, {"zh_CN.GB2312", 0x0804}, {"zh_TW", 0x0404},
        {"ja_JP.eucJP", 0x0411}, {"uk_UA", 0x0422}, {"ru", 0x0419},            {"fr_CI", 0x040c},
        {"C", 0x0409},           {"POSIX", 0x0409}, {"C.UTF-8", 0x0409},        {"", 0x0409},
        {"xx_YY", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(platform::LangIdFromPosixLocale(c.name), c.id) << c.name;
}

TEST(Locale, SettingBeatsTheEnvironment) {
    platform::test::ScratchWorld world;
    setenv("LC_ALL", "ko_KR.UTF-8", 1);
    // An empty setting counts as unset, so LC_ALL decides and ko_KR gives 0x0412.
    platform::world::Set("ui_langid", "");
    EXPECT_EQ(GetUserDefaultLangID(), 0x0412);
    EXPECT_EQ(GetUserDefaultUILanguage(), 0x0412);
    platform::world::Set("ui_langid", "0x0816");
    EXPECT_EQ(GetUserDefaultLangID(), 0x0816);
    EXPECT_EQ(GetUserDefaultLCID(), 0x0816u);
    platform::world::Set("ui_langid", "");
    unsetenv("LC_ALL");
}

}  // namespace
