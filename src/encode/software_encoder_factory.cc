/*
 * Builds video encoders that run on the CPU: a factory for VP8, AV1 and VP9, and separate makers
 * for H.264 and for a VP9 encoder with a quantizer floor and a core switch. The VP9 maker places a
 * wrapper between the library's encoder and libvpx, so configurations, tile settings and per-layer
 * quantizers pass through it on their way down. The wrapper remembers what the encoder asked for
 * and derives from it what libvpx is given, so narrowing to one core can be undone. Its state has
 * no lock: calls to the switch must not overlap the encoder's own calls.
 */
#include "encode/software_encoder_factory.h"

#include <algorithm>

#include "absl/strings/match.h"
#include "api/transport/field_trial_based_config.h"
#include "api/video_codecs/sdp_video_format.h"
#include "api/video_codecs/video_encoder.h"
#include "api/video_codecs/video_encoder_factory.h"
#include "absl/types/optional.h"
#include "encode/av1_encoder.h"
#include "media/base/codec.h"
#include "modules/video_coding/codecs/h264/h264_encoder_impl.h"
#include "modules/video_coding/codecs/interface/libvpx_interface.h"
#include "modules/video_coding/codecs/vp8/include/vp8.h"
#include "modules/video_coding/codecs/vp8/vp8_scalability.h"
#include "modules/video_coding/codecs/vp9/include/vp9.h"
#include "modules/video_coding/codecs/vp9/libvpx_vp9_encoder.h"

namespace halvit {
namespace {

// H.264 is in neither the list nor the maker, so asking this factory for it gives null. A codec
// added to one of the two must be added to the other, or it is offered and then cannot be made.
class SoftwareEncoderFactory final : public webrtc::VideoEncoderFactory {
 public:
  std::vector<webrtc::SdpVideoFormat> GetSupportedFormats() const override {
    std::vector<webrtc::SdpVideoFormat> formats;
    absl::InlinedVector<webrtc::ScalabilityMode, webrtc::kScalabilityModeCount> vp8Modes;
    // The library gives these modes as a plain array, while a format takes an inlined vector,
    // hence the copy.
    for (webrtc::ScalabilityMode m : webrtc::kVP8SupportedScalabilityModes) vp8Modes.push_back(m);
    formats.emplace_back("VP8", webrtc::SdpVideoFormat::Parameters(), vp8Modes);
    // Our AV1 encoder codes one spatial and one temporal layer.
    formats.emplace_back("AV1", webrtc::SdpVideoFormat::Parameters(),
                         absl::InlinedVector<webrtc::ScalabilityMode, webrtc::kScalabilityModeCount>{
                             webrtc::ScalabilityMode::kL1T1});
    // The scalability modes have to be asked for: without them the VP9 entries would have empty
    // mode lists, and QueryCodecSupport would refuse every VP9 query that names a mode.
    for (const webrtc::SdpVideoFormat& f : webrtc::SupportedVP9Codecs(/*add_scalability_modes=*/true))
      formats.push_back(f);
    return formats;
  }

  // Answers from the same list that is offered, so the two cannot disagree. With no mode given a
  // codec match is enough; otherwise the mode's text must equal one of the entry's. AV1 with
  // "L1T1" is supported, AV1 with "L1T2" is not.
  CodecSupport QueryCodecSupport(const webrtc::SdpVideoFormat& format,
                                 absl::optional<std::string> scalabilityMode) const override {
    CodecSupport support;
    for (const webrtc::SdpVideoFormat& f : GetSupportedFormats()) {
      if (!format.IsSameCodec(f)) continue;
      if (!scalabilityMode) {
        support.is_supported = true;
      } else {
        for (webrtc::ScalabilityMode m : f.scalability_modes)
          if (webrtc::ScalabilityModeToString(m) == *scalabilityMode) support.is_supported = true;
      }
      // The first entry of the same codec decides, even when it lacks the mode.
      break;
    }
    return support;
  }

  // Names match in any letter case. The VP9 made here is the library's plain one, without
  // quantizer floor or core switch; those come only from createSoftwareVp9Encoder.
  std::unique_ptr<webrtc::VideoEncoder> CreateVideoEncoder(
      const webrtc::SdpVideoFormat& format) override {
    if (absl::EqualsIgnoreCase(format.name, "VP8")) return webrtc::VP8Encoder::Create();
    if (absl::EqualsIgnoreCase(format.name, "AV1")) return createAv1Encoder();
    if (absl::EqualsIgnoreCase(format.name, "VP9"))
      return webrtc::VP9Encoder::Create(cricket::VideoCodec(format));
    return nullptr;
  }
};

// Every call goes to libvpx unchanged, except that the finest quantizer the
// encoder is configured with is raised to a floor, and that the encoder can
// be narrowed to one thread and one tile column. The library's VP9 keeps
// its own quantizer (2, or 8 for screen content) in places no setting
// reaches, and takes its cores only when it starts; each configuration and
// tile setting it hands libvpx passes through here, and the one it runs on
// is handed again with other threads to change them in place. libvpx takes
// a new thread count and tile layout between two frames (neither is a
// sequence field; it asks for a keyframe only on a larger size or another
// profile) and starts or ends its worker threads at the next frame.
class TunedLibvpx final : public webrtc::LibvpxInterface, public CoreSwitch {
 public:
  // Takes over the real interface. A floor of 0 leaves the usual 0-63 quantizer ranges as they
  // are.
  TunedLibvpx(std::unique_ptr<webrtc::LibvpxInterface> real, int finest)
      : real_(std::move(real)), finest_(finest) {}

  // True means the wanted state holds, false that libvpx refused and the flag is back at its
  // former value. With no encoder running only the flag changes, and the next codec_enc_init
  // applies it.
  bool codeOnOneCore(bool one) override {
    if (one == oneCore_) return true;
    oneCore_ = one;
    if (!ctx_) return true;
    // narrowed() reads oneCore_, so the flag must be set before this. own_ keeps the encoder's
    // thread count: with 4 there, narrowing hands libvpx 1 and widening hands it 4 again.
    vpx_codec_enc_cfg_t given = narrowed(own_);
    if (real_->codec_enc_config_set(ctx_, &given) != VPX_CODEC_OK) {
      oneCore_ = !one;
      return false;
    }
    // Tile columns are touched only if the encoder has set them itself. The value is a base-2
    // logarithm: 2 stands for four columns, narrowing sends 0 for one column, and widening sends 2
    // again.
    if (ownTileColumns_ &&
        real_->codec_control(ctx_, VP9E_SET_TILE_COLUMNS, narrowedTileColumns(*ownTileColumns_)) !=
            VPX_CODEC_OK) {
      // The thread count has already been changed by now, so it is put back to match the old tile
      // layout. The flag must be reset first, since narrowed() depends on it.
      oneCore_ = !one;
      given = narrowed(own_);
      real_->codec_enc_config_set(ctx_, &given);
      return false;
    }
    return true;
  }

  vpx_image_t* img_alloc(vpx_image_t* img, vpx_img_fmt_t fmt, unsigned int w, unsigned int h,
                         unsigned int align) const override {
    return real_->img_alloc(img, fmt, w, h, align);
  }
  vpx_image_t* img_wrap(vpx_image_t* img, vpx_img_fmt_t fmt, unsigned int w, unsigned int h,
                        unsigned int align, unsigned char* data) const override {
    return real_->img_wrap(img, fmt, w, h, align, data);
  }
  void img_free(vpx_image_t* img) const override { real_->img_free(img); }

  vpx_codec_err_t codec_enc_config_set(vpx_codec_ctx_t* ctx,
                                       const vpx_codec_enc_cfg_t* cfg) const override {
    if (!cfg) return real_->codec_enc_config_set(ctx, cfg);
    // The copy is taken before narrowing, so a configuration that arrives while on one core still
    // records the full thread count for later.
    own_ = *cfg;
    raise(own_.rc_min_quantizer, own_.rc_max_quantizer);
    vpx_codec_enc_cfg_t given = narrowed(own_);
    return real_->codec_enc_config_set(ctx, &given);
  }
  vpx_codec_err_t codec_enc_config_default(vpx_codec_iface_t* iface, vpx_codec_enc_cfg_t* cfg,
                                           unsigned int usage) const override {
    return real_->codec_enc_config_default(iface, cfg, usage);
  }
  vpx_codec_err_t codec_enc_init(vpx_codec_ctx_t* ctx, vpx_codec_iface_t* iface,
                                 const vpx_codec_enc_cfg_t* cfg,
                                 vpx_codec_flags_t flags) const override {
    if (!cfg) return real_->codec_enc_init(ctx, iface, cfg, flags);
    own_ = *cfg;
    raise(own_.rc_min_quantizer, own_.rc_max_quantizer);
    // A tile setting belongs to the encoder instance it was made for. Forgetting it here keeps
    // codeOnOneCore from handing an earlier instance's layout to the new one.
    ownTileColumns_.reset();
    vpx_codec_enc_cfg_t given = narrowed(own_);
    const vpx_codec_err_t result = real_->codec_enc_init(ctx, iface, &given, flags);
    // Set only after a successful start, because codeOnOneCore takes a non-null ctx_ as a running
    // encoder it may reconfigure. The context stays the caller's.
    ctx_ = result == VPX_CODEC_OK ? ctx : nullptr;
    return result;
  }
  vpx_codec_err_t codec_enc_init_multi(vpx_codec_ctx_t* ctx, vpx_codec_iface_t* iface,
                                       vpx_codec_enc_cfg_t* cfg, int count,
                                       vpx_codec_flags_t flags, vpx_rational_t* dsf) const override {
    return real_->codec_enc_init_multi(ctx, iface, cfg, count, flags, dsf);
  }
  vpx_codec_err_t codec_destroy(vpx_codec_ctx_t* ctx) const override {
    // Forgotten before it is destroyed, so a later codeOnOneCore only records its flag and does
    // not reach into a dead context. Destroying some other context leaves ctx_ alone.
    if (ctx == ctx_) ctx_ = nullptr;
    return real_->codec_destroy(ctx);
  }

  vpx_codec_err_t codec_control(vpx_codec_ctx_t* ctx, vp8e_enc_control_id id,
                                uint32_t param) const override {
    // The interface overloads this call on the parameter's type, so a tile setting can arrive as
    // unsigned or as int. Both overloads must go through setTileColumns, or one of them would
    // bypass the one-core limit.
    if (id == VP9E_SET_TILE_COLUMNS) return setTileColumns(ctx, static_cast<int>(param));
    return real_->codec_control(ctx, id, param);
  }
  vpx_codec_err_t codec_control(vpx_codec_ctx_t* ctx, vp8e_enc_control_id id,
                                int param) const override {
    if (id == VP9E_SET_TILE_COLUMNS) return setTileColumns(ctx, param);
    return real_->codec_control(ctx, id, param);
  }
  vpx_codec_err_t codec_control(vpx_codec_ctx_t* ctx, vp8e_enc_control_id id,
                                int* param) const override {
    return real_->codec_control(ctx, id, param);
  }
  vpx_codec_err_t codec_control(vpx_codec_ctx_t* ctx, vp8e_enc_control_id id,
                                vpx_roi_map* param) const override {
    return real_->codec_control(ctx, id, param);
  }
  vpx_codec_err_t codec_control(vpx_codec_ctx_t* ctx, vp8e_enc_control_id id,
                                vpx_active_map* param) const override {
    return real_->codec_control(ctx, id, param);
  }
  vpx_codec_err_t codec_control(vpx_codec_ctx_t* ctx, vp8e_enc_control_id id,
                                vpx_scaling_mode* param) const override {
    return real_->codec_control(ctx, id, param);
  }
  // Layered streams take their quantizer range per layer.
  vpx_codec_err_t codec_control(vpx_codec_ctx_t* ctx, vp8e_enc_control_id id,
                                vpx_svc_extra_cfg_t* param) const override {
    if (!param || id != VP9E_SET_SVC_PARAMETERS) return real_->codec_control(ctx, id, param);
    // The caller's structure is left untouched; the floor goes into a copy that has to live only
    // for the call below.
    vpx_svc_extra_cfg_t floored = *param;
    // Runs over the whole array, whatever number of layers is in use. An entry whose maximum is 0
    // keeps a minimum of 0, as the floor is capped by each layer's own maximum.
    for (int i = 0; i < VPX_MAX_LAYERS; ++i)
      raise(floored.min_quantizers[i], floored.max_quantizers[i]);
    return real_->codec_control(ctx, id, &floored);
  }
  vpx_codec_err_t codec_control(vpx_codec_ctx_t* ctx, vp8e_enc_control_id id,
                                vpx_svc_frame_drop_t* param) const override {
    return real_->codec_control(ctx, id, param);
  }
  vpx_codec_err_t codec_control(vpx_codec_ctx_t* ctx, vp8e_enc_control_id id,
                                void* param) const override {
    return real_->codec_control(ctx, id, param);
  }
  vpx_codec_err_t codec_control(vpx_codec_ctx_t* ctx, vp8e_enc_control_id id,
                                vpx_svc_layer_id_t* param) const override {
    return real_->codec_control(ctx, id, param);
  }
  vpx_codec_err_t codec_control(vpx_codec_ctx_t* ctx, vp8e_enc_control_id id,
                                vpx_svc_ref_frame_config_t* param) const override {
    return real_->codec_control(ctx, id, param);
  }
  vpx_codec_err_t codec_control(vpx_codec_ctx_t* ctx, vp8e_enc_control_id id,
                                vpx_svc_spatial_layer_sync_t* param) const override {
    return real_->codec_control(ctx, id, param);
  }
  vpx_codec_err_t codec_control(vpx_codec_ctx_t* ctx, vp8e_enc_control_id id,
                                vpx_rc_funcs_t* param) const override {
    return real_->codec_control(ctx, id, param);
  }
  vpx_codec_err_t codec_encode(vpx_codec_ctx_t* ctx, const vpx_image_t* img, vpx_codec_pts_t pts,
                               uint64_t duration, vpx_enc_frame_flags_t flags,
                               uint64_t deadline) const override {
    return real_->codec_encode(ctx, img, pts, duration, flags, deadline);
  }
  const vpx_codec_cx_pkt_t* codec_get_cx_data(vpx_codec_ctx_t* ctx,
                                              vpx_codec_iter_t* iter) const override {
    return real_->codec_get_cx_data(ctx, iter);
  }
  const char* codec_error_detail(vpx_codec_ctx_t* ctx) const override {
    return real_->codec_error_detail(ctx);
  }
  const char* codec_error(vpx_codec_ctx_t* ctx) const override { return real_->codec_error(ctx); }
  const char* codec_err_to_string(vpx_codec_err_t err) const override {
    return real_->codec_err_to_string(err);
  }

 private:
  // Never above the coarsest quantizer: a range the encoder would refuse.
  template <typename Q>
  void raise(Q& finest, Q coarsest) const {
    // With a floor of 20, a range of 2-56 becomes 20-56, 30-56 stays as it is, and 2-12 becomes
    // 12-12. The comparison is made in long long because Q is unsigned in the main configuration
    // and int in the layer arrays.
    const Q floor = static_cast<Q>(std::min<long long>(finest_, coarsest));
    if (finest < floor) finest = floor;
  }
  // Works on a copy and changes only the thread count, so bitrate, size and quantizers reach
  // libvpx as the encoder set them.
  vpx_codec_enc_cfg_t narrowed(const vpx_codec_enc_cfg_t& cfg) const {
    vpx_codec_enc_cfg_t given = cfg;
    if (oneCore_) given.g_threads = 1;
    return given;
  }
  // One tile column codes best on one thread.
  int narrowedTileColumns(int log2) const { return oneCore_ ? 0 : log2; }
  // Records the request even while narrowed: a 2 that arrives on one core is sent as 0, and the 2
  // is sent once codeOnOneCore(false) is called.
  vpx_codec_err_t setTileColumns(vpx_codec_ctx_t* ctx, int log2) const {
    ownTileColumns_ = log2;
    return real_->codec_control(ctx, VP9E_SET_TILE_COLUMNS, narrowedTileColumns(log2));
  }

  std::unique_ptr<webrtc::LibvpxInterface> real_;
  int finest_;
  // Independent of any context, so a choice made before the encoder starts, or between two starts,
  // carries over to the next one.
  bool oneCore_ = false;
  // The encoder calls through a const interface; what it asked for last,
  // the quantizer floor applied, is what a change of cores hands again.
  mutable vpx_codec_ctx_t* ctx_ = nullptr;
  // Holds the floored quantizer but never the narrowed thread count.
  mutable vpx_codec_enc_cfg_t own_{};
  // Empty until the encoder sets tile columns on the current instance.
  mutable absl::optional<int> ownTileColumns_;
};

}  // namespace

std::unique_ptr<webrtc::VideoEncoderFactory> makeSoftwareEncoderFactory() {
  return std::make_unique<SoftwareEncoderFactory>();
}

// Constructs the library's implementation class directly, as the factory above leaves H.264 out.
// The format's parameters, such as the profile, travel in the cricket::VideoCodec.
std::unique_ptr<webrtc::VideoEncoder> createSoftwareH264Encoder(
    const webrtc::SdpVideoFormat& format) {
  if (!absl::EqualsIgnoreCase(format.name, "H264")) return nullptr;
  return std::make_unique<webrtc::H264EncoderImpl>(cricket::VideoCodec(format));
}

SwitchableEncoder createSoftwareVp9Encoder(const webrtc::SdpVideoFormat& format,
                                           int finestQuantizer) {
  if (!absl::EqualsIgnoreCase(format.name, "VP9")) return {};
  auto libvpx = std::make_unique<TunedLibvpx>(webrtc::LibvpxInterface::Create(), finestQuantizer);
  // Taken before the move below empties the unique_ptr. The encoder then owns the wrapper, so this
  // pointer must not be used once the encoder is destroyed.
  CoreSwitch* cores = libvpx.get();
  return {std::make_unique<webrtc::LibvpxVp9Encoder>(cricket::VideoCodec(format), std::move(libvpx),
                                                     webrtc::FieldTrialBasedConfig()),
          cores};
}

}  // namespace halvit
