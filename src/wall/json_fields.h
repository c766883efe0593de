#pragma once
// Typed reads of JSON members for files and answers that outside hands may
// have written: a member of the wrong type counts as absent, so a damaged
// file or an odd answer falls back to defaults instead of throwing.
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace halvit::json_fields {

// `obj` may be any JSON value; only an object has members.
std::string text(const nlohmann::json& obj, const char* key, const std::string& fallback = {});
bool flag(const nlohmann::json& obj, const char* key, bool fallback);
// JSON integers within the int range only (a fraction or text is absent).
int integer(const nlohmann::json& obj, const char* key, int fallback);
std::int64_t integer64(const nlohmann::json& obj, const char* key, std::int64_t fallback);
// Any JSON number, its fraction cut toward zero and clamped to the int range.
int number(const nlohmann::json& obj, const char* key, int fallback);
// Any finite JSON number as a double.
double real(const nlohmann::json& obj, const char* key, double fallback);

}  // namespace halvit::json_fields
