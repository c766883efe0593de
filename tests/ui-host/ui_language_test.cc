// The UI language: tags normalised to the supported set, the variable
// deciding alone, the system's languages in order, and the shell texts.
#include "ui-host/ui_language.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "os/system_languages.h"
#include "ui-host/shell_texts.h"

namespace halvit {
namespace {

// An empty result means the tag is not supported. Case is ignored, and a region without its own
// entry falls back to the language, so de-AT gives de.
TEST(UiLanguage, TagsNormaliseToTheSupportedSet) {
  struct Case {
    std::string tag;
    std::string expected;
  };
  // For Chinese an explicit script beats the region: zh-Hans-HK stays zh-Hans while plain zh-HK
  // gives zh-Hant. The language part must match as a whole, so "hebrew" does not pass as he, and
  // the older code iw is not mapped either.
  const Case cases[] = {
      {"fr-CA", "fr"},       {"zh_TW", "zh-Hant"},    {"zh-Hans-HK", "zh-Hans"},
      {"zh-Hant-CN", "zh-Hant"}, {"zh", "zh-Hans"},   {"zh-HK", "zh-Hant"},
      {"PT", "pt-BR"},       {"pt-PT", "pt-BR"},      {"pt-br", "pt-BR"},
      {"de-AT", "de"},       {"es-419", "es"},        {"EN", "en"},
      {"en-GB", "en"},       {"en_GB", ""},           {"nb-NO", ""},
      {"xx", ""},            {"", ""},                {"ar-EG", "ar"},
      {"hebrew", ""},        {"iw", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(normalizeUiLanguage(c.tag), c.expected) << c.tag;
}

TEST(UiLanguage, TheVariableDecidesAloneUnlessEmptyOrTooLong) {
  // An absent optional stands for an unset variable. The system list is consulted then, and also
  // when the variable is empty or too long.
  struct Case {
    std::optional<std::string> variable;
    std::vector<std::string> system;
    std::string expected;
  };
  // 64 characters is the first length that gets ignored, so the system's ja-JP decides. The row
  // with 63 characters is still taken as a choice, matches nothing and gives English.
  const std::string tooLong(64, 'a');
  const Case cases[] = {
      {"fr-CA", {"de-DE"}, "fr"},
      {"xx", {"de-DE"}, "en"},  // unsupported: English, the system is not asked
      {"d\xC3\xA9", {"de-DE"}, "en"},  // non-ASCII never matches
      {"", {"de-DE"}, "de"},
      {tooLong, {"ja-JP"}, "ja"},
      {std::string(63, 'a'), {"ja-JP"}, "en"},
      {std::nullopt, {"nb-NO", "de-DE"}, "de"},  // the first supported one wins
      {std::nullopt, {"nb-NO"}, "en"},
      {std::nullopt, {}, "en"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(chooseUiLanguage(c.variable, c.system), c.expected)
        << c.variable.value_or("(unset)") << " " << ::testing::PrintToString(c.system);
}

TEST(UiLanguage, SystemLanguagesComeFromTheLocaleEnvironment) {
  // A null pointer means the variable is unset for that row.
  struct Case {
    const char* language;
    const char* lcAll;
    const char* lcMessages;
    const char* lang;
    std::vector<std::string> expected;
  };
  // LC_ALL beats LC_MESSAGES, which beats LANG; the encoding and the @ modifier are cut off.
  // LANGUAGE is a colon-separated list placed ahead of the locale's own language, and duplicates
  // stay: nb_NO:de with nb_NO.UTF-8 yields nb-NO, de, nb-NO.
  const Case cases[] = {
      {nullptr, nullptr, nullptr, "de_AT.UTF-8", {"de-AT"}},
      {nullptr, nullptr, "sv_SE.UTF-8", "de_AT.UTF-8", {"sv-SE"}},
      {nullptr, "ja_JP.eucJP", "sv_SE", "de_AT", {"ja-JP"}},
      {"nb_NO:de", nullptr, nullptr, "nb_NO.UTF-8", {"nb-NO", "de", "nb-NO"}},
      {"fr", nullptr, nullptr, "C.UTF-8", {}},  // the C locale switches the list off
      {nullptr, nullptr, nullptr, "ca_ES@valencia", {"ca-ES"}},
      {nullptr, nullptr, nullptr, "POSIX", {}},
      {nullptr, nullptr, nullptr, nullptr, {}},
  };
  for (const auto& c : cases) {
    const std::pair<const char*, const char*> vars[] = {
        {"LANGUAGE", c.language}, {"LC_ALL", c.lcAll}, {"LC_MESSAGES", c.lcMessages}, {"LANG", c.lang}};
    // All four variables are set or cleared for each row, so neither the machine's own locale nor
    // the previous row can influence the result.
    for (const auto& [name, value] : vars) value ? ::setenv(name, value, 1) : ::unsetenv(name);
    EXPECT_EQ(os::preferredUiLanguages(), c.expected) << (c.language ? c.language : "") << " " << (c.lang ? c.lang : "");
  }
}

TEST(ShellTexts, TranslatedIntoTheTagsColumn) {
  struct Case {
    std::string tag;
    std::string english;
    std::string expected;
  };
  // An unknown tag or a text without a row comes back unchanged, so a caller gets readable English
  // instead of an empty label.
  const Case cases[] = {
      {"ja", "Accept", "OK"},
      {"ja", "Cancel", "キャンセル"},
      {"de", "Select Full Area", "Gesamten Bereich auswählen"},
      {"zh-Hant", "Crop region", "裁切區域"},
      {"he", "Crop region", "אזור חיתוך"},
      {"en", "Cancel", "Cancel"},
      {"xx", "Cancel", "Cancel"},
      {"fr", "Not a shell text", "Not a shell text"},
      {"fr", "cancel", "cancel"},  // keys compare exactly
  };
  for (const auto& c : cases) EXPECT_EQ(translateShellTextTo(c.tag, c.english), c.expected) << c.tag;
}

TEST(ShellTexts, EveryLanguageHasEveryRowAndKeepsItsPlaceholders) {
  // These must equal the table's keys character for character, including the ellipsis, the bullets
  // and the double spaces around them. A key that misses comes back untranslated and fails the
  // comparison below.
  const std::string keys[] = {
      "Switch system\u2026",
      "Sign out",
      "WebKitGTK is required",
      "This window could not be displayed",
      "Download WebKitGTK",
      "Download and reinstall WebKitGTK",
      "Its page stopped responding and could not be loaded again.",
      "Try again",
      "Select area  \u2022  drag handles to resize  \u2022  ESC to cancel",
      "Crop region",
      "Select Full Area",
      "Cancel",
      "Accept",
  };
  // Kept apart from the keys because its {code} placeholder must also survive translation, or the
  // error number would have no place to go.
  const std::string failure =
      "WebKitGTK failed to start (error {code}). Restart the app; if this keeps happening, "
      "reinstalling WebKitGTK usually fixes it.";
  const std::string offline = "No internet on this computer? Get the offline installer at "
                              "packages.debian.org/bookworm/libwebkit2gtk-4.1-0";
  // This holds only while the supported list leaves out English, which returns each key as it is.
  for (const auto& tag : supportedUiLanguages()) {
    for (const auto& key : keys) {
      const std::string text = translateShellTextTo(tag, key);
      // "OK" is a real translation of "Accept"; no other row may stay English.
      EXPECT_NE(text, key) << tag << ": " << key;
      // Needed besides the comparison above, since an empty translation also differs from its key
      // and would pass there.
      EXPECT_FALSE(text.empty()) << tag << ": " << key;
    }
    EXPECT_NE(translateShellTextTo(tag, failure).find("{code}"), std::string::npos) << tag;
    EXPECT_NE(translateShellTextTo(tag, failure), failure) << tag;
    // The package location has to appear unaltered in every translation, while the sentence around
    // it must differ from the English.
    const std::string line = translateShellTextTo(tag, offline);
    EXPECT_NE(line, offline) << tag;
    EXPECT_NE(line.find("packages.debian.org/bookworm/libwebkit2gtk-4.1-0"), std::string::npos) << tag;
  }
}

TEST(UiLanguage, RightToLeftLanguages) {
  // Comparing the two truth values checks both directions: ar and he must be reported as right to
  // left, and each other listed language must not. English is not in that list, so it gets its own
  // check.
  for (const auto& tag : supportedUiLanguages())
    EXPECT_EQ(isRightToLeftLanguage(tag), tag == "ar" || tag == "he") << tag;
  EXPECT_FALSE(isRightToLeftLanguage("en"));
}

}  // namespace
}  // namespace halvit
