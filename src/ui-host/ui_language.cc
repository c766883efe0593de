/*
 * Maps language tags to the ones the UI has and picks one for the whole process. uiLanguage calls
 * chooseUiLanguage once, which turns each candidate into plain ASCII and passes it to
 * normalizeUiLanguage. An empty result there means unsupported, and moves the search to the next
 * system language.
 */
#include "ui-host/ui_language.h"

#include "os/environment.h"
#include "os/system_languages.h"
#include "os/utf.h"

namespace halvit {

namespace {

// The result has at least one element, so parts[0] exists for the caller: "zh-hant-tw" gives zh,
// hant and tw, and an empty tag gives one empty part.
std::vector<std::string> subtags(const std::string& tag) {
  std::vector<std::string> parts;
  std::string part;
  for (char c : tag) {
    if (c == '-' || c == '_') {
      parts.push_back(part);
      part.clear();
    } else {
      part.push_back(c);
    }
  }
  parts.push_back(part);
  return parts;
}

bool hasSubtag(const std::vector<std::string>& parts, std::initializer_list<std::string_view> any) {
  for (const auto& p : parts)
    for (auto a : any)
      if (p == a) return true;
  return false;
}

// Every unit outside ASCII becomes "?", so no such tag can match.
std::string asciiOf(const std::u16string& units) {
  std::string out;
  for (char16_t u : units) out.push_back(u > 127 ? '?' : static_cast<char>(u));
  return out;
}

}  // namespace

const std::vector<std::string>& supportedUiLanguages() {
  static const std::vector<std::string> tags = {"ar", "da", "de", "el", "es", "fr", "he",
                                                "it", "ja", "ko", "nl", "pl", "pt-BR", "ru",
                                                "sv", "tr", "vi", "zh-Hans", "zh-Hant"};
  return tags;
}

std::string normalizeUiLanguage(const std::string& tag) {
  const std::string lower = os::lowerAscii(tag);
  if (lower.empty()) return "";
  // The hyphen in the prefix keeps longer codes that merely begin with "en" from matching.
  if (lower == "en" || lower.rfind("en-", 0) == 0) return "en";
  for (const auto& supported : supportedUiLanguages())
    if (os::lowerAscii(supported) == lower) return supported;
  const auto parts = subtags(lower);
  if (parts[0] == "zh") {
    // A script subtag outranks a region: "zh-hans-hk" gives zh-Hans, "zh-hk" gives zh-Hant, and a
    // bare "zh" gives zh-Hans.
    if (hasSubtag(parts, {"hant"})) return "zh-Hant";
    if (hasSubtag(parts, {"hans"})) return "zh-Hans";
    if (hasSubtag(parts, {"tw", "hk", "mo"})) return "zh-Hant";
    return "zh-Hans";
  }
  // Only the primary subtag counts here, so "de-at" gives de and "pt-pt" gives pt-BR.
  for (const auto& supported : supportedUiLanguages())
    if (os::lowerAscii(supported.substr(0, supported.find('-'))) == parts[0]) return supported;
  return "";
}

std::string chooseUiLanguage(const std::optional<std::string>& override,
                             const std::vector<std::string>& systemLanguages) {
  if (override) {
    const std::u16string units = os::utf8ToUtf16(*override);
    if (!units.empty() && units.size() < 64) {
      const std::string tag = normalizeUiLanguage(asciiOf(units));
      // An unsupported override ends in English; the system languages are not consulted.
      return tag.empty() ? "en" : tag;
    }
  }
  for (const auto& language : systemLanguages) {
    const std::string tag = normalizeUiLanguage(asciiOf(os::utf8ToUtf16(language)));
    if (!tag.empty()) return tag;
  }
  return "en";
}

const std::string& uiLanguage() {
  static const std::string tag =
      chooseUiLanguage(os::getEnv("HALVIT_DECK_APP_LANGUAGE"), os::preferredUiLanguages());
  return tag;
}

bool isRightToLeftLanguage(std::string_view tag) { return tag == "ar" || tag == "he"; }

bool uiLanguageIsRightToLeft() { return isRightToLeftLanguage(uiLanguage()); }

}  // namespace halvit
