#pragma once
// The small "crop region" window beside a region overlay: X, Y, W, H number
// boxes and the Select Full Area, Cancel and Accept buttons. Tab moves
// between its controls, Enter accepts and Escape cancels; it can be dragged
// by any free spot and stays inside the area it belongs to.
//
// Threads: create, use and destroy it on the UI loop's thread (GTK); the
// action handler runs there and may destroy the panel.
#include <array>
#include <functional>
#include <memory>
#include <string>

#include "os/desktop_screen.h"
#include "os/overlay_window.h"

namespace halvit::os {

struct CropPanelTexts {
  std::string title;
  std::string heading;
  std::string fullArea;
  std::string cancel;
  std::string accept;
};

enum class CropPanelAction { boxesEdited, fullArea, cancel, accept };

class CropPanel {
 public:
  using ActionHandler = std::function<void(CropPanelAction)>;
  // Placed 28 pixels in from the bottom-right corner of `area`, kept inside
  // the work area of the monitor nearest to it; null without a display.
  // `rightToLeft` mirrors the layout (labels right of their boxes, Accept
  // on the left) and the order Tab moves in.
  static std::unique_ptr<CropPanel> create(const OverlayWindow& owner, const ScreenRect& area,
                                           const CropPanelTexts& texts, bool rightToLeft,
                                           ActionHandler onAction);
  ~CropPanel();
  CropPanel(const CropPanel&) = delete;
  CropPanel& operator=(const CropPanel&) = delete;

  // Writes the boxes without reporting an edit.
  void setBoxes(const std::array<int, 4>& values);
  std::array<std::string, 4> boxes() const;
  // The area moved by (dx, dy) and is now `area`: follow it and stay inside.
  void follow(int dx, int dy, const ScreenRect& area);
  // The DPI the panel was laid out for.
  double dpi() const;

 private:
  struct Impl;
  explicit CropPanel(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace halvit::os
