#pragma once
// Marks an English text of the program that the page shows: the page
// translates it through its table of the program's texts, matching the
// {name} parts of a template against what was filled in. The page test
// gathers every marked text from the sources and wants a translation of
// each in every UI language, so a text the page shows is written marked.
#include <algorithm>
#include <initializer_list>
#include <string>
#include <utility>

namespace halvit {

constexpr const char* pageText(const char* english) { return english; }

// The template `english` with each {name} replaced by its value, in one
// pass (a value is never read as a template); an unknown {name} stays.
inline std::string fillPageText(const char* english,
                                std::initializer_list<std::pair<const char*, std::string>> values) {
  std::string text;
  for (const char* at = english; *at;) {
    if (*at == '{') {
      const char* end = at + 1;
      while (*end && *end != '}') ++end;
      if (*end == '}') {
        const std::string name(at + 1, end);
        const auto value = std::find_if(values.begin(), values.end(),
                                        [&](const auto& v) { return name == v.first; });
        if (value != values.end()) {
          text += value->second;
          at = end + 1;
          continue;
        }
      }
    }
    text += *at++;
  }
  return text;
}

}  // namespace halvit
