#include "ui-host/headless_wall_end.h"

#include <cstdio>

#include "diagnostics/printable_text.h"

namespace halvit {

namespace {
// The wall's texts come cut to kPeerTextChars with their length: room for
// that, and a bound for any other.
constexpr std::size_t kShownChars = 2 * kPeerTextChars;
}  // namespace

void HeadlessWallEnd::stopped() {
  std::printf("the wall stopped the stream\n");
  std::fflush(stdout);
  end(0);
}

void HeadlessWallEnd::protocolError(const std::string& reason, const std::string& message) {
  // The wall's words reach the terminal escaped, and cut.
  std::fprintf(stderr, "the wall ended the session: protocol error %s%s%s\n", printableExcerpt(reason, kShownChars).c_str(),
               message.empty() ? "" : " - ", printableExcerpt(message, kShownChars).c_str());
  end(2);
}

void HeadlessWallEnd::authError(const std::string& reason) {
  std::fprintf(stderr, "the wall refused the session: auth error %s\n", printableExcerpt(reason, kShownChars).c_str());
  end(2);
}

void HeadlessWallEnd::end(int code) {
  int none = -1;
  code_.compare_exchange_strong(none, code);
}

}  // namespace halvit
