// The codec choices offered against a wall's decoder list, the proposed
// default, and the encoder list with its log lines.
#include "app/codec_choices.h"

#include <gtest/gtest.h>

#include "app/controller_fixture.h"

namespace halvit {
namespace {

using nlohmann::json;

// Sets just the codec name and the hardware flag; backend and the size limits keep their defaults,
// so no expectation here depends on them. Pass the name in lower case, as WallDecoder requires.
WallDecoder decoder(const char* codec, bool hardware) {
  WallDecoder d;
  d.codec = codec;
  d.hardware = hardware;
  return d;
}

// Encoder-side names are upper case and matched exactly, unlike the wall's lower-case ones. VP8 is
// in the list though no row offers it, and the order differs from the offered one: VP9, AV1,
// H.264.
const std::vector<std::string> kAll = {"VP8", "VP9", "H264", "AV1"};

// The rows pin down how the default is proposed: the wall's own default if it is offered and not
// software-decoded there, else the first offered codec without the software mark, else the first
// offered. With software VP9, hardware AV1 and a default of h264, H.264 is not offered and VP9 is
// marked, so av1 is proposed. Two fallbacks are covered too: a wall list sharing nothing with the
// encoders leaves the encodable codecs offered unmarked, and no recognised encoder name still
// gives VP9.
TEST(CodecChoicesTest, Table) {
  const json vp9 = {{"value", "vp9"}, {"label", "VP9"}};
  const json av1 = {{"value", "av1"}, {"label", "AV1"}};
  const json h264 = {{"value", "h264"}, {"label", "H.264"}};
  // The mark is present only when true. Whole objects are compared, so an item carrying
  // "wallSoftware": false would fail against the plain entries above.
  const json vp9Soft = {{"value", "vp9"}, {"label", "VP9 (wall: software decode)"}, {"wallSoftware", true}};
  const json h264Soft = {{"value", "h264"}, {"label", "H.264 (wall: software decode)"}, {"wallSoftware", true}};
  struct Case {
    const char* name;
    std::vector<std::string> encodable;
    bool known;
    std::vector<WallDecoder> wall;
    std::string wallDefault;
    json items;
    std::string proposed;
  } cases[] = {
      {"no wall list", kAll, false, {}, "", json::array({vp9, av1, h264}), "vp9"},
      {"no wall list, VP9 only here", {"VP9"}, false, {}, "h264", json::array({vp9}), "vp9"},
      {"software VP9, hardware H.264", kAll, true, {decoder("h264", true), decoder("vp9", false)},
       "vp9", json::array({vp9Soft, h264}), "h264"},
      {"first decoder of a codec decides", kAll, true, {decoder("h264", false), decoder("h264", true)},
       "", json::array({h264Soft}), "h264"},
      {"wall decodes nothing we encode", {"VP9", "H264"}, true, {decoder("av1", true)}, "h264",
       json::array({vp9, h264}), "h264"},
      {"AUTO default", kAll, true, {decoder("vp9", true), decoder("av1", true)}, "AUTO",
       json::array({vp9, av1}), "vp9"},
      {"default not offered", kAll, true, {decoder("vp9", false), decoder("av1", true)}, "h264",
       json::array({vp9Soft, av1}), "av1"},
      {"everything in software", kAll, true, {decoder("vp9", false), decoder("h264", false)}, "",
       json::array({vp9Soft, h264Soft}), "vp9"},
      {"encodable names are exact", {"h264", "Av1"}, false, {}, "", json::array({vp9}), "vp9"},
  };
  for (const auto& c : cases) {
    const json event = codecsEvent(c.encodable, c.known, c.wall, c.wallDefault);
    EXPECT_EQ(event["event"], "codecs") << c.name;
    // Arrays compare element by element, so this checks the order of the offer as well as its
    // content.
    EXPECT_EQ(event["items"], c.items) << c.name;
    EXPECT_EQ(event["default"], c.proposed) << c.name;
    EXPECT_EQ(event["wallDecodeKnown"], c.known) << c.name;
  }
}

TEST(CodecChoicesTest, EncodersAndTheirLogLines) {
  EncoderInventoryEntry hw;
  hw.id = "va:renderD128";
  hw.label = "Intel";
  hw.vendor = "Intel";
  hw.codecs = {"H264"};
  hw.hardware = true;
  hw.captureAdapter = true;
  EncoderInventoryEntry none;
  none.id = "va:renderD129";
  EncoderInventoryEntry sw;
  sw.id = "software";
  sw.codecs = {"VP8", "VP9", "AV1"};
  const json event = encodersEvent({hw, sw});
  ASSERT_EQ(event["items"].size(), 2u);
  // The entry's id goes out as "key", and an empty detail is still sent as an empty string.
  EXPECT_EQ(event["items"][0], (json{{"key", "va:renderD128"},
                                     {"label", "Intel"},
                                     {"vendor", "Intel"},
                                     {"codecs", json::array({"H264"})},
                                     {"hardware", true},
                                     {"captureAdapter", true},
                                     {"detail", ""}}));
  // An encoder without codecs is still listed, as "none"; an empty inventory gives "(none)"
  // instead.
  EXPECT_EQ(selectableEncodersLogLine({hw, none, sw}),
            "selectable encoders: va:renderD128=H264; va:renderD129=none; software=VP8+VP9+AV1");
  EXPECT_EQ(selectableEncodersLogLine({}), "selectable encoders: (none)");
  EXPECT_EQ(encodableCodecsLogLine({"VP9", "H264"}), "encodable video codecs: VP9, H264");
  EXPECT_EQ(encodableCodecsLogLine({}), "encodable video codecs: (none)");
}

class CodecEventsTest : public test::ControllerTest {};

TEST_F(CodecEventsTest, TheWallsConfigurationIsReadOnEverySendAndTheMachineOnce) {
  int codecQueries = 0;
  int encoderQueries = 0;
  AppServices services = fixedServices();
  services.listEncodableCodecs = [&] {
    ++codecQueries;
    return std::vector<std::string>{"VP9", "H264"};
  };
  // The init-capture copies the fixture's function before the assignment replaces it; calling
  // services.listVideoEncoders by reference would make the lambda call itself.
  services.listVideoEncoders = [&, inner = services.listVideoEncoders] {
    ++encoderQueries;
    return inner();
  };
  auto& c = attached(std::move(services));
  c.publishCodecs();
  SourceConfig config;
  config.wallDecodeKnown = true;
  config.wallDecoders = {decoder("h264", true)};
  config.codecDefault = "H264";
  // Set between two sends without a new controller: the second event must follow the wall's list,
  // dropping VP9, while the encodable codecs come from the first query.
  c.setSourceConfig(config);
  c.publishCodecs();
  c.publishEncoders();
  c.publishEncoders();
  const auto events = ui_.eventsNamed("codecs");
  // Stops the test here on a wrong count, since the lines below index both events.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["items"].size(), 2u);
  EXPECT_EQ(events[0]["default"], "vp9");
  EXPECT_EQ(events[1]["items"], json::array({{{"value", "h264"}, {"label", "H.264"}}}));
  EXPECT_EQ(events[1]["default"], "h264");
  EXPECT_TRUE(events[1]["wallDecodeKnown"].get<bool>());
  EXPECT_EQ(codecQueries, 1);
  EXPECT_EQ(encoderQueries, 1);
  EXPECT_EQ(ui_.eventsNamed("encoders")[1]["items"][0]["key"], "software");
  // Two sends, one line: the codecs are logged once, not on each send.
  EXPECT_EQ(log_.settledLines("encodable video codecs: VP9, H264").size(), 1u);
}

TEST_F(CodecEventsTest, NothingIsEnumeratedWithoutAUi) {
  AppServices services = fixedServices();
  services.listEncodableCodecs = [] {
    ADD_FAILURE() << "enumerated without a UI";
    return std::vector<std::string>{};
  };
  // Uses make, not attached, so no sender is set and the failing service above must stay uncalled.
  auto& c = make(std::move(services));
  c.publishCodecs();
  c.publishDisplays();
}

// Default services query the actual machine, so only what does not depend on its hardware is
// checked: VP9 comes first among the codecs and the software encoder last, after however many
// hardware ones are found.
TEST_F(CodecEventsTest, TheRealMachineOffersVp9AndTheSoftwareEncoder) {
  auto& c = attached(AppServices{});
  c.publishCodecs();
  c.publishEncoders();
  const json codecs = ui_.eventsNamed("codecs").at(0);
  EXPECT_EQ(codecs["items"][0]["value"], "vp9");
  const json encoders = ui_.eventsNamed("encoders").at(0)["items"];
  ASSERT_FALSE(encoders.empty());
  EXPECT_EQ(encoders.back()["key"], "software");
  EXPECT_EQ(encoders.back()["detail"], "libvpx / libaom");
}

}  // namespace
}  // namespace halvit
