#pragma once
// The page the main window shows when the browser engine cannot show the UI:
// either the engine is not installed (the window waits for it) or it failed
// to start. Drawn on a canvas; two links (the download button and the
// developer page line) with their hit rectangles.
#include <cstdint>
#include <functional>
#include <string>

#include "os/canvas.h"

namespace halvit {

// pageLost: the engine ran, but its page could not be brought back after
// failures; link 0 tries again and there is no link 1.
enum class FallbackMode : int { none = 0, runtimeMissing = 1, startFailure = 2, pageLost = 3 };

// Link 0 (also Enter and Space) and link 1.
extern const char kEngineDownloadAddress[];
extern const char kEngineDeveloperAddress[];

struct FallbackPageOptions {
  FallbackMode mode = FallbackMode::runtimeMissing;
  // The start failure shown in place of "{code}" as 0x and eight hex digits.
  std::uint32_t error = 0;
  bool dark = false;
  bool rightToLeft = false;
  // Lengths are given at 96 DPI and scaled by dpi / 96.
  int dpi = 96;
  // The page's English texts in the UI language; unset keeps English.
  std::function<std::string(const std::string& english)> translate;
};

struct FallbackLinks {
  os::RectF link[2];
};

struct FallbackTexts {
  std::string title;
  std::string body;
  std::string link;    // link 0
  std::string footer;  // ends with link 1's address; empty without link 1
};
// The page's texts in the UI language, the failure's code in the body.
FallbackTexts fallbackPageTexts(const FallbackPageOptions& options);

// Fills the whole canvas with the page; returns where the two links are.
FallbackLinks paintFallbackPage(os::Canvas& canvas, const FallbackPageOptions& options);
// 0 or 1 for the link under the point, -1 for none.
int fallbackLinkAt(const FallbackLinks& links, double x, double y);
// "0x%08X".
std::string hresultText(std::uint32_t value);

}  // namespace halvit
