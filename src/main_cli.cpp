// zorvane-cli: the Zorvane back end without a window, for scripts and tests.
//
//   zorvane-cli call COMMAND [JSON-OBJECT]
//     runs one command through the same dispatch as the desktop window.
//     Success: the result as JSON on standard output, exit 0. Failure: the
//     message as the last line of standard error, exit 1. Unknown command or
//     wrong usage: a message on standard error, exit 2.
//   zorvane-cli watch
//     watches every folder that takes automatic snapshots and snapshots it
//     once changes settle, until SIGINT or SIGTERM (then exit 0). Follows
//     folders and settings changed by other processes.
//   zorvane-cli snapshot-all
//     one snapshot of every active folder, as the tray menu takes it.
//   zorvane-cli verify [REPO-ID]
//     checks the history of one folder or of all: the metadata database and
//     every object it names. Reports each problem with the versions and
//     paths it affects; exit 0 only when all is well. Repairs nothing.
#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "app/app.h"
#include "app/automation.h"
#include "app/hotkey.h"
#include "commands/dispatch.h"
#include "common/fill.h"
#include "common/json.h"
#include "common/log.h"
#include "common/open_files.h"
#include "platform/headless/headless_platform.h"
#include "store/verify.h"

namespace {

using namespace zorvane;

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

constexpr const char* kUsage =
    "用法: zorvane-cli call COMMAND [JSON-OBJECT] | watch | snapshot-all | verify [REPO-ID]\n"
    "  call          运行一个命令（与桌面窗口相同的命令表），参数为一个 JSON 对象，默认 {}\n"
    "  watch         监视各版本库，文件稳定后自动快照，直到收到 SIGINT/SIGTERM\n"
    "  snapshot-all  为所有未暂停的版本库各拍一次快照（与托盘菜单相同）\n"
    "  verify        检查版本库的元数据库和对象是否完好（只读，不做修复）\n"
    "  --version, --help\n";

int usage_error(std::string_view message) {
  std::cerr << message << '\n' << kUsage;
  return kExitUsage;
}

int run_call(int argc, char** argv) {
  if (argc < 3 || argc > 4) return usage_error("call 需要命令名和至多一个 JSON 参数");
  const std::string command = argv[2];
  if (!handles(command)) {
    std::cerr << unknown_command_message(command) << '\n';
    return kExitUsage;
  }
  Json arguments = Json::object();
  if (argc == 4) {
    arguments = Json::parse(argv[3], nullptr, /*allow_exceptions=*/false);
    if (arguments.is_discarded()) return usage_error("参数不是有效的 JSON 文本");
  }

  HeadlessPlatform platform;
  auto app = start_app(platform);
  if (!app) {
    std::cerr << app.error() << '\n';
    return kExitFailure;
  }
  auto outcome = dispatch(**app, command, arguments);
  if (!outcome) {  // cannot happen after handles(), but never print nothing
    std::cerr << unknown_command_message(command) << '\n';
    return kExitUsage;
  }
  if (!*outcome) {
    std::cout.flush();
    std::cerr << outcome->error() << '\n';
    return kExitFailure;
  }
  std::cout << to_json_text(**outcome) << '\n';
  return 0;
}

std::unique_ptr<App> start_or_report(Platform& platform) {
  auto app = start_app(platform);
  if (!app) {
    std::cerr << app.error() << '\n';
    return nullptr;
  }
  return std::move(*app);
}

int run_snapshot_all() {
  HeadlessPlatform platform;
  auto app = start_or_report(platform);
  if (!app) return kExitFailure;
  snapshot_all(*app);
  return 0;
}

int run_verify(int argc, char** argv) {
  if (argc > 3) return usage_error("verify 至多需要一个版本库 ID");
  HeadlessPlatform platform;
  auto app = start_or_report(platform);
  if (!app) return kExitFailure;
  std::vector<RepoRecord> repos;
  if (argc == 3) {
    auto repo = app->registry.get_repo(argv[2]);
    if (!repo) {
      std::cerr << repo.error() << '\n';
      return kExitFailure;
    }
    repos.push_back(std::move(*repo));
  } else {
    auto all = app->registry.list_repo_rows();
    if (!all) {
      std::cerr << all.error() << '\n';
      return kExitFailure;
    }
    repos = std::move(*all);
  }
  bool all_well = true;
  for (const RepoRecord& repo : repos) {
    const VerifyReport report = verify_folder(repo.path);
    std::cout << "检查 " << repo.name << " (" << repo.id << ") " << repo.path << '\n';
    for (const VerifyProblem& p : report.problems) {
      std::cout << "  问题: " << p.what << '\n';
      for (const std::string& where : p.affected) std::cout << "    " << where << '\n';
    }
    const std::string counts = fill("{} 个版本，{} 个对象，{} 条回收站记录", report.versions,
                                    report.objects, report.trash_records);
    if (report.ok()) {
      std::cout << "  结果: 完好（" << counts << "）\n";
    } else {
      std::cout << "  结果: 发现 " << report.problems.size() << " 个问题（" << counts << "）\n";
      all_well = false;
    }
  }
  std::cout.flush();
  return all_well ? 0 : kExitFailure;
}

// Reloads what other processes may have changed: the settings file and the
// registry (folders added, paused or removed elsewhere).
void follow_outside_changes(App& app) {
  app.replace_settings(load_settings(app.settings_path));
  drop_unregistered_watchers(app);
  sync_watchers(app);
}

int run_watch() {
  // The signals are taken synchronously by this thread; every other thread
  // inherits the blocked mask.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  HeadlessPlatform platform;
  auto app = start_or_report(platform);
  if (!app) return kExitFailure;
  app->runs_watchers = true;
  sync_watchers(*app);
  if (auto hotkey = apply_hotkey(*app); !hotkey) log_err("[shortcut] " + hotkey.error());

  // Other processes change registry.db (through its write-ahead log) and
  // settings.json; a quiet moment after such a change, follow it.
  std::mutex mutex;
  std::condition_variable changed;
  bool pending = false;
  auto data_watch = platform.watch_tree(app->data_dir, [&](TreeChange) {
    std::lock_guard lock(mutex);
    pending = true;
    changed.notify_one();
  });
  if (!data_watch) log_err("[watch] " + app->data_dir.string() + ": " + data_watch.error());
  std::atomic<bool> stopping{false};
  std::thread follower([&] {
    std::unique_lock lock(mutex);
    while (!stopping) {
      changed.wait(lock, [&] { return pending || stopping.load(); });
      if (stopping) break;
      // Let a burst of writes settle before reading.
      while (pending && !stopping) {
        pending = false;
        changed.wait_for(lock, std::chrono::milliseconds(300));
      }
      if (stopping) break;
      lock.unlock();
      follow_outside_changes(*app);
      lock.lock();
    }
  });

  int signal = 0;
  sigwait(&stop, &signal);
  {
    std::lock_guard lock(mutex);
    stopping = true;
  }
  changed.notify_all();
  follower.join();
  data_watch = fail("stopped");  // stops the data-directory watch
  stop_watchers(*app, std::chrono::seconds(30));
  if (app->live_workers.load() > 0) {
    // A snapshot still running after half a minute is cut off; the store is
    // built to survive that, and nothing else is left to do.
    std::_Exit(0);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  raise_open_file_limit();
  std::ios::sync_with_stdio(true);
  if (argc < 2) return usage_error("缺少子命令");
  const std::string_view sub = argv[1];
  if (sub == "call") return run_call(argc, argv);
  if (sub == "watch" && argc == 2) return run_watch();
  if (sub == "snapshot-all" && argc == 2) return run_snapshot_all();
  if (sub == "verify") return run_verify(argc, argv);
  if (sub == "--version") {
    std::cout << "zorvane-cli 0.1.0\n";
    return 0;
  }
  if (sub == "--help" || sub == "-h") {
    std::cout << kUsage;
    return 0;
  }
  return usage_error("未知的子命令: " + std::string(sub));
}
