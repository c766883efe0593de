#pragma once
// What the region-select overlay does with the pointer, the keys and the
// number boxes, apart from any window: the selection in overlay pixels, its
// eight handles, the clamps, and the rectangle it answers in source pixels.
// One thread (the one that runs the overlay) uses a model at a time.
#include <string_view>

namespace halvit {

// The overlay's answer. Every field is 0 unless accepted.
struct RegionSelection {
  bool accepted = false;
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  int refWidth = 0;  // size of the picture or screen area the rectangle refers to
  int refHeight = 0;
};

struct SelectionRect {
  int left = 0;
  int top = 0;
  int right = 0;
  int bottom = 0;
  bool operator==(const SelectionRect&) const = default;
};

// The four number boxes, in source pixels.
struct RegionBoxes {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool operator==(const RegionBoxes&) const = default;
};

inline constexpr int kMinSelection = 16;   // overlay pixels, and source pixels when accepted
inline constexpr int kHandleReach = 8;     // hit tolerance around a handle's centre

// A number box's text as a non-negative value: its leading decimal digits (at
// most 15 characters are read), saturating at INT_MAX instead of overflowing;
// 0 when it starts with no digit.
int parseBoxValue(std::string_view text);

// Display pixels per picture pixel for a picture shown on a work area: at most
// the DPI scale, and never over 80 % of the work area either way.
double imagePictureScale(int width, int height, int workWidth, int workHeight, double dpiScale);

class RegionOverlayModel {
 public:
  // The overlay covers areaWidth x areaHeight pixels showing a source of
  // sourceWidth x sourceHeight at `scale` overlay pixels per source pixel (a
  // scale not above 0 counts as 1). Starts with a centred 40 % selection.
  RegionOverlayModel(int areaWidth, int areaHeight, int sourceWidth, int sourceHeight,
                     double scale);

  const SelectionRect& selection() const { return selection_; }
  int areaWidth() const { return areaWidth_; }
  int areaHeight() const { return areaHeight_; }
  int sourceWidth() const { return sourceWidth_; }
  int sourceHeight() const { return sourceHeight_; }
  double scale() const { return scale_; }
  bool dragging() const { return dragMode_ != DragMode::none; }

  // Handle 0-7 under the point (corners and edge middles clockwise from the
  // top-left), -1 for none.
  int handleAt(int x, int y) const;
  bool inside(int x, int y) const;

  // Left button: on a handle resizes, inside the selection moves it, outside
  // draws a new one from the point (empty until the pointer moves).
  void pointerDown(int x, int y);
  void pointerMove(int x, int y);
  void pointerUp();

  void selectFullArea();
  // What the boxes show for the current selection.
  RegionBoxes boxes() const;
  // The user typed into the boxes: clamp them to the source and select that.
  void applyBoxes(std::string_view x, std::string_view y, std::string_view width,
                  std::string_view height);
  // A followed window now has this size: the selection scales with it.
  void resizeArea(int width, int height);
  // A value in overlay pixels as source pixels, rounded half up.
  int toSource(int overlayPixels) const;

  // The answers on Accept; not accepted when under 16 source pixels.
  RegionSelection screenResult() const;
  RegionSelection imageResult() const;

 private:
  enum class DragMode { none, draw, move, resize };
  void clampSelection();

  int areaWidth_;
  int areaHeight_;
  int sourceWidth_;
  int sourceHeight_;
  double scale_;
  SelectionRect selection_;
  DragMode dragMode_ = DragMode::none;
  int dragHandle_ = -1;
  SelectionRect dragStart_;
  int dragX_ = 0;
  int dragY_ = 0;
};

}  // namespace halvit
