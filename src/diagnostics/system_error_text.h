#pragma once
// Why the system refused a file operation, as the page words it in its own
// language: the common causes by name, any other by its errno name. The log
// keeps strerror's English.
#include "diagnostics/ui_text.h"

namespace halvit {

UiText systemErrorText(int error);

}  // namespace halvit
