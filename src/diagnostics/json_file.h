#pragma once
// JSON documents on disk: read whole, and replaced atomically so a reader
// sees either the old or the new file, never half of one.
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace halvit {

// True only when the file held a JSON object. A file that parses replaces
// `out` (with the "discarded" value when it does not); an unreadable file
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
};
// Reads `path` into `out` (an object) when it holds one; `out` is left as it
// was otherwise.
JsonFileRead readJsonObjectFile(const std::string& path, nlohmann::json& out);

}  // namespace halvit
