#include "wall/look_alike.h"

#include <dlfcn.h>
#include <unicode/uchar.h>
#include <unicode/unorm2.h>
#include <unicode/uspoof.h>
#include <unicode/utf16.h>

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
  decltype(&u_hasBinaryProperty) hasBinaryProperty = nullptr;
  decltype(&unorm2_getNFKCInstance) nfkcInstance = nullptr;
  decltype(&unorm2_normalize) normalize = nullptr;
  decltype(&uspoof_open) open = nullptr;
  decltype(&uspoof_setChecks) setChecks = nullptr;
  decltype(&uspoof_setRestrictionLevel) setRestrictionLevel = nullptr;
  decltype(&uspoof_close) close = nullptr;
  decltype(&uspoof_getSkeleton) getSkeleton = nullptr;
  decltype(&uspoof_check2) check2 = nullptr;
  // The process's one checker. Its checks are only read after it is made,
  // which ICU allows from any number of threads at once.
  USpoofChecker* checker = nullptr;
  // NFKC: a fullwidth or other compatibility letter reads as the plain one.
  const UNormalizer2* nfkc = nullptr;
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
                       bind(common, HALVIT_ICU_NAME(u_hasBinaryProperty), icu.hasBinaryProperty) &&
                       bind(common, HALVIT_ICU_NAME(unorm2_getNFKCInstance), icu.nfkcInstance) &&
                       bind(common, HALVIT_ICU_NAME(unorm2_normalize), icu.normalize) &&
                       bind(i18n, HALVIT_ICU_NAME(uspoof_open), icu.open) &&
                       bind(i18n, HALVIT_ICU_NAME(uspoof_setChecks), icu.setChecks) &&
                       bind(i18n, HALVIT_ICU_NAME(uspoof_setRestrictionLevel), icu.setRestrictionLevel) &&
                       bind(i18n, HALVIT_ICU_NAME(uspoof_close), icu.close) &&
                       bind(i18n, HALVIT_ICU_NAME(uspoof_getSkeleton), icu.getSkeleton) &&
                       bind(i18n, HALVIT_ICU_NAME(uspoof_check2), icu.check2);
    if (!bound) return nullptr;
    UErrorCode status = U_ZERO_ERROR;
    icu.nfkc = icu.nfkcInstance(&status);
    if (U_FAILURE(status)) return nullptr;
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

// ICU's answer for `text` from one of its functions that fill a buffer:
// tried once with room to spare, again with the room it asks for.
template <class Fill>
std::u16string filled(std::size_t guess, Fill fill) {
  std::u16string out(guess, u'\0');
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = fill(reinterpret_cast<UChar*>(out.data()), static_cast<int32_t>(out.size()), &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    status = U_ZERO_ERROR;
    out.assign(static_cast<std::size_t>(length), u'\0');
    length = fill(reinterpret_cast<UChar*>(out.data()), length, &status);
  }
  if (U_FAILURE(status)) return {};
  out.resize(static_cast<std::size_t>(length));
  return out;
}

// A dot above on i or j (or any letter whose own dot it takes the place of)
// draws that letter as it is: "ı" with a combining dot is an "i" to the eye.
// The skeleton has already made a dotless i plain; a dotless j it keeps.
std::u16string withoutDotsOnDots(const Icu& icu, const std::u16string& text) {
  constexpr UChar32 kDotAbove = 0x0307;
  std::u16string out;
  UChar32 previous = -1;
  std::size_t previousAt = 0;
  for (std::size_t at = 0; at < text.size();) {
    UChar32 c;
    const std::size_t start = at;
    U16_NEXT(text.data(), at, text.size(), c);
    if (c == kDotAbove && previous >= 0) {
      if (previous == 0x0237) {  // dotless j
        out.resize(previousAt);
        out += u'j';
        previous = 'j';
        continue;
      }
      if (previous == 0x0131 || icu.hasBinaryProperty(previous, UCHAR_SOFT_DOTTED)) continue;
    }
    previous = c;
    previousAt = out.size();
    out.append(text, start, at - start);
  }
  return out;
}

}  // namespace

std::string lookAlikeKey(std::string_view text) {
  const Icu* lib = icu();
  // Every kind of space a space, a run of them one, none at either end:
  // "Lobby  Wall " prints as "Lobby Wall" does to the eye.
  std::u16string plain;
  for (char16_t c : os::utf8ToUtf16(withoutInvisible(text))) {
    if (!isSpace(lib, c)) plain += c;
    else if (!plain.empty() && plain.back() != u' ') plain += u' ';
  }
  if (!plain.empty() && plain.back() == u' ') plain.pop_back();
  if (!lib || plain.empty()) return os::utf16ToUtf8(plain);
  const std::u16string normal = filled(plain.size() + 16, [&](UChar* out, int32_t room, UErrorCode* status) {
    return lib->normalize(lib->nfkc, reinterpret_cast<const UChar*>(plain.data()), static_cast<int32_t>(plain.size()),
                          out, room, status);
  });
  if (normal.empty()) return os::utf16ToUtf8(plain);
  const std::u16string skeleton = filled(normal.size() * 2 + 16, [&](UChar* out, int32_t room, UErrorCode* status) {
    return lib->getSkeleton(lib->checker, 0, reinterpret_cast<const UChar*>(normal.data()),
                            static_cast<int32_t>(normal.size()), out, room, status);
  });
  if (skeleton.empty()) return os::utf16ToUtf8(normal);
  return os::utf16ToUtf8(withoutDotsOnDots(*lib, skeleton));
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
