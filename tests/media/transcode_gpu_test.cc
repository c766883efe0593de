// Choosing the transcode's GPU on simulated adapter lists.
#include "media/transcode_gpu.h"

#include <gtest/gtest.h>

#include "support/log_capture.h"

namespace halvit {
namespace {

// Runs the GPU choice against adapter lists fed to a simulated Direct3D 11, so the machine's own
// hardware does not decide the outcome. The helpers build descriptors, which go to setAdapters
// before chooseTranscodeGpu is called, or straight into a candidate list. Results are judged by
// the returned device, manager and name and by the log. The simulator's lists and planned failures
// are shared state, so the fixture resets them after each test.
os::DxgiAdapterDesc adapter(const std::string& name, std::uint32_t vendor, std::uint64_t luid) {
  os::DxgiAdapterDesc a;
  a.description = name;
  a.vendorId = vendor;
  // One device ID for all, so two adapters have equal IDs exactly when their vendors match.
  a.deviceId = 0x100;
  a.luid = luid;
  a.outputs = 1;
  return a;
}

os::DxgiAdapterDesc withPci(os::DxgiAdapterDesc a, std::uint32_t bus) {
  a.pciKnown = true;
  a.pciBus = bus;
  a.pciDevice = 0;
  a.pciFunction = 0;
  return a;
}

class TranscodeGpuChoice : public ::testing::Test {
 protected:
  void TearDown() override { os::d3d11sim::reset(); }
};

TEST_F(TranscodeGpuChoice, FirstInHighPerformanceOrderWithTheOthersNamed) {
  testing::LogCapture log("transcode-gpu-order");
  os::d3d11sim::setAdapters({withPci(adapter("Discrete", 0x10de, 1), 1),
                             withPci(adapter("Integrated", 0x8086, 2), 0)});
  TranscodeGpu gpu = chooseTranscodeGpu();
  ASSERT_TRUE(gpu.deviceManager);
  EXPECT_EQ(gpu.name, "Discrete");
  EXPECT_EQ(gpu.deviceManager->device().get(), gpu.device.get());
  auto mt = gpu.device->GetImmediateContext()->queryMultithread();
  ASSERT_TRUE(mt);
  // The manager hands this device to other users, and Direct3D 11 does not guard an immediate
  // context against several threads unless this protection is on.
  EXPECT_TRUE(mt->GetMultithreadProtected());
  EXPECT_EQ(log.count("transcode: on the GPU 'Discrete', the fastest (also: Integrated)"), 1);
}

TEST_F(TranscodeGpuChoice, OneGpuListedTwiceIsOneCandidate) {
  std::vector<GpuCandidate> list;
  addGpuCandidate(list, withPci(adapter("iGPU", 0x8086, 7), 0));
  addGpuCandidate(list, adapter("iGPU", 0x8086, 8));  // no PCI address, same IDs
  addGpuCandidate(list, withPci(adapter("iGPU again", 0x8086, 9), 0));  // same address
  addGpuCandidate(list, adapter("Other", 0x1002, 10));
  foldUnaddressedCandidates(list);
  ASSERT_EQ(list.size(), 2u);
  // 9 joins 7 by PCI address; 8 has no address and waits for the fold, which goes by its IDs, so
  // it comes last. One output each makes 3.
  EXPECT_EQ(list[0].luids, (std::vector<std::uint64_t>{7, 9, 8}));
  EXPECT_EQ(list[0].outputs, 3);
  EXPECT_EQ(list[1].name, "Other");  // no address and no twin: stays
}

TEST_F(TranscodeGpuChoice, SoftwareAndBasicRenderAdaptersAreNoGpu) {
  testing::LogCapture log("transcode-gpu-none");
  os::DxgiAdapterDesc warp = adapter("Microsoft Basic Render Driver", 0x1414, 1);
  os::DxgiAdapterDesc soft = adapter("Software", 0x10de, 2);
  // The vendor is a real GPU's, so it is this flag that rules the adapter out; warp is refused
  // without it.
  soft.software = true;
  os::d3d11sim::setAdapters({warp, soft});
  TranscodeGpu gpu = chooseTranscodeGpu();
  EXPECT_FALSE(gpu.deviceManager);
  EXPECT_FALSE(gpu.device);
  EXPECT_TRUE(gpu.name.empty());
  EXPECT_EQ(log.count("transcode: on the GPU"), 0);
}

TEST_F(TranscodeGpuChoice, AnAdapterWithoutVideoSupportIsPassedOverAndNamed) {
  testing::LogCapture log("transcode-gpu-novideo");
  os::DxgiAdapterDesc first = adapter("Old GPU", 0x10de, 1);
  first.videoProcessor = false;
  os::d3d11sim::setAdapters({first, adapter("New GPU", 0x1002, 2)});
  TranscodeGpu gpu = chooseTranscodeGpu();
  EXPECT_EQ(gpu.name, "New GPU");
  EXPECT_EQ(log.count("transcode: on the GPU 'New GPU', the fastest (also: Old GPU) (Old GPU has "
                      "no video support)"),
            1);
}

TEST_F(TranscodeGpuChoice, DeviceCreationFailureLeavesNoGpu) {
  os::d3d11sim::setAdapters({adapter("Flaky", 0x10de, 1)});
  os::d3d11sim::failCalls(os::d3d11sim::Call::CreateDevice, os::DXGI_ERROR_UNSUPPORTED, 1);
  EXPECT_FALSE(chooseTranscodeGpu().deviceManager);
}

TEST(TranscodeGpuNames, NonAsciiBecomesQuestionMarks) {
  // Marks count UTF-16 units, not bytes: these three bytes are one unit and give one mark.
  EXPECT_EQ(asciiAdapterName("Radeon\xE2\x84\xA2 Graphics"), "Radeon? Graphics");
  EXPECT_EQ(asciiAdapterName("GPU \xF0\x9F\x98\x80"), "GPU ??");  // two UTF-16 units
  EXPECT_EQ(asciiAdapterName("tab\there"), "tab?here");
}

}  // namespace
}  // namespace halvit
