#pragma once
// The text forms of a wall's discovery signing key.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace halvit {

// The 32 bytes of a wall's identity key given in standard or URL-safe base64,
// with or without padding (spaces and line breaks inside are skipped); false
// when the text is not that.
bool decodeSignPubKey(std::string_view text, std::array<std::uint8_t, 32>& out);
// The standard base64 form (with padding) of such a key; empty when the text
// is not one (keys are compared by their bytes through this form).
std::string normalizeSignPubKey(std::string_view text);

}  // namespace halvit
