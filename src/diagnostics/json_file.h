#pragma once
// JSON documents on disk: read whole, and replaced atomically so a reader
// sees either the old or the new file, never half of one.
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "diagnostics/ui_text.h"

namespace halvit {

// True only when the file held a JSON object. A file that parses replaces
// `out` (with the "discarded" value when it does not, or is nested deeper
// than kMaxJsonDepth); an unreadable file, and one readKeptFile refuses,
// leaves `out` as it was.
bool readJsonFile(const std::string& path, nlohmann::json& out);
// Writes `value` (2-space indent, raw UTF-8) through a temporary file in the
// same folder renamed over `path`. False, with no temporary file left and
// the old file untouched, when the value cannot be serialised or written.
bool writeJsonFileAtomic(const std::string& path, const nlohmann::json& value);
// The same; on failure `failure` says what failed and why.
bool writeJsonFileAtomic(const std::string& path, const nlohmann::json& value, std::string& failure);

// A JSON file as a store of settings needs it read: a missing file is not a
// damaged one, and a damaged one says what is wrong with it.
struct JsonFileRead {
  enum class State { missing, object, damaged };
  State state = State::missing;
  std::string problem;  // with `damaged`: what is wrong, in words (may quote the file)
  UiText reason;        // with `damaged`: the same with the file's path, as the page words it
  std::string text;     // with `object`: the file as written, after `mark`
  std::string mark;     // with `object`: the UTF-8 byte order mark the file begins with, or empty
};
// Nesting deeper than this makes a settings file damaged: nothing the
// program keeps comes near it, and deeper values only cost stack and size.
inline constexpr int kMaxJsonDepth = 64;
// Reads `path` into `out` (an object) when it holds one; `out` is left as it
// was otherwise. Read as damaged besides text that does not parse: a file
// readKeptFile refuses (a symbolic link, another user's, a hard link, past
// kMaxKeptFileBytes), text in UTF-16 or UTF-32, a number out of range
// (1e999), nesting past kMaxJsonDepth, a member named twice in one object
// (which of the two counts would be a guess), and members the walk of
// jsonObjectMembers finds otherwise than the parser: what a save keeps as
// written is what was read. A UTF-8 byte order mark is read as the parser
// reads it, and kept apart in `mark`.
JsonFileRead readJsonObjectFile(const std::string& path, nlohmann::json& out);

// The pieces of a JSON text as written, so a save can write back what it
// does not change exactly as it was. `text` must be a valid JSON object
// (or array): one that readJsonObjectFile read, or a piece of one.
struct JsonMemberText {
  std::string key;             // decoded
  std::string_view keyText;    // as written, quotes included
  std::string_view valueText;  // as written
};
std::vector<JsonMemberText> jsonObjectMembers(std::string_view objectText);
std::vector<std::string_view> jsonArrayElements(std::string_view arrayText);

}  // namespace halvit
