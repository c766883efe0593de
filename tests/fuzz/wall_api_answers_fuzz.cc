// Answers of the wall server's API, from any address a user signs in to:
// the first byte picks the HTTP status, the rest is the body, read by every
// parser of an answer.
#include <cstddef>
#include <cstdint>
#include <string>

#include "diagnostics/http_client.h"
#include "fuzz/fuzz_check.h"
#include "wall/wall_api_parsing.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static constexpr int kStatuses[] = {200, 0, 401, 403, 409, 500};
  halvit::HttpResponse response;
  response.status = kStatuses[data[0] % std::size(kStatuses)];
  response.body.assign(reinterpret_cast<const char*>(data + 1), size - 1);

  const halvit::AuthResponse auth = halvit::parseAuthResponse(response);
  FUZZ_CHECK(!auth.ok || (response.status == 200 && !auth.token.empty()));
  const halvit::JoinRequestResponse join = halvit::parseJoinRequestResponse(response);
  FUZZ_CHECK(!join.ok || !join.requestId.empty());
  const halvit::JoinStatus status = halvit::parseJoinStatus(response);
  FUZZ_CHECK(status.status == "approved" || (status.token.empty() && status.clientId.empty()));
  const halvit::SlotReservation slot = halvit::parseSlotReservation(response);
  FUZZ_CHECK(!slot.ok || response.status == 200);

  const halvit::SourceConfig config = halvit::parseSourceConfig(halvit::parseJsonBody(response.body));
  for (const auto& d : config.wallDecoders) FUZZ_CHECK(!d.codec.empty());
  for (const auto& s : config.iceServers) FUZZ_CHECK(!s.url.empty());
  FUZZ_CHECK(!config.wallDecodeKnown || !config.wallDecoders.empty());
  if (halvit::signalingEndpointProblem(config).empty()) {
    FUZZ_CHECK(config.signalingPort >= 1 && config.signalingPort <= 65535);
    FUZZ_CHECK(config.signalingPath.find_first_of("\r\n ") == std::string::npos);
  }
  return 0;
}
