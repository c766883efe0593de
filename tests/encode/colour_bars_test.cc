// Colour kept end to end: a picture of colour bars in every form a capture
// or file hands to an encoder (I420, NV12, BGRA made I420 or NV12, a GPU
// texture, each camera pixel format) through every encoder (the software
// VP8, VP9 and AV1 and the hardware transforms), decoded by a real decoder,
// must come back close to the bars in all three planes. A chroma plane read
// in the wrong layout turns red into purple while luma stays perfect, so
// each plane has its own floor.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "api/make_ref_counted.h"
#include "api/video/nv12_buffer.h"
#include "api/video_codecs/sdp_video_format.h"
#include "api/video_codecs/video_encoder_factory.h"
#include "capture/d3d11_device.h"
#include "capture/device_frame_conversion.h"
#include "capture/frame_adapters.h"
#include "capture/nv12_texture_pool.h"
#include "codec_harness.h"
#include "encode/encoder_selection.h"
#include "encode/hardware_inventory.h"
#include "encode/mf_video_encoder.h"
#include "encode/software_encoder_factory.h"
#include "libyuv/convert.h"
#include "libyuv/convert_from.h"
#include "libyuv/convert_from_argb.h"
#include "modules/video_coding/include/video_error_codes.h"
#include "os/image_codec.h"
#include "os/video_devices.h"
#include "simulated_hardware.h"
#include "support/log_capture.h"

namespace halvit {
namespace {

using namespace halvit::testing;

// The bars are 40 pixels wide and the height is even, so each 2x2 chroma block lies inside one bar
// and subsampling itself costs no colour. Another size should keep the width a multiple of 16 and
// the height even.
constexpr int kW = 320;
constexpr int kH = 180;
constexpr int kFrames = 3;
// Flat bars at this size and rate come back at 35 dB or more in every plane
// (MJPEG's own chroma loss is the lowest); a chroma plane taken in the wrong
// layout scores about 10.
constexpr double kFloorDb = 30.0;

// 75% bars, eight of 40 pixels: white, yellow, cyan, green, magenta, red,
// blue, black. Tight BGRA rows.
std::vector<uint8_t> colourBarsBgra() {
  static const uint8_t bars[8][3] = {{191, 191, 191}, {0, 191, 191}, {191, 191, 0}, {0, 191, 0},
                                     {191, 0, 191},   {0, 0, 191},   {191, 0, 0},   {16, 16, 16}};
  std::vector<uint8_t> bgra(static_cast<size_t>(kW) * kH * 4);
  for (int row = 0; row < kH; ++row)
    for (int col = 0; col < kW; ++col) {
      // Entries are in B, G, R order. Column 100 gives 100 / 40 = bar 2, cyan. A width that eight
      // does not divide could index past the table at the right edge.
      const uint8_t* c = bars[col / (kW / 8)];
      uint8_t* p = &bgra[(static_cast<size_t>(row) * kW + col) * 4];
      p[0] = c[0];
      p[1] = c[1];
      p[2] = c[2];
      p[3] = 255;
    }
  return bgra;
}

// The bars as every path here converts RGB: libyuv's studio-range matrix.
rtc::scoped_refptr<webrtc::I420Buffer> colourBarsI420() {
  // libyuv names ARGB by the little-endian word, so in memory it is the B, G, R, A order that
  // colourBarsBgra writes. The test takes its reference planes from this conversion too.
  const std::vector<uint8_t> bgra = colourBarsBgra();
  auto i420 = webrtc::I420Buffer::Create(kW, kH);
  libyuv::ARGBToI420(bgra.data(), kW * 4, i420->MutableDataY(), i420->StrideY(),
                     i420->MutableDataU(), i420->StrideU(), i420->MutableDataV(), i420->StrideV(),
                     kW, kH);
  return i420;
}

// One block with the Y plane first, 320 * 180 = 57600 bytes, then 28800 bytes of interleaved U and
// V. A UV row holds 160 pairs and is therefore also kW bytes long, which is why both strides are
// kW.
std::vector<uint8_t> colourBarsNv12() {
  auto i420 = colourBarsI420();
  std::vector<uint8_t> nv12(static_cast<size_t>(kW) * kH * 3 / 2);
  libyuv::I420ToNV12(i420->DataY(), i420->StrideY(), i420->DataU(), i420->StrideU(),
                     i420->DataV(), i420->StrideV(), nv12.data(), kW,
                     nv12.data() + static_cast<size_t>(kW) * kH, kW, kW, kH);
  return nv12;
}

// The one frame a VideoFrameSource hands on after `push`.
class FrameCatcher : public rtc::VideoSinkInterface<webrtc::VideoFrame> {
 public:
  void OnFrame(const webrtc::VideoFrame& frame) override { buffer = frame.video_frame_buffer(); }
  rtc::scoped_refptr<webrtc::VideoFrameBuffer> buffer;
};

// Runs one push through a fresh VideoFrameSource and returns what its sink has received by the
// time push comes back. The output format and the sink must be in place before the push. Null
// means no frame arrived, which the test reports with the name of the input form.
rtc::scoped_refptr<webrtc::VideoFrameBuffer> throughFrameSource(
    bool nv12Output, const std::function<void(VideoFrameSource&)>& push) {
  auto source = VideoFrameSource::create();
  source->nv12Output = nv12Output ? 1 : 0;
  FrameCatcher catcher;
  auto* asSource = static_cast<rtc::VideoSourceInterface<webrtc::VideoFrame>*>(source.get());
  asSource->AddOrUpdateSink(&catcher, rtc::VideoSinkWants());
  push(*source);
  // The source was given a plain pointer to the catcher on this stack, so the sink is taken off
  // before the catcher goes.
  asSource->RemoveSink(&catcher);
  return catcher.buffer;
}

rtc::scoped_refptr<webrtc::VideoFrameBuffer> bgraThroughSource(const std::vector<uint8_t>& bgra,
                                                               bool nv12Output) {
  return throughFrameSource(nv12Output, [&](VideoFrameSource& s) {
    s.pushBgra(bgra.data(), kW, kH, kW * 4, 1000);
  });
}

// A camera's buffer in its own pixel format, through the conversion every
// non-NV12 camera frame takes (device format to BGRA rows), then into the
// stream's frame source.
rtc::scoped_refptr<webrtc::VideoFrameBuffer> cameraFrame(std::uint32_t pixelFormat) {
  const std::vector<uint8_t> bgra = colourBarsBgra();
  auto i420 = colourBarsI420();
  std::vector<uint8_t> device;
  // Stays 0 for MJPEG, whose compressed bytes have no fixed row length.
  int bytesPerLine = 0;
  switch (pixelFormat) {
    // Packed 4:2:2 takes two bytes a pixel, 640 a line, and stores chroma for every line. Each
    // I420 chroma row serves two lines, which loses nothing here because the bars do not change
    // from top to bottom.
    case os::kPixelYuyv:
    case os::kPixelUyvy:
      bytesPerLine = kW * 2;
      device.resize(static_cast<size_t>(bytesPerLine) * kH);
      (pixelFormat == os::kPixelYuyv ? libyuv::I420ToYUY2 : libyuv::I420ToUYVY)(
          i420->DataY(), i420->StrideY(), i420->DataU(), i420->StrideU(), i420->DataV(),
          i420->StrideV(), device.data(), bytesPerLine, kW, kH);
      break;
    case os::kPixelBgr24:
      bytesPerLine = kW * 3;
      device.resize(static_cast<size_t>(bytesPerLine) * kH);
      libyuv::ARGBToRGB24(bgra.data(), kW * 4, device.data(), bytesPerLine, kW, kH);
      break;
    // All three 32-bit formats are given the same bytes, blue first and the fourth byte 255, so
    // the conversion has to read them alike for the colours to survive.
    case os::kPixelBgr32:
    case os::kPixelXbgr32:
    case os::kPixelAbgr32:
      bytesPerLine = kW * 4;
      device = bgra;
      break;
    case os::kPixelMjpeg: {
      os::EncodedImage jpeg =
          os::encodeJpeg(bgra.data(), kW, kH, kW * 4, os::JpegInput::Bgrx, 95);
      device = std::move(jpeg.bytes);
      break;
    }
    default:
      return nullptr;
  }
  // The view points into device and copies nothing, so device and scratch have to live until
  // copyRectToBgra has filled rows.
  DeviceFrameView view;
  view.data = device.data();
  view.length = device.size();
  view.pixelFormat = pixelFormat;
  view.width = kW;
  view.height = kH;
  view.bytesPerLine = bytesPerLine;
  std::vector<uint8_t> scratch;
  DeviceFrameView readable;
  if (!uncompressDeviceFrame(view, scratch, &readable)) return nullptr;
  std::vector<uint8_t> rows(static_cast<size_t>(kW) * kH * 4);
  if (!copyRectToBgra(readable, 0, 0, kW, kH, rows.data())) return nullptr;
  return bgraThroughSource(rows, false);
}

// The pool is made on the first call and kept for later ones, while each call acquires a native
// frame from it. A failed resize or acquire gives null, which the test treats as a failure.
rtc::scoped_refptr<webrtc::VideoFrameBuffer> gpuTextureFrame() {
  static auto pool =
      std::make_shared<Nv12TexturePool>(sharedD3D11DevicePtr(), sharedD3D11Context());
  if (!pool->resize(kW, kH)) return nullptr;
  auto native = acquireNativeFrame(pool, 0);
  if (!native) return nullptr;
  const std::vector<uint8_t> nv12 = colourBarsNv12();
  {
    // The D3D11 context is shared and a device context is not thread-safe, so the upload runs
    // under its lock, which the inner block releases before the frame is wrapped. One row pitch of
    // kW serves both planes, as the UV rows directly follow the luma rows.
    auto lock = lockSharedD3D11Context(pool->context.get());
    pool->context->UpdateSubresource(native->texture(), nv12.data(), static_cast<uint32_t>(kW));
  }
  return rtc::make_ref_counted<D3D11VideoFrameBuffer>(native);
}

// make runs once for each codec the form is paired with, so the picture is built again for every
// encoder.
struct InputForm {
  const char* name;
  std::function<rtc::scoped_refptr<webrtc::VideoFrameBuffer>()> make;
};

std::vector<InputForm> inputForms() {
  return {
      {"I420", [] { return rtc::scoped_refptr<webrtc::VideoFrameBuffer>(colourBarsI420()); }},
      {"NV12 buffer",
       [] {
         const std::vector<uint8_t> nv12 = colourBarsNv12();
         // The buffer has strides of its own, so the tight planes are copied in with both strides
         // given; the UV plane starts at byte 57600.
         auto buffer = webrtc::NV12Buffer::Create(kW, kH);
         libyuv::NV12Copy(nv12.data(), kW, nv12.data() + kW * kH, kW, buffer->MutableDataY(),
                          buffer->StrideY(), buffer->MutableDataUV(), buffer->StrideUV(), kW, kH);
         return rtc::scoped_refptr<webrtc::VideoFrameBuffer>(buffer);
       }},
      {"BGRA made I420", [] { return bgraThroughSource(colourBarsBgra(), false); }},
      {"BGRA made NV12", [] { return bgraThroughSource(colourBarsBgra(), true); }},
      {"NV12 frames (file, NV12 camera)",
       [] {
         const std::vector<uint8_t> nv12 = colourBarsNv12();
         return throughFrameSource(false, [&](VideoFrameSource& s) {
           s.pushNv12(nv12.data(), kW, nv12.data() + kW * kH, kW, kW, kH, 1000);
         });
       }},
      {"GPU texture", gpuTextureFrame},
      {"camera YUYV", [] { return cameraFrame(os::kPixelYuyv); }},
      {"camera UYVY", [] { return cameraFrame(os::kPixelUyvy); }},
      {"camera MJPEG", [] { return cameraFrame(os::kPixelMjpeg); }},
      {"camera RGB24", [] { return cameraFrame(os::kPixelBgr24); }},
      {"camera RGB32", [] { return cameraFrame(os::kPixelBgr32); }},
      {"camera XRGB32", [] { return cameraFrame(os::kPixelXbgr32); }},
      {"camera ARGB32", [] { return cameraFrame(os::kPixelAbgr32); }},
  };
}

struct CodecCase {
  const char* name;
  webrtc::VideoCodecType type;
  bool hardware;
};

const CodecCase kCodecs[] = {
    {"VP8", webrtc::kVideoCodecVP8, false},
    {"VP9", webrtc::kVideoCodecVP9, false},
    {"AV1", webrtc::kVideoCodecAV1, false},
    {"hardware H.264", webrtc::kVideoCodecH264, true},
    {"hardware VP9", webrtc::kVideoCodecVP9, true},
    {"hardware AV1", webrtc::kVideoCodecAV1, true},
};

std::unique_ptr<webrtc::VideoEncoder> makeEncoder(const CodecCase& c,
                                                  std::shared_ptr<EncoderSelection> selection) {
  // The format name is derived from the type, since the names in kCodecs are for messages and some
  // carry the word hardware.
  const std::string name = webrtc::CodecTypeToPayloadString(c.type);
  if (!c.hardware) return makeSoftwareEncoderFactory()->CreateVideoEncoder(webrtc::SdpVideoFormat(name));
  const webrtc::SdpVideoFormat format =
      c.type == webrtc::kVideoCodecH264 ? standardH264Formats()[1] : webrtc::SdpVideoFormat(name);
  return createMfVideoEncoder(format, "auto", std::move(selection));
}

// The AV1 path needs just the bytes of each unit. The other decoders are also told the keyframe
// flag, size and timestamp recorded by the sink, so they get the whole units.
std::vector<DecodedPicture> decodeUnits(webrtc::VideoCodecType type,
                                        const std::vector<EncodedUnit>& units) {
  if (type == webrtc::kVideoCodecAV1) {
    std::vector<std::vector<uint8_t>> data;
    for (const auto& u : units) data.push_back(u.data);
    return decodeAv1(data);
  }
  if (type == webrtc::kVideoCodecH264) return decodeH264(units);
  return decodeVpx(type, units);
}

// Pairs 13 input forms with 6 encoders, 78 runs of three frames. An ASSERT ends the whole test at
// the first broken run, while the plane checks are EXPECTs, so one bad colour still lets the
// remaining combinations be measured.
TEST(ColourBars, EveryInputFormThroughEveryEncoderKeepsItsColours) {
  static LogCapture logs("encode-colour-bars");
  SimulatedHardware& hardware = installSimulatedHardware();
  auto bars = colourBarsI420();
  const std::vector<uint8_t> y = lumaOf(*bars);
  const std::vector<uint8_t> u = chromaUOf(*bars);
  const std::vector<uint8_t> v = chromaVOf(*bars);

  for (const InputForm& form : inputForms()) {
    for (const CodecCase& c : kCodecs) {
      const std::string what = std::string(form.name) + " into " + c.name;
      hardware.resetAll();
      rtc::scoped_refptr<webrtc::VideoFrameBuffer> buffer = form.make();
      ASSERT_TRUE(buffer) << what;
      ASSERT_EQ(buffer->width(), kW) << what;
      ASSERT_EQ(buffer->height(), kH) << what;

      auto encoder = makeEncoder(c, std::make_shared<EncoderSelection>());
      ASSERT_NE(encoder, nullptr) << what;
      EncodedSink sink;
      webrtc::VideoCodec codec = makeCodecSettings(c.type, kW, kH, 1500);
      ASSERT_EQ(encoder->InitEncode(&codec, encoderSettings()), WEBRTC_VIDEO_CODEC_OK) << what;
      encoder->RegisterEncodeCompleteCallback(&sink);
      encoder->SetRates(rates(1'500'000, 30));
      for (int i = 0; i < kFrames; ++i) {
        std::vector<webrtc::VideoFrameType> types = {
            i == 0 ? webrtc::VideoFrameType::kVideoFrameKey
                   : webrtc::VideoFrameType::kVideoFrameDelta};
        // The same buffer is coded each time and only the timestamps move on. The two delta frames
        // have to keep the colours as well as the keyframe does.
        ASSERT_EQ(encoder->Encode(makeVideoFrame(buffer, i), &types), WEBRTC_VIDEO_CODEC_OK)
            << what << " frame " << i;
      }
      encoder->Release();
      // Three frames in must give three units out, so a dropped frame fails here and not later as
      // a puzzling colour error.
      ASSERT_EQ(sink.units.size(), static_cast<size_t>(kFrames)) << what;

      const std::vector<DecodedPicture> pictures = decodeUnits(c.type, sink.units);
      ASSERT_EQ(pictures.size(), sink.units.size()) << what;
      for (size_t i = 0; i < pictures.size(); ++i) {
        const DecodedPicture& p = pictures[i];
        // A failed decode leaves the width at 0 and stops here. A wrong height needs no check of
        // its own, as the planes would differ in size and psnr would return 0.
        ASSERT_EQ(p.width, kW) << what << " frame " << i;
        EXPECT_GT(psnr(p.y, y), kFloorDb) << what << " frame " << i << ": Y";
        EXPECT_GT(psnr(p.u, u), kFloorDb) << what << " frame " << i << ": U";
        EXPECT_GT(psnr(p.v, v), kFloorDb) << what << " frame " << i << ": V";
      }
    }
  }
}

}  // namespace
}  // namespace halvit
