/*
 * Shows a status icon with a popup menu and passes GTK's signals on to the caller's functions.
 * create first checks for a tray host, then builds the menu and the icon around one heap-allocated
 * Impl. The signal handlers hold raw pointers to that Impl and to its menu items, so both must
 * keep their addresses until the widgets are gone.
 */
#include "os/tray_icon.h"

#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

namespace halvit::os {

bool trayHostPresent() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return false;
  Display* x = GDK_DISPLAY_XDISPLAY(display);
  // Each screen has its own selection; screen 0 gives "_NET_SYSTEM_TRAY_S0".
  const std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(x));
  const Atom selection = XInternAtom(x, name.c_str(), False);
  return XGetSelectionOwner(x, selection) != None;
}

struct TrayIcon::Impl {
  GtkStatusIcon* icon = nullptr;
  GtkWidget* menu = nullptr;
  std::function<void()> onActivate;
  // Menu handlers point at these elements, so the vector must not grow or shrink once the menu is
  // built.
  std::vector<TrayMenuItem> items;

  static void activated(GtkStatusIcon*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (self->onActivate) self->onActivate();
  }
  static void popup(GtkStatusIcon*, guint, guint32, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    // A null event makes GTK use the event being handled now.
    gtk_menu_popup_at_pointer(GTK_MENU(self->menu), nullptr);
  }
  static void chosen(GtkMenuItem*, gpointer data) {
    const auto* item = static_cast<const TrayMenuItem*>(data);
    if (item->onChosen) item->onChosen();
  }

  ~Impl() {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    if (icon) {
      // Handlers go first, so an icon that outlives this reference cannot call into a destroyed
      // Impl.
      g_signal_handlers_disconnect_by_data(icon, this);
      gtk_status_icon_set_visible(icon, FALSE);
      g_object_unref(icon);
    }
    G_GNUC_END_IGNORE_DEPRECATIONS
    if (menu) gtk_widget_destroy(menu);
  }
};

TrayIcon::TrayIcon(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TrayIcon::~TrayIcon() = default;

std::unique_ptr<TrayIcon> TrayIcon::create(const std::string& tooltip, std::function<void()> onActivate,
                                           std::vector<TrayMenuItem> menu) {
  // Checked only here: a host that starts later needs another create call.
  if (!trayHostPresent()) return nullptr;
  auto impl = std::make_unique<Impl>();
  impl->onActivate = std::move(onActivate);
  impl->items = std::move(menu);
  impl->menu = gtk_menu_new();
  g_object_ref_sink(impl->menu);
  for (const auto& item : impl->items) {
    GtkWidget* widget = item.label.empty() ? gtk_separator_menu_item_new()
                                           : gtk_menu_item_new_with_label(item.label.c_str());
    // Separators get no handler, so an onChosen given with an empty label never runs.
    if (!item.label.empty())
      g_signal_connect(widget, "activate", G_CALLBACK(Impl::chosen), const_cast<TrayMenuItem*>(&item));
    gtk_menu_shell_append(GTK_MENU_SHELL(impl->menu), widget);
  }
  gtk_widget_show_all(impl->menu);
  // GTK 3 keeps the tray protocol only in this deprecated class.
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  impl->icon = gtk_status_icon_new_from_icon_name("video-display");
  gtk_status_icon_set_tooltip_text(impl->icon, tooltip.c_str());
  gtk_status_icon_set_title(impl->icon, tooltip.c_str());
  gtk_status_icon_set_visible(impl->icon, TRUE);
  G_GNUC_END_IGNORE_DEPRECATIONS
  g_signal_connect(impl->icon, "activate", G_CALLBACK(Impl::activated), impl.get());
  g_signal_connect(impl->icon, "popup-menu", G_CALLBACK(Impl::popup), impl.get());
  // Moving the unique_ptr leaves the Impl where it is, so the pointers given to the signals stay
  // valid.
  return std::unique_ptr<TrayIcon>(new TrayIcon(std::move(impl)));
}

}  // namespace halvit::os
