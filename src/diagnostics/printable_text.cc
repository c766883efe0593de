#include "diagnostics/printable_text.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "os/utf.h"

namespace halvit {

namespace {

bool plainAscii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u >= 0x20 && u < 0x7F && c != '\\';
  });
}

bool isBidiControl(char32_t cp) {
  return cp == 0x061C || cp == 0x200E || cp == 0x200F || (cp >= 0x202A && cp <= 0x202E) ||
         (cp >= 0x2066 && cp <= 0x2069);
}

bool isJoiner(char32_t cp) { return cp == 0x200C || cp == 0x200D; }

void addHex(std::string& out, const char* prefix, std::uint32_t value, int digits) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += prefix;
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xF];
}

// One decoded character: its code point, its bytes, and whether they are UTF-8.
struct Decoded {
  char32_t cp = 0;
  std::string_view bytes;
  bool valid = true;
};

Decoded decodeAt(std::string_view text, std::size_t& at) {
  const std::size_t start = at;
  Decoded d;
  d.cp = os::decodeUtf8(text, at);
  d.bytes = text.substr(start, at - start);
  d.valid = !(d.cp == 0xFFFD && d.bytes != "\xEF\xBF\xBD");
  return d;
}

}  // namespace

bool isInvisibleCharacter(char32_t cp) {
  switch (cp) {
    case 0x00AD:  // soft hyphen
    case 0x034F:  // combining grapheme joiner
    case 0x115F:  // Hangul fillers
    case 0x1160:
    case 0x17B4:  // Khmer inherent vowels
    case 0x17B5:
    case 0x180E:  // Mongolian vowel separator
    case 0x3164:
    case 0xFEFF:  // byte order mark, zero-width no-break space
    case 0xFFA0:
      return true;
    default:
      break;
  }
  return (cp >= 0x180B && cp <= 0x180F) ||    // Mongolian variation selectors
         (cp >= 0x200B && cp <= 0x200F) ||    // zero-width space, joiners, marks
         (cp >= 0x2028 && cp <= 0x202E) ||    // separators, embeddings, overrides
         (cp >= 0x2060 && cp <= 0x206F) ||    // word joiner, invisible operators, isolates
         (cp >= 0xFE00 && cp <= 0xFE0F) ||    // variation selectors
         (cp >= 0xFFF0 && cp <= 0xFFFB) ||    // interlinear annotation, unassigned specials
         cp == 0xFFFE || cp == 0xFFFF ||      // noncharacters
         (cp >= 0x1BCA0 && cp <= 0x1BCA3) ||  // shorthand format controls
         (cp >= 0x1D173 && cp <= 0x1D17A) ||  // musical format controls
         (cp >= 0xE0000 && cp <= 0xE0FFF);    // tags, variation selectors supplement
}

std::string printableText(std::string_view text) {
  if (plainAscii(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 16);
  char32_t previous = 0;
  for (std::size_t at = 0; at < text.size();) {
    const Decoded d = decodeAt(text, at);
    const char32_t cp = d.cp;
    if (!d.valid) {
      // Not UTF-8: each byte as it was.
      for (const char b : d.bytes) addHex(out, "\\x", static_cast<unsigned char>(b), 2);
    } else if (cp == '\\') {
      out += "\\\\";
    } else if (cp < 0x20 || cp == 0x7F) {
      addHex(out, "\\x", cp, 2);
    } else if (isJoiner(cp) && previous >= 0x80 && at < text.size()) {
      // Kept only where it joins two characters of a script or an emoji.
      std::size_t next = at;
      const Decoded after = decodeAt(text, next);
      if (after.valid && after.cp >= 0x80 && !isInvisibleCharacter(after.cp) && !isBidiControl(after.cp) &&
          !(after.cp <= 0x9F))
        out += d.bytes;
      else
        addHex(out, "\\u", cp, 4);
    } else if ((cp >= 0x80 && cp <= 0x9F) || isBidiControl(cp) || isInvisibleCharacter(cp)) {
      if (cp > 0xFFFF)
        addHex(out, "\\U", cp, 8);
      else
        addHex(out, "\\u", cp, 4);
    } else {
      out += d.bytes;
    }
    previous = d.valid ? cp : 0;
  }
  return out;
}

std::string withoutInvisible(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    const Decoded d = decodeAt(text, at);
    if (d.valid && isInvisibleCharacter(d.cp)) continue;
    out += d.bytes;
  }
  return out;
}

std::size_t leadingCharactersBytes(std::string_view text, std::size_t maxChars) {
  if (text.size() <= maxChars) return text.size();
  // A byte that is not UTF-8 counts as one character.
  std::size_t cut = 0;
  for (std::size_t chars = 0; chars < maxChars && cut < text.size(); ++chars) decodeAt(text, cut);
  return cut;
}

std::string textExcerpt(std::string_view text, std::size_t maxChars) {
  const std::size_t cut = leadingCharactersBytes(text, maxChars);
  if (cut >= text.size()) return std::string(text);
  return std::string(text.substr(0, cut)) + "\u2026 (" + std::to_string(text.size()) + " bytes)";
}

std::string printableExcerpt(std::string_view text, std::size_t maxChars) {
  return printableText(textExcerpt(text, maxChars));
}

namespace {

// How much of an argument or a kept file's text a message quotes.
constexpr std::size_t kShownChars = 64;

std::size_t characterCount(std::string_view text) {
  // Every byte that does not continue a character starts one.
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

// The first kShownChars characters of `text`, escaped, and whether that is all of it.
std::pair<std::string, bool> shownPart(std::string_view text) {
  const std::size_t cut = leadingCharactersBytes(text, kShownChars);
  return {printableText(text.substr(0, cut)), cut == text.size()};
}

std::string lengthNote(std::string_view text) {
  return " (" + std::to_string(characterCount(text)) + " characters)";
}

}  // namespace

std::string quotedArgument(std::string_view text, char quote) {
  const auto [shown, whole] = shownPart(text);
  if (whole) return quote + shown + quote;
  return quote + shown + "..." + quote + lengthNote(text);
}

std::string echoedArgument(std::string_view text) {
  const auto [shown, whole] = shownPart(text);
  return whole ? shown : shown + "..." + lengthNote(text);
}

}  // namespace halvit
