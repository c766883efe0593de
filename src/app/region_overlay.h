#pragma once
// The region-select overlay: the user draws the capture rectangle of a source
// over the screen or over a still picture, or types it into number boxes.
//
// Threads: each call blocks its (worker) thread until the overlay closes. The
// windows live on the UI loop (os/ui_loop.h); when no thread runs that loop
// the caller runs it meanwhile. Several overlays may be open at once.
#include <cstdint>
#include <string>
#include <vector>

#include "app/region_overlay_model.h"

namespace halvit {

// A screen area in physical pixels; the answer is relative to its top-left.
// With a target window (an X11 window id, 0 for none) the overlay follows the
// window's moves and size and closes, not accepted, when it goes away.
RegionSelection selectRegionOnScreen(int x, int y, int width, int height,
                                     std::uint64_t targetWindow);
// A still BGRA picture (rows of width x 4 bytes) scaled to fit the screen;
// the answer is in picture pixels. Not accepted at once without a picture.
RegionSelection selectRegionOnImage(const std::vector<std::uint8_t>* bgra, int width, int height);

// At exit, on the UI loop's thread before the program's window goes: closes
// every open overlay, not accepted, and answers later requests the same at
// once, so no waiting worker goes on running the UI loop beside the main
// thread's teardown.
void closeRegionOverlays();

// The translator of the overlay's own texts and the reading direction of the
// UI language, which the top bar's text and the crop panel's layout follow;
// set once at start-up, before any overlay opens.
void setRegionOverlayTranslator(std::string (*translate)(const char* english), bool rightToLeft);
std::string overlayText(const char* english);

}  // namespace halvit
