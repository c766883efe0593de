#pragma once
// A hardware encoder transform made of real software encoders (openh264 for
// H.264, libvpx for VP9, libaom for AV1), so what the hardware path sends
// decodes. Knobs make it behave like the transforms the encoder must
// survive: asynchronous with late or missing input requests, refusing the
// capture device, a media type or properties, keeping sequence headers out
// of keyframes, wrapping AV1 in IVF, reordering or mislabelling outputs,
// failing input, losing its device, never finishing a drain.
//
// Threads: driven by one thread at a time, like the real thing; the record
// is read by the test after the calls.
#include <cstdint>
#include <memory>
#include <set>
#include <vector>

#include "encode/encoder_clock.h"
#include "encode/hardware_inventory.h"
#include "os/encoder_transform.h"

namespace halvit::testing {

struct TransformKnobs {
  int codec = kCodecH264;
  bool async = false;
  bool d3d11Aware = false;
  bool failActivation = false;
  bool refuseD3DManager = false;
  // SetInputType fails while a device manager is set (the capture device is
  // refused; CPU input works).
  bool refuseInputWithDevice = false;
  os::HRESULT outputTypeResult = os::S_OK;
  os::HRESULT inputTypeResult = os::S_OK;
  os::HRESULT startOfStreamResult = os::S_OK;
  bool noCodecApi = false;
  bool noEventGenerator = false;
  std::set<os::CodecApiProperty> refusedProperties;
  bool providesSamples = true;

  // Asynchronous input requests: the delay before each request, in order
  // (the last one repeats); `neverRequestInput` sends none at all.
  std::vector<int> inputRequestDelaysMs = {0};
  bool neverRequestInput = false;
  bool neverCompleteDrain = false;

  // Keyframes lose their sequence header (H.264 SPS and PPS, AV1's OBU):
  // from output `stripSequenceHeaderFrom` on, or always when it moves to
  // the output type's blob (`sequenceHeaderInType`).
  int stripSequenceHeaderFrom = -1;
  bool sequenceHeaderInType = false;
  bool ivf = false;  // AV1 in IVF file and frame framing
  bool swapOutputPairs = false;  // the outputs of frames 0/1, 2/3, ... come out swapped
  int mislabelOutput = -1;       // this output (0-based) carries a time no input had
  int streamChangeAtOutput = -1; // announce a stream change before this output
  int failInputsFrom = -1;       // ProcessInput fails from this input (0-based) on
  os::HRESULT failInputResult = os::E_FAIL;
};

struct TransformRecord {
  int activations = 0;
  int shutdowns = 0;
  std::vector<os::MftMessage> messages;
  std::vector<std::pair<os::CodecApiProperty, os::PropVariant>> properties;  // every SetValue
  os::ComPtr<os::MfMediaType> outputType;
  os::ComPtr<os::MfMediaType> inputType;
  bool deviceManagerSet = false;
  bool asyncUnlocked = false;
  int textureInputs = 0;
  int cpuInputs = 0;
  std::vector<std::int64_t> inputTimes;
  int keyframesForced = 0;
  int outputs = 0;
  std::uint32_t encoderBitrate = 0;  // the software encoder's last target

  // The last value set for `property`, or -1 when never set.
  std::int64_t last(os::CodecApiProperty property) const;
  int count(os::CodecApiProperty property) const;
};

// One listed transform. Each activation makes a fresh transform with the
// knobs as they are then, so one process-wide machine serves many tests.
os::ComPtr<os::MfActivate> makeSimulatedTransform(std::shared_ptr<const TransformKnobs> knobs,
                                                  std::shared_ptr<TransformRecord> record,
                                                  std::shared_ptr<EncoderClock> clock);

}  // namespace halvit::testing
