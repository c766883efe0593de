/*
 * Bundles one event's labels, message and JSON fields for `emit`; an unset optional stays distinct
 * from an empty string, and `fields` starts as `{}`, not null.
 */
#pragma once
// One structured record for the event log.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "diagnostics/log.h"

namespace halvit {

struct LogEvent {
  std::string kind;
  std::string cat;
  log::Level level = log::info;
  std::string module;
  std::optional<std::string> streamId;
  std::optional<std::string> clientId;
  std::optional<std::string> stateName;
  std::optional<std::string> statePhase;
  nlohmann::json fields = nlohmann::json::object();
  std::string msg;

  static void emit(const LogEvent& event);
};

}  // namespace halvit
