/*
 * Plays a hardware encoder transform for tests by running software encoders behind Media
 * Foundation style interfaces. An activation builds one transform from the knobs; the client sets
 * the output type, then the input type, starts the stream and feeds NV12 samples. Each accepted
 * sample goes to the encoder, whose callback reshapes the result and queues it for
 * ProcessOutput(). In async mode, input requests and outputs are announced through an event queue
 * that the client polls, and the clock decides when requests fall due. What happened is written to
 * a record shared with the test.
 */
#include "simulated_encoder_transform.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <optional>

#include "api/video/i420_buffer.h"
#include "capture/d3d11_device.h"
#include "codec_harness.h"
#include "encode/av1_encoder.h"
#include "encode/av1_obu.h"
#include "libyuv/convert.h"
#include "media/base/codec.h"
#include "media/base/media_constants.h"
#include "modules/video_coding/codecs/h264/include/h264.h"
#include "modules/video_coding/codecs/vp9/include/vp9.h"

namespace halvit::testing {

using os::ComPtr;
using os::HRESULT;

// Searches from the newest entry back: after 1000000 and then 500000 for one property the result
// is 500000. Refused settings are found too, since setValue() records before it refuses. -1 means
// the property was not set.
std::int64_t TransformRecord::last(os::CodecApiProperty property) const {
  for (auto it = properties.rbegin(); it != properties.rend(); ++it)
    if (it->first == property)
      return it->second.vt == os::VarType::VT_BOOL ? it->second.boolVal : it->second.ulVal;
  return -1;
}

int TransformRecord::count(os::CodecApiProperty property) const {
  return static_cast<int>(std::count_if(properties.begin(), properties.end(),
                                        [&](const auto& p) { return p.first == property; }));
}

namespace {

// One encoded frame waiting for ProcessOutput(); time is that of the input sample it came from.
struct Output {
  std::vector<std::uint8_t> bytes;
  bool keyframe = false;
  std::int64_t time = 0;
};

// Low byte first: 0x0102 written as 4 bytes gives 02 01 00 00.
void appendLe(std::vector<std::uint8_t>& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

class SoftwareBackedTransform;

// Forwards settings to the transform. Its reference keeps the transform alive while a client holds
// this interface, even if the client has dropped the transform itself.
class SimulatedCodecApi final : public os::CodecApi {
 public:
  explicit SimulatedCodecApi(SoftwareBackedTransform* owner);
  ~SimulatedCodecApi() override;
  HRESULT SetValue(os::CodecApiProperty property, const os::PropVariant& value) override;

 private:
  SoftwareBackedTransform* owner_;  // holds a reference
};

// Exposes the transform's event queue, under the same ownership rule as SimulatedCodecApi.
class SimulatedEvents final : public os::MfMediaEventGenerator {
 public:
  explicit SimulatedEvents(SoftwareBackedTransform* owner);
  ~SimulatedEvents() override;
  HRESULT GetEvent(std::uint32_t flags, os::MfMediaEvent* event) override;

 private:
  SoftwareBackedTransform* owner_;  // holds a reference
};

// Transform and encoder callback in one object. requestsOut_ is the input credit and outputs_
// holds finished frames; async mode pairs each new credit with a NeedInput event and each queued
// frame with a HaveOutput event. The knobs are copied at construction, so a later change to the
// shared ones cannot reach a running transform.
class SoftwareBackedTransform final : public os::MfTransform, public webrtc::EncodedImageCallback {
 public:
  SoftwareBackedTransform(const TransformKnobs& knobs, std::shared_ptr<TransformRecord> record,
                     std::shared_ptr<EncoderClock> clock)
      : knobs_(knobs), record_(std::move(record)), clock_(std::move(clock)) {
    os::MFCreateAttributes(&attributes_);
    attributes_->SetUINT32(os::MfKey::TransformAsync, knobs_.async ? 1 : 0);
    attributes_->SetUINT32(os::MfKey::D3D11Aware, knobs_.d3d11Aware ? 1 : 0);
  }
  // Release() lets the encoder free its codec state before the unique_ptr deletes it. The pointer
  // is null if no input was ever encoded.
  ~SoftwareBackedTransform() override {
    if (encoder_) encoder_->Release();
  }

  // Makes the type, message, streaming and event calls return MF_E_SHUTDOWN for a client that
  // still holds a reference.
  void shutdown() { shutDown_ = true; }

  // Hands out the live attribute store, not a copy: ProcessMessage() reads back the
  // TransformAsyncUnlock value written into it.
  HRESULT GetAttributes(ComPtr<os::MfAttributes>* out) override {
    *out = attributes_;
    return os::S_OK;
  }

  HRESULT SetOutputType(std::uint32_t, os::MfMediaType* type, std::uint32_t) override {
    if (shutDown_) return os::MF_E_SHUTDOWN;
    if (os::failed(knobs_.outputTypeResult)) return knobs_.outputTypeResult;
    if (type->uint32Or(os::MfKey::Subtype, 0) != static_cast<std::uint32_t>(subtype()))
      return os::MF_E_INVALIDMEDIATYPE;
    // Copied so that later edits to the client's own type object do not change the negotiated one.
    outputType_ = copyOf(type);
    record_->outputType = outputType_;
    return os::S_OK;
  }

  HRESULT SetInputType(std::uint32_t, os::MfMediaType* type, std::uint32_t) override {
    if (shutDown_) return os::MF_E_SHUTDOWN;
    // Enforces the order of negotiation: output type first, then input type.
    if (!outputType_) return os::MF_E_TRANSFORM_TYPE_NOT_SET;
    if (os::failed(knobs_.inputTypeResult)) return knobs_.inputTypeResult;
    // Applies only while a device manager is set, so a transform without one can still accept the
    // same type.
    if (knobs_.refuseInputWithDevice && manager_) return os::MF_E_INVALIDMEDIATYPE;
    if (type->uint32Or(os::MfKey::Subtype, 0) != static_cast<std::uint32_t>(os::MfSubtype::NV12))
      return os::MF_E_INVALIDMEDIATYPE;
    inputType_ = copyOf(type);
    record_->inputType = inputType_;
    return os::S_OK;
  }

  HRESULT GetOutputCurrentType(std::uint32_t, ComPtr<os::MfMediaType>* out) override {
    if (!outputType_) return os::MF_E_TRANSFORM_TYPE_NOT_SET;
    *out = outputType_;
    return os::S_OK;
  }

  HRESULT GetOutputAvailableType(std::uint32_t, std::uint32_t index,
                                 ComPtr<os::MfMediaType>* out) override {
    // Only the negotiated type is on offer, and only once it is set. The copy includes a sequence
    // header that shape() has stored in it.
    if (index > 0 || !outputType_) return os::MF_E_NO_MORE_TYPES;
    *out = copyOf(outputType_.get());
    return os::S_OK;
  }

  HRESULT GetOutputStreamInfo(std::uint32_t, os::MftOutputStreamInfo* info) override {
    info->flags = knobs_.providesSamples ? os::MFT_OUTPUT_STREAM_PROVIDES_SAMPLES : 0;
    info->size = 4096;
    return os::S_OK;
  }

  HRESULT ProcessMessage(os::MftMessage message, std::uintptr_t parameter) override {
    if (shutDown_) return os::MF_E_SHUTDOWN;
    // Recorded before it is handled, so a refused message shows up as well.
    record_->messages.push_back(message);
    switch (message) {
      case os::MftMessage::SetD3DManager:
        if (knobs_.refuseD3DManager) return os::E_NOTIMPL;
        // The message carries the manager pointer as an integer. It is kept because readInput()
        // needs the manager's device.
        manager_ = ComPtr<os::MfDxgiDeviceManager>::share(
            reinterpret_cast<os::MfDxgiDeviceManager*>(parameter));
        record_->deviceManagerSet = static_cast<bool>(manager_);
        return os::S_OK;
      case os::MftMessage::NotifyStartOfStream:
        if (os::failed(knobs_.startOfStreamResult)) return knobs_.startOfStreamResult;
        // Notes the unlock as it stands at stream start; the stream starts with or without it.
        if (attributes_->uint32Or(os::MfKey::TransformAsyncUnlock, 0) != 0)
          record_->asyncUnlocked = true;
        // Schedules the first request; ProcessInput() schedules the next one after each accepted
        // input.
        scheduleInputRequest();
        return os::S_OK;
      case os::MftMessage::CommandFlush:
        outputs_.clear();
        held_.reset();
        return os::S_OK;
      case os::MftMessage::CommandDrain:
        // A frame held back for swapping may get no partner once the client drains, so it is
        // released here. This comes before the completion event, so an async client sees
        // HaveOutput first.
        if (held_) {
          emit(std::move(*held_));
          held_.reset();
        }
        if (knobs_.async && !knobs_.neverCompleteDrain)
          events_.push_back(os::MediaEventType::METransformDrainComplete);
        return os::S_OK;
      default:
        return os::S_OK;
    }
  }

  HRESULT ProcessInput(std::uint32_t, os::MfSample* sample, std::uint32_t) override {
    if (shutDown_) return os::MF_E_SHUTDOWN;
    if (!inputType_) return os::MF_E_TRANSFORM_TYPE_NOT_SET;
    // An async transform takes one input per delivered request. A sync one takes input only when
    // its finished frames have been collected.
    if (knobs_.async) {
      if (requestsOut_ == 0) return os::MF_E_NOTACCEPTING;
    } else if (!outputs_.empty()) {
      return os::MF_E_NOTACCEPTING;
    }
    // inputIndex_ counts accepted inputs and a failed one does not advance it. With a knob of 2,
    // inputs 0 and 1 pass and later attempts keep failing; a negative knob turns this off.
    if (knobs_.failInputsFrom >= 0 && inputIndex_ >= knobs_.failInputsFrom)
      return knobs_.failInputResult;
    std::int64_t time = 0;
    if (os::failed(sample->GetSampleTime(&time))) return os::E_INVALIDARG;
    ComPtr<os::MfMediaBuffer> buffer;
    if (os::failed(sample->GetBufferByIndex(0, &buffer))) return os::E_INVALIDARG;
    std::vector<std::uint8_t> nv12;
    if (HRESULT hr = readInput(buffer.get(), nv12); os::failed(hr)) return hr;
    // The credit is spent only after the sample has been read, so a rejected sample leaves it
    // available for another try.
    if (knobs_.async) --requestsOut_;
    ++inputIndex_;
    record_->inputTimes.push_back(time);
    encode(nv12, time);
    if (knobs_.async) scheduleInputRequest();
    return os::S_OK;
  }

  HRESULT ProcessOutput(std::uint32_t, std::uint32_t count, os::MftOutputDataBuffer* buffers,
                        std::uint32_t* status) override {
    if (shutDown_) return os::MF_E_SHUTDOWN;
    if (count != 1 || buffers == nullptr) return os::E_INVALIDARG;
    *status = 0;
    if (outputs_.empty()) return os::MF_E_TRANSFORM_NEED_MORE_INPUT;
    // Reported before the frame is taken, so the frame stays queued for the next call. The flag is
    // needed because the output count does not advance here and the comparison would match again.
    if (record_->outputs == knobs_.streamChangeAtOutput && !streamChanged_) {
      streamChanged_ = true;
      return os::MF_E_TRANSFORM_STREAM_CHANGE;
    }
    Output out = std::move(outputs_.front());
    outputs_.pop_front();
    // One unit off is enough for the output time to differ from its input's.
    if (record_->outputs == knobs_.mislabelOutput) out.time += 1;
    ++record_->outputs;

    ComPtr<os::MfSample> sample = buffers[0].sample;
    ComPtr<os::MfMediaBuffer> memory;
    // With this knob the transform allocates a buffer of exactly the frame's size; otherwise the
    // client's sample must bring one that is large enough.
    if (knobs_.providesSamples) {
      os::MFCreateSample(&sample);
      os::MFCreateMemoryBuffer(static_cast<std::uint32_t>(out.bytes.size()), &memory);
      sample->AddBuffer(memory.get());
    } else if (!sample || os::failed(sample->GetBufferByIndex(0, &memory)) ||
               memory->maxLength() < out.bytes.size()) {
      return os::E_INVALIDARG;
    }
    std::uint8_t* data = nullptr;
    memory->Lock(&data, nullptr, nullptr);
    std::memcpy(data, out.bytes.data(), out.bytes.size());
    memory->Unlock();
    memory->SetCurrentLength(static_cast<std::uint32_t>(out.bytes.size()));
    sample->SetSampleTime(out.time);
    sample->SetUINT32(os::MfKey::CleanPoint, out.keyframe ? 1 : 0);
    buffers[0].sample = sample;
    return os::S_OK;
  }

  ComPtr<os::CodecApi> queryCodecApi() override {
    if (knobs_.noCodecApi) return nullptr;
    return ComPtr<os::CodecApi>::attach(new SimulatedCodecApi(this));
  }

  // A sync transform has no events to offer, so it returns null just as the missing-generator knob
  // does.
  ComPtr<os::MfMediaEventGenerator> queryEventGenerator() override {
    if (!knobs_.async || knobs_.noEventGenerator) return nullptr;
    return ComPtr<os::MfMediaEventGenerator>::attach(new SimulatedEvents(this));
  }

  HRESULT setValue(os::CodecApiProperty property, const os::PropVariant& value) {
    record_->properties.emplace_back(property, value);
    if (knobs_.refusedProperties.count(property)) return os::E_INVALIDARG;
    // Stays set until encode() consumes it: two requests before one input count as two in the
    // record but mark a single frame.
    if (property == os::CodecApiProperty::AVEncVideoForceKeyFrame) {
      forceKeyframe_ = true;
      ++record_->keyframesForced;
    }
    if (property == os::CodecApiProperty::AVEncCommonMeanBitRate) {
      bitrate_ = value.ulVal;
      // Before the first input there is no encoder yet; ensureEncoder() picks up the stored rate
      // later.
      if (encoder_) applyRates();
    }
    return os::S_OK;
  }

  HRESULT getEvent(std::uint32_t flags, os::MfMediaEvent* event) {
    if (shutDown_) return os::MF_E_SHUTDOWN;
    // Time is looked at only when the client polls: a request due at 5 ms becomes an event at the
    // first poll from 5 ms on. It joins behind events already queued, and one event is returned
    // per call.
    if (requestDue_ >= 0 && clock_->nowNs() >= requestDue_) {
      requestDue_ = -1;
      ++requestsOut_;
      events_.push_back(os::MediaEventType::METransformNeedInput);
    }
    if (events_.empty()) return os::MF_E_NO_EVENTS_AVAILABLE;
    event->type = events_.front();
    event->status = os::S_OK;
    events_.pop_front();
    return os::S_OK;
  }

  // EncodedImageCallback of the software encoder.
  Result OnEncodedImage(const webrtc::EncodedImage& image,
                        const webrtc::CodecSpecificInfo*) override {
    Output out;
    out.bytes.assign(image.data(), image.data() + image.size());
    out.keyframe = image._frameType == webrtc::VideoFrameType::kVideoFrameKey;
    // The frame given to the encoder is built from an index, not the sample time, so encode()
    // leaves the time in currentTime_ for this callback.
    out.time = currentTime_;
    shape(out);
    // Frames 0 and 1 leave as 1, 0, and frames 2 and 3 as 3, 2. The even frame waits in held_
    // until the next one arrives or a drain releases it. encodedCount_ advances last, so here it
    // is the zero-based index of this frame.
    if (knobs_.swapOutputPairs && !held_ && encodedCount_ % 2 == 0) {
      held_ = std::move(out);
    } else {
      emit(std::move(out));
      if (held_) {
        emit(std::move(*held_));
        held_.reset();
      }
    }
    ++encodedCount_;
    return Result(Result::OK);
  }

 private:
  // A codec that is neither VP9 nor AV1 falls back to H264, as in ensureEncoder(); the two choices
  // must agree.
  os::MfSubtype subtype() const {
    return knobs_.codec == kCodecVp9   ? os::MfSubtype::VP90
           : knobs_.codec == kCodecAv1 ? os::MfSubtype::AV1
                                       : os::MfSubtype::H264;
  }

  // Copies a fixed list of keys and leaves absent ones absent. Anything else is dropped, so an
  // attribute that a test wants to see in the record has to be listed here.
  static ComPtr<os::MfMediaType> copyOf(os::MfMediaType* type) {
    ComPtr<os::MfMediaType> copy;
    os::MFCreateMediaType(&copy);
    for (os::MfKey key : {os::MfKey::MajorType, os::MfKey::Subtype, os::MfKey::AvgBitrate,
                          os::MfKey::InterlaceMode, os::MfKey::Mpeg2Profile,
                          os::MfKey::AllSamplesIndependent, os::MfKey::MaxKeyframeSpacing}) {
      std::uint32_t v = 0;
      if (os::succeeded(type->GetUINT32(key, &v))) copy->SetUINT32(key, v);
    }
    for (os::MfKey key : {os::MfKey::FrameSize, os::MfKey::FrameRate, os::MfKey::PixelAspectRatio}) {
      std::uint64_t v = 0;
      if (os::succeeded(type->GetUINT64(key, &v))) copy->SetUINT64(key, v);
    }
    std::vector<std::uint8_t> blob;
    if (os::succeeded(type->GetBlob(os::MfKey::MpegSequenceHeader, &blob)))
      copy->SetBlob(os::MfKey::MpegSequenceHeader, blob.data(), blob.size());
    return copy;
  }

  // FrameSize packs the width in the high 32 bits and the height in the low 32: 1280x720 is 1280
  // << 32 | 720. These helpers need inputType_, which ProcessInput() checks first.
  int width() const { return static_cast<int>(frameSize() >> 32); }
  int height() const { return static_cast<int>(frameSize() & 0xFFFFFFFFu); }
  std::uint64_t frameSize() const {
    std::uint64_t v = 0;
    inputType_->GetUINT64(os::MfKey::FrameSize, &v);
    return v;
  }
  // The high half of FrameRate is the numerator, so 30/1 gives 30. A missing rate gives 1, which
  // keeps zero away from the encoder settings.
  int fps() const {
    std::uint64_t v = 0;
    inputType_->GetUINT64(os::MfKey::FrameRate, &v);
    return std::max(1, static_cast<int>(v >> 32));
  }

  // Delays of {5, 0} make the first request due 5 ms (5000000 ns) after scheduling and later ones
  // due at once, because the last entry repeats. An empty list means no delay. getEvent() turns
  // the due time into an event.
  void scheduleInputRequest() {
    if (!knobs_.async || knobs_.neverRequestInput) return;
    const auto& delays = knobs_.inputRequestDelaysMs;
    const int delay = delays.empty() ? 0
                      : requestIndex_ < delays.size() ? delays[requestIndex_]
                                                      : delays.back();
    ++requestIndex_;
    requestDue_ = clock_->nowNs() + static_cast<std::int64_t>(delay) * 1'000'000;
  }

  HRESULT readInput(os::MfMediaBuffer* buffer, std::vector<std::uint8_t>& nv12) {
    // NV12 is a full-size luma plane plus chroma at half that size: 1280x720 takes 1382400 bytes.
    const std::size_t size = static_cast<std::size_t>(width()) * height() * 3 / 2;
    if (os::D3D11Texture2D* texture = buffer->texture()) {
      if (!manager_) return os::E_INVALIDARG;
      ComPtr<os::D3D11Device> device = manager_->device();
      // Direct3D copies only between resources of one device, so the texture must belong to the
      // manager's device.
      if (texture->device() != device.get()) return os::E_INVALIDARG;
      // A lost device is reported with its own code, so the client can tell it from a bad sample.
      if (HRESULT removed = device->GetDeviceRemovedReason(); removed != os::S_OK) return removed;
      const auto& desc = texture->desc();
      if (desc.width != width() || desc.height != height()) return os::E_INVALIDARG;
      os::D3D11Texture2DDesc stagingDesc = desc;
      // The CPU reads through a staging copy, which Direct3D 11 allows only without bind flags.
      stagingDesc.usage = os::D3D11Usage::Staging;
      stagingDesc.bindFlags = 0;
      stagingDesc.cpuAccessFlags = os::D3D11_CPU_ACCESS_READ;
      ComPtr<os::D3D11Texture2D> staging;
      if (HRESULT hr = device->CreateTexture2D(stagingDesc, &staging); os::failed(hr)) return hr;
      ComPtr<os::D3D11DeviceContext> context = device->GetImmediateContext();
      // The immediate context is not thread-safe. The lock lasts until this branch returns, so it
      // covers the copy, the map, the row reads and the unmap.
      auto lock = lockSharedD3D11Context(context.get());
      context->CopyResource(staging.get(), texture);
      os::D3D11MappedSubresource mapped;
      if (HRESULT hr = context->Map(staging.get(), 0, &mapped); os::failed(hr)) return hr;
      nv12.resize(size);
      // Luma rows plus half as many chroma rows: 1080 for a height of 720. They are copied one at
      // a time because rowPitch can be larger than the width, while nv12 is packed tightly.
      const int rows = height() + height() / 2;
      for (int r = 0; r < rows; ++r)
        std::memcpy(nv12.data() + static_cast<std::size_t>(r) * width(),
                    mapped.data + static_cast<std::size_t>(r) * mapped.rowPitch, width());
      context->Unmap(staging.get(), 0);
      ++record_->textureInputs;
      return os::S_OK;
    }
    std::uint8_t* data = nullptr;
    std::uint32_t length = 0;
    if (HRESULT hr = buffer->Lock(&data, nullptr, &length); os::failed(hr)) return hr;
    // Extra bytes at the end are ignored and a short buffer is refused. The refusal waits until
    // after Unlock() so the buffer is not left locked.
    const bool whole = length >= size;
    if (whole) nv12.assign(data, data + size);
    buffer->Unlock();
    if (!whole) return os::E_INVALIDARG;
    ++record_->cpuInputs;
    return os::S_OK;
  }

  // Runs at the first input, when the size and frame rate are known from the input type. A bitrate
  // of 2500000 set before then starts the encoder at 2500 kbps; with none set it starts at 2000.
  void ensureEncoder() {
    if (encoder_) return;
    const int w = width(), h = height();
    webrtc::VideoCodecType type = webrtc::kVideoCodecH264;
    if (knobs_.codec == kCodecVp9) {
      type = webrtc::kVideoCodecVP9;
      encoder_ = webrtc::VP9Encoder::Create();
    } else if (knobs_.codec == kCodecAv1) {
      type = webrtc::kVideoCodecAV1;
      encoder_ = createAv1Encoder();
    } else {
      cricket::VideoCodec codec(cricket::kH264CodecName);
      codec.SetParam(cricket::kH264FmtpPacketizationMode, "1");
      encoder_ = webrtc::H264Encoder::Create(codec);
    }
    const int startKbps = bitrate_ ? static_cast<int>(bitrate_ / 1000) : 2000;
    webrtc::VideoCodec settings = makeCodecSettings(type, w, h, startKbps, fps());
    settings.mode = webrtc::VideoCodecMode::kRealtimeVideo;
    // The encoder must be initialised before it gets rates, and needs its callback before the
    // first frame. It holds a plain pointer to this object, which owns it.
    encoder_->InitEncode(&settings, encoderSettings());
    encoder_->RegisterEncodeCompleteCallback(this);
    applyRates();
  }

  void applyRates() {
    // The default equals the 2000 kbps start rate in ensureEncoder().
    const std::uint32_t bps = bitrate_ ? bitrate_ : 2'000'000;
    encoder_->SetRates(rates(bps, fps()));
    record_->encoderBitrate = bps;
  }

  void encode(const std::vector<std::uint8_t>& nv12, std::int64_t time) {
    ensureEncoder();
    const int w = width(), h = height();
    auto i420 = webrtc::I420Buffer::Create(w, h);
    // The interleaved chroma starts right after the w * h luma bytes, at 921600 for 1280x720.
    libyuv::NV12ToI420(nv12.data(), w, nv12.data() + static_cast<std::size_t>(w) * h, w,
                       i420->MutableDataY(), i420->StrideY(), i420->MutableDataU(),
                       i420->StrideU(), i420->MutableDataV(), i420->StrideV(), w, h);
    std::vector<webrtc::VideoFrameType> types = {forceKeyframe_
                                                     ? webrtc::VideoFrameType::kVideoFrameKey
                                                     : webrtc::VideoFrameType::kVideoFrameDelta};
    // Cleared for the next input; the request has already been copied into types.
    forceKeyframe_ = false;
    currentTime_ = time;
    // ProcessInput() has already advanced inputIndex_, so the first frame is built with index 1.
    encoder_->Encode(makeVideoFrame(i420, static_cast<int>(inputIndex_), fps()), &types);
  }

  // The output as the knobs make this transform write it.
  void shape(Output& out) {
    // Either knob removes the header from keyframes: the first from each of them, the second from
    // encoded frame N on, counting from zero. Only the first also publishes the header in the
    // output type.
    const bool strip = knobs_.sequenceHeaderInType || (knobs_.stripSequenceHeaderFrom >= 0 &&
                                                        encodedCount_ >= knobs_.stripSequenceHeaderFrom);
    if (out.keyframe && strip) {
      std::vector<std::uint8_t> header = knobs_.codec == kCodecAv1 ? takeAv1Header(out.bytes)
                                                                   : takeH264Header(out.bytes);
      // An empty result means no header was found, and the one already stored in the type is kept.
      if (knobs_.sequenceHeaderInType && !header.empty())
        outputType_->SetBlob(os::MfKey::MpegSequenceHeader, header.data(), header.size());
    }
    if (knobs_.codec == kCodecAv1 && knobs_.ivf) {
      std::vector<std::uint8_t> framed;
      // The IVF stream header is written once, ahead of the first frame. Its fields add up to 32
      // bytes, the length it states about itself.
      if (!ivfStarted_) {
        ivfStarted_ = true;
        framed = {'D', 'K', 'I', 'F'};
        appendLe(framed, 0, 2);
        appendLe(framed, 32, 2);
        framed.insert(framed.end(), {'A', 'V', '0', '1'});
        appendLe(framed, static_cast<std::uint64_t>(width()), 2);
        appendLe(framed, static_cast<std::uint64_t>(height()), 2);
        appendLe(framed, static_cast<std::uint64_t>(fps()), 4);
        appendLe(framed, 1, 4);
        appendLe(framed, 0, 8);
      }
      // Each frame gets 12 bytes in front, a 4-byte size and an 8-byte time, so 1000 bytes become
      // 1012. The size is taken after header stripping and therefore matches the payload that
      // follows.
      appendLe(framed, out.bytes.size(), 4);
      appendLe(framed, static_cast<std::uint64_t>(out.time), 8);
      framed.insert(framed.end(), out.bytes.begin(), out.bytes.end());
      out.bytes = std::move(framed);
    }
  }

  // Removes SPS and PPS; gives them back with their start codes.
  static std::vector<std::uint8_t> takeH264Header(std::vector<std::uint8_t>& au) {
    std::vector<std::size_t> starts;
    // Stopping three bytes before the end guarantees that the type byte after each start code
    // exists.
    for (std::size_t i = 0; i + 3 < au.size(); ++i)
      if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1) starts.push_back(i);
    std::vector<std::uint8_t> header, rest;
    std::size_t from = 0;
    for (std::size_t n = 0; n < starts.size(); ++n) {
      // A four-byte start code keeps its leading zero with its unit.
      std::size_t begin = starts[n] > 0 && au[starts[n] - 1] == 0 ? starts[n] - 1 : starts[n];
      begin = std::max(begin, from);
      const std::size_t end =
          n + 1 < starts.size()
              ? (starts[n + 1] > 0 && au[starts[n + 1] - 1] == 0 ? starts[n + 1] - 1 : starts[n + 1])
              : au.size();
      // The low five bits are the NAL unit type: 0x67 gives 7 (SPS) and 0x68 gives 8 (PPS), which
      // go to the header, while 0x65 gives 5, a keyframe slice, and stays.
      const int type = au[starts[n] + 3] & 0x1F;
      auto& to = type == 7 || type == 8 ? header : rest;
      to.insert(to.end(), au.begin() + static_cast<std::ptrdiff_t>(begin),
                au.begin() + static_cast<std::ptrdiff_t>(end));
      from = end;
    }
    au = std::move(rest);
    return header;
  }

  // Removes the sequence-header OBU; gives it back as a configuration record.
  static std::vector<std::uint8_t> takeAv1Header(std::vector<std::uint8_t>& tu) {
    std::vector<Av1ObuInfo> obus;
    // Data that does not parse stays as it is, and the empty result tells shape() there is nothing
    // to publish.
    if (!parseAv1Obus(tu.data(), tu.size(), obus)) return {};
    std::vector<std::uint8_t> record, rest;
    for (const Av1ObuInfo& obu : obus) {
      const auto begin = tu.begin() + static_cast<std::ptrdiff_t>(obu.offset);
      const auto end = begin + static_cast<std::ptrdiff_t>(obu.totalSize);
      // Only the first sequence header is taken, placed whole after four fixed bytes; a repeated
      // one stays in the stream.
      if (obu.type == kAv1ObuSequenceHeader && record.empty()) {
        record = {0x81, 0x00, 0x0C, 0x00};
        record.insert(record.end(), begin, end);
      } else {
        rest.insert(rest.end(), begin, end);
      }
    }
    // The loop's iterators point into tu, so it is replaced only when the loop is done.
    tu = std::move(rest);
    return record;
  }

  void emit(Output out) {
    outputs_.push_back(std::move(out));
    if (knobs_.async) events_.push_back(os::MediaEventType::METransformHaveOutput);
  }

  TransformKnobs knobs_;
  std::shared_ptr<TransformRecord> record_;
  std::shared_ptr<EncoderClock> clock_;
  ComPtr<os::MfAttributes> attributes_;
  ComPtr<os::MfMediaType> outputType_;
  ComPtr<os::MfMediaType> inputType_;
  ComPtr<os::MfDxgiDeviceManager> manager_;
  std::unique_ptr<webrtc::VideoEncoder> encoder_;
  std::uint32_t bitrate_ = 0;
  bool forceKeyframe_ = false;
  bool shutDown_ = false;
  bool streamChanged_ = false;
  bool ivfStarted_ = false;
  std::int64_t currentTime_ = 0;
  std::int64_t inputIndex_ = 0;
  // Counts encoder callbacks, whereas inputIndex_ counts accepted inputs; an input that yields no
  // frame advances only the latter.
  int encodedCount_ = 0;
  std::deque<Output> outputs_;
  std::optional<Output> held_;
  std::deque<os::MediaEventType> events_;
  // Requests issued and not yet used up by an accepted input.
  int requestsOut_ = 0;
  // Clock time in nanoseconds at which the next request falls due; -1 when none is pending.
  std::int64_t requestDue_ = -1;
  std::size_t requestIndex_ = 0;
};

SimulatedCodecApi::SimulatedCodecApi(SoftwareBackedTransform* owner) : owner_(owner) {
  owner_->AddRef();
}
SimulatedCodecApi::~SimulatedCodecApi() { owner_->Release(); }
HRESULT SimulatedCodecApi::SetValue(os::CodecApiProperty property, const os::PropVariant& value) {
  return owner_->setValue(property, value);
}

SimulatedEvents::SimulatedEvents(SoftwareBackedTransform* owner) : owner_(owner) { owner_->AddRef(); }
SimulatedEvents::~SimulatedEvents() { owner_->Release(); }
HRESULT SimulatedEvents::GetEvent(std::uint32_t flags, os::MfMediaEvent* event) {
  return owner_->getEvent(flags, event);
}

// Builds the transform on demand and keeps its own reference, through which ShutdownObject() can
// reach a transform the client also holds.
class SimulatedActivate final : public os::MfActivate {
 public:
  SimulatedActivate(std::shared_ptr<const TransformKnobs> knobs,
                    std::shared_ptr<TransformRecord> record, std::shared_ptr<EncoderClock> clock)
      : knobs_(std::move(knobs)), record_(std::move(record)), clock_(std::move(clock)) {}

  HRESULT ActivateObject(ComPtr<os::MfTransform>* out) override {
    // Counted before the failure knob is checked, so failed attempts are included.
    ++record_->activations;
    if (knobs_->failActivation) return os::E_FAIL;
    transform_ = ComPtr<SoftwareBackedTransform>::attach(
        new SoftwareBackedTransform(*knobs_, record_, clock_));
    *out = ComPtr<os::MfTransform>::share(transform_.get());
    return os::S_OK;
  }

  HRESULT ShutdownObject() override {
    ++record_->shutdowns;
    // The transform is marked first and released second: a client may keep it alive, and must then
    // get MF_E_SHUTDOWN from it. The pointer is null if activation never succeeded or shutdown
    // already ran.
    if (transform_) transform_->shutdown();
    transform_.reset();
    return os::S_OK;
  }

 private:
  std::shared_ptr<const TransformKnobs> knobs_;
  std::shared_ptr<TransformRecord> record_;
  std::shared_ptr<EncoderClock> clock_;
  ComPtr<SoftwareBackedTransform> transform_;
};

}  // namespace

// Creates only the activation object; the transform comes with ActivateObject(). All three
// pointers must be non-null, since activation, recording and request timing dereference them. A
// record passed to several activations accumulates across them.
ComPtr<os::MfActivate> makeSimulatedTransform(std::shared_ptr<const TransformKnobs> knobs,
                                              std::shared_ptr<TransformRecord> record,
                                              std::shared_ptr<EncoderClock> clock) {
  return ComPtr<os::MfActivate>::attach(
      new SimulatedActivate(std::move(knobs), std::move(record), std::move(clock)));
}

}  // namespace halvit::testing
