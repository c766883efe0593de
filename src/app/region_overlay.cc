/*
 * Lets the user pick a rectangle over the live screen or a still picture and hands it to the
 * thread that asked. The asking thread posts the opening to the UI loop and waits on a shared
 * outcome until that is marked done. On the loop one self-deleting overlay per request feeds
 * pointer, panel and timer events into the geometry model, redraws from it, and writes the outcome
 * when it closes. A flag raised at exit turns later requests away before they open anything.
 */
#include "app/region_overlay.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <utility>

#include "capture/capture_factory.h"
#include "os/canvas.h"
#include "os/crop_panel.h"
#include "os/desktop_screen.h"
#include "os/overlay_window.h"
#include "os/ui_loop.h"
#include "os/x11_display.h"

namespace halvit {
namespace {

constexpr std::uint32_t kDim = 0x96000000;          // black at alpha 150
constexpr std::uint32_t kSeeThrough = 0x01000000;   // nearly clear, still takes the pointer
constexpr std::uint32_t kBar = 0xFF282828;
constexpr std::uint32_t kBarText = 0xFFF0F0F0;
constexpr std::uint32_t kFrame = 0xFFFF9600;
constexpr std::uint32_t kHandleFill = 0xFFFFFFFF;
constexpr std::uint32_t kLabelText = 0xFF141414;
constexpr int kBarHeight = 30;
constexpr int kHandleSize = 10;
constexpr int kFollowPeriodMs = 60;

std::atomic<std::string (*)(const char*)> translator{nullptr};
std::atomic<bool> rightToLeftText{false};
// Set at exit, before the program's window goes: from then on no overlay
// opens, and no waiting worker takes over the UI loop.
std::atomic<bool> overlaysClosed{false};

// Shared by the waiting thread and the UI loop, so it lives until both have let go. done and
// selection are read and written under the mutex.
struct Outcome {
  std::mutex mutex;
  bool done = false;
  RegionSelection selection;
};

// sourceWidth and sourceHeight are the pixels the answer counts in, and scale is overlay pixels
// per source pixel. A screen area keeps scale 1; a picture 3200 wide drawn 1600 wide has 0.5.
struct OverlaySetup {
  os::ScreenRect area;
  int sourceWidth = 0;
  int sourceHeight = 0;
  double scale = 1;
  const std::uint8_t* picture = nullptr;  // image form; the caller keeps it alive until done
  int pictureWidth = 0;
  int pictureHeight = 0;
  bool screenForm = false;
  std::uint64_t targetWindow = 0;
};

void answer(Outcome& outcome, const RegionSelection& selection) {
  std::lock_guard<std::mutex> lock(outcome.mutex);
  outcome.selection = selection;
  // Set before the wake, so a waiter that wakes and gets the mutex finds its condition met.
  outcome.done = true;
  os::wakeUiWaiters();
}

// One open overlay on the UI loop; deletes itself when it closes.
class RegionOverlay {
 public:
  static void open(const OverlaySetup& setup, std::shared_ptr<Outcome> outcome) {
    // Checked again on the loop, as the program may have begun closing between the request and
    // this turn.
    if (overlaysClosed.load()) return answer(*outcome, {});
    auto* overlay = new RegionOverlay(setup, std::move(outcome));
    // A failed start still goes through close, which answers the waiting thread.
    if (!overlay->start()) overlay->close(false);
    overlay->deleteIfClosed();
  }

  // Every open overlay, not accepted; on the UI loop.
  static void closeAll() {
    // Walks a copy, since deleteIfClosed runs the destructor, which erases the overlay from the
    // live set.
    const std::set<RegionOverlay*> open = openOverlays();
    for (RegionOverlay* overlay : open) {
      overlay->close(false);
      overlay->deleteIfClosed();
    }
  }

 private:
  RegionOverlay(const OverlaySetup& setup, std::shared_ptr<Outcome> outcome)
      : setup_(setup),
        outcome_(std::move(outcome)),
        model_(setup.area.width, setup.area.height, setup.sourceWidth, setup.sourceHeight,
               setup.scale) {
    openOverlays().insert(this);
  }

  ~RegionOverlay() {
    openOverlays().erase(this);
    os::stopUiTimer(timer_);
  }

  // Touched only on the UI loop.
  static std::set<RegionOverlay*>& openOverlays() {
    static std::set<RegionOverlay*> overlays;
    return overlays;
  }

  bool start() {
    translucent_ = setup_.screenForm && os::desktopComposited();
    if (setup_.screenForm && !translucent_) {
      // No compositor: draw on a still copy of the area, dimmed the same way.
      snapshot_ = os::desktopSnapshot(setup_.area);
      if (!snapshot_.empty()) {
        setup_.picture = snapshot_.data();
        setup_.pictureWidth = setup_.area.width;
        setup_.pictureHeight = setup_.area.height;
      }
    }
    window_ = os::OverlayWindow::create("Select region", setup_.area, translucent_,
                                        [this](const os::OverlayInput& in) {
                                          onInput(in);
                                          deleteIfClosed();
                                        });
    if (!window_) return false;
    render();
    window_->activate();
    buildPanel();
    if (!panel_) return false;
    writeBoxes();
    if (setup_.targetWindow != 0) {
      // The first tick compares with the area asked for, so a move made while the overlay was
      // opening is caught up.
      lastTarget_ = setup_.area;
      timer_ = os::startUiTimer(kFollowPeriodMs, [this] {
        // keep is a local because deleteIfClosed may free the overlay before the return. The id is
        // cleared first so that the destructor does not stop a timer that is ending through its
        // return value.
        const bool keep = follow();
        if (!keep) timer_ = 0;
        deleteIfClosed();
        return keep;
      });
    }
    return true;
  }

  void buildPanel() {
    const os::CropPanelTexts texts{overlayText("Crop region"), overlayText("Crop region"),
                                   overlayText("Select Full Area"), overlayText("Cancel"),
                                   overlayText("Accept")};
    panel_ = os::CropPanel::create(*window_, setup_.area, texts, rightToLeftText.load(),
                                   [this](os::CropPanelAction a) {
      onPanel(a);
      deleteIfClosed();
    });
  }

  void onInput(const os::OverlayInput& in) {
    // close drops the window and the panel, so a late event must not get past here.
    if (closed_) return;
    switch (in.kind) {
      case os::OverlayInput::Kind::press:
        model_.pointerDown(in.x, in.y);
        changed();
        break;
      case os::OverlayInput::Kind::move:
        if (model_.dragging()) {
          model_.pointerMove(in.x, in.y);
          changed();
        } else {
          window_->setCursor(cursorAt(in.x, in.y));
        }
        break;
      case os::OverlayInput::Kind::release:
        model_.pointerUp();
        break;
      case os::OverlayInput::Kind::escape:
      case os::OverlayInput::Kind::closed:
        close(false);
        break;
    }
  }

  void onPanel(os::CropPanelAction action) {
    if (closed_) return;
    switch (action) {
      case os::CropPanelAction::accept:
        close(true);
        break;
      case os::CropPanelAction::cancel:
        close(false);
        break;
      case os::CropPanelAction::fullArea:
        model_.selectFullArea();
        changed();
        break;
      case os::CropPanelAction::boxesEdited: {
        // The user's typing is never rewritten.
        const auto boxes = panel_->boxes();
        model_.applyBoxes(boxes[0], boxes[1], boxes[2], boxes[3]);
        render();
        break;
      }
    }
  }

  os::OverlayCursor cursorAt(int x, int y) const {
    // Handles are numbered clockwise from the top left corner, so opposite ones are 4 apart and
    // share a cursor: 0 is top left, 4 is bottom right.
    switch (model_.handleAt(x, y)) {
      case 0: case 4: return os::OverlayCursor::resizeNwse;
      case 1: case 5: return os::OverlayCursor::resizeNs;
      case 2: case 6: return os::OverlayCursor::resizeNesw;
      case 3: case 7: return os::OverlayCursor::resizeWe;
      default: return model_.inside(x, y) ? os::OverlayCursor::move : os::OverlayCursor::cross;
    }
  }

  void changed() {
    writeBoxes();
    render();
  }

  void writeBoxes() {
    if (!panel_) return;
    const RegionBoxes b = model_.boxes();
    panel_->setBoxes({b.x, b.y, b.width, b.height});
  }

  // False once the overlay closed.
  bool follow() {
    if (closed_) return false;
    // Following waits until a drag ends, as the drag's start point and rectangle belong to the
    // present area. lastTarget_ stays as it is, so a later tick makes up the whole move.
    if (model_.dragging()) return true;
    const std::uint64_t target = setup_.targetWindow;
    if (!os::x11WindowExists(target) || os::x11WindowIconic(target)) {
      close(false);
      return false;
    }
    os::ScreenRect now;
    if (!windowScreenRect(target, now.x, now.y, now.width, now.height)) return true;
    if (now.width < kMinSelection || now.height < kMinSelection) return true;
    const os::ScreenRect& last = lastTarget_;
    if (now.x == last.x && now.y == last.y && now.width == last.width && now.height == last.height)
      return true;
    // Worked out before lastTarget_ is overwritten: last refers to it, so afterwards both
    // differences would be 0. A window going from x 100 to 130 gives dx 30.
    const int dx = now.x - last.x, dy = now.y - last.y;
    if (now.width != last.width || now.height != last.height)
      model_.resizeArea(now.width, now.height);
    lastTarget_ = now;
    setup_.area = now;
    window_->moveResize(now);
    // panel_ is set here, as start makes the timer only after the panel and closed_ was checked
    // above.
    panel_->follow(dx, dy, now);
    changed();
    return true;
  }

  void render() {
    if (!window_) return;
    const int w = model_.areaWidth(), h = model_.areaHeight();
    auto canvas = os::Canvas::create(w, h);
    if (!canvas) return;
    const SelectionRect s = model_.selection();
    if (setup_.picture != nullptr) {
      canvas->clear(0xFF000000);
      canvas->drawImage(setup_.picture, setup_.pictureWidth, setup_.pictureHeight,
                        setup_.pictureWidth * 4, {0, 0, double(w), double(h)});
    } else {
      canvas->clear(kSeeThrough);
    }
    // Dim the four bands around the selection.
    canvas->fillRectangle({0, 0, double(w), double(s.top)}, kDim);
    canvas->fillRectangle({0, double(s.bottom), double(w), double(h - s.bottom)}, kDim);
    // The side bands span just the selection's height. Reaching into the corners they would dim
    // them twice, as kDim is partly clear.
    canvas->fillRectangle({0, double(s.top), double(s.left), double(s.bottom - s.top)}, kDim);
    canvas->fillRectangle(
        {double(s.right), double(s.top), double(w - s.right), double(s.bottom - s.top)}, kDim);
    drawChrome(*canvas, s, w, h);
    const std::vector<std::uint8_t> pixels = canvas->readBgra();
    if (!pixels.empty()) window_->present(pixels.data(), w, h);
  }

  void drawChrome(os::Canvas& canvas, const SelectionRect& s, int w, int h) {
    canvas.setAntialias(false);
    const os::TextStyle font{"Sans", 13, false};
    canvas.fillRectangle({0, 0, double(w), kBarHeight}, kBar);
    canvas.drawText(overlayText("Select area  \u2022  drag handles to resize  \u2022  ESC to cancel"),
                    font, kBarText, {0, 0, double(w), kBarHeight}, os::VerticalAlign::Center,
                    rightToLeftText.load());
    // Inset by 1, half the stroke width, so a stroke centred on the line stays inside the
    // selection.
    canvas.strokeRectangle(
        {s.left + 1.0, s.top + 1.0, double(s.right - s.left - 2), double(s.bottom - s.top - 2)},
        2, kFrame);
    const int mx = (s.left + s.right) / 2, my = (s.top + s.bottom) / 2;
    const int hx[8] = {s.left, mx, s.right, s.right, s.right, mx, s.left, s.left};
    const int hy[8] = {s.top, s.top, s.top, my, s.bottom, s.bottom, s.bottom, my};
    for (int i = 0; i < 8; ++i) {
      const os::RectF r{hx[i] - kHandleSize / 2.0, hy[i] - kHandleSize / 2.0, kHandleSize,
                        kHandleSize};
      canvas.fillRectangle(r, kHandleFill);
      canvas.strokeRectangle({r.x + 0.5, r.y + 0.5, r.width - 1, r.height - 1}, 1, kFrame);
    }
    const RegionBoxes b = model_.boxes();
    const std::string position = " " + std::to_string(b.x) + ", " + std::to_string(b.y) + " ";
    const std::string size = " " + std::to_string(b.width) + " x " + std::to_string(b.height) + " ";
    // The canvas does not measure text: an even glyph width is close enough for digits.
    const auto labelWidth = [](const std::string& text) { return 8.0 + 7.5 * text.size(); };
    const double labelHeight = 13 + 8;
    const os::RectF positionBox{0, kBarHeight + 1.0, labelWidth(position), labelHeight};
    const os::RectF sizeBox{w - labelWidth(size), h - labelHeight, labelWidth(size), labelHeight};
    for (const auto& [box, text] : {std::pair{positionBox, position}, std::pair{sizeBox, size}}) {
      canvas.fillRectangle(box, kFrame);
      canvas.drawText(text, font, kLabelText, box, os::VerticalAlign::Center);
    }
  }

  // Tears down and answers once. closed_ goes up first, so an event raised while the windows go is
  // turned back at its own check. The object itself stays until deleteIfClosed, so callers can
  // still finish.
  void close(bool accepted) {
    if (closed_) return;
    closed_ = true;
    RegionSelection result;
    if (accepted) result = setup_.screenForm ? model_.screenResult() : model_.imageResult();
    // The panel was created on the window, so it goes first.
    panel_.reset();
    window_.reset();
    setup_.picture = nullptr;  // the caller's picture may go once the outcome is out
    answer(*outcome_, result);
  }

  // Last thing of every entry point from the loop: nothing of this object is
  // touched after it.
  void deleteIfClosed() {
    if (closed_) delete this;
  }

  OverlaySetup setup_;
  std::shared_ptr<Outcome> outcome_;
  RegionOverlayModel model_;
  // Holds the bytes setup_.picture points to when there is no compositor, so it must not change
  // while the overlay is open.
  std::vector<std::uint8_t> snapshot_;
  bool translucent_ = false;
  bool closed_ = false;
  std::unique_ptr<os::OverlayWindow> window_;
  std::unique_ptr<os::CropPanel> panel_;
  os::UiTimerId timer_ = 0;
  os::ScreenRect lastTarget_;
};

RegionSelection runRegionOverlay(const OverlaySetup& setup) {
  if (overlaysClosed.load()) return {};
  auto outcome = std::make_shared<Outcome>();
  // setup is copied into the posted call, but its picture is a bare pointer. That holds because
  // this thread stays blocked until the answer is out.
  os::runOnUiLoop([setup, outcome] { RegionOverlay::open(setup, outcome); });
  os::waitServingUiLoop([&outcome] {
    std::lock_guard<std::mutex> lock(outcome->mutex);
    return outcome->done;
  });
  std::lock_guard<std::mutex> lock(outcome->mutex);
  return outcome->selection;
}

}  // namespace

RegionSelection selectRegionOnScreen(int x, int y, int width, int height,
                                     std::uint64_t targetWindow) {
  if (width < 1 || height < 1) return {};
  OverlaySetup setup;
  setup.area = {x, y, width, height};
  setup.sourceWidth = width;
  setup.sourceHeight = height;
  setup.screenForm = true;
  setup.targetWindow = targetWindow;
  return runRegionOverlay(setup);
}

RegionSelection selectRegionOnImage(const std::vector<std::uint8_t>* bgra, int width, int height) {
  // The product is formed in size_t, so a large picture does not overflow an int: 30000 x 20000 x
  // 4 is 2.4 billion, past INT_MAX.
  if (bgra == nullptr || width < 1 || height < 1 ||
      bgra->size() < static_cast<std::size_t>(width) * height * 4)
    return {};
  // Work area and DPI are read on the UI loop, where GTK lives.
  struct Screen {
    os::ScreenRect work;
    double dpi = 96;
  };
  if (overlaysClosed.load()) return {};
  // An Outcome serves here as a plain done signal. facts is written before answer takes the mutex
  // and read after this thread saw done under it, so it needs no lock of its own.
  auto screen = std::make_shared<Outcome>();
  auto facts = std::make_shared<Screen>();
  os::runOnUiLoop([screen, facts] {
    if (!overlaysClosed.load()) {
      facts->work = os::desktopWorkArea(0, 0);
      facts->dpi = os::desktopDpi();
    }
    // Sent even when the overlays closed meanwhile, or the thread below would wait on.
    answer(*screen, {});
  });
  os::waitServingUiLoop([&screen] {
    std::lock_guard<std::mutex> lock(screen->mutex);
    return screen->done;
  });
  if (facts->work.width < 1 || facts->work.height < 1) return {};
  OverlaySetup setup;
  setup.scale = imagePictureScale(width, height, facts->work.width, facts->work.height,
                                  facts->dpi / 96.0);
  const int drawWidth = std::max(static_cast<int>(width * setup.scale), 1);
  const int drawHeight = std::max(static_cast<int>(height * setup.scale), 1);
  // Centred in the work area: a 3200 x 800 picture in 2000 x 1000 at 96 dpi gets scale 0.5, is
  // drawn 1600 x 400 and starts 200 to the right and 300 down.
  setup.area = {facts->work.x + (facts->work.width - drawWidth) / 2,
                facts->work.y + (facts->work.height - drawHeight) / 2, drawWidth, drawHeight};
  setup.sourceWidth = width;
  setup.sourceHeight = height;
  setup.picture = bgra->data();
  setup.pictureWidth = width;
  setup.pictureHeight = height;
  return runRegionOverlay(setup);
}

void closeRegionOverlays() {
  // Raised before the walk, so an opening still queued on the loop finds it and answers at once
  // instead of opening after closeAll.
  overlaysClosed.store(true);
  RegionOverlay::closeAll();
}

void setRegionOverlayTranslator(std::string (*translate)(const char*), bool rightToLeft) {
  translator.store(translate);
  rightToLeftText.store(rightToLeft);
}

std::string overlayText(const char* english) {
  auto* translate = translator.load();
  return translate != nullptr ? translate(english) : std::string(english);
}

}  // namespace halvit
