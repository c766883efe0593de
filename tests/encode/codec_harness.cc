/*
 * Makes the source pictures, codec settings and sinks that encoder tests use, and turns encoded
 * output back into pixels. Frames are computed from their size and index alone, so a test can
 * build the same source again. An encoder's output is gathered as EncodedUnit copies; the decode
 * functions turn a list of units into DecodedPicture entries at the same positions. Decoded and
 * source planes are both brought to tight rows without stride padding, because psnr compares plain
 * byte vectors of equal length.
 */
#include "codec_harness.h"

#include <dav1d/dav1d.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "api/video_codecs/video_decoder.h"
#include "modules/video_coding/codecs/h264/include/h264.h"
#include "modules/video_coding/codecs/vp8/include/vp8.h"
#include "modules/video_coding/codecs/vp9/include/vp9.h"

namespace halvit::testing {

rtc::scoped_refptr<webrtc::I420Buffer> makeScreenFrame(int width, int height, int index) {
  auto buffer = webrtc::I420Buffer::Create(width, height);
  uint8_t* y = buffer->MutableDataY();
  for (int row = 0; row < height; ++row) {
    for (int col = 0; col < width; ++col) {
      // Later rules win: a pixel starts light, may become text, and the window then covers both.
      // In row 6 (band 1), column 0 gives 18 / 5 = 3 and turns dark, while column 1 gives 25 / 5 =
      // 5 and stays light.
      int v = 235;  // light desktop
      // Text-like rows: short dark runs on every fourth line band.
      if ((row / 6) % 4 == 1 && ((col * 7 + row * 3) / 5) % 9 < 5) v = 40;
      // A window that moves with the frame index.
      const int wx = (index * 4) % std::max(1, width / 2);
      // wx steps 4 pixels a frame and wraps at half the width: at width 320, index 50 gives 200 %
      // 160 = 40. The window is a third of the width, so it never runs past the right edge. The
      // max keeps a one-pixel-wide picture from dividing by zero.
      const int wy = height / 4;
      if (col >= wx && col < wx + width / 3 && row >= wy && row < wy + height / 3)
        v = 90 + ((col - wx) * 2 + (row - wy)) % 60;
      y[row * buffer->StrideY() + col] = static_cast<uint8_t>(v);
    }
  }
  for (int row = 0; row < (height + 1) / 2; ++row) {
    for (int col = 0; col < (width + 1) / 2; ++col) {
      buffer->MutableDataU()[row * buffer->StrideU() + col] = static_cast<uint8_t>(128 + (col % 16));
      buffer->MutableDataV()[row * buffer->StrideV() + col] = static_cast<uint8_t>(128 - (row % 16));
    }
  }
  return buffer;
}

rtc::scoped_refptr<webrtc::I420Buffer> makeNoiseFrame(int width, int height, int index) {
  auto buffer = makeScreenFrame(width, height, index);
  // Seeding from the index varies the noise between frames yet repeats it on every run. The
  // generator is a 32-bit xorshift, which would stay at zero for ever if its state were zero.
  uint32_t state = 2463534242u + static_cast<uint32_t>(index) * 7919u;
  auto next = [&] {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return static_cast<int>(state % 25) - 12;
  };
  for (int row = 0; row < height; ++row)
    for (int col = 0; col < width; ++col) {
      uint8_t& p = buffer->MutableDataY()[row * buffer->StrideY() + col];
      p = static_cast<uint8_t>(std::clamp(int(p) + next(), 0, 255));
    }
  return buffer;
}

// Both clocks advance in whole-number steps, so fps must not be 0. At 30 fps a frame adds 3000
// ticks of the 90 kHz RTP clock and 33 ms. The dropped third of a millisecond adds up: index 30
// stands at 10990 ms, while its RTP time is a full second on.
webrtc::VideoFrame makeVideoFrame(rtc::scoped_refptr<webrtc::VideoFrameBuffer> buffer, int index,
                                  int fps) {
  return webrtc::VideoFrame::Builder()
      .set_video_frame_buffer(buffer)
      .set_timestamp_rtp(static_cast<uint32_t>(1000 + index * (90000 / fps)))
      .set_timestamp_ms(10000 + index * (1000 / fps))
      .set_rotation(webrtc::kVideoRotation_0)
      .build();
}

// Describes one stream with one layer. Bitrates here are in kilobits per second, unlike rates(),
// which takes bits per second; a start of 1500 sets a maximum of 6000. AV1 has no branch and uses
// the common fields alone.
webrtc::VideoCodec makeCodecSettings(webrtc::VideoCodecType type, int width, int height,
                                     int startKbps, int fps) {
  webrtc::VideoCodec codec;
  codec.codecType = type;
  codec.width = static_cast<uint16_t>(width);
  codec.height = static_cast<uint16_t>(height);
  codec.startBitrate = static_cast<unsigned>(startKbps);
  codec.maxBitrate = static_cast<unsigned>(startKbps * 4);
  codec.minBitrate = 30;
  codec.maxFramerate = static_cast<uint32_t>(fps);
  codec.numberOfSimulcastStreams = 1;
  codec.mode = webrtc::VideoCodecMode::kScreensharing;
  codec.qpMax = 56;
  if (type == webrtc::kVideoCodecVP8) {
    *codec.VP8() = webrtc::VideoEncoder::GetDefaultVp8Settings();
    // The defaults are assigned first, since they replace the whole struct and would overwrite the
    // layer count.
    codec.VP8()->numberOfTemporalLayers = 1;
  } else if (type == webrtc::kVideoCodecVP9) {
    *codec.VP9() = webrtc::VideoEncoder::GetDefaultVp9Settings();
    codec.VP9()->numberOfSpatialLayers = 1;
    codec.VP9()->numberOfTemporalLayers = 1;
    codec.spatialLayers[0].width = codec.width;
    codec.spatialLayers[0].height = codec.height;
    codec.spatialLayers[0].maxFramerate = static_cast<float>(fps);
    codec.spatialLayers[0].numberOfTemporalLayers = 1;
    codec.spatialLayers[0].minBitrate = codec.minBitrate;
    codec.spatialLayers[0].targetBitrate = codec.startBitrate;
    codec.spatialLayers[0].maxBitrate = codec.maxBitrate;
    codec.spatialLayers[0].active = true;
  } else if (type == webrtc::kVideoCodecH264) {
    *codec.H264() = webrtc::VideoEncoder::GetDefaultH264Settings();
  }
  codec.simulcastStream[0].width = codec.width;
  codec.simulcastStream[0].height = codec.height;
  codec.simulcastStream[0].maxFramerate = static_cast<float>(fps);
  codec.simulcastStream[0].numberOfTemporalLayers = 1;
  codec.simulcastStream[0].minBitrate = codec.minBitrate;
  codec.simulcastStream[0].targetBitrate = codec.startBitrate;
  codec.simulcastStream[0].maxBitrate = codec.maxBitrate;
  codec.simulcastStream[0].active = true;
  return codec;
}

std::size_t threadsOfThisProcess() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
    ++n;
  return n;
}

webrtc::VideoEncoder::Settings encoderSettings(int cores) {
  return webrtc::VideoEncoder::Settings(webrtc::VideoEncoder::Capabilities(false), cores, 1200);
}

webrtc::VideoEncoder::RateControlParameters rates(uint32_t bps, double fps) {
  webrtc::VideoBitrateAllocation allocation;
  allocation.SetBitrate(0, 0, bps);
  return webrtc::VideoEncoder::RateControlParameters(allocation, fps);
}

// Copies the bytes out, so a unit stays valid after the callback returns. Units keep the order of
// the callbacks, which lets a test match them to source frames by position. A null info leaves the
// unit's default.
webrtc::EncodedImageCallback::Result EncodedSink::OnEncodedImage(
    const webrtc::EncodedImage& image, const webrtc::CodecSpecificInfo* info) {
  EncodedUnit unit;
  unit.data.assign(image.data(), image.data() + image.size());
  unit.keyframe = image._frameType == webrtc::VideoFrameType::kVideoFrameKey;
  unit.width = static_cast<int>(image._encodedWidth);
  unit.height = static_cast<int>(image._encodedHeight);
  unit.rtpTimestamp = image.Timestamp();
  unit.qp = image.qp_;
  unit.rotation = image.rotation_;
  if (image.ColorSpace()) unit.colorSpace = *image.ColorSpace();
  if (info != nullptr) unit.info = *info;
  units.push_back(std::move(unit));
  return Result(Result::OK);
}

std::vector<DecodedPicture> decodeAv1(const std::vector<std::vector<uint8_t>>& units) {
  std::vector<DecodedPicture> out;
  Dav1dSettings settings;
  dav1d_default_settings(&settings);
  // One thread and a frame delay of one let dav1d hand out a picture before it is given the next
  // unit. With a longer delay the pictures would land at the wrong index.
  settings.n_threads = 1;
  settings.max_frame_delay = 1;
  Dav1dContext* ctx = nullptr;
  if (dav1d_open(&ctx, &settings) != 0) return out;
  for (const auto& unit : units) {
    DecodedPicture picture;
    Dav1dData data{};
    uint8_t* bytes = dav1d_data_create(&data, unit.size());
    if (bytes != nullptr) {
      std::memcpy(bytes, unit.data(), unit.size());
      int rc = dav1d_send_data(ctx, &data);
      Dav1dPicture pic{};
      // EAGAIN means dav1d wants finished pictures collected before it takes more data, so a
      // picture is asked for in that case too.
      if (rc == 0 || rc == DAV1D_ERR(EAGAIN)) {
        if (dav1d_get_picture(ctx, &pic) == 0) {
          picture.width = pic.p.w;
          picture.height = pic.p.h;
          picture.y.resize(static_cast<size_t>(pic.p.w) * pic.p.h);
          for (int r = 0; r < pic.p.h; ++r)
            std::memcpy(picture.y.data() + r * pic.p.w,
                        static_cast<const uint8_t*>(pic.data[0]) + r * pic.stride[0], pic.p.w);
          // Chroma is kept for 8-bit 4:2:0 alone. For other formats u and v stay empty, and psnr
          // then gives 0 against a real plane.
          if (pic.p.layout == DAV1D_PIXEL_LAYOUT_I420 && pic.p.bpc == 8) {
            const int cw = (pic.p.w + 1) / 2;
            const int ch = (pic.p.h + 1) / 2;
            picture.u.resize(static_cast<size_t>(cw) * ch);
            picture.v.resize(picture.u.size());
            for (int r = 0; r < ch; ++r) {
              std::memcpy(picture.u.data() + r * cw,
                          static_cast<const uint8_t*>(pic.data[1]) + r * pic.stride[1], cw);
              std::memcpy(picture.v.data() + r * cw,
                          static_cast<const uint8_t*>(pic.data[2]) + r * pic.stride[1], cw);
            }
          }
          dav1d_picture_unref(&pic);
        }
      }
      dav1d_data_unref(&data);
    }
    // Reached after a failed allocation or decode as well, so entry i of the result belongs to
    // unit i.
    out.push_back(std::move(picture));
  }
  dav1d_close(&ctx);
  return out;
}

namespace {

class PictureSink : public webrtc::DecodedImageCallback {
 public:
  int32_t Decoded(webrtc::VideoFrame& frame) override {
    auto i420 = frame.video_frame_buffer()->ToI420();
    last.width = i420->width();
    last.height = i420->height();
    last.y = lumaOf(*i420);
    last.u = chromaUOf(*i420);
    last.v = chromaVOf(*i420);
    got = true;
    return 0;
  }
  DecodedPicture last;
  bool got = false;
};

}  // namespace

namespace {

// The shared path behind decodeVpx and decodeH264. A decoder that cannot be configured gives an
// empty list, not a list of empty pictures. The decoder is given a pointer to the local sink, so
// it is released before the sink goes.
std::vector<DecodedPicture> decodeWith(std::unique_ptr<webrtc::VideoDecoder> decoder,
                                       webrtc::VideoCodecType type,
                                       const std::vector<EncodedUnit>& units) {
  std::vector<DecodedPicture> out;
  webrtc::VideoDecoder::Settings settings;
  settings.set_codec_type(type);
  settings.set_number_of_cores(1);
  settings.set_max_render_resolution(webrtc::RenderResolution(1920, 1080));
  if (!decoder->Configure(settings)) return out;
  PictureSink sink;
  decoder->RegisterDecodeCompleteCallback(&sink);
  for (const EncodedUnit& unit : units) {
    webrtc::EncodedImage image;
    image.SetEncodedData(webrtc::EncodedImageBuffer::Create(unit.data.data(), unit.data.size()));
    image._frameType = unit.keyframe ? webrtc::VideoFrameType::kVideoFrameKey
                                     : webrtc::VideoFrameType::kVideoFrameDelta;
    image._encodedWidth = static_cast<uint32_t>(unit.width);
    image._encodedHeight = static_cast<uint32_t>(unit.height);
    image.SetTimestamp(unit.rtpTimestamp);
    // Cleared for each unit; otherwise one that decodes without delivering a frame would be
    // credited with the picture before it.
    sink.got = false;
    DecodedPicture picture;
    if (decoder->Decode(image, false, 0) == 0 && sink.got) picture = sink.last;
    out.push_back(std::move(picture));
  }
  decoder->Release();
  return out;
}

}  // namespace

std::vector<DecodedPicture> decodeVpx(webrtc::VideoCodecType type,
                                      const std::vector<EncodedUnit>& units) {
  return decodeWith(
      type == webrtc::kVideoCodecVP8 ? webrtc::VP8Decoder::Create() : webrtc::VP9Decoder::Create(),
      type, units);
}

std::vector<DecodedPicture> decodeH264(const std::vector<EncodedUnit>& units) {
  return decodeWith(webrtc::H264Decoder::Create(), webrtc::kVideoCodecH264, units);
}

std::vector<uint8_t> lumaOf(const webrtc::I420BufferInterface& buffer) {
  std::vector<uint8_t> y(static_cast<size_t>(buffer.width()) * buffer.height());
  for (int r = 0; r < buffer.height(); ++r)
    std::memcpy(y.data() + r * buffer.width(), buffer.DataY() + r * buffer.StrideY(),
                buffer.width());
  return y;
}

namespace {

std::vector<uint8_t> tightPlane(const uint8_t* data, int stride, int width, int height) {
  std::vector<uint8_t> out(static_cast<size_t>(width) * height);
  for (int r = 0; r < height; ++r) std::memcpy(out.data() + r * width, data + r * stride, width);
  return out;
}

}  // namespace

std::vector<uint8_t> chromaUOf(const webrtc::I420BufferInterface& buffer) {
  return tightPlane(buffer.DataU(), buffer.StrideU(), buffer.ChromaWidth(), buffer.ChromaHeight());
}

std::vector<uint8_t> chromaVOf(const webrtc::I420BufferInterface& buffer) {
  return tightPlane(buffer.DataV(), buffer.StrideV(), buffer.ChromaWidth(), buffer.ChromaHeight());
}

// Peak signal-to-noise ratio in decibels for 8-bit samples. Empty or unequal inputs score 0, so a
// failed decode falls below any positive floor. Identical inputs score 99, as the formula would
// divide by zero. An error of 8 on every sample gives 10 * log10(65025 / 64), about 30.1 dB.
double psnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  if (a.size() != b.size() || a.empty()) return 0.0;
  double sse = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    const double d = double(a[i]) - double(b[i]);
    sse += d * d;
  }
  if (sse == 0) return 99.0;
  return 10.0 * std::log10(255.0 * 255.0 * double(a.size()) / sse);
}

// Encodes ffmpeg's test pattern to a temporary file, then cuts the byte stream into units. Equal
// minimum and maximum GOP lengths without scene-cut detection keep the keyframes gop frames apart.
// A failing command gives an empty list.
std::vector<H264Unit> makeH264AccessUnits(int width, int height, int frames, int gop,
                                          const std::string& preset) {
  std::vector<H264Unit> out;
  // The process id keeps test processes running side by side from sharing a file. Calls within one
  // process reuse the name, so they must not overlap.
  const std::filesystem::path file = std::filesystem::temp_directory_path() /
                                     ("halvit-h264-" + std::to_string(::getpid()) + ".h264");
  const std::string cmd =
      "ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=" + std::to_string(width) +
      "x" + std::to_string(height) + ":rate=30 -frames:v " + std::to_string(frames) +
      " -c:v libx264 -preset " + preset + " -tune zerolatency -bf 0 -g " + std::to_string(gop) +
      " -keyint_min " + std::to_string(gop) +
      " -sc_threshold 0 -bsf:v h264_metadata=aud=insert -f h264 " + file.string();
  if (std::system(cmd.c_str()) != 0) return out;
  std::ifstream in(file, std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::filesystem::remove(file);
  // Split at access-unit delimiters (NAL type 9); IDR slices (type 5) mark keyframes.
  std::vector<size_t> starts;
  for (size_t i = 0; i + 3 < bytes.size(); ++i) {
    if (bytes[i] == 0 && bytes[i + 1] == 0 && bytes[i + 2] == 1) {
      // A start code has three or four bytes. For 00 00 00 01 the match is at the second zero, so
      // the start moves back one to keep the leading zero with its own unit.
      const size_t start = (i > 0 && bytes[i - 1] == 0) ? i - 1 : i;
      const int type = bytes[i + 3] & 0x1F;
      if (type == 9) starts.push_back(start);
      i += 2;
    }
  }
  // The end of the stream closes the last unit. If no delimiter was found, this is the lone entry
  // and no units are made.
  starts.push_back(bytes.size());
  for (size_t k = 0; k + 1 < starts.size(); ++k) {
    H264Unit unit;
    unit.data.assign(bytes.begin() + starts[k], bytes.begin() + starts[k + 1]);
    for (size_t i = 0; i + 3 < unit.data.size(); ++i)
      if (unit.data[i] == 0 && unit.data[i + 1] == 0 && unit.data[i + 2] == 1 &&
          (unit.data[i + 3] & 0x1F) == 5)
        unit.keyframe = true;
    out.push_back(std::move(unit));
  }
  return out;
}

}  // namespace halvit::testing
