#include "capture/placeholder_cards.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "capture/image_checks.h"
#include "capture/image_encoding.h"

namespace halvit {
namespace {

using testing::colourDistance;
using testing::pixelAt;

constexpr uint32_t kPrivateBackground = 0xFF444040;
constexpr uint32_t kPrivateMask = 0xFF201E1E;
constexpr uint32_t kPrivateText = 0xFFD2D2D6;
constexpr uint32_t kCardBackground = 0xFF1A1614;
constexpr uint32_t kAccent = 0xFFF0B040;
constexpr uint32_t kBody = 0xFFE4E4E8;
constexpr uint32_t kDetail = 0xFFB2B2B8;
constexpr uint32_t kSmall = 0xFF929298;

// A card as the UI would see it: encoded to PNG and decoded again.
struct Picture {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> bgra;

  uint32_t at(int x, int y) const { return pixelAt(bgra, width, x, y); }

  // Pixels within `tolerance` of the colour in rows [top, bottom), leaving
  // out 10 columns on each side where the border runs.
  int countNear(uint32_t colour, int top, int bottom, int tolerance = 6) const {
    int count = 0;
    for (int y = std::max(top, 0); y < std::min(bottom, height); ++y) {
      for (int x = 10; x < width - 10; ++x) {
        if (colourDistance(at(x, y), colour) <= tolerance) ++count;
      }
    }
    return count;
  }
};

Picture throughPng(const std::vector<uint8_t>& card, int width, int height) {
  const std::string png = encodeImageBase64(
      {card.data(), width, height, width * 4, ImageView::Format::Bgra32}, "image/png", nullptr);
  const os::DecodedImage decoded = testing::decodeBase64Png(png);
  EXPECT_TRUE(decoded.ok()) << decoded.error;
  EXPECT_EQ(decoded.width, width);
  EXPECT_EQ(decoded.height, height);
  return {decoded.width, decoded.height, decoded.bgra};
}

using Render = std::function<std::vector<uint8_t>(int, int)>;

const Render kPrivate = renderPrivateCard;
const Render kRegion = [](int w, int h) { return renderRegionHeldCard(w, h, 800, 600, 1920, 1080); };
const Render kNoDesktop = renderNoDesktopCard;

TEST(Cards, SizeAndOpacity) {
  for (const Render& render : {kPrivate, kRegion, kNoDesktop}) {
    EXPECT_TRUE(render(0, 720).empty());
    EXPECT_TRUE(render(1280, 0).empty());
    EXPECT_TRUE(render(-4, 10).empty());
    const std::vector<uint8_t> card = render(1280, 720);
    ASSERT_EQ(card.size(), 3'686'400u);
    for (size_t i = 3; i < card.size(); i += 4) {
      ASSERT_EQ(card[i], 255) << "pixel " << i / 4;
    }
    EXPECT_EQ(render(1, 1).size(), 4u);
  }
}

TEST(Cards, MetricsFollowTheUnit) {
  struct Case {
    int width, height;
    double unit, border, title, body, small;
  };
  const Case cases[] = {
      {1280, 720, 80, 7.2, 44, 27.2, 21.6},
      {160, 90, 10, 2, 13, 10, 9},        // minimum sizes
      {720, 1280, 45, 4.05, 24.75, 15.3, 12.15},  // portrait: width decides
  };
  for (const auto& c : cases) {
    const CardMetrics m = cardMetrics(c.width, c.height, 1);
    EXPECT_DOUBLE_EQ(m.unit, c.unit);
    EXPECT_NEAR(m.border, c.border, 1e-9);
    EXPECT_NEAR(m.titleSize, c.title, 1e-9);
    EXPECT_NEAR(m.bodySize, c.body, 1e-9);
    EXPECT_NEAR(m.smallSize, c.small, 1e-9);
  }
  // 1280x720: the block is 59.4 + 116 + 20.8 + n * 38.08 + 24 + 30.24 high.
  EXPECT_NEAR(cardMetrics(1280, 720, 2).blockTop, (720 - 326.6) / 2, 1e-9);
  EXPECT_NEAR(cardMetrics(1280, 720, 1).blockTop, (720 - 288.52) / 2, 1e-9);
  // Too tall to centre: held 0.25 u below the top.
  EXPECT_NEAR(cardMetrics(160, 30, 2).blockTop, 0.25 * (30 / 9.0), 1e-9);
}

TEST(Cards, PrivateCardLook) {
  const Picture p = throughPng(renderPrivateCard(1280, 720), 1280, 720);
  // Mask: 374.4 wide, 172.2 high, centred on (640, 324); eyes 97.3 wide at 640 -+ 78.6.
  EXPECT_EQ(p.at(5, 5), kPrivateBackground);
  EXPECT_EQ(p.at(1270, 700), kPrivateBackground);
  EXPECT_EQ(p.at(640, 324), kPrivateMask);      // between the eyes
  EXPECT_EQ(p.at(480, 324), kPrivateMask);      // outside the left eye
  EXPECT_EQ(p.at(640, 260), kPrivateMask);      // above the eyes
  EXPECT_EQ(p.at(561, 324), kPrivateBackground);  // left eye
  EXPECT_EQ(p.at(718, 324), kPrivateBackground);  // right eye
  EXPECT_EQ(p.at(440, 324), kPrivateBackground);  // beyond the mask's left end
  EXPECT_EQ(p.at(640, 230), kPrivateBackground);  // above the mask
  // "PRIVATE" sits in rows 444.5..525.2; nothing of its colour elsewhere.
  EXPECT_GT(p.countNear(kPrivateText, 444, 526), 1500);
  EXPECT_EQ(p.countNear(kPrivateText, 0, 440), 0);
  EXPECT_EQ(p.countNear(kPrivateText, 530, 720), 0);
}

TEST(Cards, PrivateCardOnPortraitSizesTheMaskFromTheWidth) {
  const Picture p = throughPng(renderPrivateCard(720, 1280), 720, 1280);
  // Mask centred on (360, 576), 374.4 wide: from x 172.8 to 547.2.
  EXPECT_EQ(p.at(180, 576), kPrivateMask);
  EXPECT_EQ(p.at(540, 576), kPrivateMask);
  EXPECT_EQ(p.at(165, 576), kPrivateBackground);
  EXPECT_EQ(p.at(556, 576), kPrivateBackground);
}

struct WarningLayout {
  double top;   // apex of the sign
  double unit;
};

// Checks the frame and the warning sign drawn with its apex at (width/2, top).
void expectFrameAndSign(const Picture& p, const WarningLayout& l) {
  const int mid = p.width / 2;
  const double size = 1.05 * l.unit;
  // Border 0.09 u wide around the edge.
  EXPECT_EQ(p.at(1, p.height / 2), kAccent);
  EXPECT_EQ(p.at(p.width - 2, p.height / 2), kAccent);
  EXPECT_EQ(p.at(p.width / 3, 1), kAccent);
  EXPECT_EQ(p.at(p.width / 3, p.height - 2), kAccent);
  EXPECT_EQ(p.at(static_cast<int>(0.2 * l.unit), static_cast<int>(0.2 * l.unit)), kCardBackground);
  // Inside the triangle, away from the exclamation mark.
  EXPECT_EQ(p.at(mid - static_cast<int>(0.3 * size), static_cast<int>(l.top + 0.9 * size)), kAccent);
  EXPECT_EQ(p.at(mid + static_cast<int>(0.3 * size), static_cast<int>(l.top + 0.9 * size)), kAccent);
  // The bar and the dot of the mark.
  EXPECT_EQ(p.at(mid, static_cast<int>(l.top + 0.5 * size)), kCardBackground);
  EXPECT_EQ(p.at(mid, static_cast<int>(l.top + 0.81 * size)), kCardBackground);
  // Between bar and dot the sign is solid again.
  EXPECT_EQ(p.at(mid, static_cast<int>(l.top + 0.72 * size)), kAccent);
  // Beside the triangle.
  EXPECT_EQ(p.at(mid - static_cast<int>(0.75 * size), static_cast<int>(l.top + 0.9 * size)),
            kCardBackground);
  EXPECT_EQ(p.at(mid, static_cast<int>(l.top - 0.1 * size)), kCardBackground);
}

TEST(Cards, RegionHeldCardLook) {
  const Picture p = throughPng(renderRegionHeldCard(1280, 720, 800, 600, 1920, 1080), 1280, 720);
  const double top = (720 - 326.6) / 2;  // 196.7
  expectFrameAndSign(p, {top, 80});
  const int title = static_cast<int>(top + 116);     // title line 59.4 high
  const int body = static_cast<int>(title + 59.4 + 20.8);  // two body lines 38.08 high
  const int small = static_cast<int>(body + 2 * 38.08 + 24);
  EXPECT_GT(p.countNear(kAccent, title, title + 59, 2), 1500);
  EXPECT_GT(p.countNear(kBody, body, body + 38), 300);
  EXPECT_GT(p.countNear(kDetail, body + 38, body + 76), 300);
  EXPECT_GT(p.countNear(kSmall, small, small + 30), 200);
  // Below the block: only the border.
  EXPECT_EQ(p.countNear(kBody, small + 40, 700), 0);
  EXPECT_EQ(p.countNear(kAccent, small + 40, 700, 2), 0);
}

TEST(Cards, RegionHeldCardWithUnknownDisplayChangesOnlyTheBody) {
  const Picture known = throughPng(renderRegionHeldCard(1280, 720, 800, 600, 1920, 1080), 1280, 720);
  const Picture unknown = throughPng(renderRegionHeldCard(1280, 720, 800, 600, 0, 1080), 1280, 720);
  const int body = static_cast<int>((720 - 326.6) / 2 + 116 + 59.4 + 20.8);
  auto sameRows = [&](int top, int bottom) {
    for (int y = top; y < bottom; ++y) {
      for (int x = 0; x < 1280; ++x) {
        if (known.at(x, y) != unknown.at(x, y)) return false;
      }
    }
    return true;
  };
  EXPECT_TRUE(sameRows(0, body - 2));                   // frame, sign, title
  EXPECT_FALSE(sameRows(body, body + 38));              // the first body line
  EXPECT_FALSE(sameRows(body + 38, body + 76));         // the detail line
  EXPECT_TRUE(sameRows(body + 80, 720));                // small line
}

TEST(Cards, NoDesktopCardLook) {
  const Picture p = throughPng(renderNoDesktopCard(1280, 720), 1280, 720);
  const double top = (720 - 288.52) / 2;  // one body line
  expectFrameAndSign(p, {top, 80});
  const int title = static_cast<int>(top + 116);
  const int body = static_cast<int>(title + 59.4 + 20.8);
  const int small = static_cast<int>(body + 38.08 + 24);
  EXPECT_GT(p.countNear(kAccent, title, title + 59, 2), 1500);
  EXPECT_GT(p.countNear(kBody, body, body + 38), 300);
  EXPECT_GT(p.countNear(kSmall, small, small + 30), 200);
  EXPECT_EQ(p.countNear(kBody, small, 700), 0);
}

TEST(Cards, SmallCardUsesTheMinimumBorder) {
  const Picture p = throughPng(renderNoDesktopCard(160, 90), 160, 90);
  EXPECT_EQ(p.at(0, 45), kAccent);
  EXPECT_EQ(p.at(1, 45), kAccent);
  EXPECT_EQ(p.at(2, 45), kCardBackground);
  EXPECT_EQ(p.at(158, 45), kAccent);
  EXPECT_EQ(p.at(157, 45), kCardBackground);
}

// Sessions draw cards on their own frame threads, at once.
TEST(Cards, ConcurrentRenderingMatchesSerial) {
  const std::vector<uint8_t> region = kRegion(640, 360);
  const std::vector<uint8_t> hidden = renderPrivateCard(640, 360);
  std::vector<std::vector<uint8_t>> results(6);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < results.size(); ++i) {
    threads.emplace_back([&, i] {
      results[i] = i % 2 ? renderPrivateCard(640, 360) : kRegion(640, 360);
    });
  }
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < results.size(); ++i) {
    EXPECT_TRUE(results[i] == (i % 2 ? hidden : region)) << i;
  }
}

}  // namespace
}  // namespace halvit
