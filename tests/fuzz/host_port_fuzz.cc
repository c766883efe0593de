// A wall address typed by a user or read from the settings file: whatever
// the parser makes of it must read back as itself, as it does after a save;
// an IPv6 address read with something run into it is the text split in two.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_check.h"
#include "wall/host_port.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  int port = 0;
  const std::string host = halvit::parseHostPort(text, port);
  FUZZ_CHECK(port == 0 || (port >= 1 && port <= 65535));
  int again = -1;
  FUZZ_CHECK(halvit::parseHostPort(host, again) == host);
  FUZZ_CHECK(again == -1);
  halvit::urlHost(host);
  // An address with something run into it splits at its last colon, nothing lost.
  if (const auto run = halvit::readIpv6WithPort(text)) {
    FUZZ_CHECK(run->address + ":" + run->port == text);
    FUZZ_CHECK(run->address.find('[') == std::string::npos);
  }
  return 0;
}
