#include "diagnostics/log_repeat_limit.h"

#include <algorithm>

#include "os/handed_work.h"

namespace halvit {

namespace {

thread_local PeerCausedLines* gInnermost = nullptr;

std::string heldText(std::uint64_t held) {
  return std::to_string(held) + " more like it" + " not written";
}

}  // namespace

LineBudget::LineBudget(int linesPerWindow, std::chrono::milliseconds window)
    : linesPerWindow_(linesPerWindow), window_(window) {}

bool LineBudget::take(Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!started_ || now - windowStart_ >= window_) {
    started_ = true;
    windowStart_ = now;
    written_ = 0;
  }
  if (written_ >= linesPerWindow_) return false;
  ++written_;
  return true;
}

LogRepeatLimit::LogRepeatLimit(int linesPerWindow, std::chrono::milliseconds window,
                               std::shared_ptr<LineBudget> whole)
    : linesPerWindow_(linesPerWindow), window_(window), whole_(std::move(whole)) {}

std::optional<std::string> LogRepeatLimit::admit(const std::string& kind, const std::string& text,
                                                 Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto [it, added] = kinds_.try_emplace(kind);
  Kind& k = it->second;
  if (added || now - k.windowStart >= window_) {
    k.windowStart = now;
    k.written = 0;
  }
  // The first line of a kind in a window is written past the whole's bound:
  // what says something new is not lost among a flood of something else.
  if (k.written >= linesPerWindow_ || (whole_ && !whole_->take(now) && k.written > 0)) {
    ++k.held;
    return std::nullopt;
  }
  ++k.written;
  if (k.held == 0) return text;
  std::string line = text + " (" + heldText(k.held) + ")";
  k.held = 0;
  return line;
}

std::vector<std::string> LogRepeatLimit::drain() {
  constexpr std::size_t kKindsSaid = 8;
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> lines;
  std::uint64_t rest = 0;
  std::size_t restKinds = 0;
  for (auto& [kind, k] : kinds_) {
    if (k.held == 0) continue;
    if (lines.size() < kKindsSaid) {
      lines.push_back(kind + ": " + heldText(k.held));
    } else {
      rest += k.held;
      ++restKinds;
    }
    k.held = 0;
  }
  if (restKinds > 0)
    lines.push_back(std::to_string(restKinds) + " other kinds: " + std::to_string(rest) + " lines not written");
  return lines;
}

std::string LogRepeatLimit::kindOfShape(const std::string& kind, const std::string& shape) {
  constexpr std::size_t kShapesPerKind = 8;
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string>& known = shapes_[kind];
  auto it = std::find(known.begin(), known.end(), shape);
  if (it == known.end()) {
    if (known.size() >= kShapesPerKind) return kind + " | other lines";
    known.push_back(shape);
    it = known.end() - 1;
  }
  return it == known.begin() ? kind : kind + " | " + shape;
}

namespace {

// What a line says without what varies in it: the text before its first
// ':', '=' or '(' (a peer's words and the figures come after those), its
// digits left out, and cut short.
std::string lineShape(const std::string& text) {
  std::string shape;
  for (char c : text.substr(0, text.find_first_of(":=("))) {
    if (c >= '0' && c <= '9') continue;
    shape += c;
    if (shape.size() >= 80) break;
  }
  return shape;
}

}  // namespace

PeerCausedLines::PeerCausedLines(Cause cause) : cause_(std::move(cause)), outer_(gInnermost) {
  gInnermost = this;
}

PeerCausedLines::~PeerCausedLines() { gInnermost = outer_; }

PeerCausedLines::Cause PeerCausedLines::carried() {
  return gInnermost ? gInnermost->cause_ : Cause{};
}

bool PeerCausedLines::active() { return gInnermost && gInnermost->cause_.limit; }

bool PeerCausedLines::admit(std::string& text) {
  PeerCausedLines* scope = gInnermost;
  if (!scope || !scope->cause_.limit) return true;
  // Lines of one message are limited by what they say, so the one that says
  // something new is not lost among a flood of another.
  LogRepeatLimit& limit = *scope->cause_.limit;
  auto line = limit.admit(limit.kindOfShape(*scope->cause_.kind, lineShape(text)), text);
  if (!line) return false;
  text = std::move(*line);
  return true;
}

namespace {

// The UI loop's tasks, queued from a message's scope, run under its cause.
os::HandedOn causeHandedOn() {
  if (!PeerCausedLines::active()) return {};
  return [cause = PeerCausedLines::carried()](const std::function<void()>& work) {
    const PeerCausedLines scope(cause);
    work();
  };
}

[[maybe_unused]] const bool gCausesHandedOn = (os::setWorkHandOver(&causeHandedOn), true);

}  // namespace

PeerCausedLines::Admitted::Admitted() : saved_(gInnermost) { gInnermost = nullptr; }

PeerCausedLines::Admitted::~Admitted() { gInnermost = saved_; }

}  // namespace halvit
