/*
 * Turns a UI request into the options a source is started with. The command fixes the source kind,
 * the kind decides which source keys are read, and the shared keys follow. A device's mode is read
 * before the frame rate because it can supply the default. readStartRequest does not clamp the
 * label; a caller that needs the limits applies clampLabel itself.
 */
#include "app/start_request.h"

#include "capture/display_enumeration.h"
#include "os/utf.h"
#include "wall/json_fields.h"

namespace halvit {
namespace {

namespace jf = json_fields;

constexpr std::size_t kLabelMaxCodePoints = 64;
constexpr std::size_t kLabelMaxBytes = 512;

int kindOf(StartCommand command) {
  switch (command) {
    case StartCommand::startWindow:
    case StartCommand::selectWindowArea:
      return kSourceWindow;
    case StartCommand::startDevice:
    case StartCommand::selectDeviceArea:
      return kSourceDevice;
    default:
      return kSourceDisplay;
  }
}

DeviceMode readMode(const nlohmann::json& mode) {
  DeviceMode m;
  m.width = jf::integer(mode, "width", 0);
  m.height = jf::integer(mode, "height", 0);
  m.fps = jf::integer(mode, "fps", 30);
  m.format = jf::text(mode, "format");
  return m;
}

}  // namespace

CropRegion readCrop(const nlohmann::json& request) {
  CropRegion r;
  if (!request.is_object()) return r;
  const auto it = request.find("crop");
  if (it == request.end() || !it->is_object()) return r;
  r.x = jf::integer(*it, "x", 0);
  r.y = jf::integer(*it, "y", 0);
  r.w = jf::integer(*it, "w", 0);
  r.h = jf::integer(*it, "h", 0);
  return r;
}

SourceOptions readStartRequest(const nlohmann::json& request, StartCommand command) {
  SourceOptions o;
  o.kind = kindOf(command);
  switch (o.kind) {
    case kSourceDisplay:
      o.displayIndex = jf::integer(request, "index", 0);
      break;
    case kSourceWindow:
      o.hwnd = parseWindowId(jf::text(request, "windowId"));
      break;
    case kSourceDevice: {
      o.deviceId = jf::text(request, "deviceId");
      const auto it = request.is_object() ? request.find("mode") : request.end();
      if (it != request.end() && it->is_object()) o.deviceMode = readMode(*it);
      o.audioSource = jf::text(request, "audioSource");
      break;
    }
  }
  // An explicit "fps" wins. Without one, startDevice with a mode of 60 fps gives 60, while
  // selectDeviceArea with the same mode gives 30; a mode of 0 or less also leaves 30.
  int fpsDefault = 30;
  if (command == StartCommand::startDevice && o.deviceMode.fps > 0) fpsDefault = o.deviceMode.fps;
  o.fps = jf::integer(request, "fps", fpsDefault);
  // startDevice leaves both flags as SourceOptions sets them, whatever the request says.
  if (command != StartCommand::startDevice) {
    o.audio = jf::flag(request, "audio", true);
    o.cursor = jf::flag(request, "cursor", true);
  }
  o.label = jf::text(request, "label");
  o.maxBitrateKbps = jf::integer(request, "maxBitrateKbps", 0);
  o.maxFps = jf::integer(request, "maxFps", 0);
  o.codec = jf::text(request, "codec");
  o.encoder = jf::text(request, "encoder");
  // The area commands ignore a "crop" and keep the default region.
  if (command == StartCommand::startDisplay || command == StartCommand::startWindow ||
      command == StartCommand::startDevice)
    o.region = readCrop(request);
  return o;
}

std::string clampLabel(const std::string& label) {
  const std::string text = os::sanitizeUtf8(label);
  std::size_t end = 0;
  std::size_t codePoints = 0;
  while (end < text.size() && codePoints < kLabelMaxCodePoints) {
    const auto lead = static_cast<unsigned char>(text[end]);
    // Sanitized text is valid UTF-8, so the lead byte alone gives the character's length and end
    // stays on a boundary. Seventy 3-byte characters stop at 64 code points, with end at 192.
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    if (end + length > kLabelMaxBytes) break;
    end += length;
    ++codePoints;
  }
  return text.substr(0, end);
}

}  // namespace halvit
