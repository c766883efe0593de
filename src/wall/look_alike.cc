#include "wall/look_alike.h"

#include <dlfcn.h>
#include <unicode/uchar.h>
#include <unicode/uspoof.h>

#include <vector>

#include "diagnostics/printable_text.h"
#include "os/utf.h"

namespace halvit {

namespace {

// ICU is loaded at the first use, not linked: the modes that never compare
// names (stream above all) never map its libraries. Its functions carry the
// version in their names, as the headers rename them.
#define HALVIT_ICU_TEXT(x) #x
#define HALVIT_ICU_NAME(x) HALVIT_ICU_TEXT(x)

struct Icu {
  decltype(&u_isUWhiteSpace) isUWhiteSpace = nullptr;
  decltype(&u_charType) charType = nullptr;
  decltype(&uspoof_open) open = nullptr;
  decltype(&uspoof_setChecks) setChecks = nullptr;
  decltype(&uspoof_setRestrictionLevel) setRestrictionLevel = nullptr;
  decltype(&uspoof_close) close = nullptr;
  decltype(&uspoof_getSkeleton) getSkeleton = nullptr;
  decltype(&uspoof_check2) check2 = nullptr;
  // The process's one checker. Its checks are only read after it is made,
  // which ICU allows from any number of threads at once.
  USpoofChecker* checker = nullptr;
};

template <class F>
bool bind(void* library, const char* name, F& out) {
  out = reinterpret_cast<F>(::dlsym(library, name));
  return out != nullptr;
}

// Null when ICU cannot be loaded; the names are then compared without it.
const Icu* icu() {
  static const Icu* const loaded = []() -> const Icu* {
    void* common = ::dlopen("libicuuc.so." HALVIT_ICU_NAME(U_ICU_VERSION_MAJOR_NUM), RTLD_NOW | RTLD_LOCAL);
    void* i18n = ::dlopen("libicui18n.so." HALVIT_ICU_NAME(U_ICU_VERSION_MAJOR_NUM), RTLD_NOW | RTLD_LOCAL);
    if (!common || !i18n) return nullptr;
    static Icu icu;
    const bool bound = bind(common, HALVIT_ICU_NAME(u_isUWhiteSpace), icu.isUWhiteSpace) &&
                       bind(common, HALVIT_ICU_NAME(u_charType), icu.charType) &&
                       bind(i18n, HALVIT_ICU_NAME(uspoof_open), icu.open) &&
                       bind(i18n, HALVIT_ICU_NAME(uspoof_setChecks), icu.setChecks) &&
                       bind(i18n, HALVIT_ICU_NAME(uspoof_setRestrictionLevel), icu.setRestrictionLevel) &&
                       bind(i18n, HALVIT_ICU_NAME(uspoof_close), icu.close) &&
                       bind(i18n, HALVIT_ICU_NAME(uspoof_getSkeleton), icu.getSkeleton) &&
                       bind(i18n, HALVIT_ICU_NAME(uspoof_check2), icu.check2);
    if (!bound) return nullptr;
    UErrorCode status = U_ZERO_ERROR;
    USpoofChecker* made = icu.open(&status);
    if (U_FAILURE(status)) return nullptr;
    icu.setChecks(made, USPOOF_RESTRICTION_LEVEL | USPOOF_CONFUSABLE, &status);
    icu.setRestrictionLevel(made, USPOOF_MODERATELY_RESTRICTIVE);
    if (U_FAILURE(status)) {
      icu.close(made);
      return nullptr;
    }
    icu.checker = made;
    return &icu;
  }();
  return loaded;
}

// Any kind of space; without ICU, the ones a name is likely to hold.
bool isSpace(const Icu* icu, char16_t c) {
  if (icu) return icu->isUWhiteSpace(c) || icu->charType(c) == U_SPACE_SEPARATOR;
  return c == u' ' || c == u'\t' || c == u'\u00A0' || (c >= u'\u2000' && c <= u'\u200A') || c == u'\u202F' ||
         c == u'\u205F' || c == u'\u3000';
}

}  // namespace

std::string lookAlikeKey(std::string_view text) {
  const Icu* lib = icu();
  std::u16string plain = os::utf8ToUtf16(withoutInvisible(text));
  for (char16_t& c : plain)
    if (isSpace(lib, c)) c = u' ';
  if (!lib || plain.empty()) return os::utf16ToUtf8(plain);
  UErrorCode status = U_ZERO_ERROR;
  std::vector<UChar> skeleton(plain.size() * 2 + 16);
  int32_t length = lib->getSkeleton(lib->checker, 0, plain.data(), static_cast<int32_t>(plain.size()),
                                    skeleton.data(), static_cast<int32_t>(skeleton.size()), &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    status = U_ZERO_ERROR;
    skeleton.resize(static_cast<std::size_t>(length));
    length = lib->getSkeleton(lib->checker, 0, plain.data(), static_cast<int32_t>(plain.size()), skeleton.data(),
                              length, &status);
  }
  if (U_FAILURE(status)) return os::utf16ToUtf8(plain);
  return os::utf16ToUtf8(std::u16string_view(skeleton.data(), static_cast<std::size_t>(length)));
}

bool misleadingText(std::string_view text) {
  const Icu* lib = icu();
  const std::u16string plain = os::utf8ToUtf16(withoutInvisible(text));
  for (char16_t c : plain)
    if (c != u' ' && isSpace(lib, c)) return true;
  if (!lib || plain.empty()) return false;
  UErrorCode status = U_ZERO_ERROR;
  const int32_t found = lib->check2(lib->checker, plain.data(), static_cast<int32_t>(plain.size()), nullptr, &status);
  return U_SUCCESS(status) && (found & USPOOF_RESTRICTION_LEVEL) != 0;
}

}  // namespace halvit
