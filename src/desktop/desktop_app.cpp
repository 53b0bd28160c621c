#include "desktop/desktop_app.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>

#include "app/app.h"
#include "app/automation.h"
#include "app/command_queue.h"
#include "app/event_hub.h"
#include "app/follower.h"
#include "app/hotkey.h"
#include "common/fill.h"
#include "common/log.h"
#include "common/ui_files.h"
#include "common/version.h"
#include "desktop/command_relay.h"
#include "desktop/desktop_shell.h"
#include "desktop/icon.h"
#include "desktop/main_thread.h"
#include "desktop/main_window.h"
#include "desktop/tray.h"
#include "desktop/window_identity.h"
#include "platform/linux/autostart.h"
#include "platform/linux/linux_os.h"

namespace zorvane {

namespace {

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
constexpr unsigned kHiddenTrayWaitSecs = 10;
constexpr auto kWatcherStopLimit = std::chrono::seconds(30);

// SIGINT and SIGTERM end the program. A terminal's Ctrl+C reaches the whole
// process group at once, the page's web process among them, whose end must
// then not look like a crash: the signal is noted by a handler the moment a
// thread takes it, seen while it still waits for one, and acted on in the
// main loop.
std::atomic<bool> stop_signal_received{false};  // lock-free: safe in a handler
int stop_signal_pipe[2] = {-1, -1};

extern "C" void on_stop_signal(int) {
  const int saved = errno;
  stop_signal_received.store(true);
  (void)!::write(stop_signal_pipe[1], "s", 1);
  errno = saved;
}

// Whether SIGINT or SIGTERM has reached the program: noted by the handler,
// or still waiting for one of its threads to take it (the kernel lists the
// signals pending for the whole process as ShdPnd).
bool stop_signal_arrived() {
  constexpr std::uint64_t kStopSignals = (1ull << (SIGINT - 1)) | (1ull << (SIGTERM - 1));
  if (stop_signal_received.load()) return true;
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("ShdPnd:")) {
      if (std::strtoull(line.c_str() + 7, nullptr, 16) & kStopSignals) return true;
      break;
    }
  }
  return stop_signal_received.load();
}

std::optional<SchemeFile> embedded_file(std::string_view path) {
  auto file = find_ui_file(path);
  if (!file) return std::nullopt;
  return SchemeFile{file->mime, file->content};
}

class DesktopProgram {
 public:
  explicit DesktopProgram(bool hidden) : hidden_(hidden) {
    application_ = gtk_application_new(kAppIdentifier, G_APPLICATION_DEFAULT_FLAGS);
    g_signal_connect(application_, "startup", G_CALLBACK(&DesktopProgram::on_startup), this);
    g_signal_connect(application_, "activate", G_CALLBACK(&DesktopProgram::on_activate), this);
  }
  ~DesktopProgram() { g_object_unref(application_); }

  int run(char* program_name);

 private:
  static void on_startup(GApplication*, gpointer self);
  static void on_activate(GApplication*, gpointer self);
  void start();
  bool start_up();
  void fatal(const std::string& message);
  void close_requested();
  void show_main_window();
  void quit(int code);
  void teardown();

  GtkApplication* application_ = nullptr;
  const bool hidden_;
  bool started_ = false;
  bool quitting_ = false;
  int exit_code_ = 0;
  std::string icon_dir_;
  LinuxOs os_;
  std::unique_ptr<MainThread> main_;
  std::unique_ptr<DesktopShell> shell_;
  std::unique_ptr<MainWindow> window_;
  std::unique_ptr<App> app_;
  Bridge::InvokeHandler invoke_;  // to app_'s command queue
  std::unique_ptr<Tray> tray_;
  std::unique_ptr<Follower> follower_;
  Subscription events_;
  GtkWidget* fatal_dialog_ = nullptr;  // while the fatal message is shown
};

int DesktopProgram::run(char* program_name) {
  char* args[] = {program_name, nullptr};
  if (hidden_) {
    // A login start while the program already runs has nothing to do: it
    // must not bring the window up.
    GError* error = nullptr;
    if (g_application_register(G_APPLICATION(application_), nullptr, &error) &&
        g_application_get_is_remote(G_APPLICATION(application_))) {
      return 0;
    }
    if (error != nullptr) g_error_free(error);
  }
  const int status = g_application_run(G_APPLICATION(application_), 1, args);
  teardown();
  return started_ || status == 0 ? exit_code_ : status;
}

void DesktopProgram::on_startup(GApplication*, gpointer self) {
  auto* p = static_cast<DesktopProgram*>(self);
  p->main_ = std::make_unique<MainThread>();
  p->icon_dir_ = icon_theme_dir();
  use_app_icon(p->icon_dir_);
  p->shell_ = std::make_unique<DesktopShell>(*p->main_);
  // The program lives until it is told to end, whether or not its window
  // is shown.
  g_application_hold(G_APPLICATION(p->application_));
  if (::pipe2(stop_signal_pipe, O_CLOEXEC | O_NONBLOCK) == 0) {
    g_unix_fd_add(
        stop_signal_pipe[0], G_IO_IN,
        [](gint fd, GIOCondition, gpointer data) -> gboolean {
          char drained[16];
          while (::read(fd, drained, sizeof drained) > 0) {
          }
          static_cast<DesktopProgram*>(data)->quit(0);
          return G_SOURCE_CONTINUE;
        },
        p);
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signal : {SIGINT, SIGTERM}) ::sigaction(signal, &action, nullptr);
  }
}

void DesktopProgram::on_activate(GApplication*, gpointer self) {
  auto* p = static_cast<DesktopProgram*>(self);
  if (!p->started_) {
    p->start();
  } else {
    // Another start of the program: bring this one's window up instead.
    p->show_main_window();
  }
}

void DesktopProgram::start() {
  started_ = true;
  MainWindow::Hooks hooks;
  hooks.invoke = [this](std::string name, Json args, Bridge::Reply reply) {
    // The window exists before App does; no request is handled before App
    // is built (start-up runs before the main loop turns), nor after it is
    // gone.
    if (!app_) {
      reply(fail(kStoppingMessage));
      return;
    }
    invoke_(std::move(name), std::move(args), std::move(reply));
  };
  hooks.open_external = [this](const std::string& uri) {
    if (auto opened = os_.open_in_file_manager(uri); !opened) {
      log_err(fill("[window] 无法打开链接 {}: {}", uri, opened.error()));
    }
  };
  hooks.close_requested = [this] { close_requested(); };
  hooks.ending = [this] { return quitting_ || stop_signal_arrived(); };
  window_ = std::make_unique<MainWindow>(application_, std::move(hooks), &embedded_file);
  shell_->set_parent(window_->window());
  // The page loads and the window is mapped once start-up has succeeded: a
  // fatal stop shows only its dialog, and starts no web process (whose
  // sandbox would trip over the same broken directories).
  if (!start_up()) return;
  window_->load();
  if (!hidden_) gtk_widget_show(GTK_WIDGET(window_->window()));

  if (hidden_ && !tray_host_present()) {
    g_timeout_add_seconds(
        kHiddenTrayWaitSecs,
        [](gpointer data) -> gboolean {
          auto* p = static_cast<DesktopProgram*>(data);
          if (!p->quitting_ && !tray_host_present()) {
            log_err("[window] 没有可用的系统托盘，显示窗口");
            p->show_main_window();
          }
          return G_SOURCE_REMOVE;
        },
        this);
  }
}

// Start-up on the GTK thread, once the window exists. False after a fatal
// failure.
bool DesktopProgram::start_up() {
  // The data directory, the registry and the settings, and App over them.
  auto app = start_app(os_, *shell_);
  if (!app) {
    const std::string& error = app.error();
    fatal(error == kFatalNoDataDir || error == kFatalCreateDataDir ? error
                                                                   : fill("启动失败: {}", error));
    return false;
  }
  // The program holds the state; the page's requests are answered from now
  // on.
  app_ = std::move(*app);
  invoke_ = command_invoker(*app_);
  // Automatic snapshots: a watcher for every folder that takes them; a
  // background watch service steps aside while the window runs.
  app_->automation().enable(WatchRole::kDesktop);
  sync_watchers(*app_);
  // The global hotkey; a combination that cannot be registered is reported
  // and the program runs on without it.
  if (auto hotkey = apply_hotkey(*app_); !hotkey) log_err("[shortcut] " + hotkey.error());
  // The tray icon and its menu; without them start-up fails.
  TrayActions actions;
  actions.show = [this] { show_main_window(); };
  actions.snapshot = [this] { app_->queue().post([&app = *app_] { snapshot_all(app); }); };
  actions.quit = [this] { quit(0); };
  auto tray = Tray::build(std::move(actions), icon_dir_);
  if (!tray) {
    fatal(fill("启动失败: {}", tray.error()));
    return false;
  }
  tray_ = std::move(*tray);
  // Events reach the page, and changes by other processes reach the
  // program.
  events_ = app_->events().subscribe([this](const Event& event) {
    MainThread::post([this, event] {
      if (window_) window_->bridge().emit_event(event);
    });
  });
  follower_ = std::make_unique<Follower>(*app_);
  return true;
}

void DesktopProgram::fatal(const std::string& message) {
  log_err(message);
  if (window_) window_->hide();
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR,
                                             GTK_BUTTONS_NONE, "%s", "Zorvane 无法启动");
  gtk_dialog_add_button(GTK_DIALOG(dialog), "关闭", GTK_RESPONSE_CLOSE);
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), kProductName);
  fatal_dialog_ = dialog;
  gtk_dialog_run(GTK_DIALOG(dialog));
  fatal_dialog_ = nullptr;
  gtk_widget_destroy(dialog);
  quit(kExitFailure);
}

void DesktopProgram::close_requested() {
  if (quitting_) return;
  const bool to_tray = app_ && app_->settings_copy().close_to_tray;
  if (to_tray) {
    if (tray_host_present()) {
      window_->hide();
      return;
    }
    // Hidden without a tray the program could never be reached again.
    log_err("[window] 没有可用的系统托盘，关闭窗口即退出 Zorvane");
  }
  quit(0);
}

void DesktopProgram::show_main_window() {
  if (window_ && !quitting_) window_->show();
}

void DesktopProgram::quit(int code) {
  if (fatal_dialog_ != nullptr) {
    // A signal while the fatal message is up: close it; the fatal stop
    // ends the program.
    gtk_dialog_response(GTK_DIALOG(fatal_dialog_), GTK_RESPONSE_CLOSE);
    return;
  }
  if (quitting_) return;
  quitting_ = true;
  exit_code_ = code;
  if (window_) window_->hide();
  g_application_release(G_APPLICATION(application_));
  g_application_quit(G_APPLICATION(application_));
}

void DesktopProgram::teardown() {
  if (!main_) return;  // never started (another instance was activated)
  if (window_) {
    window_->hide();
    gdk_display_flush(gdk_display_get_default());
  }
  // Nothing waits for the GTK thread any more: a picker still open answers
  // nothing, a hotkey change fails.
  main_->shut_down();
  follower_.reset();
  events_ = Subscription();
  if (app_) {
    app_->queue().stop();  // the command in progress finishes
    if (!app_->automation().stop(kWatcherStopLimit)) {
      // A snapshot still running after half a minute is cut off; the store
      // survives that, and nothing else is left to do.
      std::_Exit(exit_code_);
    }
  }
  // Answers still on their way to the page.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  tray_.reset();
  window_.reset();
  app_.reset();
  shell_.reset();
}

}  // namespace

int run_desktop(int argc, char** argv) {
  constexpr const char* kUsage =
      "用法: zorvane [--hidden]\n"
      "  打开 Zorvane 的窗口；它已在运行时，把运行中的窗口带到前面\n"
      "  --hidden   启动时只在托盘中运行，不显示窗口（登录时自动启动用）\n"
      "  --version  显示版本\n"
      "  --help     显示本帮助\n"
      "没有桌面时请使用 zorvane-cli（zorvane-cli --help，man zorvane-cli）\n";
  bool hidden = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == kHiddenOption) {
      hidden = true;
    } else if (arg == "--version") {
      std::cout << "zorvane " << kVersion << '\n';
      return 0;
    } else if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      return 0;
    } else {
      std::cerr << "未知的参数: " << arg << '\n' << kUsage;
      return kExitUsage;
    }
  }
  g_set_prgname("zorvane");
  g_set_application_name(kProductName);
  if (!gtk_init_check(nullptr, nullptr)) {
    std::cerr << "无法连接图形桌面（没有可用的 DISPLAY 或 WAYLAND_DISPLAY）；"
                 "没有桌面时请使用 zorvane-cli watch 或 zorvane-cli serve\n";
    return kExitFailure;
  }
  DesktopProgram program(hidden);
  return program.run(argv[0]);
}

}  // namespace zorvane
