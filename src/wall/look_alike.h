#pragma once
// Names a person would take for one another. Two walls whose names read the
// same (a Cyrillic "о" for a Latin "o", a no-break space for a space, a
// character that draws nothing) must not print the same; nor may a name
// that mixes scripts or holds a space of another kind pass for a plain one.
// The judgement is the Unicode security mechanisms' (confusable skeletons and
// restriction levels), through ICU, not a table of our own.
#include <string>
#include <string_view>

namespace halvit {

// One key for every spelling a reader would confuse: the text without its
// invisible characters, each kind of space read as a space, a run of them
// as one and none at either end, and then its confusable skeleton. Equal
// keys: the two texts look alike.
std::string lookAlikeKey(std::string_view text);

// The text mixes scripts beyond what one language writes (Latin with
// Cyrillic, say), or holds a space other than U+0020.
bool misleadingText(std::string_view text);

}  // namespace halvit
