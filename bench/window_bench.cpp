// The interface in the desktop window with the real back end: the program's
// own window (MainWindow: WebKitGTK, the app scheme serving the embedded
// page, the bridge to App's command queue), under a virtual X server, over
// the folders ui_serve_bench.mjs generates. The page is driven from inside
// (bench/window_page.js, injected into its main world at document start) and
// timed as in Chromium: page load → first row, click → the 30,000-file
// folder's rows, the 1 MiB preview and the 5,000-line diff painted. By hand
// only; bench/window_bench.sh builds and runs it.
//
//   window_bench PAGE_SCRIPT ROUNDS FILE_COUNT   (HOME and XDG_DATA_HOME set;
//                                                 PAGE=DIR: the page from DIR)
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "app/app.h"
#include "common/json.h"
#include "common/ui_files.h"
#include "desktop/command_relay.h"
#include "desktop/main_thread.h"
#include "desktop/main_window.h"
#include "platform/headless/headless_shell.h"
#include "platform/linux/linux_os.h"

using namespace zorvane;

namespace {

// The page's files: the program's own copy, or with PAGE=DIR the three
// files of DIR (another build of the interface, for a comparison).
std::map<std::string, std::string> page_files;

std::optional<SchemeFile> page_file(std::string_view path) {
  if (const char* dir = std::getenv("PAGE"); dir != nullptr && *dir != '\0') {
    std::string rel(path);
    while (rel.starts_with('/')) rel.erase(0, 1);
    if (rel.empty()) rel = "index.html";
    if (!page_files.contains(rel)) {
      std::ifstream in(std::string(dir) + "/" + rel, std::ios::binary);
      if (!in) return std::nullopt;
      std::stringstream content;
      content << in.rdbuf();
      page_files[rel] = content.str();
    }
    const char* mime = rel.ends_with(".js")    ? "text/javascript; charset=utf-8"
                       : rel.ends_with(".css") ? "text/css; charset=utf-8"
                                               : "text/html; charset=utf-8";
    return SchemeFile{mime, page_files[rel]};
  }
  auto file = find_ui_file(path);
  if (!file) return std::nullopt;
  return SchemeFile{file->mime, file->content};
}

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "window_bench: %s\n", message.c_str());
  std::exit(1);
}

// Runs `body` as an async function in the page's main world and returns its
// value as JSON text.
std::string run_js(WebKitWebView* view, const char* body, GVariant* args = nullptr) {
  struct Wait {
    bool done = false;
    std::string value;
    std::string error;
  } wait;
  webkit_web_view_call_async_javascript_function(
      view, body, -1, args, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* w = static_cast<Wait*>(data);
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
            WEBKIT_WEB_VIEW(source), result, &error);
        if (value == nullptr) {
          w->error = error != nullptr ? error->message : "?";
          if (error != nullptr) g_error_free(error);
        } else {
          char* json = jsc_value_to_json(value, 0);
          w->value = json != nullptr ? json : "null";
          g_free(json);
          g_object_unref(value);
        }
        w->done = true;
      },
      &wait);
  while (!wait.done) g_main_context_iteration(nullptr, TRUE);
  if (!wait.error.empty()) die(std::string("script failed: ") + wait.error);
  return wait.value;
}

// Loads the app page anew and waits until it has finished loading.
void load_page(MainWindow& window) {
  bool finished = false;
  const gulong id =
      g_signal_connect(window.view(), "load-changed",
                       G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                         if (event == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(data) = true;
                       }),
                       &finished);
  window.load();
  while (!finished) g_main_context_iteration(nullptr, TRUE);
  g_signal_handler_disconnect(window.view(), id);
}

double median(std::vector<double> xs) {
  std::sort(xs.begin(), xs.end());
  return xs.empty() ? 0 : xs[xs.size() / 2];
}

// "name: sent 3, end 250" for the round of median time.
void print_round(const char* label, const std::vector<std::pair<double, Json>>& rounds) {
  std::vector<std::pair<double, Json>> sorted = rounds;
  std::sort(sorted.begin(), sorted.end(), [](auto& a, auto& b) { return a.first < b.first; });
  const Json& log = sorted[sorted.size() / 2].second;
  std::printf("  %s\n", label);
  std::map<std::string, std::string> by_name;
  std::vector<std::string> order;
  for (const Json& entry : log) {
    const std::string name = entry[1].get<std::string>();
    if (!by_name.contains(name)) order.push_back(name);
    std::string& line = by_name[name];
    if (!line.empty()) line += ", ";
    line += entry[0].get<std::string>() + " " + std::to_string(entry[2].get<long>());
  }
  for (const auto& name : order) std::printf("      %s: %s\n", name.c_str(), by_name[name].c_str());
}

void print_measure(const char* label, const std::vector<double>& xs, int goal) {
  std::printf("%-38s%6.0f%6.0f%6.0f   <= %d ms\n", label, median(xs),
              *std::min_element(xs.begin(), xs.end()), *std::max_element(xs.begin(), xs.end()),
              goal);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) die("usage: window_bench PAGE_SCRIPT ROUNDS FILE_COUNT");
  std::ifstream in(argv[1]);
  std::stringstream script;
  script << in.rdbuf();
  const int rounds = std::atoi(argv[2]);
  const int count = std::atoi(argv[3]);

  gtk_init(&argc, &argv);
  MainThread main_thread;
  LinuxOs os;
  HeadlessShell shell;
  auto app = start_app(os, shell);
  if (!app) die(app.error());
  MainWindow::Hooks hooks;
  hooks.invoke = command_invoker(**app);
  MainWindow window(nullptr, std::move(hooks), &page_file);
  WebKitUserScript* bench =
      webkit_user_script_new(script.str().c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(webkit_web_view_get_user_content_manager(window.view()),
                                         bench);
  webkit_user_script_unref(bench);
  gtk_widget_show_all(GTK_WIDGET(window.window()));

  // 1. Page load → first row, the big folder selected (it is the first one).
  std::vector<double> load;
  std::vector<std::pair<double, Json>> load_logs;
  for (int r = 0; r < rounds; ++r) {
    load_page(window);
    const double at = std::stod(run_js(window.view(), "return await window.__firstRowPainted"));
    const Json timing = Json::parse(run_js(window.view(), R"JS(
      const n = performance.getEntriesByType('navigation')[0]
      const log = window.__log.map(([k, name, t]) => [k, name, Math.round(t)])
      log.unshift(['ran', 'script (DOMContentLoaded)', Math.round(n.domContentLoadedEventEnd)])
      window.__log = []
      return log)JS"));
    load.push_back(at);
    load_logs.emplace_back(at, timing);
    run_js(window.view(), "await window.__startedUp(); return 0");
  }

  // 2.–4. Open the folder, preview, diff: driven inside the page.
  GVariantBuilder args;
  g_variant_builder_init(&args, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&args, "{sv}", "rounds", g_variant_new_int32(rounds));
  g_variant_builder_add(&args, "{sv}", "count", g_variant_new_int32(count));
  g_variant_builder_add(&args, "{sv}", "text", g_variant_new_string("说明/长文本.txt"));
  g_variant_builder_add(&args, "{sv}", "diffFile", g_variant_new_string("源码/长文件.ts"));
  const std::string text =
      run_js(window.view(), "return await window.__bench({ rounds, count, text, diffFile })",
             g_variant_builder_end(&args));
  const Json result = Json::parse(Json::parse(text).get<std::string>());

  std::map<std::string, std::vector<double>> times;
  std::map<std::string, std::vector<std::pair<double, Json>>> logs;
  for (const char* kind : {"open", "preview", "diff"}) {
    for (const Json& round : result[kind]) {
      times[kind].push_back(round["ms"].get<double>());
      logs[kind].emplace_back(round["ms"].get<double>(), round["log"]);
    }
  }

  std::printf("WebKitGTK %u.%u.%u, the desktop window (1280x820) under Xvfb, %d rounds\n",
              webkit_get_major_version(), webkit_get_minor_version(), webkit_get_micro_version(),
              rounds);
  const char* dir = std::getenv("PAGE");
  const auto size = [](std::string_view path) {
    auto f = page_file(path);
    return f ? f->content.size() / 1024 : 0;
  };
  std::printf("page: %s, index.js %zu KiB, index.css %zu KiB\n",
              dir != nullptr && *dir != '\0' ? dir : "the program's own", size("/assets/index.js"),
              size("/assets/index.css"));
  std::printf("measure                                median   min   max\n");
  print_measure("page load -> first row", load, 500);
  print_measure("click folder -> rows painted", times["open"], 300);
  print_measure("click 1 MiB text -> preview painted", times["preview"], 300);
  print_measure("click file -> 5,000-line diff painted", times["diff"], 300);
  std::printf(
      "\nmedian rounds, request by request (ms from navigation start / click;\n"
      "end = the reply reached the page):\n");
  print_round("page load", load_logs);
  print_round("open folder", logs["open"]);
  print_round("preview", logs["preview"]);
  print_round("diff", logs["diff"]);
  return 0;
}
