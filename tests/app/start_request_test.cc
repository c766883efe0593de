// Start requests read into source options, key by key with their types, and
// labels cut to what the wall shows.
#include "app/start_request.h"

#include <gtest/gtest.h>

namespace halvit {
namespace {

using nlohmann::json;

// A value of the wrong JSON type is treated like a missing key: the field keeps its default and
// the rest of the request is still read. The first half pins those defaults with an empty object,
// so the second half can tell an ignored value from one that was read.
TEST(StartRequestTest, DefaultsAndTypedReads) {
  const SourceOptions d = readStartRequest(json::object(), StartCommand::startDisplay);
  EXPECT_EQ(d.kind, kSourceDisplay);
  EXPECT_EQ(d.displayIndex, 0);
  EXPECT_EQ(d.fps, 30);
  EXPECT_TRUE(d.audio);
  EXPECT_TRUE(d.cursor);
  EXPECT_EQ(d.region.w, 0);

  const SourceOptions o = readStartRequest(
      json::parse(R"({"index":2,"fps":"60","audio":false,"cursor":0,"label":"Main",
                      "maxBitrateKbps":4000,"maxFps":2.5,"codec":"av1","encoder":7,
                      "crop":{"x":10,"y":"20","w":640,"h":360}})"),
      StartCommand::startDisplay);
  EXPECT_EQ(o.displayIndex, 2);
  EXPECT_EQ(o.fps, 30) << "a text is not a number";
  EXPECT_FALSE(o.audio);
  EXPECT_TRUE(o.cursor) << "0 is not a boolean";
  EXPECT_EQ(o.label, "Main");
  EXPECT_EQ(o.maxBitrateKbps, 4000);
  EXPECT_EQ(o.maxFps, 0) << "a fraction is not an integer";
  EXPECT_EQ(o.codec, "av1");
  // The request gives the number 7 where a text is expected, so the field stays empty.
  EXPECT_EQ(o.encoder, "");
  EXPECT_EQ(o.region.x, 10);
  // The crop is read member by member: the text "20" costs only y, which stays 0, while x, w and h
  // beside it are kept.
  EXPECT_EQ(o.region.y, 0);
  EXPECT_EQ(o.region.w, 640);
  EXPECT_EQ(o.region.h, 360);

  // Area requests choose their region later: a crop given now is not read.
  EXPECT_EQ(readStartRequest(json::parse(R"({"crop":{"w":5,"h":5}})"),
                             StartCommand::selectDisplayArea).region.w, 0);
  // An array is not an object with x, y, w and h, so nothing is taken from it and the region keeps
  // width 0.
  EXPECT_EQ(readStartRequest(json::parse(R"({"crop":[1,2,3,4]})"), StartCommand::startDisplay)
                .region.w, 0);
}

// A handle comes only from a text made of "hwnd:" and a hex number. A bare prefix, a missing
// prefix, bad digits, a JSON number and null each give 0, while the kind is still a window.
TEST(StartRequestTest, WindowIds) {
  struct Case {
    json id;
    std::uint64_t hwnd;
  } cases[] = {
      {"hwnd:0x4a00007", 0x4a00007}, {"hwnd:", 0},   {"0x4a00007", 0},
      {"hwnd:0xzz", 0},              {77825, 0},     {nullptr, 0},
  };
  for (const auto& c : cases) {
    const SourceOptions o = readStartRequest({{"windowId", c.id}}, StartCommand::startWindow);
    EXPECT_EQ(o.kind, kSourceWindow);
    EXPECT_EQ(o.hwnd, c.hwnd) << c.id.dump();
  }
}

// For startDevice a top-level fps wins over the mode's: 15 beside a mode of 25 gives 15. A mode
// rate of 0, or one that is a text, falls back to 30. selectDeviceArea does not take the mode's
// rate, so the same 25 gives 30 there.
TEST(StartRequestTest, DeviceModeAndItsFrameRate) {
  struct Case {
    const char* request;
    StartCommand command;
    int fps;
  } cases[] = {
      {R"({"mode":{"fps":0}})", StartCommand::startDevice, 30},
      {R"({"mode":{"fps":25}})", StartCommand::startDevice, 25},
      {R"({"mode":{"fps":25},"fps":15})", StartCommand::startDevice, 15},
      {R"({"mode":{"fps":"25"}})", StartCommand::startDevice, 30},
      {R"({"mode":"1080p"})", StartCommand::startDevice, 30},
      {R"({"mode":{"fps":25}})", StartCommand::selectDeviceArea, 30},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(readStartRequest(json::parse(c.request), c.command).fps, c.fps) << c.request;
  }
  const SourceOptions o = readStartRequest(
      json::parse(R"({"deviceId":"/dev/v4l/by-id/cam","audioSource":"wasapi:mic","audio":false,
                      "cursor":false,"mode":{"width":1280,"height":720,"fps":60,"format":"NV12"}})"),
      StartCommand::startDevice);
  EXPECT_EQ(o.kind, kSourceDevice);
  EXPECT_EQ(o.deviceId, "/dev/v4l/by-id/cam");
  EXPECT_EQ(o.audioSource, "wasapi:mic");
  EXPECT_EQ(o.deviceMode.width, 1280);
  EXPECT_EQ(o.deviceMode.height, 720);
  EXPECT_EQ(o.deviceMode.format, "NV12");
  EXPECT_EQ(o.fps, 60);
  EXPECT_TRUE(o.audio) << "a device start keeps audio and cursor on";
  EXPECT_TRUE(o.cursor);
  // Unlike startDevice, selectDeviceArea does honour a false audio.
  EXPECT_FALSE(readStartRequest(json::parse(R"({"audio":false})"), StartCommand::selectDeviceArea).audio);
}

TEST(StartRequestTest, LabelsAreCutAtCharacters) {
  EXPECT_EQ(clampLabel("Main screen"), "Main screen");
  EXPECT_EQ(clampLabel(std::string(70, 'a')), std::string(64, 'a'));
  // 64 three-byte characters fit in 192 bytes; four-byte ones stop at 64 too.
  std::string snow;
  // Three bytes a turn make 210 bytes for 70 characters; the cut must leave 192, a whole number of
  // characters.
  for (int i = 0; i < 70; ++i) snow += "\xE2\x98\x83";
  EXPECT_EQ(clampLabel(snow), snow.substr(0, 64 * 3));
  // Broken bytes become U+FFFD rather than a cut inside a character.
  EXPECT_EQ(clampLabel("a\xff"), "a\xEF\xBF\xBD");
  EXPECT_EQ(clampLabel(""), "");
}

}  // namespace
}  // namespace halvit
