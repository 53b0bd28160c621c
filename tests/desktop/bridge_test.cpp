// The window's bridge in a real web view (WebKitGTK under Xvfb), with pages
// of our own on the app scheme:
// - only the app's top-level page reaches the back end: a same-origin frame,
//   a sandboxed frame and the page's own script world posting to the
//   handler directly all fail, and replies and events reach the page;
// - a command that runs long on the command thread leaves the GTK main loop
//   free, and its answer arrives afterwards.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <sqlite3.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "../testkit.h"
#include "app/app.h"
#include "app/command_queue.h"
#include "commands/requests.h"
#include "desktop/command_relay.h"
#include "desktop/main_thread.h"
#include "desktop/main_window.h"
#include "platform/headless/headless_shell.h"
#include "platform/linux/linux_os.h"

namespace zorvane {
namespace {

using testing::TempDir;
using testing::write_file;

// index.html loads test.js, the script each test serves. The policy forbids
// inline scripts, so frames load theirs from the scheme too.
const std::map<std::string, std::string> kPages = {
    {"/index.html",
     "<!doctype html><meta charset=utf-8><title>start</title><script src=test.js></script>"},
};

// Every way a frame that is not the app's top page might try to reach the
// handler; then the frame tells the top page it is done. A frame of the
// app's own origin could also dispatch on its parent's window, but it is the
// page's own content (it could run any code in the page); the sandboxed frame
// has an opaque origin and cannot.
std::string intruder(const std::string& who) {
  return "const who = '" + who + "';\n" + R"JS(
const ask = (name) => JSON.stringify({ id: 1, name, args: {} });
window.dispatchEvent(new CustomEvent('zorvane-invoke', { detail: ask(who + '-own-window') }));
if (who === 'sandboxed') {
  try {
    window.parent.dispatchEvent(
        new window.parent.CustomEvent('zorvane-invoke', { detail: ask(who + '-parent') }));
  } catch (e) {}
}
try { window.webkit.messageHandlers.zorvane.postMessage(ask(who + '-handler')); } catch (e) {}
try { window.top.webkit.messageHandlers.zorvane.postMessage(ask(who + '-top-handler')); } catch (e) {}
window.parent.postMessage('done', '*');
)JS";
}

// The top page: two frames like the file preview's (about:srcdoc, one
// sandboxed with scripts allowed) that try their luck, then a direct post
// from the page's own script world, its own requests, and the answers and
// the event reported back as requests.
constexpr const char* kTopPage = R"JS(
const send = (id, name) => window.dispatchEvent(new CustomEvent('zorvane-invoke',
    { detail: JSON.stringify({ id, name, args: { from: 'top' } }) }));
window.addEventListener('zorvane-reply', (e) => {
  const r = JSON.parse(e.detail);
  send(100 + r.id, 'reply:' + r.id + ':' + (r.ok ? 'ok:' + r.value : 'error:' + r.error));
});
window.addEventListener('zorvane-event', (e) => send(200, 'event:' + JSON.parse(e.detail).name));
let done = 0;
window.addEventListener('message', (e) => {
  if (e.data !== 'done' || ++done < 2) return;
  try { window.webkit.messageHandlers.zorvane.postMessage(
      JSON.stringify({ id: 9, name: 'page-world-handler', args: {} })); } catch (err) {}
  send(1, 'top');
  send(2, 'top-failing');
});
window.addEventListener('DOMContentLoaded', () => {
  for (const [src, sandbox] of [['frame.js', null], ['sandboxed.js', 'allow-scripts']]) {
    const f = document.createElement('iframe');
    if (sandbox) f.setAttribute('sandbox', sandbox);
    f.srcdoc = '<script src="' + src + '"></' + 'script>';
    document.body.appendChild(f);
  }
});
)JS";

class DesktopBridge : public ::testing::Test {
 protected:
  // Serves kPages plus the given scripts.
  SchemeFiles files(std::map<std::string, std::string> scripts) {
    served_ = kPages;
    for (auto& [name, body] : scripts) served_["/" + name] = body;
    return [this](std::string_view path) -> std::optional<SchemeFile> {
      auto it = served_.find(std::string(path));
      if (it == served_.end()) return std::nullopt;
      const bool js = it->first.ends_with(".js");
      return SchemeFile{js ? "text/javascript; charset=utf-8" : "text/html; charset=utf-8",
                        it->second};
    };
  }

  // Turns the main loop until `done` holds or a generous limit passes.
  static bool spin_until(const std::function<bool()>& done,
                         std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      g_main_context_iteration(nullptr, FALSE);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }

  static std::string title(MainWindow& window) {
    const char* t = webkit_web_view_get_title(window.view());
    return t != nullptr ? t : "";
  }

  MainThread main_thread_;
  std::map<std::string, std::string> served_;
};

TEST_F(DesktopBridge, OnlyTheAppsTopPageReachesTheBackEnd) {
  std::vector<std::string> received;
  MainWindow::Hooks hooks;
  hooks.invoke = [&](std::string name, Json args, Bridge::Reply reply) {
    received.push_back(name);
    if (name == "top") {
      reply(Json("pong from " + args.value("from", std::string("?"))));
    } else if (name == "top-failing") {
      reply(fail("出错了"));
    }
  };
  MainWindow window(nullptr, std::move(hooks),
                    files({{"test.js", kTopPage},
                           {"frame.js", intruder("frame")},
                           {"sandboxed.js", intruder("sandboxed")}}));
  window.load();

  ASSERT_TRUE(spin_until([&] { return received.size() >= 4; }))
      << ::testing::PrintToString(received);
  window.bridge().emit_event(Event{"repos-changed", std::nullopt});
  ASSERT_TRUE(spin_until([&] { return received.size() >= 5; }))
      << ::testing::PrintToString(received);
  // Nothing else trickles in afterwards.
  spin_until([] { return false; }, std::chrono::seconds(1));

  EXPECT_EQ(received, (std::vector<std::string>{"top", "top-failing", "reply:1:ok:pong from top",
                                                "reply:2:error:出错了", "event:repos-changed"}));
}

TEST_F(DesktopBridge, NavigationStaysOnTheAppScheme) {
  for (const auto& [uri, allowed] : std::vector<std::pair<std::string, bool>>{
           {"zorvane://app/index.html", true},
           {"zorvane://app/", true},
           {"about:blank", true},
           {"about:srcdoc", true},
           {"zorvane://other/index.html", false},
           {"https://example.com/", false},
           {"file:///etc/passwd", false},
           {"data:text/html,<b>x</b>", false},
           {"about:blankx", false},
       }) {
    EXPECT_EQ(navigation_allowed(uri), allowed) << uri;
  }
}

// Links the user clicks — in place or to a new window — go to the system
// browser; navigations and windows a script starts go nowhere, and the page
// stays where it is. The clicks are real pointer clicks (XTest).
TEST_F(DesktopBridge, UserLinkClicksGoToTheBrowserAndThePageStays) {
  std::vector<std::string> opened;
  MainWindow::Hooks hooks;
  hooks.invoke = [](std::string, Json, Bridge::Reply) {};
  hooks.open_external = [&](const std::string& uri) { opened.push_back(uri); };
  SchemeFiles scheme = files({{"test.js", R"JS(
window.addEventListener('DOMContentLoaded', () => setTimeout(() => {
  window.open('https://example.com/script-window');
  location.href = 'https://example.com/script-navigation';
  setTimeout(() => { document.title = 'ready'; }, 300);
}, 0));
)JS"}});
  served_["/index.html"] =
      "<!doctype html><meta charset=utf-8><title>start</title><script src=test.js></script>"
      "<style>a{position:fixed;left:0;width:300px;height:100px;display:block}</style>"
      "<a href='https://example.com/clicked' style='top:0'>in place</a>"
      "<a href='http://example.com/new' target=_blank style='top:150px'>new window</a>"
      "<a href='file:///etc/passwd' style='top:300px'>file</a>";
  MainWindow window(nullptr, std::move(hooks), std::move(scheme));
  window.load();
  gtk_widget_show_all(GTK_WIDGET(window.window()));
  ASSERT_TRUE(spin_until([&] {
    return title(window) == "ready" && gtk_widget_get_mapped(GTK_WIDGET(window.view()));
  })) << title(window);

  int x = 0;
  int y = 0;
  gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(window.view())), &x, &y);
  for (int top : {50, 200, 350}) {
    const std::string click =
        "xdotool mousemove " + std::to_string(x + 100) + " " + std::to_string(y + top) + " click 1";
    ASSERT_EQ(std::system(click.c_str()), 0) << "xdotool is needed";
    spin_until([] { return false; }, std::chrono::seconds(1));
  }

  EXPECT_EQ(opened,
            (std::vector<std::string>{"https://example.com/clicked", "http://example.com/new"}));
  EXPECT_EQ(std::string(webkit_web_view_get_uri(window.view())), "zorvane://app/index.html");
  EXPECT_EQ(title(window), "ready");
}

// The page asks for a snapshot while the folder's database is locked by
// another connection, so the snapshot waits on the command thread until the
// test lets go. Meanwhile the GTK main loop must keep running: the page's
// title change reaches this process and a timer fires, and only after the
// lock is gone does the snapshot's answer arrive.
TEST_F(DesktopBridge, AWaitingSnapshotLeavesTheMainLoopFree) {
  TempDir dir;
  ::setenv("HOME", (dir / "home").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
  LinuxOs os;
  HeadlessShell shell;
  auto started = start_app(os, shell);
  ASSERT_TRUE(started) << started.error();
  App& app = **started;

  const auto folder = dir / "folder";
  write_file(folder / "a.txt", "one");
  auto added = run_command(app, "add_repo",
                           Json{{"path", folder.string()},
                                {"name", "f"},
                                {"autoSnapshot", false},
                                {"extraGlobs", Json::array()}});
  ASSERT_TRUE(added) << added.error();
  write_file(folder / "a.txt", "two");

  sqlite3* lock = nullptr;
  ASSERT_EQ(sqlite3_open((folder / ".zorvane/metadata.db").c_str(), &lock), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(lock, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);

  MainWindow::Hooks hooks;
  hooks.invoke = command_invoker(app);
  MainWindow window(nullptr, std::move(hooks), files({{"test.js", R"JS(
const pending = new Map();
let next = 1;
const invoke = (name, args) => new Promise((resolve, reject) => {
  const id = next++;
  pending.set(id, { resolve, reject });
  window.dispatchEvent(new CustomEvent('zorvane-invoke',
      { detail: JSON.stringify({ id, name, args }) }));
});
window.addEventListener('zorvane-reply', (e) => {
  const r = JSON.parse(e.detail);
  const p = pending.get(r.id);
  pending.delete(r.id);
  r.ok ? p.resolve(r.value) : p.reject(r.error);
});
invoke('list_repos', {}).then((repos) => {
  invoke('take_snapshot', { repoId: repos[0].id, message: 'm', includeLarge: false })
      .then((r) => { document.title = 'done:' + r.seq; }, (e) => { document.title = 'error:' + e; });
  document.title = 'posted';
});
)JS"}}));
  window.load();

  ASSERT_TRUE(spin_until([&] { return title(window) == "posted"; })) << title(window);
  bool ticked = false;
  g_timeout_add(
      50,
      [](gpointer flag) -> gboolean { return *static_cast<bool*>(flag) = true, G_SOURCE_REMOVE; },
      &ticked);
  ASSERT_TRUE(spin_until([&] { return ticked; }));
  EXPECT_EQ(title(window), "posted");  // the snapshot is still waiting

  sqlite3_exec(lock, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(lock);
  ASSERT_TRUE(spin_until([&] { return title(window) != "posted"; }));
  EXPECT_EQ(title(window), "done:2");
}

}  // namespace
}  // namespace zorvane

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "desktop_bridge_test needs a display (run it under xvfb-run)\n");
    return 1;
  }
  return RUN_ALL_TESTS();
}
