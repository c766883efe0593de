// Turning a stream id and its options into a running session: the transport
// settings from the wall's configuration, the six callbacks into the
// controller, and the fall-back of a file the link cannot carry as is.
#include <algorithm>
#include <cctype>
#include <utility>

#include "app/app_controller.h"
#include "os/utf.h"
#include "app/sessions_lock.h"
#include "diagnostics/log.h"
#include "diagnostics/page_text.h"
#include "stream/source_session.h"

namespace halvit {
namespace {

std::string upperAscii(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

}  // namespace

std::string AppController::resolveCodec(const SourceOptions& options) {
  std::string codec = options.codec;
  // "auto" is matched before lower-casing: "AUTO" does not ask the wall.
  if (codec.empty() || codec == "auto") {
    std::lock_guard<std::mutex> lock(authMutex_);
    codec = sourceConfig_.codecDefault;
  }
  codec = os::lowerAscii(std::move(codec));
  if (codec.empty() || codec == "auto") return "vp9";
  return codec;
}

std::string AppController::resolveEncoder(const SourceOptions& options) {
  const std::string encoder = os::lowerAscii(options.encoder);
  return encoder.empty() ? "auto" : encoder;
}

bool AppController::spawnSession(const WallTarget& wall, const std::string& streamId,
                                 const SourceOptions& options) {
  TransportConfig config;
  config.signalPath = "/signal";
  config.useTls = true;
  config.codec = resolveCodec(options);
  config.encoderPreference = resolveEncoder(options);
  // The wall and token the session's signaling carries, read as the start
  // was for `wall`; the token goes only over the certificate kept for it
  // (recorded first when a re-pair emptied it), whoever started the source.
  WallTarget signedTo = wallInUse();
  if (!sameWall(wall) || (!signedTo.token.empty() && !holdWallToKeptPin(signedTo))) {
    logLine("session", streamId + " not started: its wall was left, or no certificate is kept for its token");
    return false;
  }
  {
    // The endpoint and identity change with sign-in and the UI's commands:
    // read them together with the wall's configuration, and only while the
    // wall and its sign-in are the ones the token was held to.
    std::lock_guard<std::mutex> lock(authMutex_);
    if (!sameWallLocked(wall) || !stillInUseLocked(signedTo)) {
      logLine("session", streamId + " not started: the wall it was meant for is no longer in use");
      return false;
    }
    config.signalHost = controlHost_;
    config.signalPort = signalPort_;
    config.clientId = clientId_;
    config.clientLabel = clientLabel_;
    // Never a token another wall issued, and over TLS only to the
    // certificate kept for its wall.
    config.token = signedTo.token;
    if (!config.token.empty()) config.certSha256 = signedTo.pin;
    if (configured_) {
      config.iceServers = sourceConfig_.iceServers;
      config.signalPort = sourceConfig_.signalingPort;
      config.signalPath = sourceConfig_.signalingPath;
      config.useTls = sourceConfig_.signalingTls;
    }
  }

  std::unique_ptr<SourceSession> session =
      services_.makeSession(streamId, std::move(config), options);
  if (!session) return false;

  // Callbacks come on the session's own threads; whatever stops or destroys
  // sessions runs on a worker, since stopping joins those very threads.
  session->onStopStream = [this, streamId] {
    runWorker([this, streamId] { onSourceRemovedOnWall(streamId); });
  };
  session->onSourceLost = [this, streamId] {
    runWorker([this, streamId] { onSourceLost(streamId); });
  };
  // The wall ends the sign-in this session carried, and no other.
  session->onAuthError = [this, signedTo](const std::string& reason) {
    runWorker([this, reason, signedTo] { onAuthError(reason, signedTo); });
  };
  session->onProtocolError = [this, signedTo](const std::string& reason, const std::string& message) {
    runWorker([this, reason, message, signedTo] { onProtocolError(reason, message, signedTo); });
  };
  session->onStateChanged = [this] { requestStatePush(); };
  session->onLinkFallback = [this, streamId](int kbps) {
    runWorker([this, streamId, kbps] { fallBackToLiveEncode(streamId, kbps); });
  };

  if (!session->start()) return false;  // destroyed here; the session logged why

  std::unique_ptr<SourceSession> earlier;
  bool filed = false;
  {
    SessionsLock lock(sessionsMutex_);
    // A switch parked the wall's sources while this one started: it stops
    // here rather than live among the next wall's.
    if (sourcesChoice_ == wall.choice) {
      // Read with the filing, so a privacy switch made meanwhile is not missed.
      if (privacyAll_) session->setPrivate(true);
      auto& slot = sessions_[streamId];
      earlier = std::move(slot);
      slot = std::move(session);
      filed = true;
    }
  }
  earlier.reset();
  session.reset();
  return filed;
}

void AppController::fallBackToLiveEncode(const std::string& streamId, int estimateKbps) {
  SourceOptions options;
  if (!withSource(streamId, [&options](SourceSession& s) { options = s.options; })) return;
  if (!options.passthrough) return;
  options.passthrough = false;
  options.linkFallback = true;
  options.linkKbps = estimateKbps;
  const std::vector<std::string> encodable = services_.listEncodableCodecs();
  if (std::find(encodable.begin(), encodable.end(), upperAscii(options.codec)) == encodable.end())
    options.codec.clear();  // the restart takes the wall's default codec
  logToUi("warn", fillPageText("'{label}': the network to the wall is not carrying this file as is "
                               "({fileKbps} kbps, estimate {estimateKbps} kbps) - encoding it live "
                               "instead, lowering the frame rate before the quality",
                               {{"label", options.label},
                                {"fileKbps", std::to_string(options.fileKbps)},
                                {"estimateKbps", std::to_string(estimateKbps)}}));
  restartSource(wallInUse(), streamId, options);
}

}  // namespace halvit
