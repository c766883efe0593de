#pragma once
// Texts that go into a request line or header of the wall API: a value
// from outside must never change what the request says.
#include <string>
#include <string_view>

namespace halvit {

// Every byte but the unreserved ones (A-Z a-z 0-9 - . _ ~) as %XX, so the
// text stays one path segment whatever it holds.
std::string percentEncodePathSegment(std::string_view text);

// Whether every byte may stand in a cookie value (no control characters,
// blanks, quotes, commas, semicolons, backslashes or bytes above 0x7E).
bool isCookieValue(std::string_view text);

}  // namespace halvit
