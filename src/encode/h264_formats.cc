/*
 * Turns a profile, a level and a packetization mode into an SDP format, and builds the decoder's
 * list with the same function.
 */
#include "encode/h264_formats.h"

#include "media/base/media_constants.h"
#include "rtc_base/checks.h"

namespace halvit {

webrtc::SdpVideoFormat h264Format(webrtc::H264Profile profile, webrtc::H264Level level,
                                  const std::string& packetizationMode) {
  // Profile and level become one hex string: Constrained Baseline at level 3.1 gives "42e01f",
  // where 1f is 31. The result is optional because some pairs have no such string.
  const auto profileLevelId =
      webrtc::H264ProfileLevelIdToString(webrtc::H264ProfileLevelId(profile, level));
  // Only the callers' fixed pairs come here, and each has a string.
  RTC_CHECK(profileLevelId);
  return webrtc::SdpVideoFormat(cricket::kH264CodecName,
                                {{cricket::kH264FmtpProfileLevelId, *profileLevelId},
                                 {cricket::kH264FmtpLevelAsymmetryAllowed, "1"},
                                 {cricket::kH264FmtpPacketizationMode, packetizationMode}});
}

std::vector<webrtc::SdpVideoFormat> h264DecoderFormats() {
  std::vector<webrtc::SdpVideoFormat> formats;
  for (const webrtc::H264Profile profile :
       {webrtc::H264Profile::kProfileBaseline, webrtc::H264Profile::kProfileConstrainedBaseline,
        webrtc::H264Profile::kProfileMain, webrtc::H264Profile::kProfilePredictiveHigh444}) {
    // Mode 1 comes before mode 0 within each profile, so 4 profiles by 2 modes give 8 formats in a
    // fixed order.
    for (const char* mode : {"1", "0"})
      formats.push_back(h264Format(profile, webrtc::H264Level::kLevel3_1, mode));
  }
  return formats;
}

}  // namespace halvit
