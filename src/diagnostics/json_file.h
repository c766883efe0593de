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

}  // namespace halvit
