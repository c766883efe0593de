#pragma once
// Structured events: one call writes a record to the local event log and
// queues an upload entry that a background thread posts, in batches, to the
// wall server's "/api/client-log".
//
// The emit calls are safe from any thread, never block on the network or the
// disk, and work whether or not the upload runs. startEventUpload and
// stopEventUpload may be called from any thread (not from the upload thread).
#include <cstddef>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace halvit {

void emitEvent(const std::string& kind, const std::string& cat, const std::string& level,
               const std::string& msg, const nlohmann::json& fields,
               const std::string& streamId, const std::string& clientId);
void emitEventNoFields(const std::string& kind, const std::string& cat, const std::string& level,
                       const std::string& msg, const std::string& streamId,
                       const std::string& clientId);
void emitInfoEvent(const std::string& kind, const std::string& cat, const std::string& msg,
                   const std::string& streamId, const std::string& clientId);

// Sets the server base URL ("https://host:port"); starts the upload thread
// when it is not running. Each event goes to the URL set when it was emitted
// (events emitted before the first call, to the URL set when they go): one
// already queued for a server is never sent to the next.
void startEventUpload(const std::string& baseUrl);
// Cancels open HTTPS requests, lets the thread send at most one more batch,
// and joins it. Entries still queued stay for a later start.
void stopEventUpload();

// Inspection for tests and diagnostics.
inline constexpr std::size_t kEventQueueCapacity = 5000;
inline constexpr std::size_t kEventBatchSize = 200;
std::size_t queuedEventCount();
// Drops every queued entry and forgets the URL set (tests only: the
// program never clears the queue).
void clearEventQueueForTest();

}  // namespace halvit
