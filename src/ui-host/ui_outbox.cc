/*
 * Collects texts under a mutex and hands them over in batches, with at most one flush task pending
 * at a time.
 */
#include "ui-host/ui_outbox.h"

#include "os/gui_loop.h"

namespace halvit {

void UiOutbox::push(std::string json) {
  bool schedule = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    texts_.push_back(std::move(json));
    schedule = attached_ && !flushScheduled_;
    if (schedule) flushScheduled_ = true;
  }
  if (schedule) os::postToGuiThread([self = shared_from_this()] { self->runFlush(); });
}

void UiOutbox::setFlush(Flush flush) {
  flush_ = std::move(flush);
  std::lock_guard<std::mutex> lock(mutex_);
  attached_ = static_cast<bool>(flush_);
}

void UiOutbox::runFlush() {
  std::vector<std::string> batch;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Cleared together with the swap, so a text pushed during the flush schedules another one.
    flushScheduled_ = false;
    batch.swap(texts_);
  }
  if (flush_) flush_(std::move(batch));
}

}  // namespace halvit
