// The program as tests run it in a child process: the shipped entry point
// plus the seams such a child can only take from its environment. The
// program a user runs is built without this file and reads none of them.
#include <cstdlib>

#include "wall/discovery_network.h"

namespace halvit {
namespace {

// Before main: confines discovery to the loopback network the test names.
[[maybe_unused]] const bool kDiscoverySeam = [] {
  if (const char* text = std::getenv("HALVIT_DISCOVERY_TEST_NETWORK"))
    setDiscoveryTestNetwork(parseDiscoveryTestNetwork(text));
  return true;
}();

}  // namespace
}  // namespace halvit
