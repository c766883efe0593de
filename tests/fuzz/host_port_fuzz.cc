// A wall address typed by a user, read from the settings file or offered on
// the LAN: the key of a key is itself, whatever the reader takes reads back
// as the same host from every form the program writes it in, and an IPv6
// address read with something run into it is the text split in two.
#include <cstddef>
#include <cstdint>
#include <string>

#include "diagnostics/cert_pin_store.h"
#include "fuzz/fuzz_check.h"
#include "wall/host_key.h"
#include "wall/host_port.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string key = halvit::canonicalHost(text);
  FUZZ_CHECK(halvit::canonicalHost(key) == key);
  for (const auto form : {halvit::AddressText::typed, halvit::AddressText::hostMember}) {
    int port = 0;
    const halvit::WallAddress read = halvit::readWallAddress(text, port, form);
    FUZZ_CHECK(port == 0 || (port >= 1 && port <= 65535));
    FUZZ_CHECK(halvit::canonicalHost(read.key) == read.key);
    if (!read.problem.empty()) {
      FUZZ_CHECK(port == 0);
      continue;
    }
    FUZZ_CHECK(!read.key.empty() && read.key == halvit::canonicalHost(read.host));
    // Written as a host member (a file, the page), as written (lastHost),
    // and in a URL: the same host, no port.
    for (const auto& [written, as] : {std::pair{read.key, halvit::AddressText::hostMember},
                                      std::pair{read.host, halvit::AddressText::hostMember},
                                      std::pair{halvit::urlHost(read.key), halvit::AddressText::typed}}) {
      int again = -1;
      const halvit::WallAddress back = halvit::readWallAddress(written, again, as);
      FUZZ_CHECK(back.problem.empty() && back.key == read.key && again == -1);
    }
  }
  // An address with something run into it splits at its last colon, nothing lost.
  if (const auto run = halvit::readIpv6WithPort(text)) {
    FUZZ_CHECK(run->address + ":" + run->port == text);
    FUZZ_CHECK(run->address.find('[') == std::string::npos);
  }
  return 0;
}
