/*
 * Builds a small undecorated GTK window with four digit boxes and three buttons, and turns what
 * the user does there into CropPanelAction calls. The GTK callbacks receive a raw Impl pointer, so
 * Impl stays at one heap address and the destructor disconnects the entries and the window before
 * it goes. User edits, clicks, Escape and close requests end in Impl::act, which calls the
 * handler. The updatingBoxes flag keeps the program's own writes to the boxes from being reported.
 * Moves, whether by dragging or through follow, end in keepInside.
 */
#include "os/crop_panel.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <utility>

namespace halvit::os {
namespace {

constexpr int kPanelWidth = 286;
constexpr int kPanelHeight = 196;
// Used as raw pixels, unlike the two sizes above, which px scales to the desktop's DPI.
constexpr int kEdgeGap = 28;

const char* kPanelCss =
    "window.halvit-crop-panel { background-color: rgb(28,33,40); }"
    "window.halvit-crop-panel label { color: rgb(220,224,230); }";

}  // namespace

struct CropPanel::Impl {
  GtkWidget* window = nullptr;
  std::array<GtkWidget*, 4> entries{};
  ActionHandler onAction;
  ScreenRect area;
  double dpi = 96;
  int width = kPanelWidth;
  int height = kPanelHeight;
  bool updatingBoxes = false;

  // Scales a length given for 96 DPI and rounds it: at 120 DPI the width 286 becomes 357.5, so
  // 358.
  int px(int at96) const { return static_cast<int>(std::lround(at96 * dpi / 96.0)); }

  void act(CropPanelAction action) {
    // The local copy keeps the function object alive while it runs, even if it deletes this Impl.
    // Nothing after the call may touch a member.
    ActionHandler handler = onAction;  // the handler may destroy the panel
    if (handler) handler(action);
  }

  // Keeps the panel inside its area (while it is dragged, or follows it).
  void keepInside(int x, int y, bool moveAnyway) {
    // The inner max keeps the upper limit from falling below the area's left edge, so a panel
    // wider than its area lines up with that edge. With an area from 0 to 1920 and a 286-pixel
    // panel the limit is 1634, so x = 1700 becomes 1634.
    const int left = std::min(std::max(x, area.x), std::max(area.x, area.x + area.width - width));
    const int top = std::min(std::max(y, area.y), std::max(area.y, area.y + area.height - height));
    // Without moveAnyway a position that is already inside causes no move. This ends the cycle in
    // which a move raises a configure event and that event calls back here.
    if (moveAnyway || left != x || top != y) gtk_window_move(GTK_WINDOW(window), left, top);
  }

  static void changed(GtkEditable*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (!self->updatingBoxes) self->act(CropPanelAction::boxesEdited);
  }
  // Digits only.
  static void insertText(GtkEditable* editable, const gchar* text, gint length, gint*,
                         gpointer) {
    // GTK passes a negative length for null-terminated text.
    const int n = length < 0 ? static_cast<int>(std::char_traits<char>::length(text)) : length;
    for (int i = 0; i < n; ++i) {
      if (!std::isdigit(static_cast<unsigned char>(text[i]))) {
        // Stopping the signal before the entry's default handler runs rejects the whole insertion:
        // pasting "12a" adds nothing, not "12".
        g_signal_stop_emission_by_name(editable, "insert-text");
        return;
      }
    }
  }
  static void clicked(GtkButton* button, gpointer data) {
    // The action travels as an integer inside the button's data pointer. No button carries
    // boxesEdited, whose value 0 would look the same as missing data.
    const auto action = static_cast<CropPanelAction>(
        GPOINTER_TO_INT(g_object_get_data(G_OBJECT(button), "halvit-action")));
    static_cast<Impl*>(data)->act(action);
  }
  static gboolean key(GtkWidget*, GdkEventKey* e, gpointer data) {
    // Other keys go on to the focused control, so typing, Tab and Enter keep working.
    if (e->keyval != GDK_KEY_Escape) return FALSE;
    static_cast<Impl*>(data)->act(CropPanelAction::cancel);
    return TRUE;
  }
  static gboolean closing(GtkWidget*, GdkEvent*, gpointer data) {
    static_cast<Impl*>(data)->act(CropPanelAction::cancel);
    // TRUE stops GTK from destroying the window itself; the destructor still needs it.
    return TRUE;
  }
  // A press on a free spot drags the panel.
  static gboolean press(GtkWidget* widget, GdkEventButton* e, gpointer) {
    // GDK also reports double and triple clicks as further press events; the type test lets only
    // the plain press start a drag.
    if (e->button != 1 || e->type != GDK_BUTTON_PRESS) return FALSE;
    gtk_window_begin_move_drag(GTK_WINDOW(widget), 1, static_cast<int>(e->x_root),
                               static_cast<int>(e->y_root), e->time);
    return TRUE;
  }
  static gboolean configure(GtkWidget*, GdkEventConfigure* e, gpointer data) {
    // The window manager carries out the drag, so the limits are applied here after each reported
    // position.
    static_cast<Impl*>(data)->keepInside(e->x, e->y, false);
    return FALSE;
  }
};

std::unique_ptr<CropPanel> CropPanel::create(const OverlayWindow& owner, const ScreenRect& area,
                                             const CropPanelTexts& texts, bool rightToLeft,
                                             ActionHandler onAction) {
  if (!gtk_init_check(nullptr, nullptr)) return nullptr;
  auto impl = std::make_unique<Impl>();
  Impl* self = impl.get();
  self->onAction = std::move(onAction);
  self->area = area;
  self->dpi = desktopDpi();
  self->width = self->px(kPanelWidth);
  self->height = self->px(kPanelHeight);
  // Set while the controls are built, so that no edit reaches the handler before the caller has
  // its panel.
  self->updatingBoxes = true;

  GtkWidget* w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  self->window = w;
  // Text alignment and the Tab order follow the reading direction; the
  // fixed layout below is mirrored by hand.
  const GtkTextDirection direction = rightToLeft ? GTK_TEXT_DIR_RTL : GTK_TEXT_DIR_LTR;
  gtk_widget_set_direction(w, direction);
  gtk_window_set_title(GTK_WINDOW(w), texts.title.c_str());
  gtk_window_set_transient_for(GTK_WINDOW(w), GTK_WINDOW(owner.toolkitWindow()));
  gtk_window_set_keep_above(GTK_WINDOW(w), TRUE);
  gtk_window_set_skip_taskbar_hint(GTK_WINDOW(w), TRUE);
  gtk_window_set_type_hint(GTK_WINDOW(w), GDK_WINDOW_TYPE_HINT_UTILITY);
  gtk_window_set_decorated(GTK_WINDOW(w), FALSE);
  gtk_window_set_resizable(GTK_WINDOW(w), FALSE);
  gtk_widget_set_size_request(w, self->width, self->height);
  gtk_style_context_add_class(gtk_widget_get_style_context(w), "halvit-crop-panel");
  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css, kPanelCss, -1, nullptr);
  gtk_style_context_add_provider_for_screen(gtk_widget_get_screen(w), GTK_STYLE_PROVIDER(css),
                                            GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  // The screen holds its own reference to the provider by now.
  g_object_unref(css);

  GtkWidget* fixed = gtk_fixed_new();
  gtk_container_add(GTK_CONTAINER(w), fixed);
  gtk_widget_set_direction(fixed, direction);
  // Takes 96 DPI units and mirrors only the left edge. In right-to-left layout Accept (x 152,
  // width 100) moves to 286 - 152 - 100 = 34, and Cancel moves from 34 to 152.
  auto place = [&](GtkWidget* child, int x, int y, int width, int height) {
    // Setting the direction on a container does not pass it on to its children, so each child gets
    // it here.
    gtk_widget_set_direction(child, direction);
    gtk_widget_set_size_request(child, self->px(width), self->px(height));
    const int left = rightToLeft ? kPanelWidth - x - width : x;
    gtk_fixed_put(GTK_FIXED(fixed), child, self->px(left), self->px(y));
  };
  auto label = [&](const std::string& text, int x, int y, int width, int height) {
    GtkWidget* l = gtk_label_new(text.c_str());
    // At the start of the line: a right-to-left label reads the alignment
    // from its right edge itself.
    gtk_label_set_xalign(GTK_LABEL(l), 0);
    place(l, x, y, width, height);
  };
  label(texts.heading, 14, 8, 220, 16);
  const char* names[4] = {"X", "Y", "W", "H"};
  const int xs[4] = {14, 150, 14, 150}, ys[4] = {36, 36, 68, 68};
  for (int i = 0; i < 4; ++i) {
    label(names[i], xs[i], ys[i], 16, 18);
    GtkWidget* entry = gtk_entry_new();
    gtk_entry_set_text(GTK_ENTRY(entry), "0");
    gtk_entry_set_alignment(GTK_ENTRY(entry), 1.0f);
    // An entry's default minimum width would win over the smaller size request made by place; one
    // character lets the request decide.
    gtk_entry_set_width_chars(GTK_ENTRY(entry), 1);
    // Enter in a box activates the window's default widget, which is set to Accept further down.
    gtk_entry_set_activates_default(GTK_ENTRY(entry), TRUE);
    gtk_entry_set_input_purpose(GTK_ENTRY(entry), GTK_INPUT_PURPOSE_DIGITS);
    g_signal_connect(entry, "insert-text", G_CALLBACK(&Impl::insertText), self);
    g_signal_connect(entry, "changed", G_CALLBACK(&Impl::changed), self);
    place(entry, xs[i] + 20, ys[i] - 2, 90, 22);
    // The index order X, Y, W, H is the one setBoxes and boxes use.
    self->entries[static_cast<std::size_t>(i)] = entry;
  }
  auto button = [&](const std::string& text, CropPanelAction action, int x, int y, int width,
                    int height) {
    GtkWidget* b = gtk_button_new_with_label(text.c_str());
    g_object_set_data(G_OBJECT(b), "halvit-action", GINT_TO_POINTER(static_cast<int>(action)));
    g_signal_connect(b, "clicked", G_CALLBACK(&Impl::clicked), self);
    place(b, x, y, width, height);
    return b;
  };
  button(texts.fullArea, CropPanelAction::fullArea, 34, 102, 218, 28);
  button(texts.cancel, CropPanelAction::cancel, 34, 142, 100, 32);
  GtkWidget* accept = button(texts.accept, CropPanelAction::accept, 152, 142, 100, 32);
  // GTK accepts a widget as the window's default only once it is allowed to be one.
  gtk_widget_set_can_default(accept, TRUE);
  gtk_window_set_default(GTK_WINDOW(w), accept);

  gtk_widget_add_events(w, GDK_BUTTON_PRESS_MASK | GDK_KEY_PRESS_MASK);
  g_signal_connect(w, "key-press-event", G_CALLBACK(&Impl::key), self);
  g_signal_connect(w, "delete-event", G_CALLBACK(&Impl::closing), self);
  g_signal_connect(w, "button-press-event", G_CALLBACK(&Impl::press), self);
  g_signal_connect(w, "configure-event", G_CALLBACK(&Impl::configure), self);

  // Bottom-right of the area, then inside the nearest monitor's work area.
  int x = area.x + area.width - self->width - kEdgeGap;
  // For a 1920 by 1080 area at the origin and 96 DPI, this gives y = 1080 - 196 - 28 = 856 and x =
  // 1606.
  int y = area.y + area.height - self->height - kEdgeGap;
  const ScreenRect work = desktopWorkArea(area.x + area.width / 2, area.y + area.height / 2);
  // An empty work area means there is nothing to fit into, and the position stays as computed.
  if (work.width > 0 && work.height > 0) {
    if (x > work.x + work.width - self->width) x = work.x + work.width - self->width;
    else if (x < work.x) x = work.x;
    if (y > work.y + work.height - self->height) y = work.y + work.height - self->height;
    else if (y < work.y) y = work.y;
  }
  gtk_window_move(GTK_WINDOW(w), x, y);
  gtk_widget_show_all(w);
  // Asked for again once the window is shown, since a window manager may pick its own place when
  // it maps a window.
  gtk_window_move(GTK_WINDOW(w), x, y);
  self->updatingBoxes = false;
  return std::unique_ptr<CropPanel>(new CropPanel(std::move(impl)));
}

CropPanel::CropPanel(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

CropPanel::~CropPanel() {
  // Destroying the widgets can still emit signals, and their handlers would then use an Impl that
  // is being torn down.
  for (GtkWidget* entry : impl_->entries) g_signal_handlers_disconnect_by_data(entry, impl_.get());
  g_signal_handlers_disconnect_by_data(impl_->window, impl_.get());
  // Fetched first, because the window can't be asked for its display once it is destroyed.
  GdkDisplay* display = gtk_widget_get_display(impl_->window);
  gtk_widget_destroy(impl_->window);
  // As the overlay: gone from the screen now, not at the loop's next turn.
  gdk_display_flush(display);
}

void CropPanel::setBoxes(const std::array<int, 4>& values) {
  // gtk_entry_set_text emits "changed" before it returns, so the flag has to cover the whole loop.
  impl_->updatingBoxes = true;
  for (std::size_t i = 0; i < 4; ++i)
    gtk_entry_set_text(GTK_ENTRY(impl_->entries[i]), std::to_string(values[i]).c_str());
  impl_->updatingBoxes = false;
}

// Returns the raw text. A box the user has cleared gives an empty string, so callers must handle
// that before converting to a number.
std::array<std::string, 4> CropPanel::boxes() const {
  std::array<std::string, 4> texts;
  for (std::size_t i = 0; i < 4; ++i) texts[i] = gtk_entry_get_text(GTK_ENTRY(impl_->entries[i]));
  return texts;
}

void CropPanel::follow(int dx, int dy, const ScreenRect& area) {
  // Stored before the move, so that keepInside and the configure events that follow work with the
  // new limits.
  impl_->area = area;
  int x = 0, y = 0;
  gtk_window_get_position(GTK_WINDOW(impl_->window), &x, &y);
  // The move is forced because keepInside compares with the shifted position, not with where the
  // window is now; a shifted position already inside the area would otherwise leave the window
  // behind.
  impl_->keepInside(x + dx, y + dy, true);
}

double CropPanel::dpi() const { return impl_->dpi; }

}  // namespace halvit::os
