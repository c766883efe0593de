#pragma once
// The contract between the UI host and the application logic behind it: the
// host hands the logic a sender for events and passes it each UI command.
#include <functional>
#include <string>

namespace halvit {

// Queues one JSON event text for the page. Any thread may call it at any
// time; it never waits for a lock of the application logic.
using UiSender = std::function<void(const std::string& json)>;

class IUiBridge {
 public:
  virtual ~IUiBridge() = default;
  // Main thread, before the window exists: stores the sender and may start
  // threads that use it at once.
  virtual void attachUi(UiSender sender) = 0;
  // Main (window) thread: handles one UI command before returning.
  virtual void handleMessage(const std::string& json) = 0;
};

}  // namespace halvit
