#include "wall/look_alike.h"

#include <unicode/uchar.h>
#include <unicode/uspoof.h>

#include <vector>

#include "diagnostics/printable_text.h"
#include "os/utf.h"

namespace halvit {

namespace {

// The process's one checker. Its checks are only read after it is made,
// which ICU allows from any number of threads at once.
const USpoofChecker* spoofChecker() {
  static USpoofChecker* const checker = [] {
    UErrorCode status = U_ZERO_ERROR;
    USpoofChecker* made = uspoof_open(&status);
    if (U_FAILURE(status)) return static_cast<USpoofChecker*>(nullptr);
    uspoof_setChecks(made, USPOOF_RESTRICTION_LEVEL | USPOOF_CONFUSABLE, &status);
    uspoof_setRestrictionLevel(made, USPOOF_MODERATELY_RESTRICTIVE);
    if (U_FAILURE(status)) {
      uspoof_close(made);
      return static_cast<USpoofChecker*>(nullptr);
    }
    return made;
  }();
  return checker;
}

bool isSpace(char16_t c) { return u_isUWhiteSpace(c) || u_charType(c) == U_SPACE_SEPARATOR; }

}  // namespace

std::string lookAlikeKey(std::string_view text) {
  std::u16string plain = os::utf8ToUtf16(withoutInvisible(text));
  for (char16_t& c : plain)
    if (isSpace(c)) c = u' ';
  const USpoofChecker* checker = spoofChecker();
  if (!checker || plain.empty()) return os::utf16ToUtf8(plain);
  UErrorCode status = U_ZERO_ERROR;
  std::vector<UChar> skeleton(plain.size() * 2 + 16);
  int32_t length = uspoof_getSkeleton(checker, 0, plain.data(), static_cast<int32_t>(plain.size()),
                                      skeleton.data(), static_cast<int32_t>(skeleton.size()), &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    status = U_ZERO_ERROR;
    skeleton.resize(static_cast<std::size_t>(length));
    length = uspoof_getSkeleton(checker, 0, plain.data(), static_cast<int32_t>(plain.size()), skeleton.data(),
                                length, &status);
  }
  if (U_FAILURE(status)) return os::utf16ToUtf8(plain);
  return os::utf16ToUtf8(std::u16string_view(skeleton.data(), static_cast<std::size_t>(length)));
}

bool misleadingText(std::string_view text) {
  const std::u16string plain = os::utf8ToUtf16(withoutInvisible(text));
  for (char16_t c : plain)
    if (c != u' ' && isSpace(c)) return true;
  const USpoofChecker* checker = spoofChecker();
  if (!checker || plain.empty()) return false;
  UErrorCode status = U_ZERO_ERROR;
  const int32_t found =
      uspoof_check2(checker, plain.data(), static_cast<int32_t>(plain.size()), nullptr, &status);
  return U_SUCCESS(status) && (found & USPOOF_RESTRICTION_LEVEL) != 0;
}

}  // namespace halvit
