/*
 * Reads the locale variables and turns each usable name into a language tag, keeping their order
 * and any duplicates.
 */
#include "os/system_languages.h"

#include "os/environment.h"

namespace halvit::os {

std::string localeNameToTag(const std::string& locale) {
  // "de_AT.UTF-8@euro" is cut at the dot and becomes "de-AT".
  std::string name = locale.substr(0, locale.find_first_of(".@"));
  if (name.empty() || name == "C" || name == "POSIX") return "";
  for (char& c : name)
    if (c == '_') c = '-';
  return name;
}

std::vector<std::string> preferredUiLanguages() {
  std::vector<std::string> tags;
  auto add = [&tags](const std::string& locale) {
    const std::string tag = localeNameToTag(locale);
    if (!tag.empty()) tags.push_back(tag);
  };
  // LANGUAGE lists fallbacks, but only once a real locale is set at all.
  const auto all = getEnvNonEmpty("LC_ALL");
  const auto messages = getEnvNonEmpty("LC_MESSAGES");
  const auto lang = getEnvNonEmpty("LANG");
  // The first variable set wins, so LC_ALL=C hides LANG and also switches LANGUAGE off below.
  const auto& locale = all ? all : messages ? messages : lang;
  if (const auto list = getEnvNonEmpty("LANGUAGE"); list && locale && !localeNameToTag(*locale).empty()) {
    std::size_t start = 0;
    while (start <= list->size()) {
      // "de_AT:en" gives 0 to 5, then 6 to 8; start becomes 9 and the loop ends.
      const std::size_t end = std::min(list->find(':', start), list->size());
      add(list->substr(start, end - start));
      start = end + 1;
    }
  }
  if (locale) add(*locale);
  return tags;
}

}  // namespace halvit::os
