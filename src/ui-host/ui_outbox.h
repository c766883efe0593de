#pragma once
// Texts for the page, queued by any thread and delivered on the GUI thread.
// Shared by the host and every sender it handed out, so a sender that runs
// after the host is gone finds the outbox alive and its texts are dropped.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace halvit {

class UiOutbox : public std::enable_shared_from_this<UiOutbox> {
 public:
  using Flush = std::function<void(std::vector<std::string> batch)>;

  // Any thread. Queues the text; with a flush set, one flush of everything
  // queued is scheduled on the GUI thread (a burst shares one).
  void push(std::string json);
  // GUI thread. Texts queued while no flush is set go with the next flush;
  // an empty flush detaches (texts then only queue until the next one).
  void setFlush(Flush flush);

 private:
  void runFlush();

  std::mutex mutex_;
  std::vector<std::string> texts_;  // guarded by mutex_
  bool attached_ = false;           // guarded by mutex_
  bool flushScheduled_ = false;     // guarded by mutex_
  Flush flush_;                     // GUI thread only
};

}  // namespace halvit
