// The main window: a GTK window holding one web view that shows the embedded
// interface from the app scheme, with the bridge to the back end.
//
// Its identity: label (X role) "main", title "Zorvane - 文件版本管理", 1280 × 820
// at first, at least 1024 × 660, the application icon.
//
// The web view runs in WebKit's sandboxed web process, with an ephemeral
// context (the page keeps nothing on disk) and the smallest cache model.
// Navigation is locked: only the app scheme, about:blank and about:srcdoc
// load; a user's click on an http(s) link goes to the system browser instead;
// window.open and links to new windows open nothing; downloads are cancelled
// and permission requests denied.
//
// A close request (the title bar's button, WM_DELETE_WINDOW) never closes the
// window by itself: it calls the close hook, which hides it or ends the
// program. When the web process ends unexpectedly the page is loaded again
// (with the line "[window] 界面进程意外结束，重新加载界面"), a moment later
// and only if the program is not ending by then. GTK thread only.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "desktop/app_scheme.h"
#include "desktop/bridge.h"

namespace zorvane {

class MainWindow {
 public:
  struct Hooks {
    Bridge::InvokeHandler invoke;
    // An http(s) address the user clicked.
    std::function<void(const std::string& uri)> open_external;
    std::function<void()> close_requested;
    // True once the program is ending: the web process going away then is
    // no crash, and the page is not loaded again.
    std::function<bool()> ending;
  };

  MainWindow(GtkApplication* application, Hooks hooks, SchemeFiles files);
  ~MainWindow();
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  GtkWindow* window() const { return window_; }
  WebKitWebView* view() const { return view_; }
  Bridge& bridge() { return *bridge_; }

  // Starts loading the page at uri (the app's host page by default).
  void load(const char* uri = kAppPageUri);
  // show_main_window: show, restore if minimised, give the input focus.
  void show();
  void hide();

 private:
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType,
                                   gpointer self);
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  void web_process_ended();

  // How long after its web process ended the page is loaded again.
  static constexpr guint kReloadDelayMs = 1000;

  Hooks hooks_;
  guint reload_timer_ = 0;  // a reload waiting to happen
  WebKitWebContext* context_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  std::unique_ptr<Bridge> bridge_;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
};

// Whether the web view may load a URI: the app scheme's host, about:blank,
// about:srcdoc.
bool navigation_allowed(const std::string& uri);

}  // namespace zorvane
