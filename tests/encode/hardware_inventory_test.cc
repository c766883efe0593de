// The hardware-encoder inventory rules over a simulated machine.
#include "encode/hardware_inventory.h"

#include <gtest/gtest.h>

#include <map>

#include "support/log_capture.h"
#include "simulated_encoder_platform.h"

namespace halvit {
namespace {

using namespace halvit::testing;

// Device ids print these numbers as lower-case hex, so 0x10DE appears as "ven_10de" in the
// expectations.
constexpr std::uint32_t kNvidia = 0x10DE;
constexpr std::uint32_t kIntel = 0x8086;
constexpr std::uint32_t kAmd = 0x1002;

// One capture serves all tests in the process. A test whose line an earlier one may have logged
// takes a count first and compares the difference.
LogCapture& logs() {
  static LogCapture capture("encode-inventory");
  return capture;
}

// The counters are shared with the platform, which the inventory takes over, so a test can still
// read how many searches ran.
struct Made {
  std::unique_ptr<HardwareInventory> inventory;
  std::shared_ptr<SimulatedCounters> counters;
};

Made make(SimulatedEncoderMachine machine, std::map<std::string, std::string> env = {}) {
  logs();  // capture from the first line on
  Made m;
  m.counters = std::make_shared<SimulatedCounters>();
  // The environment map is copied into the lookup function, so the inventory can read it after
  // this function has returned. No real environment variable is touched.
  m.inventory = std::make_unique<HardwareInventory>(
      std::make_unique<SimulatedEncoderPlatform>(std::move(machine), m.counters),
      [env](const char* name) -> std::optional<std::string> {
        auto it = env.find(name);
        // An absent variable yields nullopt, which keeps "unset" distinct from "set to an empty
        // string".
        if (it == env.end()) return std::nullopt;
        return it->second;
      });
  return m;
}

// One NVIDIA adapter with all three codecs, one Intel adapter with H.264
// and AV1, and a capture device on the Intel one.
SimulatedEncoderMachine twoVendorMachine() {
  SimulatedEncoderMachine m;
  m.adapters = {adapter(kNvidia, 0x2684, 0x11, "GeForce RTX 4090"),
                adapter(kIntel, 0x56a0, 0x22, "Arc A770 \xC2\xAE")};
  // Each entry starts with the codec index: 0 is H.264, 1 is VP9, 2 is AV1. "NVENC H.264" is
  // listed twice, so a plain H.264 search returns three entries while the NVIDIA device still
  // shows that name once.
  m.transforms = {
      {0, "NVENC H.264", kNvidia, 0x11}, {0, "QSV H.264", kIntel, 0x22},
      {1, "NVENC VP9", kNvidia, 0x11},   {2, "NVENC AV1", kNvidia, 0x11},
      {2, "QSV AV1", kIntel, 0x22},      {0, "NVENC H.264", kNvidia, 0x11},
  };
  // Without this the "QSV AV1" entry would be dropped and the Intel device would be left with
  // H.264 alone.
  m.intelAv1 = true;
  // Equals the Intel adapter's identifier, which is what marks that device as the capture adapter.
  m.captureLuid = 0x22;
  return m;
}

TEST(HardwareInventory, EnvironmentSwitchesTurnCodecsOffByFirstCharacter) {
  struct Case {
    std::optional<std::string> value;
    bool off;
  };
  // Only a leading "n", "N" or "0" switches a codec off. "false" and "off" start with other
  // letters and therefore leave it on, as do an empty value and an unset one.
  const Case cases[] = {{"no", true},     {"No", true},  {"0", true},     {"Nope", true},
                        {"n", true},      {"false", false}, {"off", false}, {"1", false},
                        {"", false},      {std::nullopt, false}};
  for (const Case& c : cases) {
    std::map<std::string, std::string> env;
    // The comma joins both assignments into the one statement governed by the if, so the unset
    // case leaves the map without either name.
    if (c.value) env["HALVIT_MF_AV1"] = *c.value, env["HALVIT_MF_VP9"] = *c.value;
    Made m = make(twoVendorMachine(), env);
    const std::string what = c.value ? "\"" + *c.value + "\"" : "unset";
    // Both switches are set here, yet H.264 stays available because neither applies to it.
    EXPECT_TRUE(m.inventory->isHardwareCodecAvailable(kCodecH264)) << what;
    EXPECT_EQ(m.inventory->isHardwareCodecAvailable(kCodecVp9), !c.off) << what;
    EXPECT_EQ(m.inventory->isHardwareCodecAvailable(kCodecAv1), !c.off) << what;
    // Switched off means not even asked.
    EXPECT_EQ(m.counters->searches[kCodecAv1].load(), c.off ? 0 : 1) << what;
    EXPECT_EQ(m.counters->searches[kCodecVp9].load(), c.off ? 0 : 1) << what;
    // The switches hide the codec from every device too.
    EXPECT_EQ(m.inventory->canEncodeWith(kCodecAv1, "ven_10de:dev_2684"), !c.off) << what;
  }
}

// An index outside 0 to 2 is answered with false, but the call still runs the one-time search for
// all three codecs. The later questions about VP9 and -1 use that result, so each counter stays at
// 1.
TEST(HardwareInventory, UnknownIndexStillSettlesAllThreeOnce) {
  Made m = make(twoVendorMachine());
  EXPECT_FALSE(m.inventory->isHardwareCodecAvailable(7));
  for (int codec = 0; codec < 3; ++codec) EXPECT_EQ(m.counters->searches[codec].load(), 1);
  EXPECT_TRUE(m.inventory->isHardwareCodecAvailable(kCodecVp9));
  EXPECT_FALSE(m.inventory->isHardwareCodecAvailable(-1));
  for (int codec = 0; codec < 3; ++codec) EXPECT_EQ(m.counters->searches[codec].load(), 1);
}

TEST(HardwareInventory, DeviceListIdsCodecsNamesAndCaptureAdapter) {
  // The registered sign in the adapter name is two UTF-8 bytes and each becomes a question mark in
  // the log. The literal is split after them because two question marks followed by a closing
  // parenthesis form a trigraph, which would turn into a square bracket where trigraphs are
  // enabled.
  const std::string line =
      "[codec] encoder device ven_8086:dev_56a0 (Arc A770 ??" "): H.264+AV1 [capture adapter] - QSV "
      "H.264, QSV AV1";
  Made m = make(twoVendorMachine());
  const size_t before = logs().settledLines(line).size();
  const size_t warningsBefore = logs().settledLines("two or more ").size();
  const auto& devices = m.inventory->hardwareEncoderDevices();
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[0].id, "ven_10de:dev_2684");
  EXPECT_EQ(devices[0].vendor, "NVIDIA");
  EXPECT_EQ(devices[0].codecs, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(devices[0].mftNames, (std::vector<std::string>{"NVENC H.264", "NVENC VP9", "NVENC AV1"}));
  EXPECT_FALSE(devices[0].isCaptureAdapter);
  EXPECT_EQ(devices[1].id, "ven_8086:dev_56a0");
  EXPECT_EQ(devices[1].vendor, "Intel");
  EXPECT_EQ(devices[1].codecs, (std::vector<int>{0, 2}));
  EXPECT_TRUE(devices[1].isCaptureAdapter);
  EXPECT_EQ(logs().settledLines(line).size(), before + 1);
  // The two devices come from different vendors, so the warning about similar devices must not
  // appear.
  EXPECT_EQ(logs().settledLines("two or more ").size(), warningsBefore);
  // Built once: a second call neither searches nor logs again.
  const int searches = m.counters->searches[0].load();
  // Comparing addresses shows that the same stored list is returned, not an equal copy, so
  // references into it survive a second call.
  EXPECT_EQ(&m.inventory->hardwareEncoderDevices(), &devices);
  EXPECT_EQ(m.counters->searches[0].load(), searches);
  EXPECT_EQ(logs().settledLines(line).size(), before + 1);
}

TEST(HardwareInventory, IdenticalAdaptersGetCountedIdsAndOneWarning) {
  SimulatedEncoderMachine machine;
  machine.adapters = {adapter(kNvidia, 0x2684, 1), adapter(kNvidia, 0x2684, 2),
                      adapter(kNvidia, 0x2684, 3)};
  machine.transforms = {{0, "NVENC A", kNvidia, 1}, {0, "NVENC B", kNvidia, 2},
                        {0, "NVENC C", kNvidia, 3}};
  Made m = make(machine);
  const auto& devices = m.inventory->hardwareEncoderDevices();
  ASSERT_EQ(devices.size(), 3u);
  // The first adapter keeps the plain id and the repeats are numbered from 1 in list order, giving
  // no suffix, ":1" and ":2".
  EXPECT_EQ(devices[0].id, "ven_10de:dev_2684");
  EXPECT_EQ(devices[1].id, "ven_10de:dev_2684:1");
  EXPECT_EQ(devices[2].id, "ven_10de:dev_2684:2");
  // Per-adapter search keeps each device to its own transform.
  EXPECT_EQ(devices[1].mftNames, std::vector<std::string>{"NVENC B"});
  // Three identical devices still give a single warning. The count has no baseline, so it relies
  // on no earlier test in the process having logged this text.
  EXPECT_EQ(logs().settledLines("two or more NVIDIA encoder devices - a binding to one of them "
                                "may land on either").size(),
            1u);
  EXPECT_EQ(m.inventory->findEncoderDevice("ven_10de:dev_2684:1"), &devices[1]);
  // The vendor key ends at the first colon, so the counting suffix does not affect it.
  EXPECT_EQ(vendorKeyOf(devices[2].id), "ven_10de");
}

TEST(HardwareInventory, WithoutAdapterSearchDevicesOfOneVendorLookAlike) {
  SimulatedEncoderMachine machine;
  machine.adapters = {adapter(kAmd, 0x73bf, 1), adapter(kAmd, 0x744c, 2)};
  machine.transforms = {{0, "AMF H.264", kAmd, 1}, {2, "AMF AV1", kAmd, 2}};
  // With no search per adapter, transforms can be assigned by vendor only. Both AMD devices then
  // list H.264 and AV1, although each transform belongs to just one of the adapters.
  machine.adapterSearch = false;
  Made m = make(machine);
  const auto& devices = m.inventory->hardwareEncoderDevices();
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[0].codecs, (std::vector<int>{0, 2}));
  EXPECT_EQ(devices[1].codecs, (std::vector<int>{0, 2}));
  EXPECT_EQ(devices[0].mftNames, devices[1].mftNames);
  EXPECT_EQ(logs().settledLines("per-adapter encoder search unavailable").size(), 1u);
  EXPECT_EQ(logs().settledLines("two or more AMD encoder devices").size(), 1u);
}

TEST(HardwareInventory, MachinesWithoutEncoderDevices) {
  struct Case {
    const char* what;
    SimulatedEncoderMachine machine;
    const char* line;
  };
  SimulatedEncoderMachine microsoftOnly;
  microsoftOnly.adapters = {adapter(0x1414, 0x8c, 1, "Basic Render Driver")};
  // The transform matches its adapter's vendor and identifier, so the empty result comes from the
  // Microsoft adapter being passed over, not from a lack of encoders.
  microsoftOnly.transforms = {{0, "Some H.264", 0x1414, 1}};
  SimulatedEncoderMachine softwareOnly;
  softwareOnly.adapters = {adapter(kNvidia, 0x2684, 1)};
  // This flag alone rules out an adapter that would otherwise count, since its vendor and
  // transform both match.
  softwareOnly.adapters[0].software = true;
  softwareOnly.transforms = {{0, "NVENC", kNvidia, 1}};
  SimulatedEncoderMachine noTransforms;
  noTransforms.adapters = {adapter(kNvidia, 0x2684, 1)};
  SimulatedEncoderMachine noAdapters = twoVendorMachine();
  noAdapters.adaptersUnavailable = true;
  SimulatedEncoderMachine noStart = twoVendorMachine();
  noStart.startupFails = true;
  const Case cases[] = {
      {"only Microsoft adapters", microsoftOnly, "no hardware encoder devices found"},
      {"only software adapters", softwareOnly, "no hardware encoder devices found"},
      {"adapter without transforms", noTransforms, "no hardware encoder devices found"},
      {"adapters cannot be listed", noAdapters,
       "render nodes unavailable - cannot enumerate encoder devices"},
      {"media stack does not start", noStart, "VA-API start-up failed - no hardware encoders"},
  };
  for (const Case& c : cases) {
    // Taken anew in each round because the first three cases expect the same line.
    const size_t before = logs().settledLines(c.line).size();
    Made m = make(c.machine);
    EXPECT_TRUE(m.inventory->hardwareEncoderDevices().empty()) << c.what;
    EXPECT_EQ(logs().settledLines(c.line).size(), before + 1) << c.what;
  }
  // A failed start leaves every codec unavailable.
  Made m = make(noStart);
  EXPECT_FALSE(m.inventory->isHardwareCodecAvailable(kCodecH264));
  EXPECT_FALSE(m.inventory->isHardwareCodecAvailable(kCodecAv1));
  // The failed start is noticed before any codec is looked for, so no search is counted.
  EXPECT_EQ(m.counters->searches[0].load(), 0);
}

TEST(HardwareInventory, IntelAv1NeedsRealAv1EncodeAndIsNotedOnce) {
  SimulatedEncoderMachine machine;
  machine.adapters = {adapter(kIntel, 0x9a49, 7, "Iris Xe")};
  machine.transforms = {{0, "QSV H.264", kIntel, 7}, {2, "QSV AV1", kIntel, 7}};
  // The transform is still listed by the machine, but the Intel GPU cannot encode AV1, so the
  // inventory has to filter it out itself.
  machine.intelAv1 = false;
  const std::string note = "Intel AV1 encoder ignored - no Intel GPU here encodes AV1 in hardware";
  const size_t before = logs().settledLines(note).size();
  Made m = make(machine);
  EXPECT_FALSE(m.inventory->isHardwareCodecAvailable(kCodecAv1));
  EXPECT_TRUE(m.inventory->isHardwareCodecAvailable(kCodecH264));
  const auto& devices = m.inventory->hardwareEncoderDevices();
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].codecs, std::vector<int>{0});
  std::vector<EncoderTransformDesc> found;
  // Repeated searches neither log the note again nor repeat the GPU check; the inventory keeps the
  // first answer.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(m.inventory->enumerateEncoderMfts(kCodecAv1, 0, "", found));
  EXPECT_EQ(logs().settledLines(note).size(), before + 1);
  EXPECT_EQ(m.counters->intelChecks.load(), 1);

  // Another vendor's AV1 encoder still counts.
  machine.adapters.push_back(adapter(kNvidia, 0x2684, 8));
  machine.transforms.push_back({2, "NVENC AV1", kNvidia, 8});
  // The machine is passed by value, so the additions above reach only a newly made inventory. Of
  // its two AV1 transforms the Intel one is still dropped, which leaves exactly one.
  Made other = make(machine);
  EXPECT_TRUE(other.inventory->isHardwareCodecAvailable(kCodecAv1));
  ASSERT_TRUE(other.inventory->enumerateEncoderMfts(kCodecAv1, 0, "", found));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].friendlyName, "NVENC AV1");

  // With real Intel AV1 encode the transform is kept.
  machine.intelAv1 = true;
  Made intel = make(machine);
  ASSERT_TRUE(intel.inventory->enumerateEncoderMfts(kCodecAv1, 7, "ven_8086", found));
  // The vector still held "NVENC AV1" from the search above, so finding the Intel name at index 0
  // shows that a search replaces the contents and does not append.
  EXPECT_EQ(found[0].friendlyName, "QSV AV1");
}

TEST(HardwareInventory, PreferencesNameDevicesExactly) {
  Made m = make(twoVendorMachine());
  // None of these is a complete id in the exact case used by the list. A vendor key alone does not
  // pick a device, and neither does the upper-case spelling.
  for (const char* pref : {"", "auto", "software", "Auto", "ven_10de", "VEN_10DE:DEV_2684"})
    EXPECT_EQ(m.inventory->findEncoderDevice(pref), nullptr) << pref;
  ASSERT_NE(m.inventory->findEncoderDevice("ven_8086:dev_56a0"), nullptr);
  struct Case {
    int codec;
    const char* preference;
    bool can;
  };
  // An empty preference and "auto" accept any hardware encoder for the codec. "Auto" is neither
  // that keyword nor a device id, so it fails even for H.264. Index 5 fails under "auto" because
  // it is no known codec.
  const Case cases[] = {
      {kCodecVp9, "", true},
      {kCodecVp9, "auto", true},
      {kCodecVp9, "ven_10de:dev_2684", true},
      {kCodecVp9, "ven_8086:dev_56a0", false},  // the Intel device has no VP9
      {kCodecAv1, "ven_8086:dev_56a0", true},
      {kCodecH264, "Auto", false},
      {kCodecH264, "software", false},
      {kCodecH264, "ven_1002:dev_0001", false},
      {5, "auto", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(m.inventory->canEncodeWith(c.codec, c.preference), c.can)
        << c.codec << " " << c.preference;
}

TEST(HardwareInventory, TransformSearchFiltersByAdapterAndVendor) {
  Made m = make(twoVendorMachine());
  std::vector<EncoderTransformDesc> found;
  // Adapter 0 and an empty vendor key mean no filter, so this returns both NVENC entries and the
  // QSV one.
  ASSERT_TRUE(m.inventory->enumerateEncoderMfts(kCodecH264, 0, "", found));
  EXPECT_EQ(found.size(), 3u);  // merit order, repeats kept
  ASSERT_TRUE(m.inventory->enumerateEncoderMfts(kCodecH264, 0x11, "", found));
  EXPECT_EQ(found.size(), 2u);
  ASSERT_TRUE(m.inventory->enumerateEncoderMfts(kCodecH264, 0, "ven_8086", found));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].friendlyName, "QSV H.264");
  // The vector held "QSV H.264" from the previous search, and a search without a match has to
  // empty it as well as return false.
  EXPECT_FALSE(m.inventory->enumerateEncoderMfts(kCodecVp9, 0x22, "", found));
  EXPECT_TRUE(found.empty());
  // An index other than VP9 and AV1 searches H.264.
  EXPECT_TRUE(m.inventory->enumerateEncoderMfts(9, 0, "", found));
}

TEST(HardwareInventory, TransformNamesAndKeysAreMadeAscii) {
  // Driver strings: a UTF-8 e-acute is one UTF-16 unit, so one '?'; a
  // character outside the BMP is two; invalid UTF-8 in an adapter name
  // must not reach the UI as it is.
  SimulatedEncoderMachine machine;
  // The byte 0xFF is never valid in UTF-8. The device name carries the replacement character in
  // its place, written below as the bytes EF BF BD.
  machine.adapters = {adapter(kNvidia, 0x2684, 1, "Carte \xFF graphique")};
  // The last three entries have vendor number 0 and are matched by their text key. "VEN_10DE" and
  // "Ven_10dE" become "ven_10de" in lower case and match the device, while the accented key
  // becomes "ven_10d?" and does not.
  machine.transforms = {{0, "Encodeur vid\xC3\xA9o", kNvidia, 1},
                        {1, "VP9 \xF0\x9F\x8E\xA5", 0, 1, "VEN_10DE"},
                        {2, "", 0, 1, "Ven_10dE"},
                        {2, "Other", 0, 1, "ven_10d\xC3\xA9"}};
  Made m = make(machine);
  const auto& devices = m.inventory->hardwareEncoderDevices();
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].name, "Carte \xEF\xBF\xBD graphique");
  // Keys in another case still match the device; a key with other
  // characters does not.
  EXPECT_EQ(devices[0].codecs, (std::vector<int>{0, 1, 2}));
  // "Other" is absent because its key matches no device, and the transform with an empty name
  // appears under a placeholder.
  EXPECT_EQ(devices[0].mftNames,
            (std::vector<std::string>{"Encodeur vid?o", "VP9 ??", "unnamed encoder"}));
  EXPECT_TRUE(m.inventory->isHardwareCodecAvailable(kCodecAv1));
  EXPECT_EQ(logs().settledLines("[codec] hardware H.264 encoder found: Encodeur vid?o").size(), 1u);
  // The search for the whole machine does not tie transforms to a device, so "Other" is named here
  // although no device lists it.
  EXPECT_EQ(logs().settledLines("[codec] hardware AV1 encoder found: unnamed encoder, Other").size(),
            1u);
  struct Case {
    EncoderTransformDesc transform;
    const char* name;
    const char* key;
  };
  // The euro sign takes three UTF-8 bytes but one UTF-16 unit, so it becomes a single question
  // mark in both name and key. An empty name gets the placeholder, whereas an empty key stays
  // empty.
  const Case cases[] = {
      {{"QSV", "VEN_8086", 0}, "QSV", "ven_8086"},
      {{"", "", 0}, "unnamed encoder", ""},
      {{"\xE2\x82\xAC enc", "ven_\xE2\x82\xAC", 0}, "? enc", "ven_?"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(mftFriendlyName(c.transform), c.name);
    EXPECT_EQ(mftVendorKey(c.transform), c.key);
  }
}

TEST(HardwareInventory, NamesAndLogText) {
  EXPECT_EQ(codecDisplayName(0), "H.264");
  // For an index out of range the display name is a visible "?", while the SDP name is empty.
  EXPECT_EQ(codecDisplayName(3), "?");
  EXPECT_EQ(codecSdpName(0), "H264");
  EXPECT_EQ(codecSdpName(-1), "");
  // AMD is recognised under this number as well as under 0x1002, used for the adapters above. An
  // unknown vendor gets the generic "GPU".
  EXPECT_EQ(gpuVendorName(0x1022), "AMD");
  EXPECT_EQ(gpuVendorName(0x1234), "GPU");
  EXPECT_EQ(vendorKeyOf("nocolon"), "nocolon");
  // This helper replaces byte by byte, so the two-byte e-acute gives two question marks, where a
  // transform name would show one.
  EXPECT_EQ(asciiOnly("Caf\xC3\xA9 GPU"), "Caf?? GPU");
}

}  // namespace
}  // namespace halvit
