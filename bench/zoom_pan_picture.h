#pragma once
// A moving picture for screen benchmarks: a zooming, panning view of a large
// still of soft colour waves, fine grain and hard-edged shapes, so that every
// pixel of the view changes every frame as in a shared video or game. Drawn
// into a BGRA picture with nearest-neighbour sampling (a few milliseconds a
// 1920x960 frame on one core), deterministic in the time it is drawn for.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace halvit::bench {

class ZoomPanPicture {
 public:
  static constexpr int kWidth = 2880;
  static constexpr int kHeight = 1620;

  ZoomPanPicture() : still_(static_cast<std::size_t>(kWidth) * kHeight) {
    std::uint32_t seed = 0x2545F491u;
    auto random = [&seed] {
      seed ^= seed << 13;
      seed ^= seed >> 17;
      seed ^= seed << 5;
      return seed;
    };
    // Grain on a coarse lattice (8 px) blended with per-pixel grain.
    const int latticeW = kWidth / 8 + 2;
    const int latticeH = kHeight / 8 + 2;
    std::vector<std::uint8_t> lattice(static_cast<std::size_t>(latticeW) * latticeH);
    for (auto& v : lattice) v = static_cast<std::uint8_t>(random() >> 24);
    for (int y = 0; y < kHeight; ++y) {
      for (int x = 0; x < kWidth; ++x) {
        const double fx = x / 8.0, fy = y / 8.0;
        const int ix = static_cast<int>(fx), iy = static_cast<int>(fy);
        const double tx = fx - ix, ty = fy - iy;
        auto at = [&](int cx, int cy) { return lattice[cy * latticeW + cx]; };
        const double soft = (at(ix, iy) * (1 - tx) + at(ix + 1, iy) * tx) * (1 - ty) +
                            (at(ix, iy + 1) * (1 - tx) + at(ix + 1, iy + 1) * tx) * ty;
        const double fine = static_cast<double>(random() >> 24) - 128;
        const double wave1 = std::sin(x * 0.0041 + y * 0.0023) * 70;
        const double wave2 = std::sin(x * 0.0017 - y * 0.0052 + 1.3) * 60;
        const double wave3 = std::sin((x + y) * 0.011) * 25;
        const double grain = (soft - 128) * 0.45 + fine * 0.18;
        auto channel = [](double v) {
          return static_cast<std::uint32_t>(std::clamp(v, 0.0, 255.0));
        };
        const std::uint32_t b = channel(120 + wave1 + grain);
        const std::uint32_t g = channel(110 + wave2 + wave3 + grain);
        const std::uint32_t r = channel(130 - wave1 * 0.6 + wave3 + grain);
        still_[static_cast<std::size_t>(y) * kWidth + x] = 0xFF000000u | r << 16 | g << 8 | b;
      }
    }
    // Hard-edged discs and bars, as objects in a scene.
    for (int n = 0; n < 160; ++n) {
      const int cx = static_cast<int>(random() % kWidth);
      const int cy = static_cast<int>(random() % kHeight);
      const int radius = 20 + static_cast<int>(random() % 120);
      const std::uint32_t colour = 0xFF000000u | (random() & 0xFFFFFFu);
      const bool disc = n % 2 == 0;
      for (int y = std::max(0, cy - radius); y < std::min(kHeight, cy + radius); ++y) {
        for (int x = std::max(0, cx - radius); x < std::min(kWidth, cx + radius); ++x) {
          const int dx = x - cx, dy = y - cy;
          if (disc && dx * dx + dy * dy > radius * radius) continue;
          if (!disc && std::abs(dy) > radius / 4) continue;
          still_[static_cast<std::size_t>(y) * kWidth + x] = colour;
        }
      }
    }
  }

  // The view at `seconds`: a zoom swinging between 1x and 1.6x while the
  // view pans along a slow figure of eight.
  void draw(std::uint8_t* bgra, std::size_t strideBytes, int width, int height,
            double seconds) const {
    const double zoom = 1.3 + 0.3 * std::sin(seconds * 0.9);
    const double step = 1.0 / zoom;
    const double viewW = width * step, viewH = height * step;
    const double centreX = kWidth / 2.0 + (kWidth - viewW) / 2.0 * 0.9 * std::sin(seconds * 0.37);
    const double centreY =
        kHeight / 2.0 + (kHeight - viewH) / 2.0 * 0.9 * std::sin(seconds * 0.74 + 0.5);
    const double left = centreX - viewW / 2, top = centreY - viewH / 2;
    columns_.resize(static_cast<std::size_t>(width));
    for (int x = 0; x < width; ++x)
      columns_[x] = std::clamp(static_cast<int>(left + x * step), 0, kWidth - 1);
    for (int y = 0; y < height; ++y) {
      const int sy = std::clamp(static_cast<int>(top + y * step), 0, kHeight - 1);
      const std::uint32_t* from = &still_[static_cast<std::size_t>(sy) * kWidth];
      auto* to = reinterpret_cast<std::uint32_t*>(bgra + static_cast<std::size_t>(y) * strideBytes);
      for (int x = 0; x < width; ++x) to[x] = from[columns_[x]];
    }
  }

 private:
  std::vector<std::uint32_t> still_;
  mutable std::vector<int> columns_;
};

}  // namespace halvit::bench
