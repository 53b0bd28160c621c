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
//   zorvane-cli serve [--port N]
//     serves the interface and the command bridge to a browser on
//     127.0.0.1 (a free port unless --port); the first line of standard
//     output is the address to open, token included. Watches folders like
//     `watch` and runs until SIGINT or SIGTERM (then exit 0). The server is
//     the program zorvane-serve beside this one (this file built with the
//     HTTP library), which `serve` becomes: the other commands then start
//     without loading that library and what it needs.
//   zorvane-cli snapshot-all
//     one snapshot of every active folder, as the tray menu takes it.
//   zorvane-cli rehash [REPO-ID]
//     forgets the recorded state of the files of one folder or of all: the
//     next snapshot reads and hashes every file again.
//   zorvane-cli prune [REPO-ID] [--dry-run]
//     thins the old versions of one folder or of all by the retention
//     settings (prune_versions), one line per folder; with --dry-run only
//     says what would go.
//   zorvane-cli verify [REPO-ID]
//     checks the history of one folder or of all: the metadata database and
//     every object it names. Reports each problem with the versions and
//     paths it affects; exit 0 only when all is well. Repairs nothing.
//
// When standard error is a terminal, the long ones (`call` of take_snapshot,
// add_repo, rollback and run_gc, `snapshot-all`, `verify`) draw one progress
// line there, rewritten in place and cleared at the end; otherwise they
// print nothing more than ever. Ctrl+C during running work in `call` cancels
// it (the command answers as the interface's cancel button makes it) and
// exits 130.
#include <atomic>
#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>

#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "app/app.h"
#include "app/automation.h"
#include "app/command_queue.h"
#include "app/follower.h"
#include "app/hotkey.h"
#include "app/work.h"
#include "commands/dispatch.h"
#include "commands/requests.h"
#include "common/byte_size.h"
#include "common/fill.h"
#include "common/json.h"
#include "common/log.h"
#include "common/open_files.h"
#include "common/os_error.h"
#include "common/version.h"
#include "platform/headless/headless_shell.h"
#include "platform/linux/linux_os.h"
#if ZORVANE_SERVES
#include "serve/server.h"
#endif
#include "store/file_state.h"
#include "store/stored_objects.h"
#include "store/vault.h"
#include "store/verify.h"
#include "store/version_counts.h"

namespace {

using namespace zorvane;

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
constexpr int kExitInterrupted = 130;  // what a shell reports for Ctrl+C

// Columns a UTF-8 text takes in a terminal: wide (CJK) characters two.
std::size_t columns_of(std::string_view text, std::size_t* cut_at = nullptr,
                       std::size_t limit = SIZE_MAX) {
  std::size_t cols = 0;
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t len = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    len = std::min(len, text.size() - i);
    const std::size_t w = len >= 3 ? 2 : 1;  // U+0800 and above: mostly CJK here
    if (cols + w > limit) {
      if (cut_at) *cut_at = i;
      return cols;
    }
    cols += w;
    i += len;
  }
  if (cut_at) *cut_at = text.size();
  return cols;
}

std::string percent_of(std::uint64_t done, std::uint64_t total) {
  if (total == 0) return "0";
  return std::to_string(std::min<std::uint64_t>(100, done * 100 / total));
}

// The line for one run's progress, in the interface's words.
std::string progress_text(const WorkProgress& w) {
  const WorkFigures& f = w.figures;
  const std::uint64_t done = f.bytes_total ? f.bytes_done : f.files_done;
  const std::uint64_t total = f.bytes_total ? f.bytes_total : f.files_total;
  const std::string counted =
      fill("{}/{} 个文件 · {}%", f.files_done, f.files_total, percent_of(done, total));
  switch (f.phase) {
    case WorkPhase::kStarting:
    case WorkPhase::kWalking:
      return w.kind == "rollback" ? "正在回滚 · 扫描目录" : "正在快照 · 扫描目录";
    case WorkPhase::kReading:
    case WorkPhase::kStoring:
      return (w.kind == "rollback" ? "正在回滚 " : "正在快照 ") + counted;
    case WorkPhase::kRecording:
      return w.kind == "rollback" ? "正在回滚 · 写入版本" : "正在快照 · 写入版本";
    case WorkPhase::kRestoring:
      return "正在回滚 " + counted;
    case WorkPhase::kCollecting:
      return fill("正在清理 已检查 {} 个对象", f.files_done);
    case WorkPhase::kChecking:
      return fill("正在检查 {}/{} 个对象 · {}%", f.files_done, f.files_total,
                  percent_of(f.files_done, f.files_total));
  }
  return "";
}

// One progress line on standard error, when that is a terminal: each
// "work-progress" event rewrites it in place (the log's status line, which
// every diagnostic line clears first: snapshot-all's "[manual]" lines stand
// on lines of their own); the end clears it. Nothing at all otherwise.
class ProgressLine {
 public:
  explicit ProgressLine(App& app) {
    if (!::isatty(STDERR_FILENO)) return;
    subscription_ = app.events().subscribe([this](const Event& event) {
      if (!event.work) return;
      if (event.work->state == "running") {
        draw(progress_text(*event.work) + "  " + event.work->figures.path);
      } else {
        clear();
      }
    });
  }
  ~ProgressLine() { end(); }

  // Stops drawing and clears what is drawn; before the answer is printed.
  void end() {
    subscription_ = Subscription();  // no more drawing after this returns
    clear();
  }

  // Before lines that do not go through the log (an answer, a report).
  void clear() { log_status_clear(); }

 private:
  void draw(const std::string& text) {
    winsize ws{};
    std::size_t width = 80;
    if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 1) width = ws.ws_col;
    std::size_t cut = text.size();
    columns_of(text, &cut, width - 1);  // never wrap: a wrapped line cannot be rewritten
    log_status(std::string_view(text).substr(0, cut));
  }

  Subscription subscription_;  // last: stops before the rest goes
};

// Ctrl+C while a command of `call` runs: a thread waits for SIGINT (blocked
// in every other thread) and asks the running work to stop; with no work
// running it ends the process as Ctrl+C always did.
class InterruptToCancel {
 public:
  explicit InterruptToCancel(sigset_t signals) : signals_(signals) {}
  void start(App& app) {
    thread_ = std::thread([this, &app] {
      int signal = 0;
      for (;;) {
        sigwait(&signals_, &signal);
        if (finished_.load()) return;
        interrupted_.store(true);
        if (app.work().cancel_all() == 0) std::_Exit(kExitInterrupted);
      }
    });
  }
  ~InterruptToCancel() {
    if (!thread_.joinable()) return;
    finished_.store(true);
    pthread_kill(thread_.native_handle(), SIGINT);
    thread_.join();
  }
  bool interrupted() const { return interrupted_.load(); }

 private:
  sigset_t signals_;
  std::atomic<bool> finished_{false}, interrupted_{false};
  std::thread thread_;
};

bool draws_progress(std::string_view command) {
  return command == "take_snapshot" || command == "add_repo" || command == "rollback" ||
         command == "run_gc";
}

constexpr const char* kUsage =
    "用法: zorvane-cli call COMMAND [JSON-OBJECT] | watch | serve [--port N] | snapshot-all | "
    "verify [REPO-ID] | rehash [REPO-ID] | prune [REPO-ID] [--dry-run]\n"
    "  call          运行一个命令（与桌面窗口相同的命令表），参数为一个 JSON 对象，默认 {}\n"
    "  watch         监视各版本库，文件稳定后自动快照，直到收到 SIGINT/SIGTERM\n"
    "  serve         在浏览器中使用界面：只监听 127.0.0.1（默认随机空闲端口），第一行输出\n"
    "                带令牌的地址；同时像 watch 一样自动快照，直到收到 SIGINT/SIGTERM\n"
    "  snapshot-all  为所有未暂停的版本库各拍一次快照（与托盘菜单相同）\n"
    "  verify        检查版本库的元数据库和对象是否完好（只读，不做修复）\n"
    "  rehash        清除文件记录，下次快照重新读取并计算全部文件的哈希\n"
    "  prune         按版本保留设置清理旧版本（已打标签的版本和最新版本始终保留）；\n"
    "                --dry-run 只显示将删除多少版本、释放多少空间\n"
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

  prepare_heap_for_one_command();
  // Taken by the interrupt thread alone, before any other thread exists.
  sigset_t interrupt;
  sigemptyset(&interrupt);
  sigaddset(&interrupt, SIGINT);
  pthread_sigmask(SIG_BLOCK, &interrupt, nullptr);
  InterruptToCancel cancel_on_interrupt(interrupt);

  LinuxOs os;
  HeadlessShell shell;
  auto app = start_app(os, shell);
  if (!app) {
    std::cerr << app.error() << '\n';
    return kExitFailure;
  }
  cancel_on_interrupt.start(**app);
  std::optional<ProgressLine> progress;
  if (draws_progress(command)) progress.emplace(**app);
  auto answer = run_command(**app, command, std::move(arguments));
  if (progress) progress->end();
  if (!answer) {
    std::cout.flush();
    std::cerr << answer.error() << '\n';
    return cancel_on_interrupt.interrupted() ? kExitInterrupted : kExitFailure;
  }
  if (is_prewritten_json(*answer)) {  // a long list: written as it is, not copied first
    std::cout << prewritten_text(*answer) << '\n';
  } else {
    std::cout << to_json_text(*answer) << '\n';
  }
  return 0;
}

// The services of a process without a desktop.
struct Headless {
  LinuxOs os;
  HeadlessShell shell;
};

std::unique_ptr<App> start_or_report(Headless& services) {
  auto app = start_app(services.os, services.shell);
  if (!app) {
    std::cerr << app.error() << '\n';
    return nullptr;
  }
  return std::move(*app);
}

int run_snapshot_all() {
  Headless services;
  auto app = start_or_report(services);
  if (!app) return kExitFailure;
  ProgressLine progress(*app);
  app->queue().post([&app = *app] { snapshot_all(app); });
  app->queue().wait_idle();
  progress.end();
  return 0;
}

// The folder named by argv[2], or every registered folder; nothing (after
// the message) when the id is unknown or the registry cannot be read.
std::optional<std::vector<RepoRecord>> selected_repos(App& app, int argc, char** argv) {
  if (argc == 3) {
    auto repo = app.registry().get_repo(argv[2]);
    if (!repo) {
      std::cerr << repo.error() << '\n';
      return std::nullopt;
    }
    return std::vector<RepoRecord>{std::move(*repo)};
  }
  auto all = app.registry().list_repo_rows();
  if (!all) {
    std::cerr << all.error() << '\n';
    return std::nullopt;
  }
  return std::move(*all);
}

// Starts the back end for a subcommand that takes an optional REPO-ID and
// runs `body` over the folders selected; `too_many` is the usage message
// for more arguments.
template <class Body>
int over_selected_repos(int argc, char** argv, const char* too_many, Body&& body) {
  if (argc > 3) return usage_error(too_many);
  Headless services;
  auto app = start_or_report(services);
  if (!app) return kExitFailure;
  auto repos = selected_repos(*app, argc, argv);
  if (!repos) return kExitFailure;
  return body(*app, *repos);
}

int run_verify(int argc, char** argv) {
  return over_selected_repos(
      argc, argv, "verify 至多需要一个版本库 ID",
      [](App& app, const std::vector<RepoRecord>& repos) {
        bool all_well = true;
        ProgressLine progress(app);
        for (const RepoRecord& repo : repos) {
          WorkTicket ticket = app.work().begin(repo.id, "verify");
          const VerifyReport report = verify_folder(repo.path, ticket.control());
          ticket.finish(report.ok() ? "done" : "failed");
          progress.clear();  // before the report's lines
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
            std::cout << "  结果: 发现 " << report.problems.size() << " 个问题（" << counts
                      << "）\n";
            all_well = false;
          }
        }
        std::cout.flush();
        return all_well ? 0 : kExitFailure;
      });
}

// Forgets the recorded state of the files of one folder or of all, so that
// the next snapshot reads and hashes every file again. Creates nothing: a
// folder without a history is left alone.
int run_rehash(int argc, char** argv) {
  return over_selected_repos(
      argc, argv, "rehash 至多需要一个版本库 ID", [](App&, const std::vector<RepoRecord>& repos) {
        int status = 0;
        for (const RepoRecord& repo : repos) {
          std::error_code ec;
          Status forgotten;
          if (std::filesystem::exists(vault_dir(repo.path) / "metadata.db", ec)) {
            auto db = open_vault(repo.path);
            forgotten = db ? forget_file_state(*db) : Status(fail(db.error()));
            if (forgotten) forgotten = forget_version_counts(*db);
            if (forgotten) forgotten = forget_object_dirs(*db);
          }
          if (!forgotten) {
            std::cerr << repo.name << ": " << forgotten.error() << '\n';
            status = kExitFailure;
            continue;
          }
          std::cout << "已清除 " << repo.name << " 的文件记录，下次快照将重新读取全部文件\n";
        }
        std::cout.flush();
        return status;
      });
}

// Prunes one folder or all through the prune_versions command, one line per
// folder: what was (or, with --dry-run, would be) removed and freed.
int run_prune(int argc, char** argv) {
  bool dry_run = false;
  std::vector<char*> rest(argv, argv + 2);
  for (int i = 2; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--dry-run") {
      dry_run = true;
    } else {
      rest.push_back(argv[i]);
    }
  }
  return over_selected_repos(
      static_cast<int>(rest.size()), rest.data(), "prune 至多需要一个版本库 ID",
      [&](App& app, const std::vector<RepoRecord>& repos) {
        int status = 0;
        for (const RepoRecord& repo : repos) {
          auto answer =
              run_command(app, "prune_versions", Json{{"repoId", repo.id}, {"dryRun", dry_run}});
          if (!answer) {
            std::cerr << repo.name << ": " << answer.error() << '\n';
            status = kExitFailure;
            continue;
          }
          const auto removed = (*answer)["removed"].size();
          const auto freed = (*answer)["freedBytes"].get<std::uint64_t>();
          std::cout << fill("{}: 删除 {} 个旧版本，释放 {}", repo.name, removed,
                            format_bytes(freed))
                    << '\n';
        }
        std::cout.flush();
        return status;
      });
}

// SIGINT and SIGTERM are taken synchronously by the calling thread
// (sigwait); every thread started later inherits the blocked mask.
sigset_t block_stop_signals() {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  return stop;
}

// What a long-running process without a desktop starts: watchers and
// automatic snapshots, the hotkey checked.
void start_automation(App& app) {
  app.automation().enable();
  app.queue().post([&app] {
    sync_watchers(app);
    if (auto hotkey = apply_hotkey(app); !hotkey) log_err("[shortcut] " + hotkey.error());
  });
}

// The end of a long-running process: the command in progress finishes,
// then the watchers.
int finish(App& app) {
  app.queue().stop();
  if (!app.automation().stop(std::chrono::seconds(30))) {
    // A snapshot still running after half a minute is cut off; the store is
    // built to survive that, and nothing else is left to do.
    std::_Exit(0);
  }
  return 0;
}

int run_watch() {
  sigset_t stop = block_stop_signals();
  Headless services;
  auto app = start_or_report(services);
  if (!app) return kExitFailure;
  start_automation(*app);
  auto follower = std::make_unique<Follower>(*app);

  int signal = 0;
  sigwait(&stop, &signal);
  follower.reset();
  return finish(*app);
}

#if ZORVANE_SERVES
int run_serve(int argc, char** argv) {
  int port = 0;
  if (argc == 4 && std::string_view(argv[2]) == "--port") {
    const std::string_view text = argv[3];
    port = -1;
    if (!text.empty() && text.size() <= 5 &&
        text.find_first_not_of("0123456789") == std::string_view::npos) {
      port = std::stoi(std::string(text));
    }
    if (port < 1 || port > 65535) return usage_error("端口必须是 1 到 65535 之间的整数");
  } else if (argc != 2) {
    return usage_error("serve 只接受 --port N");
  }

  sigset_t stop = block_stop_signals();
  Headless services;
  auto app = start_or_report(services);
  if (!app) return kExitFailure;
  start_automation(*app);
  LocalServer server(*app);
  if (auto started = server.start(port); !started) {
    std::cerr << started.error() << '\n';
    finish(*app);
    return kExitFailure;
  }
  std::cout << server.address() << std::endl;  // the first line, at once
  auto follower = std::make_unique<Follower>(*app);

  int signal = 0;
  sigwait(&stop, &signal);
  follower.reset();
  server.stop();  // no new requests; open connections close
  return finish(*app);
}
#else
// Becomes the server program that sits beside this one.
int run_serve(int, char** argv) {
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  const std::filesystem::path server = self.parent_path() / "zorvane-serve";
  if (!ec) {
    argv[0] = const_cast<char*>(server.c_str());
    ::execv(server.c_str(), argv);
  }
  std::cerr << "无法启动 " << server.string() << ": " << (ec ? ec.message() : os_error_text(errno))
            << '\n';
  return kExitFailure;
}
#endif

}  // namespace

int main(int argc, char** argv) {
  raise_open_file_limit();
  std::ios::sync_with_stdio(true);
  if (argc < 2) return usage_error("缺少子命令");
  const std::string_view sub = argv[1];
  if (sub == "call") return run_call(argc, argv);
  if (sub == "watch" && argc == 2) return run_watch();
  if (sub == "serve") return run_serve(argc, argv);
  if (sub == "snapshot-all" && argc == 2) return run_snapshot_all();
  if (sub == "verify") return run_verify(argc, argv);
  if (sub == "rehash") return run_rehash(argc, argv);
  if (sub == "prune") return run_prune(argc, argv);
  if (sub == "--version") {
    std::cout << "zorvane-cli " << kVersion << '\n';
    return 0;
  }
  if (sub == "--help" || sub == "-h") {
    std::cout << kUsage;
    return 0;
  }
  return usage_error("未知的子命令: " + std::string(sub));
}
