/*
 * Forwards text conversion and apartment set-up to the os layer, undoing the set-up only when it
 * had succeeded.
 */
#include "diagnostics/process_services.h"

#include "os/com_apartment.h"
#include "os/utf.h"

namespace halvit {

std::u16string utf8ToWide(const std::string& text) { return os::utf8ToUtf16(text); }

ScopedComInit::ScopedComInit()
    : initialized_(os::succeeded(os::comInitialize(os::Apartment::multiThreaded))) {}

ScopedComInit::~ScopedComInit() {
  if (initialized_) os::comUninitialize();
}

}  // namespace halvit
