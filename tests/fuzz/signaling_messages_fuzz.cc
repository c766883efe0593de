// Text messages from the wall, read as the signaling client reads each one
// before acting on it; and the client's own messages read back, since the
// same reader takes the wall's echo of them.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "os/utf.h"
#include "stream/signaling_dispatch.h"
#include "stream/signaling_messages.h"

namespace {

using Action = halvit::WallSignalingMessage::Action;

// The type each action answers to.
const char* typeOf(Action action) {
  switch (action) {
    case Action::none: return nullptr;
    case Action::connected: return "connected";
    case Action::protocolMismatch: return nullptr;  // "connected" or "protocol_error"
    case Action::reofferRequest: return "request_reoffer";
    case Action::answer: return "answer";
    case Action::remoteCandidate: return "ice_candidate";
    case Action::stopStream: return "stop_stream";
    case Action::canvasStatus: return "stream_canvas_status";
    case Action::captureResolution: return "set_capture_resolution";
    case Action::authError: return "auth_error";
  }
  return nullptr;
}

void checkWallMessage(const std::string& text) {
  const halvit::WallSignalingMessage m = halvit::readWallSignalingMessage(text);
  if (!m.standardError.empty()) FUZZ_CHECK(m.action == Action::none && m.notes.empty());
  FUZZ_CHECK(m.notes.size() <= 2);
  bool dropped = false;
  for (const auto& note : m.notes) dropped = dropped || std::string_view(note.tag) == "sig";
  // A dropped message is never acted on, and an acted-on one never dropped.
  if (dropped) FUZZ_CHECK(m.action == Action::none);
  if (m.action != Action::none) {
    FUZZ_CHECK(m.notes.size() == 1 && std::string_view(m.notes[0].tag) == "recv");
    if (const char* type = typeOf(m.action)) FUZZ_CHECK(m.type == type);
  }
  if (m.action == Action::protocolMismatch)
    FUZZ_CHECK(m.type == "connected" || m.type == "protocol_error");
  if (m.action == Action::captureResolution) {
    FUZZ_CHECK(m.width >= 1 && m.width <= halvit::kMaxCaptureTargetSide);
    FUZZ_CHECK(m.height >= 1 && m.height <= halvit::kMaxCaptureTargetSide);
  }
}

// The input cut at its first two NUL bytes into three texts.
void split(std::string_view input, std::string parts[3]) {
  for (int i = 0; i < 3; ++i) {
    const std::size_t end = i < 2 ? input.find('\0') : std::string_view::npos;
    parts[i] = std::string(input.substr(0, end));
    input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  checkWallMessage(text);

  // The client's candidate and offer, written from the same bytes, must
  // read back as what was written (text that is not UTF-8 as replaced).
  std::string parts[3];
  split(text, parts);
  const halvit::IceCandidate sent{parts[0], parts[1], static_cast<int>(size) - 100};
  const halvit::WallSignalingMessage candidate =
      halvit::readWallSignalingMessage(halvit::buildIceCandidateMessage(parts[2], sent));
  FUZZ_CHECK(candidate.action == Action::remoteCandidate);
  FUZZ_CHECK(candidate.candidate.candidate == halvit::os::sanitizeUtf8(sent.candidate));
  FUZZ_CHECK(candidate.candidate.sdpMid == halvit::os::sanitizeUtf8(sent.sdpMid));
  FUZZ_CHECK(candidate.candidate.sdpMLineIndex == sent.sdpMLineIndex);
  checkWallMessage(halvit::buildOfferMessage(parts[0], parts[1], parts[2]));
  return 0;
}
