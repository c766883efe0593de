/*
 * Encodes NV12 pictures with libx264 and 16-bit PCM with FFmpeg's AAC encoder, and interleaves
 * both into one MP4 file. Streams are added and given their input types first; BeginWriting then
 * opens the encoders, writes the header and starts a worker thread for each video stream.
 * WriteSample copies a picture into that worker's queue, but encodes audio on the calling thread.
 * Both paths end in drain, which holds muxLock while it writes to the shared muxer. A worker's
 * failure is stored in its stream and comes back from a later WriteSample or from Finalize, which
 * empties the queues, flushes the encoders and writes the trailer.
 */
#include "os/ffmpeg/ffmpeg_mp4_writer.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include "os/picture_geometry.h"

namespace halvit::os {

namespace {

// Speed the software encoder runs at: fast enough for several times real time
// at 1080p on a few cores, where the quality is set by the bit rate.
constexpr const char* kX264Preset = "veryfast";
// Ticks of 1/90000 s give common frame rates whole durations: 3000 ticks at 30 fps, 3003 at
// 30000/1001.
constexpr AVRational kVideoTimeBase{1, 90000};

// Takes FFmpeg's negative error codes. Those that are not one of the errno values below, FFmpeg's
// own tags included, become E_FAIL.
HRESULT fromAvError(int err) {
  switch (err) {
    case AVERROR(ENOENT):
    case AVERROR(ENOTDIR):
      return hresultFromWin32(ERROR_PATH_NOT_FOUND_CODE);
    case AVERROR(EACCES):
    case AVERROR(EPERM):
      return hresultFromWin32(ERROR_ACCESS_DENIED_CODE);
    case AVERROR(EROFS):
      return hresultFromWin32(ERROR_WRITE_PROTECT_CODE);
    case AVERROR(ENOMEM):
      return E_OUTOFMEMORY;
    case AVERROR(ENOSPC):
      return hresultFromWin32(ERROR_DISK_FULL_CODE);
    case AVERROR(EINVAL):
      return E_INVALIDARG;
    default:
      return E_FAIL;
  }
}

// One video track, shared by the owner thread, which fills the queue, and the worker, which
// empties it. The worker has to be joined before this is destroyed, as destroying a joinable
// std::thread ends the process.
struct VideoStream {
  AVStream* stream = nullptr;
  AVCodecContext* encoder = nullptr;
  // Stays null when input and output sizes are equal; runVideo then hands the queued frame
  // straight to the encoder.
  SwsContext* scaler = nullptr;
  H264OutputType type;
  Nv12InputType input;
  H264EncodingParameters parameters;
  bool inputSet = false;

  std::thread worker;
  std::mutex lock;
  std::condition_variable wake;
  std::deque<AVFrame*> queue;  // guarded by lock
  bool stopping = false;       // guarded by lock: drain the queue, flush, end
  bool discard = false;        // guarded by lock: end without encoding the rest
  // Atomic so that GetStatistics can read both counters without taking the lock while the worker
  // runs.
  std::atomic<std::uint64_t> received{0};
  std::atomic<std::uint64_t> encoded{0};
  // Set by the worker and read by the owner. Once it holds a failure, the worker stops encoding
  // but goes on emptying the queue.
  std::atomic<HRESULT> error{S_OK};
  std::int64_t lastPts = AV_NOPTS_VALUE;  // owner thread

  ~VideoStream() {
    // Frames are left here when the worker was told to discard, since it ends without touching the
    // queue.
    for (AVFrame* f : queue) av_frame_free(&f);
    avcodec_free_context(&encoder);
    sws_freeContext(scaler);
  }
};

struct AudioStream {
  AVStream* stream = nullptr;
  AVCodecContext* encoder = nullptr;
  AacOutputType type;
  bool inputSet = false;
  std::vector<std::int16_t> pending;  // interleaved, not yet a whole frame
  // Time of the first frame in pending, counted in audio frames (1/sampleRate s). AV_NOPTS_VALUE
  // until the first sample arrives, which is how Finalize knows there is nothing to flush.
  std::int64_t nextPts = AV_NOPTS_VALUE;
  std::uint64_t received = 0;  // samples handed in with at least one frame
  AVFrame* frame = nullptr;

  ~AudioStream() {
    avcodec_free_context(&encoder);
    av_frame_free(&frame);
  }
};

// Exactly one of the two pointers is set, so code that finds no video may use audio without a
// check.
struct Stream {
  std::unique_ptr<VideoStream> video;
  std::unique_ptr<AudioStream> audio;
};

// The AVStream pointers kept in the streams belong to format, while encoders, scaler and frames
// belong to the stream structs. The list of streams stops growing once writing is set, because the
// Add methods then refuse.
class FfmpegMp4Writer final : public Mp4WriterBackend {
 public:
  HRESULT AddVideoStream(const H264OutputType& type, int* index) override;
  HRESULT SetVideoInputType(int index, const Nv12InputType& input,
                            const H264EncodingParameters& parameters) override;
  HRESULT SetVideoCodecValue(int index, bool gop, std::uint32_t value) override;
  HRESULT AddAudioStream(const AacOutputType& type, int* index) override;
  HRESULT SetAudioInputType(int index, int sampleRate, int channels) override;
  HRESULT BeginWriting() override;
  HRESULT WriteSample(int index, const MediaSample& sample, std::int64_t timeHns,
                      std::int64_t durationHns) override;
  HRESULT SendStreamTick(int index, std::int64_t timeHns) override;
  HRESULT GetStatistics(int index, SinkWriterStatistics* statistics) override;
  HRESULT Finalize() override;
  std::string encoderName(int index) const override;

  AVFormatContext* format = nullptr;
  Mp4WriterSetup setup;
  std::vector<Stream> streams;
  std::mutex muxLock;  // the muxer is shared by the video workers and the owner
  bool writing = false;
  bool finished = false;
  AVPacket* packet = av_packet_alloc();  // owner thread (audio)

  ~FfmpegMp4Writer() override {
    // The workers use the encoders and the muxer, so they must have ended before either is freed.
    // After Finalize they are already joined and this does nothing.
    stopWorkers(true);
    streams.clear();
    if (format) {
      // Freeing the format context does not close its file. Finalize leaves pb null when it has
      // closed the file itself.
      if (format->pb) avio_closep(&format->pb);
      avformat_free_context(format);
    }
    av_packet_free(&packet);
  }

  // With discard false each worker encodes its whole queue before it ends; with true it drops what
  // is queued. The joinable check makes a second call harmless.
  void stopWorkers(bool discard) {
    for (Stream& s : streams) {
      if (!s.video || !s.video->worker.joinable()) continue;
      {
        // The flags change under the lock the worker waits with; otherwise it could test them,
        // miss the notification and sleep on, and join would never return.
        std::lock_guard<std::mutex> hold(s.video->lock);
        s.video->stopping = true;
        s.video->discard = discard;
      }
      s.video->wake.notify_all();
      s.video->worker.join();
    }
  }

  // Moves every packet the encoder has ready into the file.
  int drain(AVCodecContext* encoder, AVStream* stream, AVPacket* pkt) {
    for (;;) {
      int r = avcodec_receive_packet(encoder, pkt);
      // EAGAIN means the encoder wants more input, EOF that a flush is complete. Both are the
      // normal end of this loop.
      if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return 0;
      if (r < 0) return r;
      // The muxer may pick another time base than the one asked for when it writes the header, so
      // packet times are converted from the encoder's base to the stream's current one.
      av_packet_rescale_ts(pkt, encoder->time_base, stream->time_base);
      pkt->stream_index = stream->index;
      // Taken for each packet and only around the write, so that one stream's encoding does not
      // hold up another's.
      std::lock_guard<std::mutex> hold(muxLock);
      // The call takes over the packet's data and leaves pkt blank, ready for the next round.
      r = av_interleaved_write_frame(format, pkt);
      if (r < 0) return r;
    }
  }

  void runVideo(VideoStream* v) {
    // A packet of the worker's own: the member packet is used by the audio path on the owner
    // thread at the same time.
    AVPacket* pkt = av_packet_alloc();
    for (;;) {
      AVFrame* frame = nullptr;
      {
        std::unique_lock<std::mutex> hold(v->lock);
        // Testing the condition as well as waiting covers spurious wake-ups and frames queued
        // before the wait began.
        v->wake.wait(hold, [&] { return !v->queue.empty() || v->stopping; });
        if (v->discard) break;
        // Reached only when stopping, as the wait would not have returned otherwise. While frames
        // remain, a stopping worker keeps taking them, so the flush comes after the last one.
        if (v->queue.empty()) {
          // Stopping with everything encoded: flush what the encoder holds.
          hold.unlock();
          // A null frame tells the encoder that no more input comes, which releases the frames it
          // held back for B-pictures and lookahead.
          int r = avcodec_send_frame(v->encoder, nullptr);
          if (r >= 0) r = drain(v->encoder, v->stream, pkt);
          // The first error is kept, since it is the one that explains the rest.
          if (r < 0 && v->error.load() == S_OK) v->error = fromAvError(r);
          break;
        }
        frame = v->queue.front();
        v->queue.pop_front();
      }
      if (v->error.load() == S_OK) {
        AVFrame* toEncode = frame;
        AVFrame* scaled = nullptr;
        if (v->scaler) {
          // A new frame for each picture, because the encoder may still hold a reference to the
          // previous one's buffer.
          scaled = av_frame_alloc();
          scaled->format = AV_PIX_FMT_NV12;
          scaled->width = v->type.width;
          scaled->height = v->type.height;
          int r = av_frame_get_buffer(scaled, 0);
          if (r >= 0) {
            sws_scale(v->scaler, frame->data, frame->linesize, 0, frame->height, scaled->data,
                      scaled->linesize);
            // sws_scale moves pixels only; without this line the scaled frame would reach the
            // encoder with no time.
            scaled->pts = frame->pts;
            toEncode = scaled;
          } else {
            v->error = fromAvError(r);
          }
        }
        if (v->error.load() == S_OK) {
          int r = avcodec_send_frame(v->encoder, toEncode);
          if (r >= 0) r = drain(v->encoder, v->stream, pkt);
          if (r < 0) v->error = fromAvError(r);
        }
        av_frame_free(&scaled);
      }
      av_frame_free(&frame);
      // Counts each frame the worker is done with, including those passed over after an error, so
      // the counter keeps moving towards received.
      v->encoded.fetch_add(1);
    }
    av_packet_free(&pkt);
  }

  // Encodes pending in whole encoder frames and keeps the remainder for the next call. With 2500
  // frames pending and a frame size of 1024, two go out and 452 stay; with flush those 452 go out
  // as a short last frame and the encoder is then ended, so flush may be passed only once.
  HRESULT writeAudioFrames(AudioStream* a, bool flush) {
    const int channels = a->type.channels;
    const int frameSize = a->encoder->frame_size > 0 ? a->encoder->frame_size : 1024;
    std::size_t used = 0;
    while (true) {
      const std::size_t left = a->pending.size() - used;
      const int frames = static_cast<int>(left / channels);
      const int take = frames >= frameSize ? frameSize : (flush ? frames : 0);
      if (take == 0) break;
      AVFrame* f = a->frame;
      // The encoder may still reference the last buffer, so it is let go and a new one allocated.
      // This also resets the fields, which is why all are set again.
      av_frame_unref(f);
      f->format = a->encoder->sample_fmt;
      f->nb_samples = take;
      f->sample_rate = a->type.sampleRate;
      av_channel_layout_copy(&f->ch_layout, &a->encoder->ch_layout);
      int r = av_frame_get_buffer(f, 0);
      if (r < 0) return fromAvError(r);
      const std::int16_t* in = a->pending.data() + used;
      for (int c = 0; c < channels; ++c) {
        float* out = reinterpret_cast<float*>(f->data[c]);
        // Splits interleaved samples into one plane per channel and scales them to [-1, 1): -32768
        // becomes -1.0 and 16384 becomes 0.5.
        for (int i = 0; i < take; ++i) out[i] = in[i * channels + c] / 32768.0f;
      }
      f->pts = a->nextPts;
      a->nextPts += take;
      // Counts values, not frames: 1024 stereo frames advance it by 2048.
      used += static_cast<std::size_t>(take) * channels;
      r = avcodec_send_frame(a->encoder, f);
      if (r >= 0) r = drain(a->encoder, a->stream, packet);
      if (r < 0) return fromAvError(r);
    }
    // Done once after the loop, so the remainder is moved to the front a single time however many
    // frames went out.
    a->pending.erase(a->pending.begin(), a->pending.begin() + static_cast<std::ptrdiff_t>(used));
    if (flush) {
      int r = avcodec_send_frame(a->encoder, nullptr);
      if (r >= 0) r = drain(a->encoder, a->stream, packet);
      if (r < 0) return fromAvError(r);
    }
    return S_OK;
  }

  // `frames` of silence, encoded a batch at a time so that a long pause
  // never waits whole in memory.
  HRESULT writeSilence(AudioStream* a, std::int64_t frames) {
    // A gap of 150000 frames goes in as 65536, 65536 and 18928. The zeros follow whatever is
    // already pending, so earlier sound keeps its place.
    const std::int64_t batch = std::int64_t{64} * 1024;
    while (frames > 0) {
      const std::int64_t take = std::min(frames, batch);
      a->pending.resize(a->pending.size() + static_cast<std::size_t>(take) * a->type.channels, 0);
      if (const HRESULT hr = writeAudioFrames(a, false); failed(hr)) return hr;
      frames -= take;
    }
    return S_OK;
  }

  // Returns null for an index outside the list, which callers turn into MF_E_INVALIDSTREAMNUMBER.
  // The pointer is good only until another stream is added.
  Stream* at(int index) {
    if (index < 0 || index >= static_cast<int>(streams.size())) return nullptr;
    return &streams[static_cast<std::size_t>(index)];
  }
  const Stream* at(int index) const { return const_cast<FfmpegMp4Writer*>(this)->at(index); }
};

}  // namespace

// Sets out only on success. On failure the half-built writer is destroyed here, which also frees
// the format context.
HRESULT createFfmpegMp4Writer(const std::string& path, Mp4WriterSetup setup,
                              std::unique_ptr<Mp4WriterBackend>& out) {
  out.reset();
  auto state = std::make_unique<FfmpegMp4Writer>();
  state->setup = std::move(setup);
  if (avformat_alloc_output_context2(&state->format, nullptr, "mp4", nullptr) < 0 ||
      !state->format)
    return E_OUTOFMEMORY;
  // The file protocol always: a path is never read as a URL.
  const int r = avio_open(&state->format->pb, ("file:" + path).c_str(), AVIO_FLAG_WRITE);
  if (r < 0) return fromAvError(r);
  out = std::move(state);
  return S_OK;
}

HRESULT FfmpegMp4Writer::AddVideoStream(const H264OutputType& type, int* index) {
  if (writing) return MF_E_INVALIDREQUEST;
  if (type.width < 2 || type.height < 2 || type.frameRateNum == 0 || type.frameRateDen == 0 ||
      type.profile != 100)
    return MF_E_INVALIDMEDIATYPE;
  // A hardware encoder only exists behind a GPU's device manager.
  if (setup.hardwareTransforms && !setup.upload) return MF_E_TOPO_CODEC_NOT_FOUND;
  // Asked here so that a missing encoder is reported when the stream is added; BeginWriting looks
  // it up again to open it.
  if (!avcodec_find_encoder_by_name("libx264")) return MF_E_TOPO_CODEC_NOT_FOUND;
  Stream st;
  st.video = std::make_unique<VideoStream>();
  st.video->type = type;
  st.video->stream = avformat_new_stream(format, nullptr);
  if (!st.video->stream) return E_OUTOFMEMORY;
  streams.push_back(std::move(st));
  *index = static_cast<int>(streams.size()) - 1;
  return S_OK;
}

HRESULT FfmpegMp4Writer::SetVideoInputType(int index, const Nv12InputType& input,
                                           const H264EncodingParameters& parameters) {
  Stream* st = at(index);
  if (!st || !st->video) return MF_E_INVALIDSTREAMNUMBER;
  if (writing) return MF_E_INVALIDREQUEST;
  // NV12 has one colour pair for each 2x2 block of pixels, so both input sides must be even.
  if (input.width < 2 || input.height < 2 || (input.width & 1) || (input.height & 1))
    return MF_E_INVALIDMEDIATYPE;
  if (parameters.gopSize == 0) return E_INVALIDARG;
  st->video->input = input;
  st->video->parameters = parameters;
  st->video->inputSet = true;
  return S_OK;
}

// Changes one value of the parameters given to SetVideoInputType, so it has to follow that call,
// which replaces them all. A GOP of zero is refused, a B-picture count of zero is valid.
HRESULT FfmpegMp4Writer::SetVideoCodecValue(int index, bool gop, std::uint32_t value) {
  Stream* st = at(index);
  if (!st || !st->video || !st->video->inputSet) return MF_E_INVALIDSTREAMNUMBER;
  if (writing) return MF_E_INVALIDREQUEST;
  if (gop) {
    if (value == 0) return E_INVALIDARG;
    st->video->parameters.gopSize = value;
  } else {
    st->video->parameters.bPictureCount = value;
  }
  return S_OK;
}

HRESULT FfmpegMp4Writer::AddAudioStream(const AacOutputType& type, int* index) {
  if (writing) return MF_E_INVALIDREQUEST;
  if ((type.sampleRate != 44100 && type.sampleRate != 48000) || type.channels < 1 ||
      type.channels > 2 || type.avgBytesPerSecond <= 0)
    return MF_E_INVALIDMEDIATYPE;
  if (!avcodec_find_encoder(AV_CODEC_ID_AAC)) return MF_E_TOPO_CODEC_NOT_FOUND;
  Stream st;
  st.audio = std::make_unique<AudioStream>();
  st.audio->type = type;
  st.audio->stream = avformat_new_stream(format, nullptr);
  if (!st.audio->stream) return E_OUTOFMEMORY;
  streams.push_back(std::move(st));
  *index = static_cast<int>(streams.size()) - 1;
  return S_OK;
}

HRESULT FfmpegMp4Writer::SetAudioInputType(int index, int sampleRate, int channels) {
  Stream* st = at(index);
  if (!st || !st->audio) return MF_E_INVALIDSTREAMNUMBER;
  if (writing) return MF_E_INVALIDREQUEST;
  // There is no resampler on this path: writeAudioFrames changes the sample format only, so rate
  // and channel count must equal the output's.
  if (sampleRate != st->audio->type.sampleRate || channels != st->audio->type.channels)
    return MF_E_INVALIDMEDIATYPE;
  st->audio->inputSet = true;
  return S_OK;
}

HRESULT FfmpegMp4Writer::BeginWriting() {
  if (writing || streams.empty()) return MF_E_INVALIDREQUEST;
  for (Stream& st : streams) {
    if (st.video) {
      VideoStream& v = *st.video;
      if (!v.inputSet) return MF_E_NOT_INITIALIZED;
      const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
      if (!codec) return MF_E_TOPO_CODEC_NOT_FOUND;
      v.encoder = avcodec_alloc_context3(codec);
      if (!v.encoder) return E_OUTOFMEMORY;
      AVCodecContext* e = v.encoder;
      e->width = v.type.width;
      e->height = v.type.height;
      e->pix_fmt = AV_PIX_FMT_NV12;
      e->time_base = kVideoTimeBase;
      e->framerate = AVRational{static_cast<int>(v.type.frameRateNum),
                                static_cast<int>(v.type.frameRateDen)};
      e->sample_aspect_ratio = AVRational{1, 1};
      e->gop_size = static_cast<int>(v.parameters.gopSize);
      // Keyframes only where the GOP puts them: a scene cut would add one
      // wherever the picture changes much, which noisy footage does in most
      // frames, and a stream dense with keyframes is one a wall cannot keep up with.
      e->keyint_min = e->gop_size;
      e->max_b_frames = static_cast<int>(v.parameters.bPictureCount);
      e->bit_rate = v.type.avgBitrate;
      e->profile = FF_PROFILE_H264_HIGH;
      // A code H.273 does not define is written as unspecified, never as given.
      e->color_primaries = knownPrimaries(v.type.colourPrimaries)
                               ? static_cast<AVColorPrimaries>(v.type.colourPrimaries)
                               : AVCOL_PRI_UNSPECIFIED;
      e->color_trc = knownTransfer(v.type.colourTransfer)
                         ? static_cast<AVColorTransferCharacteristic>(v.type.colourTransfer)
                         : AVCOL_TRC_UNSPECIFIED;
      e->colorspace = knownMatrix(v.type.colourMatrix)
                          ? static_cast<AVColorSpace>(v.type.colourMatrix)
                          : AVCOL_SPC_UNSPECIFIED;
      e->color_range = v.type.fullRange ? AVCOL_RANGE_JPEG : AVCOL_RANGE_MPEG;
      if (v.parameters.full) {
        e->bit_rate = v.parameters.meanBitRate;
        e->rc_max_rate = v.parameters.maxBitRate;
        // Two seconds' worth at the peak rate. It is multiplied in 64 bits and then capped,
        // because the field is an int: a peak of 2000000000 would give 4000000000 and is held at
        // 2147483647.
        e->rc_buffer_size = static_cast<int>(std::min<std::uint64_t>(
            static_cast<std::uint64_t>(v.parameters.maxBitRate) * 2, INT32_MAX));
      }
      // MP4 keeps the codec's parameter sets in the file header, not in the packets. The flag
      // works only if set before the encoder is opened.
      if (format->oformat->flags & AVFMT_GLOBALHEADER) e->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
      AVDictionary* opts = nullptr;
      av_dict_set(&opts, "preset", kX264Preset, 0);
      av_dict_set(&opts, "profile", "high", 0);
      av_dict_set(&opts, "sc_threshold", "0", 0);
      if (v.parameters.full) av_dict_set(&opts, "coder", v.parameters.cabac ? "cabac" : "cavlc", 0);
      int r = avcodec_open2(e, codec, &opts);
      av_dict_free(&opts);
      if (r < 0) return MF_E_INVALIDMEDIATYPE;
      // Has to follow avcodec_open2, which creates the header data being copied, and precede
      // avformat_write_header, which stores it.
      r = avcodec_parameters_from_context(v.stream->codecpar, e);
      if (r < 0) return fromAvError(r);
      v.stream->time_base = e->time_base;
      v.stream->avg_frame_rate = e->framerate;
      if (v.input.width != v.type.width || v.input.height != v.type.height) {
        v.scaler = sws_getContext(v.input.width, v.input.height, AV_PIX_FMT_NV12, v.type.width,
                                  v.type.height, AV_PIX_FMT_NV12, SWS_BILINEAR, nullptr, nullptr,
                                  nullptr);
        if (!v.scaler) return MF_E_INVALIDMEDIATYPE;
      }
    } else {
      AudioStream& a = *st.audio;
      if (!a.inputSet) return MF_E_NOT_INITIALIZED;
      const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_AAC);
      if (!codec) return MF_E_TOPO_CODEC_NOT_FOUND;
      a.encoder = avcodec_alloc_context3(codec);
      a.frame = av_frame_alloc();
      if (!a.encoder || !a.frame) return E_OUTOFMEMORY;
      AVCodecContext* e = a.encoder;
      e->sample_fmt = AV_SAMPLE_FMT_FLTP;
      e->sample_rate = a.type.sampleRate;
      av_channel_layout_default(&e->ch_layout, a.type.channels);
      // The type gives bytes per second, the encoder takes bits: 24000 becomes 192000.
      e->bit_rate = static_cast<std::int64_t>(a.type.avgBytesPerSecond) * 8;
      e->time_base = AVRational{1, a.type.sampleRate};
      if (format->oformat->flags & AVFMT_GLOBALHEADER) e->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
      int r = avcodec_open2(e, codec, nullptr);
      if (r < 0) return MF_E_INVALIDMEDIATYPE;
      r = avcodec_parameters_from_context(a.stream->codecpar, e);
      if (r < 0) return fromAvError(r);
      a.stream->time_base = e->time_base;
    }
  }
  const int r = avformat_write_header(format, nullptr);
  if (r < 0) return fromAvError(r);
  writing = true;
  // Started last: a worker may write packets as soon as it runs, and the header must be in the
  // file by then. The failure returns above therefore leave no thread behind.
  for (Stream& st : streams)
    if (st.video) st.video->worker = std::thread([this, v = st.video.get()] { runVideo(v); });
  return S_OK;
}

HRESULT FfmpegMp4Writer::WriteSample(int index, const MediaSample& sample, std::int64_t timeHns,
                                     std::int64_t /*durationHns*/) {
  Stream* st = at(index);
  if (!st) return MF_E_INVALIDSTREAMNUMBER;
  if (!writing || finished) return MF_E_INVALIDREQUEST;
  if (st->video) {
    VideoStream& v = *st->video;
    if (sample.kind != MediaSample::Kind::video) return MF_E_INVALIDMEDIATYPE;
    // Encoding happens later on the worker, so this may report the failure of an earlier picture,
    // not of this one.
    if (const HRESULT hr = v.error.load(); failed(hr)) return hr;
    if (sample.width != v.input.width || sample.height != v.input.height)
      return MF_E_INVALIDMEDIATYPE;
    if (setup.upload) {
      // Frames of a GPU pass live in the device's textures first.
      const HRESULT hr = setup.upload(sample);
      if (failed(hr)) return hr;
    }
    // The copies below trust these strides and the offset, so both planes must lie within the
    // sample's data.
    if (!nv12Fits(sample.width, sample.height, sample.stride, sample.uvStride, sample.uvOffset,
                  sample.data.size()))
      return E_INVALIDARG;
    AVFrame* f = av_frame_alloc();
    f->format = AV_PIX_FMT_NV12;
    f->width = v.input.width;
    f->height = v.input.height;
    if (int r = av_frame_get_buffer(f, 0); r < 0) {
      av_frame_free(&f);
      return fromAvError(r);
    }
    av_image_copy_plane(f->data[0], f->linesize[0], sample.data.data(), sample.stride,
                        sample.width, sample.height);
    // The second plane holds interleaved U and V bytes, so a row is as wide in bytes as a luma
    // row, with half as many rows: 1920 by 540 for a 1080p picture.
    av_image_copy_plane(f->data[1], f->linesize[1], sample.data.data() + sample.uvOffset,
                        sample.uvStride, sample.width, sample.height / 2);
    // From 100 ns units to 90 kHz ticks, rounded to nearest: 333333 becomes 3000.
    std::int64_t pts = av_rescale_q(timeHns, AVRational{1, 10000000}, kVideoTimeBase);
    // The encoder needs strictly rising times. A picture that repeats or precedes the last one's
    // time is moved to one tick after it, so a second 3000 becomes 3001.
    if (v.lastPts != AV_NOPTS_VALUE && pts <= v.lastPts) pts = v.lastPts + 1;
    v.lastPts = pts;
    f->pts = pts;
    {
      std::lock_guard<std::mutex> hold(v.lock);
      v.queue.push_back(f);
    }
    v.received.fetch_add(1);
    v.wake.notify_one();
    return S_OK;
  }
  AudioStream& a = *st->audio;
  if (sample.kind != MediaSample::Kind::audio) return MF_E_INVALIDMEDIATYPE;
  const int channels = a.type.channels;
  const std::size_t values = static_cast<std::size_t>(sample.audioFrames) * channels;
  if (sample.audioFrames < 0 || sample.data.size() < values * sizeof(std::int16_t))
    return E_INVALIDARG;
  if (sample.audioFrames > 0) ++a.received;
  // Every sample is heard at its own time, as players hear the file it came
  // from: the time before it that nothing covers (a pause, a unit lost to
  // damage) is silence, and what it repeats of time already written is left
  // out. Within a hundredth of a second the source's rounding is let be.
  const std::int64_t at = av_rescale_q(std::max<std::int64_t>(timeHns, 0),
                                       AVRational{1, 10000000}, AVRational{1, a.type.sampleRate});
  std::size_t covered = 0;  // leading frames of this sample whose time is written
  if (a.nextPts == AV_NOPTS_VALUE) {
    a.nextPts = at;
  } else {
    // Where the sound taken in so far ends: the time of the first pending frame plus the frames
    // pending.
    const std::int64_t end = a.nextPts + static_cast<std::int64_t>(a.pending.size() / channels);
    const std::int64_t slack = a.type.sampleRate / 100;
    // At 48000 Hz the slack is 480 frames. If sound ends at 48200, a sample at 48960 gets 760
    // frames of silence before it, while one at 48000 overlaps by only 200 and is simply appended.
    if (at - end > slack) {
      if (const HRESULT hr = writeSilence(&a, at - end); failed(hr)) return hr;
    } else if (end - at > slack) {
      // An overlap longer than the sample is cut to its length, so the whole sample is left out
      // and kept becomes zero.
      covered = static_cast<std::size_t>(std::min<std::int64_t>(end - at, sample.audioFrames));
    }
  }
  const std::size_t kept = values - covered * channels;
  const std::size_t old = a.pending.size();
  a.pending.resize(old + kept);
  std::memcpy(a.pending.data() + old,
              sample.data.data() + covered * channels * sizeof(std::int16_t),
              kept * sizeof(std::int16_t));
  return writeAudioFrames(&a, false);
}

// Writes nothing: a pause in the sound is filled by WriteSample when the next audio sample
// arrives.
HRESULT FfmpegMp4Writer::SendStreamTick(int index, std::int64_t) {
  if (!at(index)) return MF_E_INVALIDSTREAMNUMBER;
  return writing ? S_OK : MF_E_INVALIDREQUEST;
}

HRESULT FfmpegMp4Writer::GetStatistics(int index, SinkWriterStatistics* statistics) {
  Stream* st = at(index);
  if (!st || !statistics) return MF_E_INVALIDSTREAMNUMBER;
  if (!st->video) return E_NOTIMPL;
  statistics->samplesReceived = st->video->received.load();
  statistics->samplesEncoded = st->video->encoded.load();
  return S_OK;
}

HRESULT FfmpegMp4Writer::Finalize() {
  if (!writing || finished) return MF_E_INVALIDREQUEST;
  // Set before the work starts, so after a failure neither another Finalize nor WriteSample is
  // accepted.
  finished = true;
  // Must come before the error checks and the trailer: only after the join are the stored errors
  // final and all video packets written.
  stopWorkers(false);
  // Samples of any stream count: an audio-only file is complete too.
  std::uint64_t samples = 0;
  for (Stream& st : streams) {
    if (st.video) {
      if (const HRESULT hr = st.video->error.load(); failed(hr)) return hr;
      samples += st.video->received.load();
    } else if (st.audio->nextPts != AV_NOPTS_VALUE) {
      if (const HRESULT hr = writeAudioFrames(st.audio.get(), true); failed(hr)) return hr;
      samples += st.audio->received;
    }
  }
  if (samples == 0) return MF_E_SINK_NO_SAMPLES_PROCESSED;
  int r = av_write_trailer(format);
  if (r < 0) return fromAvError(r);
  // Closing writes out what is still buffered, so a full disk can show up only here and the result
  // has to be checked.
  r = avio_closep(&format->pb);
  return r < 0 ? fromAvError(r) : S_OK;
}

// Gives an empty name until the stream's input type is set, and for an index that does not exist.
std::string FfmpegMp4Writer::encoderName(int index) const {
  const Stream* st = at(index);
  if (!st) return {};
  if (st->video) return st->video->inputSet ? "libx264" : "";
  return st->audio->inputSet ? "aac" : "";
}

}  // namespace halvit::os
