/*
 * Sends access units that are already encoded straight to the library's callback, and passes
 * ordinary frames to a substitute encoder made on first need. Encode chooses the path by buffer
 * type. For encoded units it first tries to fill a sequence gap from the units the buffer carries
 * along, then sendAccessUnit decides whether the unit can be decoded where it stands, and emitUnit
 * wraps it for the library. The paths share the last sequence number, the wait for an IDR and the
 * mark that substituted frames are running. InitEncode and a registered callback must come before
 * Encode.
 */
#include "encode/passthrough_encoder.h"

#include <algorithm>

#include "api/video/encoded_image.h"
#include "capture/frame_adapters.h"
#include "common_video/h264/h264_common.h"
#include "common_video/h264/pps_parser.h"
#include "diagnostics/log.h"
#include "encode/encoder_selection.h"
#include "modules/video_coding/include/video_codec_interface.h"
#include "modules/video_coding/include/video_error_codes.h"
#include "modules/video_coding/svc/scalable_video_controller_no_layering.h"
#include "rtc_base/time_utils.h"

namespace halvit {
namespace {

// Counted events are logged at most this often.
constexpr std::int64_t kCountLogIntervalMs = 5000;
// Video RTP timestamps run at 90 kHz, hence 90 ticks per millisecond.
constexpr std::int64_t kRtpTicksPerMs = 90;
constexpr std::size_t kQpParseBytes = 4096;

}  // namespace

PassthroughVideoEncoder::PassthroughVideoEncoder(SubstituteMaker makeSubstitute,
                                                 std::shared_ptr<EncoderSelection> selection)
    : makeSubstitute_(std::move(makeSubstitute)), selection_(std::move(selection)) {}

// Release also runs here so that the substitute is released before it is destroyed and the
// selection record is reset.
PassthroughVideoEncoder::~PassthroughVideoEncoder() { Release(); }

bool PassthroughVideoEncoder::isAv1() const {
  return codecSettings_.codecType == webrtc::kVideoCodecAV1;
}

// InitEncode admits just these two codecs, so what is not AV1 is H.264.
const char* PassthroughVideoEncoder::codecText() const { return isAv1() ? "AV1" : "H.264"; }

// Puts the stream back to its start: nothing goes out until a keyframe unit arrives, and sequence
// numbers are compared afresh. An existing substitute is released but kept, so ensureSubstitute
// can initialise the same object with the new settings. An earlier substitute failure is not
// forgotten here.
int PassthroughVideoEncoder::InitEncode(const webrtc::VideoCodec* codecSettings,
                                        const Settings& settings) {
  if (codecSettings == nullptr || (codecSettings->codecType != webrtc::kVideoCodecAV1 &&
                                   codecSettings->codecType != webrtc::kVideoCodecH264))
    return WEBRTC_VIDEO_CODEC_ERR_PARAMETER;
  codecSettings_ = *codecSettings;
  encoderSettings_ = settings;
  initialized_ = true;
  if (substitute_ && substituteReady_) substitute_->Release();
  substituteReady_ = false;
  cardActive_ = false;
  waitingForIdr_ = true;
  hasLastSequence_ = false;
  heldCount_ = 0;
  av1Structure_.reset();
  if (isAv1()) av1Structure_ = std::make_unique<webrtc::ScalableVideoControllerNoLayering>();
  reportSelection();
  logLine("codec", std::string("passthrough ") + codecText() + " ready at " +
                       std::to_string(codecSettings_.width) + "x" +
                       std::to_string(codecSettings_.height) +
                       " - sending the file's own bitstream, waiting for its first IDR");
  return WEBRTC_VIDEO_CODEC_OK;
}

int32_t PassthroughVideoEncoder::RegisterEncodeCompleteCallback(
    webrtc::EncodedImageCallback* callback) {
  callback_ = callback;
  // The substitute delivers its output to this callback directly, so it has to learn of a change
  // too.
  if (substitute_) substitute_->RegisterEncodeCompleteCallback(callback);
  return WEBRTC_VIDEO_CODEC_OK;
}

// Unlike InitEncode, this destroys the substitute. Encode then answers uninitialized until
// InitEncode runs again.
int32_t PassthroughVideoEncoder::Release() {
  if (substitute_) {
    substitute_->Release();
    substitute_.reset();
  }
  substituteReady_ = false;
  cardActive_ = false;
  initialized_ = false;
  if (selection_) selection_->reset();
  return WEBRTC_VIDEO_CODEC_OK;
}

int32_t PassthroughVideoEncoder::Encode(const webrtc::VideoFrame& frame,
                                        const std::vector<webrtc::VideoFrameType>* frameTypes) {
  if (!initialized_ || callback_ == nullptr) return WEBRTC_VIDEO_CODEC_UNINITIALIZED;
  rtc::scoped_refptr<webrtc::VideoFrameBuffer> buffer = frame.video_frame_buffer();
  if (!buffer) return WEBRTC_VIDEO_CODEC_ERROR;
  if (const EncodedFrameBuffer* encoded = asEncodedFrameBuffer(buffer.get())) {
    const std::shared_ptr<const EncodedAccessUnit>& unit = encoded->accessUnit();
    // An empty unit is skipped without touching lastSequence_, so the unit after it shows up as a
    // gap.
    if (!unit || unit->data.empty()) return WEBRTC_VIDEO_CODEC_OK;
    const bool keyRequested = frameTypes != nullptr && !frameTypes->empty() &&
                              frameTypes->front() == webrtc::VideoFrameType::kVideoFrameKey;
    // Filling a gap makes sense only while the receiver's chain of references is unbroken. During
    // the wait for an IDR, or after substituted frames, late delta units would have nothing to
    // build on.
    if (hasLastSequence_ && !waitingForIdr_ && !cardActive_ &&
        unit->sequence > lastSequence_ + 1)
      sendDroppedUnits(frame, *encoded);
    return sendAccessUnit(frame, *unit, keyRequested);
  }
  return encodeSubstitute(frame, frameTypes);
}

// Works all or nothing. Unless each missing unit is found and can be timed, it returns before
// sending one, lastSequence_ stays as it was, and sendAccessUnit then sees the gap and holds. On
// success lastSequence_ ends just below the current unit, so no gap remains.
void PassthroughVideoEncoder::sendDroppedUnits(const webrtc::VideoFrame& frame,
                                               const EncodedFrameBuffer& buffer) {
  const std::int64_t missing = buffer.accessUnit()->sequence - lastSequence_ - 1;
  std::vector<const HandedOnUnit*> dropped;
  for (const HandedOnUnit& earlier : buffer.earlierUnits()) {
    // The wanted number moves up with each match: after unit 10, with 13 arriving, missing is 2
    // and the loop looks for 11, then 12. Duplicates and units already sent do not match.
    if (earlier.unit && earlier.unit->sequence == lastSequence_ + 1 +
                                                      static_cast<std::int64_t>(dropped.size()))
      dropped.push_back(&earlier);
  }
  if (static_cast<std::int64_t>(dropped.size()) != missing) return;

  // Each dropped unit keeps its own capture time, placed on the library's
  // clocks by its distance from this frame's; the RTP timestamps must still
  // rise from the last unit sent to this frame, or the wall would reorder.
  struct Timing {
    std::uint32_t rtp;
    std::int64_t shiftMs;
  };
  std::vector<Timing> timings;
  std::uint32_t previous = lastRtpTimestamp_;
  for (const HandedOnUnit* earlier : dropped) {
    const std::int64_t shiftUs = frame.timestamp_us() - earlier->timestampUs;
    // A unit captured 33333 us earlier gets a timestamp 2999 ticks lower. Unsigned subtraction
    // wraps the way RTP timestamps do.
    const std::uint32_t rtp =
        frame.timestamp() - static_cast<std::uint32_t>(shiftUs * kRtpTicksPerMs / 1000);
    // Reading the difference as signed keeps the order right across the wrap: from 0xFFFFFF00 to
    // 0x00000100 is +512. Equal timestamps give 0 and are refused.
    const bool rises = static_cast<std::int32_t>(rtp - previous) > 0 &&
                       static_cast<std::int32_t>(frame.timestamp() - rtp) > 0;
    if (shiftUs <= 0 || !rises) return;
    // Adding 500 rounds to the nearest millisecond: 33333 us becomes 33, 33500 becomes 34. All
    // timings are settled before the first unit is emitted.
    timings.push_back({rtp, (shiftUs + 500) / 1000});
    previous = rtp;
  }
  for (std::size_t i = 0; i < dropped.size(); ++i) {
    const EncodedAccessUnit& unit = *dropped[i]->unit;
    emitUnit(unit, timings[i].rtp, frame.ntp_time_ms() - timings[i].shiftMs,
             frame.render_time_ms() - timings[i].shiftMs);
    lastSequence_ = unit.sequence;
  }
  countAndLog(recoveredUnits_, dropped.size(),
              " frame(s) dropped on the way to the encoder, sent late with the next");
}

// Adds to a running total and logs it when the interval has passed. Events inside the interval
// stay in the total and appear with a later event's line, since nothing else triggers the log.
void PassthroughVideoEncoder::countAndLog(ThrottledCount& counted, std::uint64_t events,
                                          const char* text) {
  counted.count += events;
  const std::int64_t now = rtc::TimeMillis();
  if (now - counted.lastLogMs < kCountLogIntervalMs) return;
  logLine("codec", "passthrough: " + std::to_string(counted.count) + text);
  counted.lastLogMs = now;
  counted.count = 0;
}

// Holding a unit back also returns OK, so the library does not take it for an encoder failure. The
// sent flag of a held unit stays unset.
int32_t PassthroughVideoEncoder::sendAccessUnit(const webrtc::VideoFrame& frame,
                                                const EncodedAccessUnit& unit,
                                                bool keyframeRequested) {
  // The same unit offered again while its capture waited to hear it went out.
  if (unit.sent && unit.sent->load()) return WEBRTC_VIDEO_CODEC_OK;
  // The comparison must come before lastSequence_ is overwritten. A number that repeats or goes
  // back counts as a gap as well as one that jumps ahead.
  const bool gap = hasLastSequence_ && unit.sequence != lastSequence_ + 1;
  lastSequence_ = unit.sequence;
  hasLastSequence_ = true;

  // Substituted frames came from another encoder, so the file's delta units no longer match what
  // the receiver has decoded. Only a keyframe can restart the chain.
  if (cardActive_) {
    cardActive_ = false;
    waitingForIdr_ = true;
    logLine("codec", "passthrough: card frames ended - resuming at the file's next IDR");
  }
  // A delta unit after a lost one would refer to a picture the receiver never got. The keyframe
  // test below still lets this unit through if it is itself a keyframe.
  if (gap && !waitingForIdr_) {
    waitingForIdr_ = true;
    logLine("codec", "passthrough: frame " + std::to_string(unit.sequence) +
                         " arrived after a dropped frame - holding until the next IDR");
  }
  if (waitingForIdr_) {
    if (!unit.keyframe) {
      ++heldCount_;
      return WEBRTC_VIDEO_CODEC_OK;
    }
    waitingForIdr_ = false;
    if (heldCount_ > 0)
      logLine("codec", "passthrough: resumed on IDR after holding " + std::to_string(heldCount_) +
                           " frame(s)");
    heldCount_ = 0;
    reportSelection();
  }
  if (keyframeRequested && !unit.keyframe) {
    // The file decides where its keyframes are; requests are only counted.
    countAndLog(keyframeRequests_, 1, " keyframe request(s) - answered by the file's next IDR");
  }

  emitUnit(unit, frame.timestamp(), frame.ntp_time_ms(), frame.render_time_ms());
  return WEBRTC_VIDEO_CODEC_OK;
}

// Shared by current units and late ones, which is why the times are passed in rather than read
// from a frame. Width, height, rotation and colour come from the unit itself.
void PassthroughVideoEncoder::emitUnit(const EncodedAccessUnit& unit, std::uint32_t rtpTimestamp,
                                       std::int64_t ntpMs, std::int64_t captureMs) {
  webrtc::EncodedImage image;
  image.SetEncodedData(webrtc::EncodedImageBuffer::Create(unit.data.data(), unit.data.size()));
  image._encodedWidth = static_cast<uint32_t>(unit.width);
  image._encodedHeight = static_cast<uint32_t>(unit.height);
  image.SetTimestamp(rtpTimestamp);
  image.ntp_time_ms_ = ntpMs;
  image.capture_time_ms_ = captureMs;
  image._frameType =
      unit.keyframe ? webrtc::VideoFrameType::kVideoFrameKey : webrtc::VideoFrameType::kVideoFrameDelta;
  // What the bitstream cannot say for itself, the wall is told beside it
  // (the video-orientation and colour-space header extensions). Units sent
  // late with a later frame get no such data from the library, so each
  // carries its own.
  image.rotation_ = webrtcRotation(unit.rotation);
  image.SetColorSpace(webrtcColorSpace(unit.colour));

  webrtc::CodecSpecificInfo info;
  if (!isAv1()) {
    info.codecType = webrtc::kVideoCodecH264;
    // This mode lets a NAL unit too big for one packet be split over several.
    info.codecSpecific.H264.packetization_mode = webrtc::H264PacketizationMode::NonInterleaved;
    info.codecSpecific.H264.temporal_idx = webrtc::kNoTemporalIdx;
    info.codecSpecific.H264.base_layer_sync = false;
    info.codecSpecific.H264.idr_frame = unit.keyframe;
    // The QP is in the first slice's header, which follows the parameter
    // sets and SEI near the start: parsing the whole unit would unescape
    // every slice of it.
    const std::size_t head = std::min(unit.data.size(), kQpParseBytes);
    for (const webrtc::H264::NaluIndex& nalu :
         webrtc::H264::FindNaluIndices(unit.data.data(), head)) {
      // The payload offset points at the NAL header byte; the size check guarantees at least one
      // byte of content behind it for the parser.
      if (nalu.payload_size < 2 ||
          webrtc::H264::ParseNaluType(unit.data[nalu.payload_start_offset]) !=
              webrtc::H264::NaluType::kPps)
        continue;
      const auto pps = webrtc::PpsParser::ParsePps(
          unit.data.data() + nalu.payload_start_offset + webrtc::H264::kNaluTypeSize,
          nalu.payload_size - webrtc::H264::kNaluTypeSize);
      // Remembered across units, because a delta unit often carries no PPS of its own. A bipred
      // value of 1 means explicit weights.
      if (pps) weightedPrediction_ = pps->weighted_pred_flag || pps->weighted_bipred_idc == 1;
    }
    // With weighted prediction, delta slice headers may hold a weight table ahead of the QP, so
    // those units are not parsed and repeat the last QP. IDR slices are intra and have no such
    // table. A QP of -1 means none was found.
    if (unit.keyframe || !weightedPrediction_) {
      h264Parser_.ParseBitstream(rtc::ArrayView<const std::uint8_t>(unit.data.data(), head));
      lastQp_ = h264Parser_.GetLastSliceQp().value_or(-1);
    }
    image.qp_ = lastQp_;
  } else {
    info.codecType = webrtc::kVideoCodecAV1;
    info.end_of_picture = true;
    image.qp_ = -1;
    if (av1Structure_) {
      // A keyframe restarts the dependency structure. The description goes out with keyframes
      // alone, as later frames refer back to it, and the resolution is filled in from the unit.
      auto layers = av1Structure_->NextFrameConfig(/*restart=*/unit.keyframe);
      if (!layers.empty()) {
        info.generic_frame_info = av1Structure_->OnEncodeDone(layers.front());
        if (unit.keyframe) {
          info.template_structure = av1Structure_->DependencyStructure();
          info.template_structure->resolutions = {webrtc::RenderResolution(unit.width, unit.height)};
        }
      }
    }
  }
  // The next gap fill uses this as the floor that late timestamps must rise above.
  lastRtpTimestamp_ = rtpTimestamp;
  callback_->OnEncodedImage(image, &info);
  // Set once the callback has had the unit; sendAccessUnit checks it to avoid sending the same
  // unit twice.
  if (unit.sent) unit.sent->store(true);
}

int32_t PassthroughVideoEncoder::encodeSubstitute(
    const webrtc::VideoFrame& frame, const std::vector<webrtc::VideoFrameType>* frameTypes) {
  // Without a substitute the frame is dropped quietly and cardActive_ stays false, so the file's
  // units can go on without waiting for an IDR.
  if (!ensureSubstitute()) return WEBRTC_VIDEO_CODEC_OK;
  // Declared outside the branch because frameTypes may point at it until Encode returns.
  std::vector<webrtc::VideoFrameType> keyOnly;
  if (!cardActive_) {
    cardActive_ = true;
    logLine("codec", std::string("passthrough: substituted frames - encoding them with the ") +
                         codecText() + " encoder");
    // The first card after file frames must stand on its own.
    keyOnly.push_back(webrtc::VideoFrameType::kVideoFrameKey);
    frameTypes = &keyOnly;
  }
  return substitute_->Encode(frame, frameTypes);
}

// Makes and initialises the substitute on the first frame that needs it. Failure is remembered, so
// later frames neither retry nor log again; missing settings just return false and leave a later
// try open.
bool PassthroughVideoEncoder::ensureSubstitute() {
  if (substituteReady_) return true;
  if (substituteFailed_ || !encoderSettings_) return false;
  if (!substitute_ && makeSubstitute_) substitute_ = makeSubstitute_();
  if (!substitute_) {
    substituteFailed_ = true;
    logLine("warn", std::string("passthrough: no ") + codecText() +
                        " encoder on this machine for substituted frames (privacy card) - the "
                        "wall keeps the last file frame instead");
    return false;
  }
  substitute_->RegisterEncodeCompleteCallback(callback_);
  if (substitute_->InitEncode(&codecSettings_, *encoderSettings_) == WEBRTC_VIDEO_CODEC_OK) {
    // SetRates forwards only to a ready substitute, so rates that came earlier are replayed here,
    // after InitEncode.
    if (rates_) substitute_->SetRates(*rates_);
    substituteReady_ = true;
    return true;
  }
  substitute_.reset();
  substituteFailed_ = true;
  logLine("warn", std::string("passthrough: the ") + codecText() +
                      " encoder for substituted frames failed to initialize - the wall keeps the "
                      "last file frame instead");
  return false;
}

void PassthroughVideoEncoder::SetRates(const RateControlParameters& parameters) {
  rates_ = parameters;
  if (substitute_ && substituteReady_) substitute_->SetRates(parameters);
}

void PassthroughVideoEncoder::reportSelection() {
  if (selection_)
    selection_->report("passthrough", "Video file (no re-encode)", "Passthrough",
                       isAv1() ? "AV1" : "H264", false, true, true);
}

webrtc::VideoEncoder::EncoderInfo PassthroughVideoEncoder::GetEncoderInfo() const {
  EncoderInfo info;
  info.implementation_name = isAv1() ? "HalvitPassthroughAV1" : "HalvitPassthroughH264";
  // Quality scaling would ask for smaller frames, which a finished bitstream cannot provide.
  info.scaling_settings = ScalingSettings(ScalingSettings::kOff);
  info.requested_resolution_alignment = 1;
  // Lets encoded buffers reach Encode as they are, without a conversion to pixels first.
  info.supports_native_handle = true;
  info.has_trusted_rate_controller = true;
  info.is_hardware_accelerated = true;
  info.supports_simulcast = false;
  info.is_qp_trusted = true;
  info.preferred_pixel_formats = {webrtc::VideoFrameBuffer::Type::kNV12,
                                  webrtc::VideoFrameBuffer::Type::kI420};
  return info;
}

}  // namespace halvit
