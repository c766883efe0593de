// The encoder factory on a simulated machine with hardware H.264, VP9 and
// AV1: the offered formats, power efficiency and the preference rules. The
// transforms listed here cannot be made, so a hardware encoder fails its
// InitEncode and the software encoders (none for H.264) take over.
#include <gtest/gtest.h>

#include "api/video_codecs/sdp_video_format.h"
#include "api/video_codecs/video_encoder.h"
#include "api/video_codecs/video_encoder_factory.h"
#include "encode/encoder_selection.h"
#include "encode/hardware_inventory.h"
#include "encode/video_encoder_factory.h"
#include "simulated_encoder_platform.h"

namespace halvit {
namespace {

using namespace halvit::testing;

class SimulatedHardware : public ::testing::Environment {
 public:
  void SetUp() override {
    SimulatedEncoderMachine m;
    m.adapters = {adapter(0x10DE, 0x2684, 0x11, "GeForce RTX 4090"),
                  adapter(0x8086, 0x56a0, 0x22, "Arc A770")};
    m.transforms = {{0, "NVENC H.264", 0x10DE, 0x11}, {1, "NVENC VP9", 0x10DE, 0x11},
                    {2, "NVENC AV1", 0x10DE, 0x11},   {0, "QSV H.264", 0x8086, 0x22}};
    m.captureLuid = 0x22;
    setEncoderPlatformForTesting(std::make_unique<SimulatedEncoderPlatform>(m));
  }
};
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new SimulatedHardware);

TEST(FactoryWithHardware, OffersHardwareH264AfterTheSoftwareSet) {
  auto formats = makeVideoEncoderFactory("auto", nullptr, "")->GetSupportedFormats();
  ASSERT_GE(formats.size(), 5u);
  EXPECT_EQ(formats[0].name, "VP8");
  EXPECT_EQ(formats[1].name, "AV1");
  EXPECT_EQ(formats[formats.size() - 2].parameters.at("profile-level-id"), "640c34");
  EXPECT_EQ(formats.back().parameters.at("profile-level-id"), "42e01f");
  // Passthrough of H.264 does not add the formats twice.
  EXPECT_EQ(makeVideoEncoderFactory("auto", nullptr, "H264")->GetSupportedFormats().size(),
            formats.size());
}

TEST(FactoryWithHardware, PowerEfficiencyFollowsHardware) {
  auto factory = makeVideoEncoderFactory("auto", nullptr, "");
  const auto h264 = factory->GetSupportedFormats().back();
  auto q = [&](const webrtc::SdpVideoFormat& f, absl::optional<std::string> mode) {
    return factory->QueryCodecSupport(f, mode);
  };
  EXPECT_TRUE(q(h264, absl::nullopt).is_power_efficient);
  EXPECT_FALSE(q(h264, std::string("L1T2")).is_supported);
  EXPECT_TRUE(q(webrtc::SdpVideoFormat("VP9"), std::string("L1T1")).is_power_efficient);
  EXPECT_TRUE(q(webrtc::SdpVideoFormat("AV1"), absl::nullopt).is_power_efficient);
  // L1T3 is supported by libvpx VP9 but not a hardware mode.
  EXPECT_TRUE(q(webrtc::SdpVideoFormat("VP9"), std::string("L1T3")).is_supported);
  EXPECT_FALSE(q(webrtc::SdpVideoFormat("VP9"), std::string("L1T3")).is_power_efficient);
  EXPECT_FALSE(q(webrtc::SdpVideoFormat("VP8"), absl::nullopt).is_power_efficient);
  // The software preference never prefers hardware.
  auto software = makeVideoEncoderFactory("software", nullptr, "");
  EXPECT_FALSE(software->QueryCodecSupport(webrtc::SdpVideoFormat("VP9"), absl::nullopt)
                   .is_power_efficient);
}

TEST(FactoryWithHardware, SoftwarePreferenceAndHardwareOnlyH264) {
  auto selection = std::make_shared<EncoderSelection>();
  auto factory = makeVideoEncoderFactory("software", selection, "");
  auto vp9 = factory->CreateVideoEncoder(webrtc::SdpVideoFormat("VP9"));
  ASSERT_NE(vp9, nullptr);
  EXPECT_EQ(vp9->GetEncoderInfo().implementation_name, "libvpx");
  auto s = selection->snapshot();
  EXPECT_EQ(s.kind, "software");
  EXPECT_EQ(s.implementation, "libvpx");
  EXPECT_EQ(s.codec, "VP9");
  EXPECT_TRUE(s.asRequested);
  // H.264 goes to the hardware encoder whatever the preference; with no
  // transform that can be made it refuses to start.
  auto h264 = factory->CreateVideoEncoder(factory->GetSupportedFormats().back());
  ASSERT_NE(h264, nullptr);
  EXPECT_EQ(h264->GetEncoderInfo().implementation_name, "MediaFoundationH264");
  webrtc::VideoCodec codec;
  codec.codecType = webrtc::kVideoCodecH264;
  codec.width = 640;
  codec.height = 360;
  EXPECT_EQ(h264->InitEncode(&codec, webrtc::VideoEncoder::Settings(
                                         webrtc::VideoEncoder::Capabilities(false), 1, 1200)),
            -1);
}

TEST(FactoryWithHardware, InventoryListsDevicesThenSoftware) {
  const auto rows = listVideoEncoders();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].id, "ven_10de:dev_2684");
  EXPECT_EQ(rows[0].codecs, (std::vector<std::string>{"H264", "VP9", "AV1"}));
  EXPECT_EQ(rows[0].detail, "NVENC H.264, NVENC VP9, NVENC AV1");
  EXPECT_TRUE(rows[0].hardware);
  EXPECT_FALSE(rows[0].captureAdapter);
  EXPECT_EQ(rows[1].id, "ven_8086:dev_56a0");
  EXPECT_EQ(rows[1].label, "Arc A770");
  EXPECT_EQ(rows[1].vendor, "Intel");
  EXPECT_EQ(rows[1].codecs, std::vector<std::string>{"H264"});
  EXPECT_TRUE(rows[1].captureAdapter);
  EXPECT_EQ(rows[2].id, "software");
}

}  // namespace
}  // namespace halvit
