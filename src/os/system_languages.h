#pragma once
// The user's UI languages as the system states them, most wanted first.
#include <string>
#include <vector>

namespace halvit::os {

// BCP 47 tags ("de-AT", "zh-TW") from the locale environment: LANGUAGE's
// list, then LC_ALL, LC_MESSAGES and LANG (codeset and modifier dropped,
// "_" read as "-"). The "C" and "POSIX" locales name no language.
std::vector<std::string> preferredUiLanguages();

// One locale name in tag form; empty for "C", "POSIX" or nothing.
std::string localeNameToTag(const std::string& locale);

}  // namespace halvit::os
