// A machine whose render nodes have VA-API encode entry points: this build
// has no VA-API encoder to drive them, so nothing is offered in hardware and
// every codec a stream can ask for still gets an encoder that starts.
#include <gtest/gtest.h>

#include "api/video_codecs/sdp_video_format.h"
#include "api/video_codecs/video_encoder.h"
#include "api/video_codecs/video_encoder_factory.h"
#include "codec_harness.h"
#include "encode/encoder_platform.h"
#include "encode/hardware_inventory.h"
#include "encode/video_encoder_factory.h"
#include "support/log_capture.h"

namespace halvit {
namespace {

os::VaEncodeScan twoNodes() {
  os::VaEncodeScan scan;
  os::VaEncodeNode intel;
  intel.path = "/dev/dri/renderD128";
  intel.vendorId = 0x8086;
  intel.deviceId = 0x56a0;
  intel.nodeId = 0xe280;
  intel.driver = "Intel iHD driver";
  intel.h264 = intel.av1 = true;
  os::VaEncodeNode amd;
  amd.path = "/dev/dri/renderD129";
  amd.vendorId = 0x1002;
  amd.deviceId = 0x744c;
  amd.nodeId = 0xe281;
  amd.driver = "Mesa Gallium driver";
  amd.h264 = amd.vp9 = true;
  scan.nodes = {intel, amd};
  return scan;
}

TEST(VaPlatform, EntryPointsWithoutAnEncoderAreNotOffered) {
  testing::LogCapture logs("encode-va-platform");
  setEncoderPlatformForTesting(makeVaEncoderPlatform(twoNodes));
  for (int codec = 0; codec < 3; ++codec) EXPECT_FALSE(isHardwareCodecAvailable(codec)) << codec;
  EXPECT_TRUE(hardwareEncoderDevices().empty());
  EXPECT_TRUE(hardwareH264Formats().empty());
  EXPECT_FALSE(canEncodeWith(kCodecH264, "auto"));

  const auto rows = listVideoEncoders();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].id, "software");

  auto factory = makeVideoEncoderFactory("auto", nullptr, "");
  for (const auto& f : factory->GetSupportedFormats()) EXPECT_NE(f.name, "H264");
  // What is offered starts: VP9 and AV1 are not handed to a hardware
  // encoder that could never open.
  for (const char* name : {"VP8", "VP9", "AV1"}) {
    SCOPED_TRACE(name);
    auto encoder = factory->CreateVideoEncoder(webrtc::SdpVideoFormat(name));
    ASSERT_NE(encoder, nullptr);
    EXPECT_FALSE(encoder->GetEncoderInfo().is_hardware_accelerated);
    const auto type = std::string(name) == "VP8"   ? webrtc::kVideoCodecVP8
                      : std::string(name) == "VP9" ? webrtc::kVideoCodecVP9
                                                   : webrtc::kVideoCodecAV1;
    auto codec = testing::makeCodecSettings(type, 320, 180);
    EXPECT_EQ(encoder->InitEncode(&codec, testing::encoderSettings()), 0);
    encoder->Release();
  }
  EXPECT_EQ(logs.settledLines("[codec] VA-API render node /dev/dri/renderD128 (Intel iHD driver) "
                              "encodes H.264+AV1 - not used: this build encodes in software")
                .size(),
            1u);
  EXPECT_EQ(logs.settledLines("[codec] no hardware H.264 encoder on this machine").size(), 1u);
}

}  // namespace
}  // namespace halvit
