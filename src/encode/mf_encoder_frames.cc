// The hardware encoder's frame path: frames in as GPU textures or NV12
// samples, input paced against an asynchronous transform's requests, and
// outputs matched to their frames, repaired and handed to the library.
#include <algorithm>

#include "api/video/encoded_image.h"
#include "capture/frame_adapters.h"
#include "diagnostics/log.h"
#include "encode/mf_video_encoder_impl.h"
#include "encode/nv12_frame_writer.h"
#include "modules/video_coding/codecs/vp9/include/vp9_globals.h"
#include "modules/video_coding/include/video_codec_interface.h"
#include "modules/video_coding/include/video_error_codes.h"
#include "modules/video_coding/svc/scalable_video_controller.h"
#include "modules/video_coding/utility/vp9_uncompressed_header_parser.h"

namespace halvit::mf {
namespace {

// Holds until the first input has gone in and inputStarted_ is set; after that the budget follows
// the frame rate.
constexpr std::int64_t kFirstInputBudgetMs = 200;
constexpr std::int64_t kMaxInputBudgetMs = 12;
constexpr int kInputPollUs = 500;
constexpr std::uint32_t kMinOutputBuffer = 65536;

}  // namespace

// In Media Foundation's 100 ns units: 333,333 at 30 fps, the rate also assumed when fps_ is 0.
std::int64_t MfVideoEncoder::frameDuration() const { return 10'000'000 / (fps_ ? fps_ : 30); }

// Builds a sample, queues the frame's metadata in pending_ under the sample time, and submits it.
// Outputs come back through deliverOutput, here or during a later call, and find their entry by
// that time. The return value speaks for the submission alone: a frame dropped for want of an
// input slot still answers OK.
int32_t MfVideoEncoder::Encode(const webrtc::VideoFrame& frame,
                               const std::vector<webrtc::VideoFrameType>* frameTypes) {
  if (!transform_ || callback_ == nullptr) return WEBRTC_VIDEO_CODEC_UNINITIALIZED;
  stats_.countEncodeCall(clock_->nowNs(), fps_);

  const bool keyRequested = frameTypes != nullptr && !frameTypes->empty() &&
                            frameTypes->front() == webrtc::VideoFrameType::kVideoFrameKey;
  if (keyframePending_ || keyRequested) {
    if (codecApi_)
      codecApi_->SetValue(os::CodecApiProperty::AVEncVideoForceKeyFrame, os::PropVariant::ui4(1));
    keyframePending_ = false;
  }

  // The time comes from the frame's index and not from its capture clock: index 3 at 30 fps gives
  // 999,999. It serves to match the output; the real timestamps travel in PendingFrame.
  const std::int64_t sampleTime = frameDuration() * frameIndex_;
  ++frameIndex_;

  os::ComPtr<os::MfSample> sample;
  const rtc::scoped_refptr<webrtc::VideoFrameBuffer> buffer = frame.video_frame_buffer();
  // A texture goes in unscaled and needs a transform that accepted the device manager, so a source
  // of another size, such as 1281 wide against a width_ of 1280, takes the CPU path below. So does
  // a texture that cannot be wrapped.
  if (deviceManager_ && buffer && buffer->type() == webrtc::VideoFrameBuffer::Type::kNative &&
      asEncodedFrameBuffer(buffer.get()) == nullptr && buffer->width() == width_ &&
      buffer->height() == height_)
    sample = makeTextureSample(*buffer, sampleTime);
  if (!sample) sample = makeCpuSample(frame, sampleTime);
  if (!sample) return WEBRTC_VIDEO_CODEC_ERROR;

  PendingFrame entry;
  entry.rtpTimestamp = frame.timestamp();
  entry.renderTimeMs = frame.render_time_ms();
  entry.ntpTimeMs = frame.ntp_time_ms();
  entry.width = width_;
  entry.height = height_;
  entry.sampleTime = sampleTime;
  if (pending_.size() >= kMaxPendingFrames) pending_.pop_front();
  // Queued before submission, so a failure has to take it out again: submitInput does that for a
  // drop, the pop_back below for a refusal.
  pending_.push_back(entry);

  const int submitted = submitInput(sample.get());
  if (submitted > 0) {
    consecutiveFailures_ = 0;
    pumpEvents();
    return WEBRTC_VIDEO_CODEC_OK;
  }
  if (submitted == 0) return WEBRTC_VIDEO_CODEC_OK;  // dropped at the input budget
  if (!pending_.empty()) pending_.pop_back();
  if (++consecutiveFailures_ >= kFailuresBeforeRecovery) return recoverFromFailures();
  return WEBRTC_VIDEO_CODEC_ERROR;
}

int32_t MfVideoEncoder::recoverFromFailures() {
  consecutiveFailures_ = 0;
  if (codec_ != kCodecH264) {
    // The library's fallback wrapper takes the frame to the software encoder.
    logLine("codec",
            codecName() + " VA-API encoder keeps refusing input - handing over to software");
    Release();
    return WEBRTC_VIDEO_CODEC_FALLBACK_SOFTWARE;
  }
  // No software H.264 exists: a fresh transform is the only way on.
  logLine("codec", "H.264 VA-API encoder keeps refusing input - opening it again");
  // InitEncode overwrites codecSettings_, so it is given a copy. The frame at hand is lost, hence
  // the error; if opening fails, transform_ stays null and the next Encode reports uninitialized.
  const webrtc::VideoCodec settings = codecSettings_;
  if (encoderSettings_) InitEncode(&settings, *encoderSettings_);
  return WEBRTC_VIDEO_CODEC_ERROR;
}

// Null sends Encode to makeCpuSample, so a failure here costs a copy and not the frame.
os::ComPtr<os::MfSample> MfVideoEncoder::makeTextureSample(const webrtc::VideoFrameBuffer& buffer,
                                                           std::int64_t sampleTime) {
  const D3D11VideoFrameBuffer* gpu = asD3D11VideoFrameBuffer(&buffer);
  if (gpu == nullptr || !gpu->nativeFrame() || gpu->nativeFrame()->texture() == nullptr)
    return nullptr;
  os::ComPtr<os::MfMediaBuffer> surface;
  if (os::failed(
          os::MFCreateDXGISurfaceBuffer(gpu->nativeFrame()->texture(), 0, false, &surface)))
    return nullptr;
  // The pool texture stays out of the pool while the transform holds the buffer.
  surface->holdAlive(gpu->nativeFrame());
  std::uint32_t length = 0;
  if (os::succeeded(surface->GetContiguousLength(&length))) surface->SetCurrentLength(length);
  return wrapInSample(surface.get(), sampleTime);
}

os::ComPtr<os::MfSample> MfVideoEncoder::makeCpuSample(const webrtc::VideoFrame& frame,
                                                       std::int64_t sampleTime) {
  if (!frame.video_frame_buffer()) return nullptr;
  // A full-size luma plane plus interleaved chroma at half height: 1280x720 needs 921,600 +
  // 460,800 = 1,382,400 bytes.
  const std::uint32_t size = static_cast<std::uint32_t>(width_ * height_ +
                                                        ((width_ + 1) & ~1) * ((height_ + 1) / 2));
  os::ComPtr<os::MfMediaBuffer> memory;
  if (os::failed(os::MFCreateMemoryBuffer(size, &memory))) return nullptr;
  std::uint8_t* data = nullptr;
  if (os::failed(memory->Lock(&data, nullptr, nullptr))) return nullptr;
  const bool written = writeNv12(frame.video_frame_buffer(), width_, height_, data, nv12Scratch_);
  // Unlocked before the result is tested, so the failure path does not leave the buffer locked.
  memory->Unlock();
  if (!written) return nullptr;
  // A new memory buffer has a current length of 0 and would look empty to the transform.
  memory->SetCurrentLength(size);
  return wrapInSample(memory.get(), sampleTime);
}

os::ComPtr<os::MfSample> MfVideoEncoder::wrapInSample(os::MfMediaBuffer* buffer,
                                                      std::int64_t sampleTime) {
  os::ComPtr<os::MfSample> sample;
  if (os::failed(os::MFCreateSample(&sample))) return nullptr;
  sample->AddBuffer(buffer);
  sample->SetSampleTime(sampleTime);
  sample->SetSampleDuration(frameDuration());
  return sample;
}

// Returns 1 when the transform took the sample, 0 when the frame was dropped for want of an input
// slot, and -1 when it was refused. An asynchronous transform may be fed only against a request,
// so this waits for one within a budget; a synchronous one is tried directly.
int MfVideoEncoder::submitInput(os::MfSample* sample) {
  if (isAsync_) {
    const int fps = fps_ ? fps_ : 30;
    // 800 / fps is 80 percent of a frame interval in ms, held between 1 and 12: 120 fps gives 6,
    // while 60 fps gives 13 and is cut to 12.
    const std::int64_t budgetMs =
        inputStarted_ ? std::min<std::int64_t>(std::max(800 / fps, 1), kMaxInputBudgetMs)
                      : kFirstInputBudgetMs;
    if (inputRequests_ <= 0) {
      const std::int64_t start = clock_->nowNs();
      bool waited = false;
      for (;;) {
        // Also collects outputs during the wait. The deadline is tested afterwards, so a request
        // that arrived in the last pause is still used.
        takeEvents();
        if (inputRequests_ > 0) {
          if (waited) {
            const std::int64_t waitMs = (clock_->nowNs() - start) / 1'000'000;
            stats_.worstInputWaitMs = std::max(stats_.worstInputWaitMs, waitMs);
            // True when the wait outlasted one frame interval: at 60 fps 17 ms counts (1020) and
            // 16 ms does not (960).
            if (waitMs * fps > 1000) {
              ++stats_.inputStallCount;
              stats_.logMftStats(clock_->nowNs());
            }
          }
          break;
        }
        if (clock_->nowNs() - start >= budgetMs * 1'000'000) {
          if (!pending_.empty()) pending_.pop_back();
          ++stats_.droppedCount;
          stats_.logMftStats(clock_->nowNs());
          callback_->OnDroppedFrame(
              webrtc::EncodedImageCallback::DropReason::kDroppedByEncoder);
          return 0;
        }
        clock_->waitUs(kInputPollUs);
        waited = true;
      }
    }
    --inputRequests_;
    inputStarted_ = true;
  }

  stats_.checkThroughput(clock_->nowNs());
  os::HRESULT hr = transform_->ProcessInput(0, sample, 0);
  // The transform wants output collected first; once that is done the same sample is offered one
  // more time.
  if (hr == os::MF_E_NOTACCEPTING) {
    pumpEvents();
    hr = transform_->ProcessInput(0, sample, 0);
  }
  if (os::failed(hr)) return -1;
  ++stats_.inputsAccepted;
  return 1;
}

// Empties the event queue without blocking. Requests are only counted, to be spent by submitInput,
// whereas output is fetched on the spot, one call for each event.
void MfVideoEncoder::takeEvents() {
  if (!eventGenerator_) return;
  os::MfMediaEvent event;
  while (os::succeeded(eventGenerator_->GetEvent(os::MF_EVENT_FLAG_NO_WAIT, &event))) {
    if (event.type == os::MediaEventType::METransformNeedInput)
      ++inputRequests_;
    else if (event.type == os::MediaEventType::METransformHaveOutput)
      processOneOutput();
  }
}

void MfVideoEncoder::pumpEvents() {
  if (isAsync_) {
    takeEvents();
    return;
  }
  while (transform_ && processOneOutput()) {
  }
}

// Fetches one output and returns true if a sample came out, even if deliverOutput then discards
// it. False ends the polling loop of a synchronous transform.
bool MfVideoEncoder::processOneOutput() {
  if (!transform_) return false;
  os::MftOutputStreamInfo info;
  if (os::failed(transform_->GetOutputStreamInfo(0, &info))) return false;
  os::MftOutputDataBuffer output;
  // The caller has to supply the sample unless the transform can provide its own; the 65,536-byte
  // floor covers a reported size that is small or 0.
  if (!(info.flags & (os::MFT_OUTPUT_STREAM_PROVIDES_SAMPLES |
                      os::MFT_OUTPUT_STREAM_CAN_PROVIDE_SAMPLES))) {
    os::ComPtr<os::MfMediaBuffer> memory;
    os::ComPtr<os::MfSample> sample;
    if (os::failed(os::MFCreateMemoryBuffer(std::max(info.size, kMinOutputBuffer), &memory)) ||
        os::failed(os::MFCreateSample(&sample)))
      return false;
    sample->AddBuffer(memory.get());
    output.sample = std::move(sample);
  }
  std::uint32_t status = 0;
  const os::HRESULT hr = transform_->ProcessOutput(0, 1, &output, &status);
  if (hr == os::MF_E_TRANSFORM_NEED_MORE_INPUT) return false;
  // The format changed and no sample came with it. A sequence header cached from the old type may
  // no longer fit the stream, so both caches are emptied and the next input is forced to be a
  // keyframe.
  if (hr == os::MF_E_TRANSFORM_STREAM_CHANGE) {
    os::ComPtr<os::MfMediaType> type;
    if (os::succeeded(transform_->GetOutputAvailableType(0, 0, &type)) && type)
      transform_->SetOutputType(0, type.get(), 0);
    sequenceHeader_.clear();
    av1Output_.sequenceHeader.clear();
    keyframePending_ = true;
    return false;
  }
  if (os::failed(hr) || !output.sample) return false;
  deliverOutput(output.sample.get());
  return true;
}

std::vector<std::uint8_t> MfVideoEncoder::outputTypeSequenceHeader() {
  std::vector<std::uint8_t> blob;
  os::ComPtr<os::MfMediaType> type;
  if (transform_ && os::succeeded(transform_->GetOutputCurrentType(0, &type)) && type)
    type->GetBlob(os::MfKey::MpegSequenceHeader, &blob);
  return blob;
}

// Pairs an output with its pending_ entry, repairs the bitstream, then builds the image and codec
// details for the callback. The buffer stays locked until payload holds a copy of the bytes, so a
// return between Lock and that copy has to unlock it.
void MfVideoEncoder::deliverOutput(os::MfSample* sample) {
  if (pending_.empty()) return;  // drained at release: nothing is owed
  os::ComPtr<os::MfMediaBuffer> contiguous;
  if (os::failed(sample->ConvertToContiguousBuffer(&contiguous))) return;
  std::uint8_t* data = nullptr;
  std::uint32_t length = 0;
  if (os::failed(contiguous->Lock(&data, nullptr, &length))) return;
  if (length == 0) {
    contiguous->Unlock();
    return;
  }
  const bool keyframe = sample->uint32Or(os::MfKey::CleanPoint, 0) != 0;
  // Read from the type once and kept until a stream change, Release or a new transform clears it.
  if (codec_ == kCodecH264 && keyframe && sequenceHeader_.empty())
    sequenceHeader_ = outputTypeSequenceHeader();

  std::int64_t time = 0;
  const bool hasTime = os::succeeded(sample->GetSampleTime(&time));
  auto match = hasTime ? std::find_if(pending_.begin(), pending_.end(),
                                      [&](const PendingFrame& p) { return p.sampleTime == time; })
                       : pending_.end();
  if (match == pending_.end()) {
    // Whose picture this is cannot be told; giving it another frame's times
    // would misplace it at the wall. Drop it, let it stand for the oldest
    // frame (outputs come in input order unless labelled otherwise) so the
    // queue stays aligned, and start over from a keyframe.
    contiguous->Unlock();
    pending_.pop_front();
    ++stats_.unmatchedCount;
    stats_.logMftStats(clock_->nowNs());
    keyframePending_ = true;
    return;
  }
  // Copied, and compared with begin(), before erase invalidates the iterator.
  const PendingFrame frame = *match;
  const bool reordered = match != pending_.begin();
  pending_.erase(match);
  if (reordered) {
    ++stats_.reorderedCount;
    stats_.logMftStats(clock_->nowNs());
  }

  std::vector<std::uint8_t> payload;
  if (codec_ == kCodecAv1)
    payload = fixAv1Output(data, length, keyframe, av1Output_,
                           [this] { return outputTypeSequenceHeader(); });
  else if (codec_ == kCodecH264 && keyframe && !sequenceHeader_.empty())
    payload = h264KeyframeWithSequenceHeader(data, length, sequenceHeader_);
  else
    payload.assign(data, data + length);
  contiguous->Unlock();

  webrtc::EncodedImage image;
  image.SetEncodedData(webrtc::EncodedImageBuffer::Create(payload.data(), payload.size()));
  image._encodedWidth = static_cast<std::uint32_t>(frame.width);
  image._encodedHeight = static_cast<std::uint32_t>(frame.height);
  image.SetTimestamp(frame.rtpTimestamp);
  image.capture_time_ms_ = frame.renderTimeMs;
  image.ntp_time_ms_ = frame.ntpTimeMs;
  image._frameType =
      keyframe ? webrtc::VideoFrameType::kVideoFrameKey : webrtc::VideoFrameType::kVideoFrameDelta;
  image.qp_ = -1;

  webrtc::CodecSpecificInfo info;
  if (codec_ == kCodecH264) {
    // Parses the repaired payload, since reading a slice QP takes the SPS and PPS that may have
    // just been put in front. Without a readable QP the value stays -1.
    h264Parser_.ParseBitstream(payload);
    image.qp_ = h264Parser_.GetLastSliceQp().value_or(-1);
    info.codecType = webrtc::kVideoCodecH264;
    info.codecSpecific.H264.packetization_mode = webrtc::H264PacketizationMode::NonInterleaved;
    info.codecSpecific.H264.temporal_idx = webrtc::kNoTemporalIdx;
    info.codecSpecific.H264.base_layer_sync = false;
    info.codecSpecific.H264.idr_frame = keyframe;
  } else if (codec_ == kCodecVp9) {
    int qp = -1;
    if (webrtc::vp9::GetQp(payload.data(), payload.size(), &qp)) image.qp_ = qp;
    info.codecType = webrtc::kVideoCodecVP9;
    auto& vp9 = info.codecSpecific.VP9;
    vp9.first_frame_in_picture = true;
    vp9.inter_pic_predicted = !keyframe;
    vp9.flexible_mode = false;
    vp9.non_ref_for_inter_layer_pred = false;
    vp9.temporal_idx = webrtc::kNoTemporalIdx;
    vp9.temporal_up_switch = true;
    vp9.inter_layer_predicted = false;
    vp9.gof_idx = 0;
    vp9.num_spatial_layers = 1;
    vp9.first_active_layer = 0;
    vp9.num_ref_pics = 0;
    // Keyframes carry the size and the picture structure, so a receiver that joins there can set
    // itself up.
    vp9.ss_data_available = keyframe;
    if (keyframe) {
      vp9.spatial_layer_resolution_present = true;
      vp9.width[0] = static_cast<std::uint16_t>(frame.width);
      vp9.height[0] = static_cast<std::uint16_t>(frame.height);
      vp9.gof.SetGofInfoVP9(webrtc::TemporalStructureMode::kTemporalStructureMode1);
    }
  } else {
    info.codecType = webrtc::kVideoCodecAV1;
    info.end_of_picture = true;
    if (av1Structure_) {
      // The structure advances once for each delivered AV1 output and restarts at a keyframe,
      // which keeps its dependency data in step with the stream. The template goes out with
      // keyframes; later frames refer back to it.
      auto layers = av1Structure_->NextFrameConfig(/*restart=*/keyframe);
      if (!layers.empty()) {
        info.generic_frame_info = av1Structure_->OnEncodeDone(layers.front());
        if (keyframe) {
          info.template_structure = av1Structure_->DependencyStructure();
          info.template_structure->resolutions = {
              webrtc::RenderResolution(frame.width, frame.height)};
        }
      }
    }
  }
  ++stats_.outputsDelivered;
  callback_->OnEncodedImage(image, &info);
}

}  // namespace halvit::mf
