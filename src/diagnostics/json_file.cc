#include "diagnostics/json_file.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "diagnostics/atomic_file.h"
#include "diagnostics/page_text.h"
#include "diagnostics/printable_text.h"

namespace halvit {

namespace {

// Thrown out of the parser's callback at the first level past kMaxJsonDepth.
struct TooDeep {};

}  // namespace

bool readJsonFile(const std::string& path, nlohmann::json& out) {
  const KeptFileRead read = readKeptFile(path);
  if (read.state != KeptFileRead::State::read) return false;
  // The parser ends its text at a NUL byte, which no JSON text holds raw.
  if (read.bytes.find('\0') != std::string::npos) return false;
  // Nesting past kMaxJsonDepth is no document of ours: such a tree would
  // cost a stack frame per level wherever it is copied or written.
  const nlohmann::json::parser_callback_t shallow = [](int depth, nlohmann::json::parse_event_t event,
                                                        nlohmann::json&) {
    if ((event == nlohmann::json::parse_event_t::object_start ||
         event == nlohmann::json::parse_event_t::array_start) &&
        depth >= kMaxJsonDepth)
      throw TooDeep{};
    return true;
  };
  try {
    out = nlohmann::json::parse(read.bytes, shallow, /*allow_exceptions=*/false, /*ignore_comments=*/false);
  } catch (const TooDeep&) {
    out = nlohmann::json(nlohmann::json::value_t::discarded);
  }
  return out.is_object();
}

bool writeJsonFileAtomic(const std::string& path, const nlohmann::json& value) {
  std::string failure;
  return writeJsonFileAtomic(path, value, failure);
}

bool writeJsonFileAtomic(const std::string& path, const nlohmann::json& value, std::string& failure) {
  failure.clear();
  if (path.empty()) {
    failure = "no path";
    return false;
  }
  std::string text;
  try {
    text = value.dump(2, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const nlohmann::json::exception&) {
    failure = "a value is not valid UTF-8";
    return false;
  }
  return writeFileAtomic(path, text, failure);
}

namespace {

// Thrown out of the parser's callback: the text parses but is not kept.
// `reason` names the file as {path}, filled in by the reader.
struct Refused {
  std::string why;
  UiText reason;
};

// The checks a parse alone does not make, as it goes: depth, numbers out of
// range, and members named twice (the parser would keep the last in silence);
// and, before it, a NUL byte, which no JSON text holds raw and at which the
// parser stops as at the end of the text, taking what comes after for none.
nlohmann::json parseChecked(const std::string& text) {
  if (const std::size_t nul = text.find('\0'); nul != std::string::npos) {
    const std::size_t lineStart = text.rfind('\n', nul) == std::string::npos ? 0 : text.rfind('\n', nul) + 1;
    const std::string line = std::to_string(std::count(text.begin(), text.begin() + nul, '\n') + 1);
    const std::string column = std::to_string(nul - lineStart + 1);
    throw Refused{"it is not valid JSON: a NUL byte at line " + line + ", column " + column,
                  UiText(pageText("{path} is not valid JSON (line {line}, column {column})"),
                         {{"line", line}, {"column", column}})};
  }
  std::vector<std::unordered_set<std::string>> keys;  // one per open object
  int depth = 0;
  const nlohmann::json::parser_callback_t check = [&](int, nlohmann::json::parse_event_t event,
                                                      nlohmann::json& parsed) {
    using Event = nlohmann::json::parse_event_t;
    switch (event) {
      case Event::object_start:
      case Event::array_start:
        if (++depth > kMaxJsonDepth)
          throw Refused{"it is nested deeper than " + std::to_string(kMaxJsonDepth) + " levels",
                        UiText(pageText("{path} is nested deeper than {levels} levels"),
                               {{"levels", std::to_string(kMaxJsonDepth)}})};
        if (event == Event::object_start) keys.emplace_back();
        break;
      case Event::object_end:
      case Event::array_end:
        --depth;
        if (event == Event::object_end && !keys.empty()) keys.pop_back();
        break;
      case Event::key:
        if (!keys.empty() && !keys.back().insert(parsed.get<std::string>()).second)
          throw Refused{"the member \"" + parsed.get<std::string>() + "\" is written twice in one object",
                        UiText(pageText("{path} holds the member {member} twice in one object"),
                               {{"member", printableText(textExcerpt(parsed.get<std::string>(), 64))}})};
        break;
      case Event::value:
        if (parsed.is_number_float() && !std::isfinite(parsed.get<double>()))
          throw Refused{"it holds a number out of range", pageText("{path} holds a number out of range")};
        break;
    }
    return true;
  };
  return nlohmann::json::parse(text, check, true, false);
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t skipBlanks(std::string_view text, std::size_t at) {
  while (at < text.size() && isBlank(text[at])) ++at;
  return at;
}

// The end of the string starting at `at` (its opening quote).
std::size_t skipString(std::string_view text, std::size_t at) {
  for (++at; at < text.size(); ++at) {
    if (text[at] == '\\') ++at;
    else if (text[at] == '"') return at + 1;
  }
  return text.size();
}

// The end of the value starting at `at`; iterative, so depth costs no stack.
std::size_t skipValue(std::string_view text, std::size_t at) {
  if (at >= text.size()) return at;
  if (text[at] == '"') return skipString(text, at);
  if (text[at] != '{' && text[at] != '[') {
    while (at < text.size() && text[at] != ',' && text[at] != '}' && text[at] != ']' && !isBlank(text[at])) ++at;
    return at;
  }
  std::size_t depth = 0;
  while (at < text.size()) {
    const char c = text[at];
    if (c == '"') {
      at = skipString(text, at);
      continue;
    }
    if (c == '{' || c == '[') ++depth;
    if ((c == '}' || c == ']') && --depth == 0) return at + 1;
    ++at;
  }
  return at;
}

constexpr std::string_view kUtf8Mark = "\xEF\xBB\xBF";

// The encoding a file is in when it is not UTF-8 but one an editor may
// save a text in, said so the user knows what to change; empty otherwise.
struct Encoding {
  std::string words;  // for the log: "UTF-16 (little-endian, with a byte order mark)"
  std::string name;   // for the page: "UTF-16LE"
};
Encoding otherEncoding(std::string_view text) {
  const auto at = [&](std::size_t i) { return i < text.size() ? static_cast<unsigned char>(text[i]) : 0x100; };
  if (at(0) == 0xFF && at(1) == 0xFE && at(2) == 0 && at(3) == 0)
    return {"UTF-32 (little-endian, with a byte order mark)", "UTF-32LE"};
  if (at(0) == 0 && at(1) == 0 && at(2) == 0xFE && at(3) == 0xFF)
    return {"UTF-32 (big-endian, with a byte order mark)", "UTF-32BE"};
  if (at(0) == 0xFF && at(1) == 0xFE) return {"UTF-16 (little-endian, with a byte order mark)", "UTF-16LE"};
  if (at(0) == 0xFE && at(1) == 0xFF) return {"UTF-16 (big-endian, with a byte order mark)", "UTF-16BE"};
  // Without a mark: the NUL bytes of ASCII characters tell.
  const auto ascii = [&](std::size_t i) { return at(i) > 0 && at(i) < 0x80; };
  if (ascii(0) && at(1) == 0 && at(2) == 0 && at(3) == 0) return {"UTF-32 (little-endian)", "UTF-32LE"};
  if (at(0) == 0 && at(1) == 0 && at(2) == 0 && ascii(3)) return {"UTF-32 (big-endian)", "UTF-32BE"};
  if (ascii(0) && at(1) == 0 && ascii(2) && at(3) == 0) return {"UTF-16 (little-endian)", "UTF-16LE"};
  if (at(0) == 0 && ascii(1) && at(2) == 0 && ascii(3)) return {"UTF-16 (big-endian)", "UTF-16BE"};
  return {};
}

// The members as the walk a save relies on finds them, against the parsed
// object: the same keys, each written as the value parsed. Empty when they
// agree; otherwise how they differ.
std::string readingsDisagree(std::string_view text, const nlohmann::json& doc) {
  const std::vector<JsonMemberText> members = jsonObjectMembers(text);
  if (members.size() != doc.size())
    return std::to_string(members.size()) + " member(s) as written against " + std::to_string(doc.size()) + " parsed";
  for (const JsonMemberText& m : members) {
    const auto it = doc.find(m.key);
    if (it == doc.end() || nlohmann::json::parse(m.valueText, nullptr, false) != *it)
      return "the member " + nlohmann::json(m.key).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace) +
             " as written is not the one parsed";
  }
  return {};
}

}  // namespace

JsonFileRead readJsonObjectFile(const std::string& path, nlohmann::json& out) {
  JsonFileRead read;
  const auto damaged = [&](std::string problem, UiText reason) {
    read.state = JsonFileRead::State::damaged;
    read.problem = std::move(problem);
    read.reason = std::move(reason);
    read.reason.vars["path"] = printableText(path);
    return read;
  };
  KeptFileRead kept = readKeptFile(path);
  if (kept.state == KeptFileRead::State::missing) return read;
  if (kept.state == KeptFileRead::State::refused) return damaged(std::move(kept.problem), std::move(kept.reason));
  std::string text = std::move(kept.bytes);
  // The parser skips a UTF-8 byte order mark; so does every reading here,
  // and a save writes it back.
  if (text.starts_with(kUtf8Mark)) {
    read.mark = kUtf8Mark;
    text.erase(0, kUtf8Mark.size());
  } else if (const Encoding other = otherEncoding(text); !other.words.empty()) {
    return damaged("it is written in " + other.words + ": the program reads UTF-8 only - save it as UTF-8",
                   UiText(pageText("{path} is written in {encoding}: the program reads UTF-8 only, save it as UTF-8"),
                          {{"encoding", other.name}}));
  }
  try {
    nlohmann::json doc = parseChecked(text);
    if (!doc.is_object()) return damaged("it holds JSON but no object", pageText("{path} holds JSON but no object"));
    if (std::string why = readingsDisagree(text, doc); !why.empty())
      return damaged("it does not read one way only: " + why,
                     pageText("{path} does not read one way only: its members as written are not the ones parsed"));
    out = std::move(doc);
    read.state = JsonFileRead::State::object;
    read.text = std::move(text);
    return read;
  } catch (const Refused& refused) {
    return damaged(refused.why, refused.reason);
  } catch (const nlohmann::json::parse_error& e) {
    // "[json.exception.parse_error.101] parse error at line 3, column 3: ..."
    std::string what = e.what();
    if (const auto at = what.find("] "); what.starts_with("[json.exception") && at != std::string::npos)
      what.erase(0, at + 2);
    // Where it goes wrong is what the user needs to mend it; the parser's
    // English account stays in the log.
    unsigned line = 0, column = 0;
    const auto at = what.find(" at line ");
    if (at == std::string::npos || std::sscanf(what.c_str() + at, " at line %u, column %u", &line, &column) != 2)
      return damaged("it is not valid JSON: " + what, pageText("{path} is not valid JSON"));
    return damaged("it is not valid JSON: " + what,
                   UiText(pageText("{path} is not valid JSON (line {line}, column {column})"),
                          {{"line", std::to_string(line)}, {"column", std::to_string(column)}}));
  } catch (const nlohmann::json::out_of_range&) {
    // The parser's own word for a number past any double ("1e999").
    return damaged("it holds a number out of range", pageText("{path} holds a number out of range"));
  } catch (const nlohmann::json::exception& e) {
    return damaged(std::string("it is not valid JSON: ") + e.what(), pageText("{path} is not valid JSON"));
  }
}

std::vector<JsonMemberText> jsonObjectMembers(std::string_view text) {
  std::vector<JsonMemberText> members;
  std::size_t at = skipBlanks(text, 0);
  if (at >= text.size() || text[at] != '{') return members;
  at = skipBlanks(text, at + 1);
  while (at < text.size() && text[at] == '"') {
    JsonMemberText m;
    const std::size_t keyEnd = skipString(text, at);
    m.keyText = text.substr(at, keyEnd - at);
    const auto key = nlohmann::json::parse(m.keyText, nullptr, false);
    if (key.is_string()) m.key = key.get<std::string>();
    at = skipBlanks(text, keyEnd);
    if (at >= text.size() || text[at] != ':') break;
    at = skipBlanks(text, at + 1);
    const std::size_t valueEnd = skipValue(text, at);
    m.valueText = text.substr(at, valueEnd - at);
    members.push_back(std::move(m));
    at = skipBlanks(text, valueEnd);
    if (at < text.size() && text[at] == ',') at = skipBlanks(text, at + 1);
  }
  return members;
}

std::vector<std::string_view> jsonArrayElements(std::string_view text) {
  std::vector<std::string_view> elements;
  std::size_t at = skipBlanks(text, 0);
  if (at >= text.size() || text[at] != '[') return elements;
  at = skipBlanks(text, at + 1);
  while (at < text.size() && text[at] != ']') {
    const std::size_t end = skipValue(text, at);
    if (end == at) break;
    elements.push_back(text.substr(at, end - at));
    at = skipBlanks(text, end);
    if (at < text.size() && text[at] == ',') at = skipBlanks(text, at + 1);
  }
  return elements;
}

}  // namespace halvit
