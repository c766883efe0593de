// Restoring the saved sources once per sign-in: the first caller after a
// sign-in (the sign-in itself, or "getState" for a sign-in kept from the last
// run) starts one worker; parking or a newer start makes an older worker's
// end harmless through the generation counter.
#include <thread>

#include "app/app_controller.h"
#include "app/saved_source_store.h"

namespace halvit {

void AppController::startRestoreOnce() {
  {
    std::lock_guard<std::mutex> lock(authMutex_);
    if (authState_ != authed) return;
  }
  bool expected = false;
  if (!restoreArmed_.compare_exchange_strong(expected, true)) return;
  const std::int64_t generation = ++restoreGeneration_;
  restoring_ = true;
  publishState();
  if (!runWorker([this, generation] { restoreWorker(generation); })) restoring_ = false;
}

void AppController::restoreWorker(std::int64_t generation) {
  bool configured;
  {
    std::lock_guard<std::mutex> lock(authMutex_);
    configured = configured_;
  }
  if (!configured) {
    const SourceConfig config = wallApi_.fetchSourceConfig();
    if (config.ok) {
      std::lock_guard<std::mutex> lock(authMutex_);
      adoptSourceConfigLocked(config);
    }
    const bool compatible = checkServerProtocol(config);
    if (!compatible)
      publishAuth();
    else if (config.ok)
      publishCodecs();
  }
  restoreSavedListOfCurrentWall();
  if (restoreGeneration_.load() == generation) {
    restoring_ = false;
    publishState();
  }
}

void AppController::restoreSavedListOfCurrentWall() {
  std::string hostHint;
  const std::string scope = savedSourcesScope(&hostHint);
  // Sources saved while only the address was known belong to the wall itself.
  if (!hostHint.empty()) moveSavedSources("host:" + hostHint, scope);
  SavedSystem saved = loadSavedSystem(scope);
  if (saved.entries.empty() && !hostHint.empty()) {
    // A wall that came back with a new identity: its old list, when there is
    // exactly one at the same address, is this wall's.
    const std::vector<std::string> others = savedScopesForHost(hostHint, scope);
    if (others.size() == 1 && moveSavedSources(others[0], scope)) {
      saved = loadSavedSystem(scope);
      logToUi("info", "the Halvit Deck System at " + hostHint + " has a new identity - carried over " +
                          std::to_string(saved.entries.size()) +
                          " saved source(s) from its previous one");
    } else if (others.size() > 1) {
      std::string names;
      for (const auto& other : others) names += (names.empty() ? "" : ", ") + other;
      logToUi("warn", "more than one saved source list was last used at " + hostHint + " (" + names +
                          ") - not adopting any automatically");
    }
  }
  if (saved.entries.empty()) return;
  // Starting the saved sources again comes with the restore proper.
  notAvailableYet("restoring " + std::to_string(saved.entries.size()) + " saved source(s)");
}

}  // namespace halvit
