/*
 * Keeps the selection rectangle in overlay pixels and changes it by pointer drags, typed numbers
 * or a new area size. A press chooses resize, move or draw and stores the rectangle and point it
 * began with; moves work from that start until the release. Typed numbers and picture answers
 * count in source pixels and go through one scale. Drag moves, typing and area changes end in a
 * clamp that keeps the rectangle within the area.
 */
#include "app/region_overlay_model.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>

namespace halvit {
namespace {

int evenDown(int v) { return v & ~1; }

int roundHalfUp(double v) { return static_cast<int>(std::floor(v + 0.5)); }

}  // namespace

int parseBoxValue(std::string_view text) {
  text = text.substr(0, 15);
  long long value = 0;
  for (char c : text) {
    // Ends at the first other character: "12px" gives 12, while an empty text or "-5" gives 0.
    if (c < '0' || c > '9') break;
    value = value * 10 + (c - '0');
    // 15 digits fit a long long; stop growing once past what an int holds.
    if (value > INT_MAX) return INT_MAX;
  }
  return static_cast<int>(value);
}

double imagePictureScale(int width, int height, int workWidth, int workHeight, double dpiScale) {
  // Written as a negation so that NaN becomes 1 too.
  if (!(dpiScale >= 1)) dpiScale = 1;
  const double fitW = static_cast<double>(static_cast<int>(workWidth * 0.8)) / width;
  const double fitH = static_cast<double>(static_cast<int>(workHeight * 0.8)) / height;
  return std::min({dpiScale, fitW, fitH});
}

RegionOverlayModel::RegionOverlayModel(int areaWidth, int areaHeight, int sourceWidth,
                                       int sourceHeight, double scale)
    : areaWidth_(std::max(areaWidth, 0)),
      areaHeight_(std::max(areaHeight, 0)),
      sourceWidth_(sourceWidth),
      sourceHeight_(sourceHeight),
      scale_(scale > 0 ? scale : 1.0) {
  // Two fifths of the area, centred: in 1000 the selection runs from 300 to 700, if kMinSelection
  // is not larger.
  const int sw = std::max(2 * areaWidth_ / 5, kMinSelection);
  const int sh = std::max(2 * areaHeight_ / 5, kMinSelection);
  selection_ = {(areaWidth_ - sw) / 2, (areaHeight_ - sh) / 2, (areaWidth_ + sw) / 2,
                (areaHeight_ + sh) / 2};
}

int RegionOverlayModel::handleAt(int x, int y) const {
  const SelectionRect& s = selection_;
  const int dxL = std::abs(x - s.left), dxM = std::abs(x - (s.left + s.right) / 2),
            dxR = std::abs(x - s.right);
  const int dyT = std::abs(y - s.top), dyM = std::abs(y - (s.top + s.bottom) / 2),
            dyB = std::abs(y - s.bottom);
  const int r = kHandleReach;
  if (dxL <= r && dyT <= r) return 0;
  if (dxM <= r && dyT <= r) return 1;
  if (dxR <= r && dyT <= r) return 2;
  if (dxR <= r && dyM <= r) return 3;
  if (dxR <= r && dyB <= r) return 4;
  if (dxM <= r && dyB <= r) return 5;
  // Just handles 6 and 7 on the left edge remain, so a point away from that edge hits none.
  if (dxL > r) return -1;
  if (dyB <= r) return 6;
  if (dyM <= r) return 7;
  return -1;
}

bool RegionOverlayModel::inside(int x, int y) const {
  return x >= selection_.left && x < selection_.right && y >= selection_.top &&
         y < selection_.bottom;
}

void RegionOverlayModel::pointerDown(int x, int y) {
  dragHandle_ = handleAt(x, y);
  dragStart_ = selection_;
  dragX_ = x;
  dragY_ = y;
  if (dragHandle_ >= 0) {
    dragMode_ = DragMode::resize;
  } else if (inside(x, y)) {
    dragMode_ = DragMode::move;
  } else {
    dragMode_ = DragMode::draw;
    selection_ = {x, y, x, y};
  }
}

void RegionOverlayModel::pointerMove(int x, int y) {
  if (dragMode_ == DragMode::none) return;
  // Starts from the rectangle at the press, not the last one, so clamping on the way does not add
  // up.
  SelectionRect s = dragStart_;
  if (dragMode_ == DragMode::draw) {
    s = {std::min(dragX_, x), std::min(dragY_, y), std::max(dragX_, x), std::max(dragY_, y)};
  } else if (dragMode_ == DragMode::move) {
    const int w = s.right - s.left, h = s.bottom - s.top;
    const int maxLeft = areaWidth_ - w, maxTop = areaHeight_ - h;
    // Capped at the far edge with the size kept: in an area 800 wide, a 200 wide selection at 500
    // dragged by 200 stops at 600.
    int left = std::min(s.left + (x - dragX_), maxLeft);
    int top = std::min(s.top + (y - dragY_), maxTop);
    if (maxLeft >= 0) left = std::max(left, 0);
    if (maxTop >= 0) top = std::max(top, 0);
    s = {left, top, left + w, top + h};
  } else {
    const int h = dragHandle_;
    if (h == 0 || h == 6 || h == 7) s.left = x;
    if (h == 0 || h == 1 || h == 2) s.top = y;
    if (h == 2 || h == 3 || h == 4) s.right = x;
    if (h == 4 || h == 5 || h == 6) s.bottom = y;
    // An edge dragged past its opposite swaps with it: left 100 and right 200 with x at 250 gives
    // 200 to 250.
    s = {std::min(s.left, s.right), std::min(s.top, s.bottom), std::max(s.left, s.right),
         std::max(s.top, s.bottom)};
  }
  selection_ = s;
  clampSelection();
}

void RegionOverlayModel::pointerUp() {
  dragMode_ = DragMode::none;
  dragHandle_ = -1;
}

void RegionOverlayModel::selectFullArea() { selection_ = {0, 0, areaWidth_, areaHeight_}; }

int RegionOverlayModel::toSource(int overlayPixels) const {
  // Adding a half and cutting off rounds to nearest for values from 0 up: 101 at scale 2 is 50.5
  // and gives 51.
  return static_cast<int>(overlayPixels / scale_ + 0.5);
}

RegionBoxes RegionOverlayModel::boxes() const {
  const SelectionRect& s = selection_;
  return {toSource(s.left), toSource(s.top), toSource(s.right - s.left),
          toSource(s.bottom - s.top)};
}

void RegionOverlayModel::applyBoxes(std::string_view xText, std::string_view yText,
                                    std::string_view wText, std::string_view hText) {
  // Parsed with saturation first, so long digit strings clamp instead of
  // overflowing; every sum below stays within the source size.
  const int x = std::clamp(parseBoxValue(xText), 0, std::max(sourceWidth_ - 1, 0));
  const int y = std::clamp(parseBoxValue(yText), 0, std::max(sourceHeight_ - 1, 0));
  // Takes what x leaves of the source, but at least 1: 100 typed at x 1900 of 1920 becomes 20.
  const int w = std::clamp(parseBoxValue(wText), 1, std::max(sourceWidth_ - x, 1));
  const int h = std::clamp(parseBoxValue(hText), 1, std::max(sourceHeight_ - y, 1));
  selection_ = {static_cast<int>(x * scale_ + 0.5), static_cast<int>(y * scale_ + 0.5),
                static_cast<int>((x + w) * scale_ + 0.5), static_cast<int>((y + h) * scale_ + 0.5)};
  clampSelection();
}

void RegionOverlayModel::resizeArea(int width, int height) {
  // Both factors need the old size, so they come before the area is overwritten. From 800 to 400
  // wide, a left of 200 becomes 100.
  const double fx = areaWidth_ >= 1 ? static_cast<double>(width) / areaWidth_ : 1.0;
  const double fy = areaHeight_ >= 1 ? static_cast<double>(height) / areaHeight_ : 1.0;
  selection_ = {roundHalfUp(selection_.left * fx), roundHalfUp(selection_.top * fy),
                roundHalfUp(selection_.right * fx), roundHalfUp(selection_.bottom * fy)};
  // Source and area become equal and scale_ stays, which fits the screen form, where it is 1.
  areaWidth_ = sourceWidth_ = width;
  areaHeight_ = sourceHeight_ = height;
  clampSelection();
}

void RegionOverlayModel::clampSelection() {
  SelectionRect& s = selection_;
  s.left = std::clamp(s.left, 0, areaWidth_);
  s.right = std::clamp(s.right, 0, areaWidth_);
  s.top = std::clamp(s.top, 0, areaHeight_);
  s.bottom = std::clamp(s.bottom, 0, areaHeight_);
  // Grows to the right or down only, and no further than the area, so near that edge a side can
  // stay short.
  if (s.right - s.left < kMinSelection) s.right = std::min(s.left + kMinSelection, areaWidth_);
  if (s.bottom - s.top < kMinSelection) s.bottom = std::min(s.top + kMinSelection, areaHeight_);
}

RegionSelection RegionOverlayModel::screenResult() const {
  const SelectionRect& s = selection_;
  const int w = s.right - s.left, h = s.bottom - s.top;
  if (w < kMinSelection || h < kMinSelection) return {};
  return {true, evenDown(s.left), evenDown(s.top), evenDown(w), evenDown(h), sourceWidth_,
          sourceHeight_};
}

RegionSelection RegionOverlayModel::imageResult() const {
  const SelectionRect& s = selection_;
  const int x = std::clamp(toSource(s.left), 0, std::max(sourceWidth_, 0));
  const int y = std::clamp(toSource(s.top), 0, std::max(sourceHeight_, 0));
  // Position and width are rounded apart and can add up to one too many: at scale 2 with source
  // width 50, left 1 and right 100 give 1 and 50, cut to 49.
  const int w = std::clamp(toSource(s.right - s.left), 0, std::max(sourceWidth_ - x, 0));
  const int h = std::clamp(toSource(s.bottom - s.top), 0, std::max(sourceHeight_ - y, 0));
  if (w < kMinSelection || h < kMinSelection) return {};
  return {true, evenDown(x), evenDown(y), evenDown(w), evenDown(h), sourceWidth_, sourceHeight_};
}

}  // namespace halvit
