// Interface texts: every message in every language, valid UTF-8, rows that are really the message they
// claim (ids in order), the language choice and the console language that follows it.
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

#include "native/app/ui/i18n.h"

namespace {

bool valid_utf8(const char *s)
{
    const unsigned char *p = (const unsigned char *)s;
    while (*p) {
        int n = *p < 0x80 ? 0 : (*p & 0xE0) == 0xC0 ? 1 : (*p & 0xF0) == 0xE0 ? 2 : (*p & 0xF8) == 0xF0 ? 3 : -1;
        if (n < 0 || (n == 1 && *p < 0xC2))
            return false;
        uint32_t c = n == 0 ? *p : *p & (0x3F >> n);
        p++;
        for (int i = 0; i < n; i++, p++) {
            if ((*p & 0xC0) != 0x80)
                return false;
            c = c << 6 | (*p & 0x3F);
        }
        if ((n == 2 && c < 0x800) || (n == 3 && (c < 0x10000 || c > 0x10FFFF)) || (c >= 0xD800 && c <= 0xDFFF))
            return false;
    }
    return true;
}

}  // namespace

TEST(I18n, EveryMessageHasAValidTextInEveryLanguage)
{
    for (int id = 0; id < I18N_MESSAGES; id++) {
        for (int lang = 0; lang < I18N_LANGS; lang++) {
            const char *s = i18n_text(lang, id);
            ASSERT_NE(s, nullptr) << id << " " << i18n_code(lang);
            EXPECT_NE(s[0], 0) << id << " " << i18n_code(lang);
            EXPECT_TRUE(valid_utf8(s)) << id << " " << i18n_code(lang);
            EXPECT_EQ(strchr(s, '%'), nullptr) << "no placeholders: " << id;
        }
    }
    // The rows are in id order: the table's own numbers match their place.
    std::ifstream f(OMBRIX_I18N_TABLE);
    std::string line;
    int row = 0;
    while (std::getline(f, line)) {
        if (line.rfind("T_ROW(", 0) == 0) {
            EXPECT_EQ(atoi(line.c_str() + 6), row++);
        }
    }
    EXPECT_EQ(row, I18N_MESSAGES);
}

TEST(I18n, LanguagesFollowCodesAndFallBackToEnglish)
{
    struct {
        const char *code;
        int index;   // -1: none matched, English
        const char *games;
        int console;
    } cases[] = {
        {"DE", 3, "Spiele", 3}, {"de-CH", 3, "Spiele", 3}, {"pt_BR", 5, "Jogos", 9}, {"ru", 6, "Игры", 1},
        {"zh-TW", 9, "游戏", 8},  {"ja", 8, "ゲーム", 2},     {"en", 0, "Games", 1},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(i18n_set(c.code), c.index) << c.code;
        EXPECT_STREQ(T(0), c.games) << c.code;
        EXPECT_EQ(i18n_console_lang(), c.console) << c.code;
    }
    // Unknown codes and "auto" follow the system's languages; a system preferring only Dutch gives English.
    setenv("SDL_PREFERRED_LOCALES", "nl_NL", 1);
    for (const char *code : {"xx", "auto", (const char *)nullptr}) {
        i18n_set("fr");
        EXPECT_EQ(i18n_set(code), -1);
        EXPECT_STREQ(T(12), "Exit ombrix?");
    }
    setenv("SDL_PREFERRED_LOCALES", "nl_NL,ko_KR", 1);
    EXPECT_EQ(i18n_set("auto"), 10);
    EXPECT_STREQ(T(13), "예");
    unsetenv("SDL_PREFERRED_LOCALES");
    i18n_set("en");
}
