#pragma once
// The video encoder factory handed to the WebRTC library: per negotiated
// format it makes the passthrough encoder (a file sent without re-encoding),
// a hardware encoder, or a software encoder (VP8, AV1, VP9), and whatever it
// makes reports into the stream's EncoderSelection. Also the encoder
// inventory shown to the user.
#include <memory>
#include <string>
#include <vector>

#include "encode/offered_frame_rate.h"

namespace webrtc {
class VideoEncoderFactory;
}

namespace halvit {

class EncoderSelection;

// `encoderPreference`: empty or "auto" (any encoder), "software", or a
// hardware encoder device id. `selection` may be null. `passthroughCodec`:
// "AV1" or "H264" for a file sent as it is, else empty. `offeredFrames`
// counts the frames the stream is offered (the video source's), so the
// software encoders budget each frame by that rate (offered_frame_rate.h).
std::unique_ptr<webrtc::VideoEncoderFactory> makeVideoEncoderFactory(
    const std::string& encoderPreference, std::shared_ptr<EncoderSelection> selection,
    const std::string& passthroughCodec, OfferedFrameCount offeredFrames = {});
// The same for a file's encoder (the transcode): nothing passed through, and
// the software encoders code on the cores they are started on from the
// first frame to the last, whatever the load.
std::unique_ptr<webrtc::VideoEncoderFactory> makeFileVideoEncoderFactory(
    const std::string& encoderPreference, std::shared_ptr<EncoderSelection> selection);

struct EncoderInventoryEntry {
  std::string id;
  std::string label;
  std::string vendor;
  std::vector<std::string> codecs;  // upper-case SDP names
  bool hardware = false;
  bool captureAdapter = false;
  std::string detail;
};

// Hardware devices in inventory order, then the one software row.
std::vector<EncoderInventoryEntry> listVideoEncoders();

// ASCII letters upper-cased, every other byte unchanged.
std::string upperCase(std::string text);
// "libvpx" for VP8/VP9, "libaom" for AV1, "libwebrtc" for anything else.
std::string softwareLibraryFor(const std::string& codecName);

}  // namespace halvit
