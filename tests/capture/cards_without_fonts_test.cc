// A machine without usable fonts: the cards keep their shapes and lose only
// their texts. Runs in its own process so the empty font configuration is
// the one fontconfig loads.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "capture/image_checks.h"
#include "capture/placeholder_cards.h"

namespace halvit {
namespace {

using testing::pixelAt;

class CardsWithoutFonts : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = std::filesystem::temp_directory_path() /
           ("halvit-nofonts-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    std::ofstream(dir_ / "fonts.conf")
        << "<?xml version=\"1.0\"?>\n<fontconfig><cachedir>" << (dir_ / "cache").string()
        << "</cachedir></fontconfig>\n";
    ::setenv("FONTCONFIG_FILE", (dir_ / "fonts.conf").c_str(), 1);
  }
  static void TearDownTestSuite() {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  static inline std::filesystem::path dir_;
};

int countColour(const std::vector<uint8_t>& card, int width, int height, uint32_t colour, int top,
                int bottom) {
  int count = 0;
  for (int y = top; y < bottom; ++y) {
    for (int x = 10; x < width - 10; ++x) count += pixelAt(card, width, x, y) == colour;
  }
  return count;
}

TEST_F(CardsWithoutFonts, PrivateCardKeepsItsMask) {
  const auto card = renderPrivateCard(1280, 720);
  ASSERT_EQ(card.size(), 1280u * 720 * 4);
  EXPECT_EQ(pixelAt(card, 1280, 640, 324), 0xFF201E1Eu);
  EXPECT_EQ(pixelAt(card, 1280, 561, 324), 0xFF444040u);
  // The text rows hold nothing but background.
  EXPECT_EQ(countColour(card, 1280, 720, 0xFF444040, 440, 530), (1280 - 20) * 90);
}

TEST_F(CardsWithoutFonts, WarningCardsKeepFrameAndSign) {
  const auto region = renderRegionHeldCard(1280, 720, 800, 600, 1920, 1080);
  const auto empty = renderNoDesktopCard(1280, 720);
  for (const auto* card : {&region, &empty}) {
    ASSERT_EQ(card->size(), 1280u * 720 * 4);
    EXPECT_EQ(pixelAt(*card, 1280, 1, 360), 0xFFF0B040u);  // border
  }
  const int top = static_cast<int>((720 - 326.6) / 2);
  EXPECT_EQ(pixelAt(region, 1280, 615, top + 76), 0xFFF0B040u);  // sign
  // Below the sign only background remains.
  EXPECT_EQ(countColour(region, 1280, 720, 0xFF1A1614, top + 100, 700), (1280 - 20) * (600 - top));
}

}  // namespace
}  // namespace halvit
