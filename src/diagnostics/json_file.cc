#include "diagnostics/json_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "diagnostics/atomic_file.h"

namespace halvit {

namespace {

// Thrown out of the parser's callback at the first level past kMaxJsonDepth.
struct TooDeep {};

}  // namespace

bool readJsonFile(const std::string& path, nlohmann::json& out) {
  if (path.empty()) return false;
  std::ifstream in(std::filesystem::path(path), std::ios::binary);
  if (!in) return false;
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
    out = nlohmann::json::parse(in, shallow, /*allow_exceptions=*/false, /*ignore_comments=*/false);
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
struct Refused {
  std::string why;
};

// The checks a parse alone does not make, as it goes: depth, numbers out of
// range, and members named twice (the parser would keep the last in silence).
nlohmann::json parseChecked(const std::string& text) {
  std::vector<std::unordered_set<std::string>> keys;  // one per open object
  int depth = 0;
  const nlohmann::json::parser_callback_t check = [&](int, nlohmann::json::parse_event_t event,
                                                      nlohmann::json& parsed) {
    using Event = nlohmann::json::parse_event_t;
    switch (event) {
      case Event::object_start:
      case Event::array_start:
        if (++depth > kMaxJsonDepth)
          throw Refused{"it is nested deeper than " + std::to_string(kMaxJsonDepth) + " levels"};
        if (event == Event::object_start) keys.emplace_back();
        break;
      case Event::object_end:
      case Event::array_end:
        --depth;
        if (event == Event::object_end && !keys.empty()) keys.pop_back();
        break;
      case Event::key:
        if (!keys.empty() && !keys.back().insert(parsed.get<std::string>()).second)
          throw Refused{"the member \"" + parsed.get<std::string>() + "\" is written twice in one object"};
        break;
      case Event::value:
        if (parsed.is_number_float() && !std::isfinite(parsed.get<double>()))
          throw Refused{"it holds a number out of range"};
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

}  // namespace

JsonFileRead readJsonObjectFile(const std::string& path, nlohmann::json& out) {
  JsonFileRead read;
  if (path.empty()) return read;
  // Never through a link: whoever made it chose where our settings go.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) return read;
    read.state = JsonFileRead::State::damaged;
    read.problem = errno == ELOOP ? std::string("it is a symbolic link")
                                  : std::string("it cannot be opened (") + std::strerror(errno) + ")";
    return read;
  }
  std::string text;
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (!ok) read.problem = "it is not a file";
  char buffer[8192];
  while (ok) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ok = false;
      read.problem = std::string("it cannot be read (") + std::strerror(errno) + ")";
    }
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (ok) {
    try {
      nlohmann::json doc = parseChecked(text);
      if (doc.is_object()) {
        out = std::move(doc);
        read.state = JsonFileRead::State::object;
        read.text = std::move(text);
        return read;
      }
      read.problem = "it holds JSON but no object";
    } catch (const Refused& refused) {
      read.problem = refused.why;
    } catch (const nlohmann::json::parse_error& e) {
      // "[json.exception.parse_error.101] parse error at line 3, column 3: ..."
      std::string what = e.what();
      if (const auto at = what.find("] "); what.starts_with("[json.exception") && at != std::string::npos)
        what.erase(0, at + 2);
      read.problem = "it is not valid JSON: " + what;
    } catch (const nlohmann::json::out_of_range&) {
      // The parser's own word for a number past any double ("1e999").
      read.problem = "it holds a number out of range";
    } catch (const nlohmann::json::exception& e) {
      read.problem = std::string("it is not valid JSON: ") + e.what();
    }
  }
  read.state = JsonFileRead::State::damaged;
  return read;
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
