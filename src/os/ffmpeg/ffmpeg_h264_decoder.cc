/*
 * Decodes H.264 with libavcodec and hands each picture to a callback as 8-bit planar 4:2:0. The
 * factory opens the decoder before giving it out, so decode can rely on its context, frame and
 * packet. Each decode call sends one packet, then passes on the pictures that are ready. Frame,
 * packet, scaler and conversion buffer are reused between calls, so an instance must not be used
 * by two threads at once.
 */
#include "os/ffmpeg/ffmpeg_h264_decoder.h"

#include <cerrno>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

namespace halvit::os {

namespace {

class FfmpegH264Decoder final : public H264DecoderBackend {
 public:
  // Also runs after a failed open, when some members are still null; these free functions accept
  // that.
  ~FfmpegH264Decoder() override {
    avcodec_free_context(&context_);
    av_frame_free(&frame_);
    av_packet_free(&packet_);
    sws_freeContext(scaler_);
  }

  HRESULT open() {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    if (!codec) return MF_E_TOPO_CODEC_NOT_FOUND;
    context_ = avcodec_alloc_context3(codec);
    frame_ = av_frame_alloc();
    packet_ = av_packet_alloc();
    if (!context_ || !frame_ || !packet_) return E_OUTOFMEMORY;
    // One thread: frame threads hold each picture back by a frame per thread.
    context_->thread_count = 1;
    return avcodec_open2(context_, codec, nullptr) < 0 ? MF_E_TOPO_CODEC_NOT_FOUND : S_OK;
  }

  HRESULT decode(const std::uint8_t* data, std::size_t size,
                 const std::function<void(const DecodedI420&)>& picture) override {
    // AVPacket's size is an int, so larger input is refused before the cast.
    if (size > static_cast<std::size_t>(INT32_MAX)) return E_INVALIDARG;
    // Not reference-counted: the decoder copies the bytes (with its padding).
    packet_->data = const_cast<std::uint8_t*>(data);
    packet_->size = static_cast<int>(size);
    // Null data with size 0 is libavcodec's end-of-stream signal: it releases the pictures still
    // held back, and later packets are refused.
    int err = avcodec_send_packet(context_, packet_);
    // Drops the borrowed pointer, as the caller's bytes need not outlive this call.
    packet_->data = nullptr;
    packet_->size = 0;
    if (err < 0) return E_FAIL;
    // One packet may yield no picture, one or several. Reading until EAGAIN also leaves the
    // decoder ready to accept the next packet.
    for (;;) {
      err = avcodec_receive_frame(context_, frame_);
      if (err == AVERROR(EAGAIN) || err == AVERROR_EOF) return S_OK;
      if (err < 0) return E_FAIL;
      const bool delivered = deliver(picture);
      av_frame_unref(frame_);
      if (!delivered) return E_FAIL;
    }
  }

 private:
  // The planes point into frame_ or converted_, which the next picture overwrites, so the callback
  // must copy whatever it keeps.
  bool deliver(const std::function<void(const DecodedI420&)>& picture) {
    DecodedI420 out;
    out.width = frame_->width;
    out.height = frame_->height;
    if (out.width <= 0 || out.height <= 0) return false;
    const auto format = static_cast<AVPixelFormat>(frame_->format);
    // Both formats share one 8-bit plane layout, so these planes are passed on without a copy.
    if (format == AV_PIX_FMT_YUV420P || format == AV_PIX_FMT_YUVJ420P) {
      out.y = frame_->data[0];
      out.u = frame_->data[1];
      out.v = frame_->data[2];
      out.strideY = frame_->linesize[0];
      out.strideU = frame_->linesize[1];
      out.strideV = frame_->linesize[2];
    } else {
      // Other chroma layouts and depths are handed out as 8-bit 4:2:0.
      scaler_ = sws_getCachedContext(scaler_, out.width, out.height, format, out.width,
                                     out.height, AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr,
                                     nullptr, nullptr);
      if (!scaler_) return false;
      std::uint8_t* planes[4] = {};
      int strides[4] = {};
      // With no buffer given, this only computes the size: 1920x1080 needs 2073600 + 2 * 518400 =
      // 3110400 bytes. The second call sets the plane pointers, which must follow the resize
      // because that may move the buffer.
      const int bytes =
          av_image_fill_arrays(planes, strides, nullptr, AV_PIX_FMT_YUV420P, out.width, out.height, 1);
      if (bytes < 0) return false;
      converted_.resize(static_cast<std::size_t>(bytes));
      av_image_fill_arrays(planes, strides, converted_.data(), AV_PIX_FMT_YUV420P, out.width,
                           out.height, 1);
      sws_scale(scaler_, frame_->data, frame_->linesize, 0, out.height, planes, strides);
      out.y = planes[0];
      out.u = planes[1];
      out.v = planes[2];
      out.strideY = strides[0];
      out.strideU = strides[1];
      out.strideV = strides[2];
    }
    picture(out);
    return true;
  }

  AVCodecContext* context_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVPacket* packet_ = nullptr;
  SwsContext* scaler_ = nullptr;
  std::vector<std::uint8_t> converted_;
};

}  // namespace

HRESULT makeFfmpegH264Decoder(std::unique_ptr<H264DecoderBackend>& out) {
  // Cleared first, so a failed open leaves the caller with null, not an earlier decoder.
  out.reset();
  auto decoder = std::make_unique<FfmpegH264Decoder>();
  if (const HRESULT hr = decoder->open(); failed(hr)) return hr;
  out = std::move(decoder);
  return S_OK;
}

}  // namespace halvit::os
