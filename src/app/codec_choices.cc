/*
 * Builds the codec and encoder lists the UI offers, and the log lines that record what the machine
 * can do. The builders work only on their arguments and return JSON or text. The two controller
 * methods at the end feed them: each takes the machine's list from a cache guarded by cacheMutex_,
 * filling it when empty, and sends the finished event after the locks are released. publishCodecs
 * also copies the wall's decoders and default codec under authMutex_.
 */
#include "app/codec_choices.h"
#include "os/utf.h"

#include <algorithm>
#include <cctype>

#include "app/app_controller.h"
#include "app/ui_event.h"
#include "diagnostics/log.h"
#include "diagnostics/page_text.h"

namespace halvit {
namespace {

using json = nlohmann::json;

// `value` is the lower-case name used in events and compared with the wall's decoders;
// `encodableName` is the upper-case name looked up in the machine's list.
struct CodecRow {
  const char* value;
  const char* label;
  const char* encodableName;  // null: always offered
};

// The order matters twice: it is the order of the offered items, and the first suitable one
// becomes the default when the wall's own default can't be used.
constexpr CodecRow kCodecRows[] = {
    {"vp9", "VP9", nullptr},
    {"av1", "AV1", "AV1"},
    {"h264", "H.264", "H264"},
};

bool offered(const CodecRow& row, const std::vector<std::string>& encodable) {
  return !row.encodableName ||
         std::find(encodable.begin(), encodable.end(), row.encodableName) != encodable.end();
}

json plainItem(const CodecRow& row) { return {{"value", row.value}, {"label", row.label}}; }

// Items without the flag count as plain, so only the software-decoded ones have to carry it.
bool wallSoftware(const json& item) { return item.value("wallSoftware", false); }

template <typename T, typename F>
std::string joined(const std::vector<T>& parts, const char* separator, F text) {
  std::string out;
  for (const T& part : parts) {
    if (!out.empty()) out += separator;
    out += text(part);
  }
  return out;
}

}  // namespace

// Example: this machine encodes H264, and the wall decodes vp9 in software and h264 in hardware.
// The items are VP9 (marked) and H.264 (plain); a wall default of "auto" becomes "vp9", which is
// marked, so "h264" is proposed instead.
json codecsEvent(const std::vector<std::string>& encodable, bool wallDecodeKnown,
                 const std::vector<WallDecoder>& wallDecoders, const std::string& wallDefault) {
  json items = json::array();
  for (const CodecRow& row : kCodecRows) {
    if (!offered(row, encodable)) continue;
    if (!wallDecodeKnown) {
      items.push_back(plainItem(row));
      continue;
    }
    const auto decoder = std::find_if(wallDecoders.begin(), wallDecoders.end(),
                                      [&](const WallDecoder& d) { return d.codec == row.value; });
    // With a known decoder list, a codec missing from it is left out entirely.
    if (decoder == wallDecoders.end()) continue;
    if (decoder->hardware) {
      items.push_back(plainItem(row));
    } else {
      items.push_back({{"value", row.value},
                       {"label", fillPageText("{codec} (wall: software decode)", {{"codec", row.label}})},
                       {"wallSoftware", true}});
    }
  }
  // The wall decodes nothing this machine encodes: offer ours unmarked
  // rather than nothing.
  if (items.empty())
    for (const CodecRow& row : kCodecRows)
      if (offered(row, encodable)) items.push_back(plainItem(row));

  std::string proposed = os::lowerAscii(wallDefault);
  if (proposed.empty() || proposed == "auto") proposed = "vp9";
  // The default must be on offer and not marked as software decode; a wall default outside the
  // table fails here as well.
  const bool usable = std::any_of(items.begin(), items.end(), [&](const json& item) {
    return item["value"] == proposed && !wallSoftware(item);
  });
  if (!usable) {
    const auto firstPlain = std::find_if(items.begin(), items.end(),
                                         [](const json& item) { return !wallSoftware(item); });
    if (firstPlain != items.end())
      proposed = (*firstPlain)["value"].get<std::string>();
    else if (!items.empty())
      proposed = items[0]["value"].get<std::string>();
  }
  return {{"event", "codecs"},
          {"items", std::move(items)},
          {"default", proposed},
          {"wallDecodeKnown", wallDecodeKnown}};
}

json encodersEvent(const std::vector<EncoderInventoryEntry>& encoders) {
  json items = json::array();
  for (const EncoderInventoryEntry& e : encoders) {
    items.push_back({{"key", e.id},
                     {"label", e.label},
                     {"vendor", e.vendor},
                     {"codecs", json(e.codecs)},
                     {"hardware", e.hardware},
                     {"captureAdapter", e.captureAdapter},
                     {"detail", e.detail}});
  }
  return {{"event", "encoders"}, {"items", std::move(items)}};
}

std::string encodableCodecsLogLine(const std::vector<std::string>& encodable) {
  const std::string names = joined(encodable, ", ", [](const std::string& s) { return s; });
  return "encodable video codecs: " + (names.empty() ? std::string("(none)") : names);
}

// Gives, for example, "selectable encoders: a=H264+AV1; b=none" for two entries, the second
// without codecs.
std::string selectableEncodersLogLine(const std::vector<EncoderInventoryEntry>& encoders) {
  const std::string parts = joined(encoders, "; ", [](const EncoderInventoryEntry& e) {
    const std::string codecs = joined(e.codecs, "+", [](const std::string& s) { return s; });
    return e.id + "=" + (codecs.empty() ? std::string("none") : codecs);
  });
  return "selectable encoders: " + (parts.empty() ? std::string("(none)") : parts);
}

void AppController::publishCodecs() {
  const UiSender send = sender();
  if (!send) return;
  std::vector<std::string> encodable;
  {
    std::lock_guard<std::mutex> lock(cacheMutex_);
    // The query runs under the lock, so a second caller waits for the result instead of asking the
    // machine too. An empty result is not remembered: the next call asks again.
    if (encodableCodecsCache_.empty()) {
      encodableCodecsCache_ = services_.listEncodableCodecs();
      logLine("codec", encodableCodecsLogLine(encodableCodecsCache_));
    }
    encodable = encodableCodecsCache_;
  }
  bool decodeKnown = false;
  std::vector<WallDecoder> decoders;
  {
    std::lock_guard<std::mutex> lock(authMutex_);
    // Without a wall configuration decodeKnown stays false, and codecsEvent then offers all that
    // this machine encodes.
    if (configured_) {
      decodeKnown = sourceConfig_.wallDecodeKnown;
      decoders = sourceConfig_.wallDecoders;
    }
  }
  std::string wallDefault;
  {
    std::lock_guard<std::mutex> lock(authMutex_);
    if (configured_) wallDefault = sourceConfig_.codecDefault;
  }
  sendEvent(send, codecsEvent(encodable, decodeKnown, decoders, wallDefault));
}

void AppController::publishEncoders() {
  const UiSender send = sender();
  if (!send) return;
  std::vector<EncoderInventoryEntry> encoders;
  {
    std::lock_guard<std::mutex> lock(cacheMutex_);
    // Same scheme as in publishCodecs: filled under the lock, asked again while empty, and copied
    // so that sending needs no lock.
    if (encoderListCache_.empty()) {
      encoderListCache_ = services_.listVideoEncoders();
      logLine("codec", selectableEncodersLogLine(encoderListCache_));
    }
    encoders = encoderListCache_;
  }
  sendEvent(send, encodersEvent(encoders));
}

}  // namespace halvit
