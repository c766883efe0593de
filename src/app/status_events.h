#pragma once
// The smaller events: sign-in ("auth"), settings, system load, stream
// previews and video file information. The rules that turn members into values are pure functions here.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "diagnostics/ui_text.h"
#include "wall/wall_api_records.h"

namespace halvit {

// "authed", "authing", "awaiting-approval", else "unauth".
std::string authStatusText(int authState);
// How the user can sign in: "trusted", "request" or "pin".
std::string authMode(bool configured, const SourceConfig& config);

// A protocol-mismatch text as a UiText: the "(protocol A vs B)" part becomes
// "(protocol {peer} vs {self})" with its two versions as vars; null (an empty
// UiText) for an empty text.
UiText parseProtocolMismatch(const std::string& text);

// Why the settings keep every wall's certificate from being trusted on
// first contact (a settings file that does not read, a settings folder the
// run refused), as the page words it; empty when they do not.
UiText settingsTrustText();

nlohmann::json loadEvent(bool heavy, const std::string& bottleneck, int cpu, int gpu,
                         const std::vector<std::string>& sources);

}  // namespace halvit
