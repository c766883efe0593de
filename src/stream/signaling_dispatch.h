#pragma once
// What one text message from the wall asks of the signaling client: the
// shape check, the JSON, every field read with its type and default, and the
// log lines the message earns, all worked out before the client acts on any
// of it. Pure: no socket, no state, no logging of its own, so the reading of
// wall text can be exercised apart from a connection.
#include <string>
#include <vector>

#include "stream/signaling_messages.h"

namespace halvit {

struct WallSignalingMessage {
  enum class Action {
    none,               // dropped, an unknown type, or nothing to do
    connected,          // peerId, protocolVersion
    protocolMismatch,   // reason, message: a "protocol_error", or a wall out of our range
    reofferRequest,
    answer,             // sdp
    remoteCandidate,    // candidate
    stopStream,
    canvasStatus,       // onCanvas
    captureResolution,  // width, height, fps, settled, hasScalabilityMode, streamId
    authError,          // reason
  };
  struct LogNote {
    const char* tag;
    std::string text;
    // Lines of one kind are what a wall repeating itself is limited by: the
    // message type when the client knows it, else "recv unknown type",
    // "dropped", "bad JSON".
    std::string kind;
  };

  Action action = Action::none;
  std::string type;
  // Log lines in the order they are written; a text that is not JSON at all
  // goes to standard error instead, as `standardError`. Every text of the
  // wall in them, and in `reason` and `message`, is cut to a few hundred
  // characters with its length.
  std::vector<LogNote> notes;
  std::string standardError;

  std::string peerId;
  int protocolVersion = 1;  // as the wall sent it
  std::string reason;
  std::string message;
  std::string sdp;
  IceCandidate candidate;
  bool onCanvas = false;
  // A capture target within 1..kMaxCaptureTargetSide per side.
  int width = 0;
  int height = 0;
  int fps = 0;
  bool settled = false;
  bool hasScalabilityMode = false;
  std::string streamId;
};

WallSignalingMessage readWallSignalingMessage(const std::string& text);

}  // namespace halvit
