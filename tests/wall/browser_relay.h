#pragma once
// The test wall with a browser as its media side: serves the renderer page
// (tests/wall/renderer/index.html) over plain HTTP on 127.0.0.1, hands the
// page the client's offers and candidates, takes the page's answer and
// candidates back to the client through the wall, and keeps the page's
// latest report of what it decoded.
//
// The page polls (GET /poll: a JSON array of messages for it) and posts
// (POST /post: one JSON message). Every message carries the index of the
// wall's connection it belongs to, so a client streaming several sources
// (one connection each) gets one peer connection per source in the page,
// and answers and candidates go back on the connection they answer. Like
// the answerer it reads the wall's recorded messages from a thread of its
// own. Any thread may call any member.
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "wall/test_wall.h"

namespace halvit::test {

struct BrowserReport {
  long long reports = 0;        // reports received so far
  long long framesDecoded = 0;  // inbound video, from the page's getStats()
  int width = 0;
  int height = 0;
  std::string codec;            // e.g. "video/VP8"
  std::string connection;       // the page's connectionState
  std::string error;            // the last error the page met, if any
  std::string receiver;         // the inbound video counters, as "name=value ..."
  // What the <video> element shows: its size (the stream's orientation
  // applied) and the colour of the shown picture at the centres of an 8x8
  // grid, row by row from the top left, {r, g, b} each; empty before the
  // first picture.
  int shownWidth = 0;
  int shownHeight = 0;
  std::vector<std::array<int, 3>> grid;
  // With the page's frame times on (pageUrl's `frameTimes`): the video frames
  // received, the RTP time (90 kHz) from the first to the latest, and the
  // largest and smallest steps from one frame to the next (largest, or
  // smallest, first; a step of 0, a frame received again, is not among the
  // smallest), each as {step, where it starts counted from the first frame}.
  long long timedFrames = 0;
  long long rtpSpan = 0;
  std::vector<std::array<long long, 2>> largestSteps;
  std::vector<std::array<long long, 2>> smallestSteps;
  // The latest keyframes received (at most 32), each as {where it came
  // counted from the first frame, frames received since the keyframe
  // before}; and the pictures the <video> element presented, counted by the
  // colour of their centre ("red", "green", "blue", "white", "black",
  // "other").
  std::vector<std::array<long long, 2>> keyframes;
  long long shownFrames = 0;
  std::map<std::string, long long> shownColours;
  // The colour at grid cell (column, row); {-1, -1, -1} when there is none.
  std::array<int, 3> at(int column, int row) const;
};

// A decoded video frame whose millisecond stamp the page read (pageUrl's
// `stampColumns`): when it left the browser's decoder and how long after its
// stamp, both on the system-wide monotonic clock the stamp was drawn from.
struct StampedFrame {
  std::int64_t atMs = 0;
  int delayMs = 0;
  int width = 0;  // the decoded picture's
};

// A state the page's peer connection of one wall connection went through.
struct BrowserStateChange {
  std::chrono::steady_clock::time_point at;
  int connection = -1;  // WallConnection::index
  std::string kind;     // "ice" (iceConnectionState) or "pc" (connectionState)
  std::string state;    // "checking", "connected", "failed", ...
};

class BrowserRelay {
 public:
  BrowserRelay(TestWall& wall, std::string pagePath);
  ~BrowserRelay();
  BrowserRelay(const BrowserRelay&) = delete;
  BrowserRelay& operator=(const BrowserRelay&) = delete;

  int httpPort() const;
  // http://127.0.0.1:<port>/; with a codec ("VP8", "AV1", ...) the page's
  // answer accepts only that one for video (plus rtx/red/ulpfec). With
  // `frameTimes` the page reports the RTP times of the frames it receives;
  // with `stampColumns` it reads each decoded frame's millisecond stamp
  // (drawn in rows of that many blocks) and reports its delay.
  std::string pageUrl(const std::string& videoCodec = "", bool frameTimes = false,
                      int stampColumns = 0) const;
  int offersRelayed() const;
  int answersRelayed() const;
  // The latest report of the latest connection that reported.
  BrowserReport report() const;
  // The latest report of each connection, by WallConnection::index.
  std::map<int, BrowserReport> reports() const;
  // Every state change the page reported, in order.
  std::vector<BrowserStateChange> stateChanges() const;
  // The stamped frames the page reported since the last call, in order.
  std::vector<StampedFrame> takeStampedFrames();
  // Asks each connection for an offer as soon as it says hello (also after
  // the client reconnected), as a wall does; off by default.
  void requestOffersOnHello(bool on);
  // Puts a path of the caller's between the client and the page (a relay
  // the media goes through): every candidate of the client's, in its
  // messages and in its offers, goes to the page as `clientCandidate` makes
  // it (empty drops it); `offer` sees each offer; the page's own candidates
  // are dropped, in its answers too, and the client gets the candidates
  // `pageCandidates` makes of each answer after it instead. Set before the
  // client connects.
  struct PathRewrite {
    std::function<std::string(const std::string& candidate)> clientCandidate;
    std::function<void(const std::string& sdp)> offer;
    std::function<std::vector<std::string>(const std::string& answerSdp)> pageCandidates;
  };
  void rewritePath(PathRewrite rewrite);
  bool waitFor(const std::function<bool(const BrowserReport&)>& ready,
               std::chrono::milliseconds timeout) const;
  bool waitForAll(const std::function<bool(const std::map<int, BrowserReport>&)>& ready,
                  std::chrono::milliseconds timeout) const;
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace halvit::test
