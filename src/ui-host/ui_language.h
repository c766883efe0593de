#pragma once
// The language the UI speaks, chosen once per process: the
// "HALVIT_DECK_APP_LANGUAGE" variable when set, else the first of the
// system's languages that the UI supports, else English.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvit {

// The 19 supported tags in table order; "en" is the base and not among them.
const std::vector<std::string>& supportedUiLanguages();

// One of the supported tags, "en", or empty when `tag` is not supported.
std::string normalizeUiLanguage(const std::string& tag);

// The choice itself: `override` (the variable's value, when set) decides
// alone when it is 1 to 63 UTF-16 units long; otherwise the first supported
// one of `systemLanguages` (BCP 47 tags); otherwise "en".
std::string chooseUiLanguage(const std::optional<std::string>& override,
                             const std::vector<std::string>& systemLanguages);

// The chosen tag; computed on the first call (any thread) and kept.
const std::string& uiLanguage();
bool uiLanguageIsRightToLeft();
bool isRightToLeftLanguage(std::string_view tag);

}  // namespace halvit
