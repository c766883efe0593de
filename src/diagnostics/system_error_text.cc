/*
 * Turns an errno value into a translatable text, giving related errors one shared wording.
 */
#include "diagnostics/system_error_text.h"

#include <cerrno>
#include <cstring>
#include <string>

#include "diagnostics/page_text.h"

namespace halvit {

UiText systemErrorText(int error) {
  switch (error) {
    case EROFS: return pageText("the file system is read-only");
    case EACCES:
    case EPERM: return pageText("permission denied");
    case ENOSPC:
    case EDQUOT: return pageText("no space is left on the disk");
    case ENOENT:
    case ENOTDIR: return pageText("a folder on its path does not exist");
    case EIO: return pageText("the disk reported an input/output error");
    default: break;
  }
  // Null for a number the C library has no name for; the decimal number then fills the
  // placeholder, so the text still identifies the error.
  const char* name = ::strerrorname_np(error);
  return UiText(pageText("system error {code}"), {{"code", name ? std::string(name) : std::to_string(error)}});
}

}  // namespace halvit
