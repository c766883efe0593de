#pragma once
// The texts of the wall connection that the UI shows.
#include <string>

#include "diagnostics/ui_text.h"

namespace halvit {

// Why the wall ended the session, as the sign-in screen says it.
UiText authErrorText(const std::string& reason);

}  // namespace halvit
