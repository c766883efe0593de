// Datagrams from any host on the LAN: each line of the input is one
// datagram; those that parse as offers are merged as one run would.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "wall/discovery_merge.h"
#include "wall/discovery_wire.h"

namespace {
// A fixed key: offers signed with any other key must not verify.
constexpr char kPinnedKey[] = "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=";
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  halvit::OfferIntake intake;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= size; ++i) {
    if (i < size && data[i] != '\n') continue;
    halvit::ReceivedOffer r;
    if (halvit::parseDiscoveryOffer(data + start, i - start, r.offer)) {
      FUZZ_CHECK(r.offer.port >= 1 && r.offer.port <= 65535);
      FUZZ_CHECK(r.offer.host.find('\n') == std::string::npos);
      r.interfaceAddress = 0x0100007F;  // 127.0.0.1
      r.interfaceNetmask = (i % 2) ? 0x000000FF : 0;
      r.elapsedMs = static_cast<std::int64_t>(i);
      intake.take(std::move(r));
    }
    start = i + 1;
  }
  const auto walls = halvit::mergeDiscoveryOffers(
      intake.offers(), [](const std::string& id) { return id.size() % 2 ? std::string(kPinnedKey) : std::string(); });
  FUZZ_CHECK(walls.size() <= halvit::kMaxDiscoveryWalls);
  for (const auto& w : walls) {
    FUZZ_CHECK(!w.endpoints.empty());
    w.displayName();
    w.baseUrl();
  }
  return 0;
}
