#include "ui-host/window_placement.h"

#include <algorithm>
#include <cstdint>
#include <nlohmann/json.hpp>

#include "diagnostics/events.h"
#include "diagnostics/kept_file.h"
#include "os/x11_display.h"

namespace halvit {

namespace {

using nlohmann::json;

std::nullopt_t ignored(const std::string& reason) {
  emitEvent("ui.placement_ignored", "lifecycle", "warn",
            "saved window placement ignored (" + reason + ") - using the default size and position",
            json{{"reason", reason}}, "", "");
  return std::nullopt;
}

// Only JSON integers count: 100.0 or "100" do not.
bool readIntInRange(const json& object, const char* key, std::int64_t min, std::int64_t max, int& out) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_number_integer()) return false;
  std::int64_t value = 0;
  if (it->is_number_unsigned()) {
    const auto u = it->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(max)) return false;
    value = static_cast<std::int64_t>(u);
  } else {
    value = it->get<std::int64_t>();
  }
  if (value < min || value > max) return false;
  out = static_cast<int>(value);
  return true;
}

// A member of another kind than the program writes makes the file one that
// does not read: said, and never written over (a value out of range is
// only ignored: the monitors may have changed since).
KeptJsonProblem placementShapeProblem(const json& doc) {
  for (const char* key : {"version", "x", "y", "w", "h", "dpi"})
    if (const auto it = doc.find(key); it != doc.end() && !isJsonKind(*it, JsonKind::whole))
      return notOfKind(key, JsonKind::whole);
  if (const auto it = doc.find("maximized"); it != doc.end() && !isJsonKind(*it, JsonKind::flag))
    return notOfKind("maximized", JsonKind::flag);
  return {};
}

std::int64_t overlap(const WindowPlacement& p, const MonitorArea& m) {
  const std::int64_t w = std::min<std::int64_t>(p.x + p.w, m.x + m.width) - std::max(p.x, m.x);
  const std::int64_t h = std::min<std::int64_t>(p.y + p.h, m.y + m.height) - std::max(p.y, m.y);
  return w > 0 && h > 0 ? w * h : 0;
}

}  // namespace

std::optional<WindowPlacement> loadWindowPlacement(const std::filesystem::path& file,
                                                   const std::vector<MonitorArea>& monitors) {
  if (file.empty()) return std::nullopt;
  const KeptJsonFile kept = readKeptJsonFile(file.string(), placementShapeProblem);
  if (kept.state == JsonFileRead::State::missing) return std::nullopt;  // the usual first start
  // One that does not read is kept as it is, and said as a kept file.
  if (kept.state == JsonFileRead::State::damaged) return ignored("unreadable");
  const json& object = kept.doc;
  int version = 0;
  if (!readIntInRange(object, "version", 1, 1, version)) return ignored("unknown version");
  WindowPlacement p;
  if (!readIntInRange(object, "x", -32768, 32767, p.x) || !readIntInRange(object, "y", -32768, 32767, p.y) ||
      !readIntInRange(object, "w", 200, 16384, p.w) || !readIntInRange(object, "h", 150, 16384, p.h) ||
      !readIntInRange(object, "dpi", 48, 960, p.dpi))
    return ignored("missing or out-of-range field");
  const auto maximized = object.find("maximized");
  p.maximized = maximized != object.end() && maximized->is_boolean() && maximized->get<bool>();

  const MonitorArea* best = nullptr;
  std::int64_t bestOverlap = 0;
  for (const auto& m : monitors)
    if (const auto o = overlap(p, m); o > bestOverlap) {
      best = &m;
      bestOverlap = o;
    }
  if (!best) return ignored("its monitor is no longer attached");
  p.w = std::min(p.w, best->width);
  p.h = std::min(p.h, best->height);
  p.x = std::max(best->x, std::min(p.x, best->x + best->width - p.w));
  p.y = std::max(best->y, std::min(p.y, best->y + best->height - p.h));
  return p;
}

namespace {

json placementJson(const WindowPlacement& p) {
  return {{"version", 1}, {"x", p.x}, {"y", p.y}, {"w", p.w}, {"h", p.h}, {"dpi", p.dpi}, {"maximized", p.maximized}};
}

}  // namespace

std::string windowPlacementText(const WindowPlacement& p) {
  return placementJson(p).dump(2);  // an object's keys come out sorted
}

void saveWindowPlacement(const std::filesystem::path& file, const WindowPlacement& placement) {
  if (file.empty()) return;
  // Over a file that does not read, it waits for the file to be mended or moved away.
  updateKeptJsonFile(
      file.string(), "placement",
      [object = placementJson(placement)](json& doc) {
        doc = object;
        return true;
      },
      placementShapeProblem);
}

std::vector<MonitorArea> currentMonitorAreas() {
  std::vector<MonitorArea> areas;
  for (const auto& m : os::x11Monitors()) areas.push_back({m.x, m.y, m.width, m.height});
  return areas;
}

}  // namespace halvit
