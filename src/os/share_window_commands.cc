/*
 * Keeps a process-wide table from application window to command source and plays the shell's calls
 * against it. registerFor enters a source as a weak pointer, so the table does not keep it alive.
 * The application subscribes and starts; a driver finds the source with registeredFor and calls
 * request or invoke, which reach the handlers only while the command is offered.
 */
#include "os/share_window_commands.h"

#include <map>
#include <mutex>

namespace halvit::os {

namespace {

std::mutex& registryMutex() {
  static std::mutex mutex;
  return mutex;
}

std::map<std::uint64_t, std::weak_ptr<ShareWindowCommandSource>>& registry() {
  static std::map<std::uint64_t, std::weak_ptr<ShareWindowCommandSource>> sources;
  return sources;
}

}  // namespace

struct ShareWindowCommandSource::State {
  std::uint64_t appWindow = 0;
  mutable std::mutex mutex;
  CommandRequested requested;
  CommandInvoked invoked;
  bool offered = false;
  // Cleared by unregister and never set again: a later start still succeeds but offers nothing.
  bool registered = true;
  int changeReports = 0;
  int failures = 0;

  // One shell call; false when a failure was asked for.
  bool shellCall(std::string* error) {
    // After failNextCalls(2), two calls among start, stop and reportCommandChanged fail and leave
    // the rest of the state as it was; the third goes through.
    if (failures == 0) return true;
    --failures;
    if (error) *error = "0x80004005 the shell refused the call";
    return false;
  }
};

ShareWindowCommandSource::ShareWindowCommandSource(std::uint64_t appWindow)
    : state_(std::make_unique<State>()) {
  state_->appWindow = appWindow;
}

ShareWindowCommandSource::~ShareWindowCommandSource() { unregister(); }

std::shared_ptr<ShareWindowCommandSource> ShareWindowCommandSource::registerFor(std::uint64_t appWindow,
                                                                                std::string* error) {
  if (appWindow == 0) {
    if (error) *error = "no application window";
    return nullptr;
  }
  std::lock_guard<std::mutex> lock(registryMutex());
  // A new window gets an empty weak pointer here, which reads as free, just like the slot of a
  // source that is gone.
  auto& slot = registry()[appWindow];
  if (slot.lock()) {
    if (error) *error = "the window already has a share command";
    return nullptr;
  }
  // std::make_shared cannot reach the private constructor.
  std::shared_ptr<ShareWindowCommandSource> source(new ShareWindowCommandSource(appWindow));
  slot = source;
  return source;
}

std::shared_ptr<ShareWindowCommandSource> ShareWindowCommandSource::registeredFor(std::uint64_t appWindow) {
  std::lock_guard<std::mutex> lock(registryMutex());
  const auto it = registry().find(appWindow);
  return it == registry().end() ? nullptr : it->second.lock();
}

void ShareWindowCommandSource::unregister() {
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    // The destructor calls this again after an explicit unregister; the flag makes the second call
    // do nothing.
    if (!state_->registered) return;
    state_->registered = false;
    state_->offered = false;
  }
  std::lock_guard<std::mutex> lock(registryMutex());
  const auto it = registry().find(state_->appWindow);
  // The slot may already belong to a newer source for the same window, so it is erased only when
  // it is expired or still points here. In the destructor the weak pointer has already expired,
  // hence the first test.
  if (it != registry().end() && (it->second.expired() || it->second.lock().get() == this))
    registry().erase(it);
}

void ShareWindowCommandSource::subscribe(CommandRequested requested, CommandInvoked invoked) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->requested = std::move(requested);
  state_->invoked = std::move(invoked);
}

bool ShareWindowCommandSource::start(std::string* error) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  if (!state_->shellCall(error)) return false;
  state_->offered = state_->registered;
  return true;
}

bool ShareWindowCommandSource::stop(std::string* error) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  if (!state_->shellCall(error)) return false;
  state_->offered = false;
  return true;
}

bool ShareWindowCommandSource::reportCommandChanged(std::string* error) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  if (!state_->shellCall(error)) return false;
  ++state_->changeReports;
  return true;
}

ShareWindowCommand ShareWindowCommandSource::request(std::uint64_t window) {
  CommandRequested requested;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (!state_->offered) return ShareWindowCommand::none;
    // Copied so that the handler runs without the lock: the mutex is not recursive, and a handler
    // that calls stop or subscribe on this source would otherwise deadlock.
    requested = state_->requested;
  }
  return requested ? requested(window) : ShareWindowCommand::none;
}

void ShareWindowCommandSource::invoke(std::uint64_t window, ShareWindowCommand command) {
  CommandInvoked invoked;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (!state_->offered) return;
    invoked = state_->invoked;
  }
  if (invoked) invoked(window, command);
}

bool ShareWindowCommandSource::offered() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->offered;
}

int ShareWindowCommandSource::changeReports() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->changeReports;
}

void ShareWindowCommandSource::failNextCalls(int count) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->failures = count;
}

}  // namespace halvit::os
