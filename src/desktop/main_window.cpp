#include "desktop/main_window.h"

#include <string_view>

#include "desktop/window_identity.h"

namespace zorvane {

namespace {

bool is_web_address(std::string_view uri) {
  auto starts = [&](std::string_view prefix) {
    if (uri.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
      if (g_ascii_tolower(uri[i]) != prefix[i]) return false;
    }
    return true;
  };
  return starts("http://") || starts("https://");
}

// Context-menu entries that would open windows or save files.
bool unwanted_menu_action(WebKitContextMenuAction action) {
  switch (action) {
    case WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK_IN_NEW_WINDOW:
    case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_LINK_TO_DISK:
    case WEBKIT_CONTEXT_MENU_ACTION_OPEN_IMAGE_IN_NEW_WINDOW:
    case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_IMAGE_TO_DISK:
    case WEBKIT_CONTEXT_MENU_ACTION_OPEN_FRAME_IN_NEW_WINDOW:
    case WEBKIT_CONTEXT_MENU_ACTION_OPEN_VIDEO_IN_NEW_WINDOW:
    case WEBKIT_CONTEXT_MENU_ACTION_OPEN_AUDIO_IN_NEW_WINDOW:
    case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_VIDEO_TO_DISK:
    case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_AUDIO_TO_DISK:
    case WEBKIT_CONTEXT_MENU_ACTION_GO_BACK:
    case WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD:
    case WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT:
      return true;
    default:
      return false;
  }
}

gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*,
                         gpointer) {
  GList* items = g_list_copy(webkit_context_menu_get_items(menu));
  for (GList* i = items; i != nullptr; i = i->next) {
    auto* item = static_cast<WebKitContextMenuItem*>(i->data);
    if (unwanted_menu_action(webkit_context_menu_item_get_stock_action(item))) {
      webkit_context_menu_remove(menu, item);
    }
  }
  g_list_free(items);
  return FALSE;  // show what is left
}

}  // namespace

bool navigation_allowed(const std::string& uri) {
  return is_app_uri(uri) || uri == "about:blank" || uri == "about:srcdoc";
}

MainWindow::MainWindow(GtkApplication* application, Hooks hooks, SchemeFiles files)
    : hooks_(std::move(hooks)) {
  // Nothing the page does is kept on disk: the interface fetches everything
  // from the back end.
  context_ = webkit_web_context_new_ephemeral();
  webkit_web_context_set_sandbox_enabled(context_, TRUE);
  webkit_web_context_set_cache_model(context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  register_app_scheme(context_, std::move(files));
  g_signal_connect(context_, "download-started",
                   G_CALLBACK(+[](WebKitWebContext*, WebKitDownload* download, gpointer) {
                     webkit_download_cancel(download);
                   }),
                   nullptr);

  content_ = webkit_user_content_manager_new();
  bridge_ = std::make_unique<Bridge>(content_, hooks_.invoke);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_page_cache(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  // The interface is a mostly still page: painting it on the CPU costs a
  // third less memory and starts faster than compositing through GL, which
  // without a GPU (a virtual display, a remote session) means Mesa's
  // software rasteriser in the web process.
  webkit_settings_set_hardware_acceleration_policy(settings,
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_,
                                       "user-content-manager", content_, "settings", settings,
                                       nullptr));
  g_object_unref(settings);
  bridge_->attach(view_);

  g_signal_connect(view_, "decide-policy", G_CALLBACK(&MainWindow::on_decide_policy), this);
  g_signal_connect(view_, "create",
                   G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* {
                     return nullptr;  // window.open opens nothing
                   }),
                   nullptr);
  g_signal_connect(
      view_, "permission-request",
      G_CALLBACK(+[](WebKitWebView*, WebKitPermissionRequest* request, gpointer) -> gboolean {
        webkit_permission_request_deny(request);
        return TRUE;
      }),
      nullptr);
  g_signal_connect(view_, "context-menu", G_CALLBACK(&on_context_menu), nullptr);
  g_signal_connect(
      view_, "web-process-terminated",
      G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason, gpointer self) {
        static_cast<MainWindow*>(self)->web_process_ended();
      }),
      this);

  window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  if (application != nullptr) gtk_application_add_window(application, window_);
  gtk_window_set_title(window_, kWindowTitle);
  gtk_window_set_role(window_, kWindowLabel);
  gtk_widget_set_name(GTK_WIDGET(window_), kWindowLabel);
  gtk_window_set_default_size(window_, kWindowWidth, kWindowHeight);
  GdkGeometry hints{};
  hints.min_width = kWindowMinWidth;
  hints.min_height = kWindowMinHeight;
  gtk_window_set_geometry_hints(window_, nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  gtk_widget_show(GTK_WIDGET(view_));
  g_signal_connect(window_, "delete-event", G_CALLBACK(&MainWindow::on_delete), this);
}

MainWindow::~MainWindow() {
  if (reload_timer_ != 0) g_source_remove(reload_timer_);
  bridge_.reset();
  if (window_ != nullptr) gtk_widget_destroy(GTK_WIDGET(window_));
  g_object_unref(content_);
  g_object_unref(context_);
}

void MainWindow::web_process_ended() {
  // While the program ends there is nothing to show any more. A terminal's
  // Ctrl+C reaches the web process together with the program, and the
  // program may hear of that process's end before it gets to its own
  // signal: the page is loaded again only a moment later, if the program
  // is not ending by then.
  auto ending = [this] { return hooks_.ending && hooks_.ending(); };
  if (ending() || reload_timer_ != 0) return;
  reload_timer_ = g_timeout_add(
      kReloadDelayMs,
      [](gpointer self) -> gboolean {
        auto* w = static_cast<MainWindow*>(self);
        w->reload_timer_ = 0;
        if (w->hooks_.ending && w->hooks_.ending()) return G_SOURCE_REMOVE;
        // The page holds nothing the back end does not: load it again
        // rather than leave a blank window.
        g_printerr("[window] 界面进程意外结束，重新加载界面\n");
        webkit_web_view_load_uri(w->view_, kAppPageUri);
        return G_SOURCE_REMOVE;
      },
      this);
}

void MainWindow::load(const char* uri) {
  webkit_web_view_load_uri(view_, uri);
}

void MainWindow::show() {
  gtk_widget_show(GTK_WIDGET(window_));
  gtk_window_deiconify(window_);
  gtk_window_present(window_);
}

void MainWindow::hide() {
  gtk_widget_hide(GTK_WIDGET(window_));
}

gboolean MainWindow::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
  auto* w = static_cast<MainWindow*>(self);
  if (w->hooks_.close_requested) w->hooks_.close_requested();
  return TRUE;  // the hook decides; GTK never destroys the window itself
}

gboolean MainWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                      WebKitPolicyDecisionType type, gpointer self) {
  auto* w = static_cast<MainWindow*>(self);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    // Whatever the view cannot show would become a download.
    if (!webkit_response_policy_decision_is_mime_type_supported(response)) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    return FALSE;
  }
  auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(navigation);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const std::string uri = webkit_uri_request_get_uri(request);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && navigation_allowed(uri)) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  // New windows never open; links the user clicked go to the browser.
  webkit_policy_decision_ignore(decision);
  if (webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED &&
      webkit_navigation_action_is_user_gesture(action) && is_web_address(uri) &&
      w->hooks_.open_external) {
    w->hooks_.open_external(uri);
  }
  return TRUE;
}

}  // namespace zorvane
