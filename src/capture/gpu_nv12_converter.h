#pragma once
// BGRA texture -> NV12 on the GPU's video processor: BT.709, full-range RGB
// in, studio-range YCbCr out. Used by the GPU capture path both to fill pool
// textures (zero-copy) and, through a private target and staging texture, to
// read the converted crop back to the CPU. Processor objects are kept while
// the sizes stay the same.
//
// Thread: the capture's frame thread, with the capture's device lock held.
#include <vector>

#include "os/d3d11.h"

namespace halvit {

class GpuNv12Converter {
 public:
  GpuNv12Converter(os::ComPtr<os::D3D11Device> device, os::ComPtr<os::D3D11DeviceContext> context);
  ~GpuNv12Converter();

  bool ensureVideoProcessor(int inputWidth, int inputHeight, int outputWidth, int outputHeight);
  void releaseVideoProcessor();

  // Converts the crop (x, y, w, h) of `input` into the top-left of `target`.
  bool blit(os::D3D11Texture2D* input, int x, int y, int w, int h, os::D3D11Texture2D* target);

  // The CPU NV12 road: blit into the private target, copy it to staging and
  // map it. On true the caller reads `mapped` (copyMappedNv12) and then calls
  // unmapStaging.
  bool convertAndMap(os::D3D11Texture2D* input, int x, int y, int w, int h,
                     os::D3D11MappedSubresource* mapped);
  void unmapStaging();

 private:
  os::ComPtr<os::D3D11Device> device_;
  os::ComPtr<os::D3D11DeviceContext> context_;
  os::ComPtr<os::D3D11VideoDevice> videoDevice_;
  os::ComPtr<os::D3D11VideoContext> videoContext_;
  os::ComPtr<os::D3D11VideoProcessor> videoProcessor_;
  os::ComPtr<os::D3D11Texture2D> convertTarget_;
  os::ComPtr<os::D3D11Texture2D> convertStaging_;
  int inputWidth_ = 0;
  int inputHeight_ = 0;
  int outputWidth_ = 0;
  int outputHeight_ = 0;
};

}  // namespace halvit
