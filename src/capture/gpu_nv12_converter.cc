/*
 * Crops BGRA textures and converts them to NV12 on the D3D11 video processor, into a caller's
 * texture or into a private one that is copied to staging and mapped. ensureVideoProcessor has to
 * succeed first, as blit and convertAndMap return false without the objects it builds. Each step
 * that uses the device context takes the shared context lock for itself. A successful
 * convertAndMap leaves the staging texture mapped until unmapStaging.
 */
#include "capture/gpu_nv12_converter.h"

#include "capture/d3d11_device.h"

namespace halvit {

GpuNv12Converter::GpuNv12Converter(os::ComPtr<os::D3D11Device> device,
                                   os::ComPtr<os::D3D11DeviceContext> context)
    : device_(std::move(device)), context_(std::move(context)) {}

GpuNv12Converter::~GpuNv12Converter() { releaseVideoProcessor(); }

bool GpuNv12Converter::ensureVideoProcessor(int inW, int inH, int outW, int outH) {
  if (videoProcessor_ && inW == inputWidth_ && inH == inputHeight_ && outW == outputWidth_ &&
      outH == outputHeight_) {
    return true;
  }
  // Old objects go before the new sizes are checked, so a failed call leaves nothing cached and
  // the next one starts afresh.
  releaseVideoProcessor();
  if (!device_ || !context_ || inW <= 0 || inH <= 0 || outW <= 0 || outH <= 0) return false;
  if (os::failed(device_->queryVideoDevice(&videoDevice_)) ||
      os::failed(device_->queryVideoContext(&videoContext_)) ||
      os::failed(videoDevice_->CreateVideoProcessor(inW, inH, outW, outH, &videoProcessor_))) {
    releaseVideoProcessor();
    return false;
  }
  os::D3D11Texture2DDesc desc;
  desc.width = outW;
  desc.height = outH;
  desc.format = os::DXGI_FORMAT_NV12;
  desc.bindFlags = os::D3D11_BIND_RENDER_TARGET;
  // Same size and format as the target, which CopyResource requires; D3D11 allows no bind flags on
  // a staging texture.
  os::D3D11Texture2DDesc stagingDesc = desc;
  stagingDesc.usage = os::D3D11Usage::Staging;
  stagingDesc.bindFlags = 0;
  stagingDesc.cpuAccessFlags = os::D3D11_CPU_ACCESS_READ;
  if (os::failed(device_->CreateTexture2D(desc, &convertTarget_)) ||
      os::failed(device_->CreateTexture2D(stagingDesc, &convertStaging_))) {
    releaseVideoProcessor();
    return false;
  }
  // Stored only once both textures exist, so the early return above can match only a complete set.
  inputWidth_ = inW;
  inputHeight_ = inH;
  outputWidth_ = outW;
  outputHeight_ = outH;
  return true;
}

void GpuNv12Converter::releaseVideoProcessor() {
  convertStaging_.reset();
  convertTarget_.reset();
  videoProcessor_.reset();
  videoContext_.reset();
  videoDevice_.reset();
  inputWidth_ = inputHeight_ = outputWidth_ = outputHeight_ = 0;
}

bool GpuNv12Converter::blit(os::D3D11Texture2D* input, int x, int y, int w, int h,
                            os::D3D11Texture2D* target) {
  if (!videoProcessor_ || !videoContext_ || !input || !target || w <= 0 || h <= 0) return false;
  auto contextLock = lockSharedD3D11Context(context_.get());
  return os::succeeded(videoContext_->VideoProcessorBlt(videoProcessor_.get(), input,
                                                        {x, y, x + w, y + h}, target,
                                                        {0, 0, w, h}));
}

bool GpuNv12Converter::convertAndMap(os::D3D11Texture2D* input, int x, int y, int w, int h,
                                     os::D3D11MappedSubresource* mapped) {
  if (!mapped || !convertTarget_ || !convertStaging_) return false;
  if (!blit(input, x, y, w, h, convertTarget_.get())) return false;
  // blit has dropped its own lock by now, so the two never nest.
  auto contextLock = lockSharedD3D11Context(context_.get());
  context_->CopyResource(convertStaging_.get(), convertTarget_.get());
  return os::succeeded(context_->Map(convertStaging_.get(), 0, mapped));
}

void GpuNv12Converter::unmapStaging() {
  if (!convertStaging_) return;
  // Locked anew, since convertAndMap's lock ended at its return while the mapping lived on.
  auto contextLock = lockSharedD3D11Context(context_.get());
  context_->Unmap(convertStaging_.get(), 0);
}

}  // namespace halvit
