#pragma once
// Text from outside the program (a peer on the network, a file, a server's
// answer) as a terminal or a log may show it: nothing in it can move the
// cursor, clear the screen, ring the bell or reorder the line around it.
#include <string>
#include <string_view>

namespace halvit {

// `text` with every control character escaped: C0 and DEL as "\xNN", C1
// (U+0080-U+009F) and the bidirectional controls (U+061C, U+200E, U+200F,
// U+202A-U+202E, U+2066-U+2069) as "\uNNNN", and each byte that is not part
// of well-formed UTF-8 (a raw 0x9B is a CSI to some terminals) as "\xNN".
// Everything else, other UTF-8 included, is kept.
std::string printableText(std::string_view text);

}  // namespace halvit
