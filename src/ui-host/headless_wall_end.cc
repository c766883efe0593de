#include "ui-host/headless_wall_end.h"

#include <cstdio>

#include "diagnostics/log_repeat_limit.h"
#include "diagnostics/printable_text.h"

namespace halvit {

namespace {
// The wall's texts come cut to kPeerTextChars with their length: room for
// that, and a bound for any other.
constexpr std::size_t kShownChars = 2 * kPeerTextChars;

// A line the wall's message leads to, as that message's limit lets it out.
void say(std::FILE* stream, std::string line) {
  if (!PeerCausedLines::admit(line)) return;
  std::fprintf(stream, "%s\n", line.c_str());
  std::fflush(stream);
}
}  // namespace

void HeadlessWallEnd::stopped() {
  say(stdout, "the wall stopped the stream");
  end(0);
}

void HeadlessWallEnd::protocolError(const std::string& reason, const std::string& message) {
  // The wall's words reach the terminal escaped, and cut.
  say(stderr, "the wall ended the session: protocol error " + printableExcerpt(reason, kShownChars) +
                  (message.empty() ? "" : " - ") + printableExcerpt(message, kShownChars));
  end(2);
}

void HeadlessWallEnd::authError(const std::string& reason) {
  say(stderr, "the wall refused the session: auth error " + printableExcerpt(reason, kShownChars));
  end(2);
}

void HeadlessWallEnd::end(int code) {
  int none = -1;
  code_.compare_exchange_strong(none, code);
}

}  // namespace halvit
