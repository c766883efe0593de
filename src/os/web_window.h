#pragma once
// A top-level window filled by one web view (GTK 3 and WebKitGTK). It serves
// a folder of pages under its own scheme, injects a script into those pages
// and passes on what pages post to one script message handler. No policy
// here: which page may talk to whom is the caller's decision. The window is
// GTK's alone; the view comes from a module loaded with the first one
// (web_view.h), so the engine's libraries are mapped only once a view is made.
//
// Threads: everything, callbacks included, on the GUI thread (gui_loop.h).
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace halvit::os {

class Canvas;

// A page drawn in the window in place of the web view.
struct DrawnPage {
  // Paints the whole page; the canvas has the window's content size.
  std::function<void(Canvas& canvas)> paint;
  // Whether a point (content pixels) is over a link: the hand cursor.
  std::function<bool(double x, double y)> isLink;
  // The left button was released at a point.
  std::function<void(double x, double y)> onClick;
  // Enter or Space.
  std::function<void()> onActivate;
};

struct WebWindowOptions {
  std::string title;
  int width = 1400;
  int height = 800;
  bool startHidden = false;
  // Where the window opens: the frame's top-left corner in root
  // coordinates; unplaced lets the window manager choose.
  bool placed = false;
  int x = 0;
  int y = 0;
  bool maximized = false;
  // Pages at "<scheme>://<host>/..." are files of `folder` (folder_files.h);
  // other hosts of the scheme answer 404.
  std::string scheme;
  std::string host;
  std::filesystem::path folder;
  // Cookies, storage and cache; empty keeps nothing on disk.
  std::filesystem::path dataFolder;
  // Injected at document start into the top frame of the folder's pages only.
  std::string userScript;
  // 0xRRGGBB: the page's own background, shown by the window and the view
  // from their first frame until the page paints over it.
  std::uint32_t background = 0xffffff;
  // window.webkit.messageHandlers.<name>.postMessage(value): every page and
  // frame in the view can reach it; `text` is the value as JSON.
  std::string messageHandler;
  // `pageUri` is currentUri() (below).
  std::function<void(const std::string& pageUri, const std::string& text)> onScriptMessage;
  // The user closes the window: false keeps it open. Unset closes.
  std::function<bool()> onCloseRequested;
  std::function<void()> onDestroyed;
  std::function<void(bool minimized)> onMinimizedChanged;
  // A top-level load ended; on failure `error` is WebKit's error code and text.
  std::function<void(bool ok, int error, const std::string& text, const std::string& uri)>
      onLoadFinished;
  // The web process ended under the view (crash, memory, or asked to).
  std::function<void(const std::string& reason)> onWebProcessTerminated;
  // The web process stopped answering the view (false), or answers again.
  std::function<void(bool responsive)> onWebProcessResponsive;
  // A load started, committed or moved on: the web process is at work.
  std::function<void()> onLoadProgress;
  // Moved, resized, maximized or restored.
  std::function<void()> onGeometryChanged;
};

class WebWindow {
 public:
  // The window, without a view yet. Null with `error` when there is no display.
  static std::unique_ptr<WebWindow> create(WebWindowOptions options, std::string* error);
  // Makes a fresh web view in the window (replacing a drawn page or an
  // earlier view); nothing is loaded yet. False with `error` when the view
  // cannot be made, the module that makes it not loading included.
  bool startWebView(std::string* error);
  bool hasWebView() const;
  // Replaces the view (or an earlier page) with a drawn page.
  void showDrawnPage(DrawnPage page);
  void redrawPage();
  // Ends the web process of the view (onWebProcessTerminated follows).
  void terminateWebProcess();
  // Replaces the script injected into the folder's pages from the next load on.
  void setUserScript(const std::string& script);

  struct Geometry {
    int x = 0;  // the frame's top-left corner
    int y = 0;
    int width = 0;  // the content size
    int height = 0;
    bool maximized = false;
    bool minimized = false;
  };
  Geometry geometry() const;
  // 96 times the display's scale factor.
  int dpi() const;
  ~WebWindow();
  WebWindow(const WebWindow&) = delete;
  WebWindow& operator=(const WebWindow&) = delete;

  void navigate(const std::string& uri);
  // Loads `html` as if it came from `baseUri` (its origin is that address's).
  void loadHtml(const std::string& html, const std::string& baseUri);
  void reload();
  // The address of the document now shown, the one runScript reaches and
  // whose posts onScriptMessage reports; empty before the first load commits
  // and while a new load has not committed yet.
  std::string currentUri() const;
  // Runs `script` in the current page's own world; its result is dropped.
  void runScript(const std::string& script);

  void show();
  void hide();
  // Hides or shows the web view inside the window (not a drawn page); a
  // hidden view keeps running its page.
  void setViewVisible(bool visible);
  bool viewVisible() const;
  // The content size.
  void resize(int width, int height);
  // Shown, restored from minimized, raised and given the focus.
  void present();
  void minimize();
  bool visible() const;
  bool minimized() const;
  // Asks the theme for its dark variant (title bar and window frame).
  void setPreferDark(bool dark);
  // As if the user closed it (onCloseRequested decides).
  void requestClose();
  // Covers the window, from its first frame, with the page's background and
  // `title` over a busy spinner, until hideStartingState: the view draws
  // nothing until its web process has started and painted the page.
  void showStartingState(const std::string& title, bool dark);
  void hideStartingState();
  // Hides it with the next frame of the window that is painted (the frame
  // after, which shows the page, follows at once).
  void hideStartingStateWhenPainted();
  // Holds the window's painting (true) until released (false), as a
  // window manager or a loaded machine can; calls must pair up.
  void holdPainting(bool hold);
  bool startingStateShown() const;
  // Called once, when the window first draws itself.
  void setOnFirstPaint(std::function<void()> callback);
  bool painted() const;
  // The X11 window id; 0 before the window is realized or off X11.
  unsigned long nativeWindowId() const;

  struct Impl;

 private:
  explicit WebWindow(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Opens `address` with the desktop's default handler (its web browser).
void openInBrowser(const std::string& address);

}  // namespace halvit::os
