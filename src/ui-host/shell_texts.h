#pragma once
// The few texts that the native side shows itself, in the UI language.
#include <string>
#include <vector>

namespace halvit {

// `english` in the chosen UI language (ui_language.h); the English text when
// the language is English or the text has no translation.
std::string translateShellText(const std::string& english);
// The same for a given tag.
std::string translateShellTextTo(const std::string& tag, const std::string& english);
// The English texts the table translates, in table order.
std::vector<std::string> shellTextsInEnglish();

}  // namespace halvit
