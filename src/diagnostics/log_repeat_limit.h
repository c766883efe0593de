#pragma once
// What one peer can make the program log: lines of one kind are written
// the first few times in a window, and after that only counted; the count
// goes out with the next line of that kind written, or when the owner
// drains it. A wall that repeats a message a million times costs a handful
// of lines, not the log history.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace halvit {

// The lines one peer may cause in all, a window, whatever their kinds:
// shared by the limits of each kind of what it sends, so many kinds in turn
// cost no more than one. Any thread may call any member.
class LineBudget {
 public:
  using Clock = std::chrono::steady_clock;

  explicit LineBudget(int linesPerWindow, std::chrono::milliseconds window = std::chrono::seconds(60));
  // One line more, when the window has room for it.
  bool take(Clock::time_point now = Clock::now());

 private:
  const int linesPerWindow_;
  const std::chrono::milliseconds window_;
  std::mutex mutex_;
  bool started_ = false;           // guarded by mutex_
  Clock::time_point windowStart_;  // guarded by mutex_
  int written_ = 0;                // guarded by mutex_
};

// Any thread may call any member.
class LogRepeatLimit {
 public:
  using Clock = std::chrono::steady_clock;

  // With `whole`, a line its kind admits is written only while `whole` has
  // room too (the first of its kind in a window always is); otherwise it is
  // counted with its kind.
  explicit LogRepeatLimit(int linesPerWindow = 10,
                          std::chrono::milliseconds window = std::chrono::seconds(60),
                          std::shared_ptr<LineBudget> whole = nullptr);

  // The line to write for one of `kind`: `text`, followed by how many of
  // its kind were not written before it; nothing when this one is only
  // counted. Kinds are the caller's own names, never a peer's text.
  std::optional<std::string> admit(const std::string& kind, const std::string& text,
                                   Clock::time_point now = Clock::now());
  // One line per kind with lines not written since its last written one
  // (for the first few kinds; one more line counts the rest), and those
  // counts forgotten.
  std::vector<std::string> drain();
  // The kind under which a line of `shape` is limited, among the lines
  // of `kind`: the first shape met is `kind` itself, the next few
  // "<kind> | <shape>", and any later one shares a last kind of its own, so a
  // peer cannot make kinds without bound.
  std::string kindOfShape(const std::string& kind, const std::string& shape);

 private:
  struct Kind {
    Clock::time_point windowStart;
    int written = 0;
    std::uint64_t held = 0;
  };

  const int linesPerWindow_;
  const std::chrono::milliseconds window_;
  const std::shared_ptr<LineBudget> whole_;
  std::mutex mutex_;
  std::map<std::string, Kind> kinds_;  // guarded by mutex_
  std::map<std::string, std::vector<std::string>> shapes_;  // guarded by mutex_
};

// A peer's message being acted on, as the cause of what is logged: while
// one lives on a thread, every record that thread writes (the text log, the
// event log, the terminal) goes out only as `limit` admits it under `kind`,
// so a message repeated at any rate costs a few lines a minute wherever it
// leads. Scopes nest, the innermost holding. Work the message hands to
// another thread takes the cause along with carried().
class PeerCausedLines {
 public:
  // Cheap to copy: it goes with every task the message's work posts.
  struct Cause {
    std::shared_ptr<LogRepeatLimit> limit;
    std::shared_ptr<const std::string> kind;
  };

  explicit PeerCausedLines(Cause cause);
  PeerCausedLines(std::shared_ptr<LogRepeatLimit> limit, std::string kind)
      : PeerCausedLines(Cause{std::move(limit), std::make_shared<const std::string>(std::move(kind))}) {}
  ~PeerCausedLines();
  PeerCausedLines(const PeerCausedLines&) = delete;
  PeerCausedLines& operator=(const PeerCausedLines&) = delete;

  // The cause on this thread now (none outside a scope).
  static Cause carried();
  // `task` made to run under the cause on this thread now, wherever and
  // whenever it runs: for every queue that takes work from one thread to
  // another, so what a message leads to stays counted against it.
  template <class Task>
  static auto carrying(Task task) {
    return [cause = carried(), task = std::move(task)]() mutable {
      const PeerCausedLines scope(cause);
      return std::move(task)();
    };
  }
  // Whether a limit applies on this thread now.
  static bool active();
  // For a record about to be written on this thread: false when the
  // innermost scope's limit holds it back; otherwise true, with `text`
  // carrying the count held back before it. Always true outside a scope.
  static bool admit(std::string& text);

  // While one lives, this thread writes as if outside every scope: for a
  // record already admitted once on its way to the writer.
  class Admitted {
   public:
    Admitted();
    ~Admitted();
    Admitted(const Admitted&) = delete;
    Admitted& operator=(const Admitted&) = delete;

   private:
    PeerCausedLines* saved_;
  };

 private:
  Cause cause_;
  PeerCausedLines* outer_;
};

}  // namespace halvit
