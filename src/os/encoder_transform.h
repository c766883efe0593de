#pragma once
// Hardware encoder transforms as the encoder drives them: an activation
// object per listed transform, the transform with its attribute store, media
// types, stream messages, input and output calls, an optional codec-property
// interface and, for asynchronous transforms, an event queue.
//
// On this machine nothing real implements these: VA-API encode is not wired
// behind them and there is no GPU, so the platform lists no activatable
// transform. Tests implement them over software encoders.
//
// Threads: a transform is driven by one thread at a time; its event queue is
// polled by that thread, never waited on elsewhere.
#include <cstdint>

#include "os/d3d11.h"
#include "os/hresult.h"
#include "os/media_samples.h"

namespace halvit::os {

enum class MftMessage {
  CommandFlush,
  CommandDrain,
  SetD3DManager,  // parameter: the MfDxgiDeviceManager*, or 0 to take it back
  NotifyBeginStreaming,
  NotifyEndStreaming,
  NotifyEndOfStream,
  NotifyStartOfStream,
};

constexpr std::uint32_t MFT_OUTPUT_STREAM_PROVIDES_SAMPLES = 0x100;
constexpr std::uint32_t MFT_OUTPUT_STREAM_CAN_PROVIDE_SAMPLES = 0x200;

struct MftOutputStreamInfo {
  std::uint32_t flags = 0;
  std::uint32_t size = 0;  // bytes a caller-allocated output buffer needs
  std::uint32_t alignment = 0;
};

struct MftOutputDataBuffer {
  std::uint32_t streamId = 0;
  ComPtr<MfSample> sample;  // in: the caller's sample; out: the transform's
  std::uint32_t status = 0;
  int events = 0;           // events handed back with the output (released by the caller)
};

enum class MediaEventType : std::uint32_t {
  METransformUnknown = 600,
  METransformNeedInput = 601,
  METransformHaveOutput = 602,
  METransformDrainComplete = 603,
  METransformMarker = 604,
};

struct MfMediaEvent {
  MediaEventType type = MediaEventType::METransformUnknown;
  HRESULT status = S_OK;
};

constexpr std::uint32_t MF_EVENT_FLAG_NO_WAIT = 1;

class MfMediaEventGenerator : public RefCounted {
 public:
  // With MF_EVENT_FLAG_NO_WAIT: MF_E_NO_EVENTS_AVAILABLE when the queue is
  // empty. Without it the call would block; this layer only polls.
  virtual HRESULT GetEvent(std::uint32_t flags, MfMediaEvent* event) = 0;
};

enum class CodecApiProperty {
  AVEncCommonRateControlMode,
  AVEncCommonMeanBitRate,
  AVEncCommonMaxBitRate,
  AVEncCommonBufferSize,
  AVEncCommonQualityVsSpeed,
  AVEncVideoMaxQP,
  AVEncH264CABACEnable,
  AVEncMPVDefaultBPictureCount,
  AVEncMPVGOPSize,
  AVLowLatencyMode,
  AVEncCommonRealTime,
  AVEncVideoForceKeyFrame,
};

enum class VarType { VT_UI4, VT_BOOL };

struct PropVariant {
  VarType vt = VarType::VT_UI4;
  std::uint32_t ulVal = 0;
  bool boolVal = false;
  static PropVariant ui4(std::uint32_t v) { return {VarType::VT_UI4, v, false}; }
  static PropVariant boolean(bool v) { return {VarType::VT_BOOL, 0, v}; }
};

class CodecApi : public RefCounted {
 public:
  virtual HRESULT SetValue(CodecApiProperty property, const PropVariant& value) = 0;
};

class MfTransform : public RefCounted {
 public:
  virtual HRESULT GetAttributes(ComPtr<MfAttributes>* out) = 0;
  virtual HRESULT SetOutputType(std::uint32_t stream, MfMediaType* type, std::uint32_t flags) = 0;
  virtual HRESULT SetInputType(std::uint32_t stream, MfMediaType* type, std::uint32_t flags) = 0;
  virtual HRESULT GetOutputCurrentType(std::uint32_t stream, ComPtr<MfMediaType>* out) = 0;
  virtual HRESULT GetOutputAvailableType(std::uint32_t stream, std::uint32_t index,
                                         ComPtr<MfMediaType>* out) = 0;
  virtual HRESULT GetOutputStreamInfo(std::uint32_t stream, MftOutputStreamInfo* info) = 0;
  virtual HRESULT ProcessMessage(MftMessage message, std::uintptr_t parameter) = 0;
  virtual HRESULT ProcessInput(std::uint32_t stream, MfSample* sample, std::uint32_t flags) = 0;
  virtual HRESULT ProcessOutput(std::uint32_t flags, std::uint32_t count,
                                MftOutputDataBuffer* buffers, std::uint32_t* status) = 0;
  // The transform's other interfaces; null when it does not offer them.
  virtual ComPtr<CodecApi> queryCodecApi() = 0;
  virtual ComPtr<MfMediaEventGenerator> queryEventGenerator() = 0;
};

// One listed transform, not yet made.
class MfActivate : public RefCounted {
 public:
  virtual HRESULT ActivateObject(ComPtr<MfTransform>* out) = 0;
  virtual HRESULT ShutdownObject() = 0;
};

}  // namespace halvit::os
