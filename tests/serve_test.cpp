// The local server: which requests it takes (the policy on its own), and
// the real server over a loopback socket — refusals that run nothing,
// bodies refused before they are read, answers in the bridge's shape,
// event streams, and clients that stall or leave.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "app/app.h"
#include "app/command_queue.h"
#include "commands/dispatch.h"
#include "common/fd.h"
#include "common/ui_files.h"
#include "platform/headless/headless_shell.h"
#include "platform/linux/linux_os.h"
#include "serve/request_policy.h"
#include "serve/server.h"
#include "store/settings.h"
#include "testkit.h"

namespace zorvane {
namespace {

using namespace std::chrono_literals;

// ---------------------------------------------------------------- policy

TEST(RequestPolicyTest, DecidesFromTheHeadAlone) {
  // The policy gets its token and port as plain values, so each decision below is tested with no
  // socket and no running server.
  const std::string token(64, 'a');
  const RequestPolicy policy(token, 8080);
  // Differs from the real token in its last character alone, so a comparison that stopped early or
  // looked at a prefix would wrongly accept it.
  const std::string wrong = std::string(63, 'a') + "b";

  struct Case {
    const char* what;
    RequestHead head;
    Route route;
    int status;
  };
  // Fills in the method and path of an ordinary command where a row leaves them empty, so that
  // each row spells out only what it is about. A row that sets its own, such as GET, keeps it.
  auto invoke = [&](RequestHead h) {
    if (h.method.empty()) h.method = "POST";
    if (h.path.empty()) h.path = "/api/invoke/list_repos";
    return h;
  };
  const std::string_view host = "127.0.0.1:8080";
  const std::string_view json = "application/json";
  // The values of a head are, in order: method, path, host, origin, token, content type, body
  // length and, where given, the fetch site. An empty {} means the header is absent, which for the
  // length is how a chunked body looks. Status 0 stands for a request that is not refused. Rows
  // with two faults fix the order of the checks: a body that is too large and has no token gives
  // 403, not 413.
  const std::vector<Case> cases = {
      {"page", {"GET", "/", host, {}, {}, {}, 0}, Route::kFile, 0},
      {"page by name", {"GET", "/index.html", "localhost:8080", {}, {}, {}, 0}, Route::kFile, 0},
      {"script", {"HEAD", "/assets/index.js", host, {}, {}, {}, 0}, Route::kFile, 0},
      {"unknown file", {"GET", "/secret", host, {}, {}, {}, 0}, Route::kRefused, 404},
      {"icon", {"GET", "/favicon.ico", host, {}, {}, {}, 0}, Route::kNoIcon, 0},
      {"file posted", {"POST", "/", host, {}, {}, {}, 0}, Route::kRefused, 405},
      {"page, foreign host",
       {"GET", "/", "evil.example:8080", {}, {}, {}, 0},
       Route::kRefused,
       403},
      {"page, other port", {"GET", "/", "127.0.0.1:8081", {}, {}, {}, 0}, Route::kRefused, 403},
      {"page, no host", {"GET", "/", {}, {}, {}, {}, 0}, Route::kRefused, 403},
      {"page, host twice",
       {"GET", "/", "127.0.0.1:8080, 127.0.0.1:8080", {}, {}, {}, 0},
       Route::kRefused,
       403},
      {"command", invoke({"", "", host, {}, token, json, 2}), Route::kInvoke, 0},
      {"command, chunked", invoke({"", "", host, {}, token, json, {}}), Route::kInvoke, 0},
      {"command, own origin", invoke({"", "", host, "http://127.0.0.1:8080", token, json, 2}),
       Route::kInvoke, 0},
      {"command, localhost origin",
       invoke({"", "", "localhost:8080", "http://localhost:8080", token, json, 2}), Route::kInvoke,
       0},
      {"command, JSON in capitals", invoke({"", "", host, {}, token, "Application/JSON", 2}),
       Route::kInvoke, 0},
      {"command, at the limit", invoke({"", "", host, {}, token, json, kMaxBodyBytes}),
       Route::kInvoke, 0},
      {"no token", invoke({"", "", host, {}, {}, json, 2}), Route::kRefused, 403},
      {"wrong token", invoke({"", "", host, {}, wrong, json, 2}), Route::kRefused, 403},
      {"short token", invoke({"", "", host, {}, "aaaa", json, 2}), Route::kRefused, 403},
      {"empty token", invoke({"", "", host, {}, "", json, 2}), Route::kRefused, 403},
      {"foreign host", invoke({"", "", "attacker.example", {}, token, json, 2}), Route::kRefused,
       403},
      {"cross-site origin", invoke({"", "", host, "http://attacker.example", token, json, 2}),
       Route::kRefused, 403},
      {"opaque origin", invoke({"", "", host, "null", token, json, 2}), Route::kRefused, 403},
      {"https origin", invoke({"", "", host, "https://127.0.0.1:8080", token, json, 2}),
       Route::kRefused, 403},
      {"command by GET", invoke({"GET", "", host, {}, token, json, 0}), Route::kRefused, 405},
      {"command as text", invoke({"", "", host, {}, token, "text/plain", 2}), Route::kRefused, 415},
      {"command as form", invoke({"", "", host, {}, token, "application/x-www-form-urlencoded", 2}),
       Route::kRefused, 415},
      {"command without type", invoke({"", "", host, {}, token, {}, 2}), Route::kRefused, 415},
      {"body too large", invoke({"", "", host, {}, token, json, kMaxBodyBytes + 1}),
       Route::kRefused, 413},
      {"too large, no token", invoke({"", "", host, {}, {}, json, kMaxBodyBytes + 1}),
       Route::kRefused, 403},
      {"no command name", invoke({"", "/api/invoke/", host, {}, token, json, 2}), Route::kRefused,
       404},
      {"nested name", invoke({"", "/api/invoke/a/b", host, {}, token, json, 2}), Route::kRefused,
       404},
      {"other api path", invoke({"", "/api/other", host, {}, token, json, 2}), Route::kRefused,
       404},
      {"other api path, no token", invoke({"", "/api/other", host, {}, {}, json, 2}),
       Route::kRefused, 403},
      {"events", {"GET", "/api/events", host, {}, token, {}, 0}, Route::kEvents, 0},
      {"events, no token", {"GET", "/api/events", host, {}, {}, {}, 0}, Route::kRefused, 403},
      {"events, cross-site",
       {"GET", "/api/events", host, "http://attacker.example", token, {}, 0},
       Route::kRefused,
       403},
      {"events posted", {"POST", "/api/events", host, {}, token, json, 0}, Route::kRefused, 405},
      // Only a command takes a body.
      {"page with a body", {"GET", "/", host, {}, {}, {}, 5}, Route::kRefused, 413},
      {"page with a chunked body", {"HEAD", "/", host, {}, {}, {}, {}}, Route::kRefused, 413},
      {"icon with a body", {"GET", "/favicon.ico", host, {}, {}, {}, 1}, Route::kRefused, 413},
      {"events with a body", {"GET", "/api/events", host, {}, token, {}, 2}, Route::kRefused, 413},
      // Sent by a page of another site: refused whatever it asks for.
      {"script for another site",
       {"GET", "/assets/index.js", host, {}, {}, {}, 0, "cross-site"},
       Route::kRefused,
       403},
      {"command for another site", invoke({"", "", host, {}, token, json, 2, "Cross-Site"}),
       Route::kRefused, 403},
      {"page, own origin", {"GET", "/", host, {}, {}, {}, 0, "same-origin"}, Route::kFile, 0},
      {"page typed in", {"GET", "/", host, {}, {}, {}, 0, "none"}, Route::kFile, 0},
  };
  for (const Case& c : cases) {
    const Decision d = policy.decide(c.head);
    EXPECT_EQ(d.route, c.route) << c.what;
    EXPECT_EQ(d.status, c.status) << c.what;
  }
  // The command name is what follows "/api/invoke/" in the path.
  EXPECT_EQ(policy.decide(invoke({"", "", host, {}, token, json, 2})).command, "list_repos");
  // The path of the file found has no leading slash, unlike the path that was asked for.
  EXPECT_EQ(policy.decide({"GET", "/assets/index.css", host, {}, {}, {}, 0}).file->path,
            "assets/index.css");
}

TEST(RequestPolicyTest, TokensAreFreshHexAndComparedWhole) {
  // A set keeps one copy of equal tokens, so its size is 20 at the end only if no two of the
  // twenty were the same.
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    const std::string token = new_token();
    ASSERT_EQ(token.size(), 64u);
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
    seen.insert(token);
  }
  EXPECT_EQ(seen.size(), 20u);
  const std::string token = new_token();
  EXPECT_TRUE(token_matches(token, token));
  EXPECT_FALSE(token_matches(token, std::nullopt));
  EXPECT_FALSE(token_matches(token, token.substr(0, 63)));
  EXPECT_FALSE(token_matches(token, token + "0"));
  std::string flipped = token;
  // The replacement has to differ from the digit it replaces: a '0' becomes '1' and anything else
  // becomes '0'. The length stays 64, so only the comparison of the contents can reject it.
  flipped[63] = flipped[63] == '0' ? '1' : '0';
  EXPECT_FALSE(token_matches(token, flipped));
  // Two empty tokens are equal as strings but still do not match, so an empty expected token lets
  // no request in.
  EXPECT_FALSE(token_matches("", ""));
}

// ---------------------------------------------------------------- server

struct Reply {
  // Stays 0 when no complete head arrived. Tests rely on this to tell a connection closed without
  // an answer from a refusal.
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  // An absent header and an empty one both read as "", so a check against a non-empty value fails
  // for either.
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
};

// One blocking TCP connection to the loopback interface. Bytes read gather in received_, which
// read_until() and closed_by_peer() add to and only reply() empties, so a later read_until() also
// sees the text that earlier ones returned.
class Client {
 public:
  explicit Client(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A failed connection is recorded and not reported here, because one test expects it: after
    // the server has stopped, connected() must be false.
    connected_ = ::connect(fd_.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  bool connected() const { return connected_; }

  // Sends as much as the server takes; false once it stops taking.
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      // MSG_NOSIGNAL turns a write to a closed connection into an error return. Without it SIGPIPE
      // would end the whole test program, and several tests write to a server that has already
      // hung up.
      const ssize_t n = ::send(fd_.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      // send() may take only part of the bytes; the loop goes on with the rest.
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Reads until `done` says the text so far is enough, the peer closes, or
  // the time is up.
  std::string read_until(const std::function<bool(const std::string&)>& done,
                         std::chrono::milliseconds limit = 10s) {
    // The limit covers the whole call. Each poll waits only for the time still left, so a peer
    // that sends a little now and then cannot stretch it.
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done(received_)) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left <= 0ms) break;
      pollfd p{fd_.fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[65536];
      const ssize_t n = ::recv(fd_.fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      received_.append(buf, static_cast<std::size_t>(n));
    }
    // The text is returned in the same way whether `done` was satisfied, the peer closed or the
    // time ran out. Callers have to check it again for what they were waiting for.
    return received_;
  }

  // One whole answer (the server sends a length with every one of them).
  Reply reply() {
    // Complete means the head, its four-byte blank line and as many bytes as Content-Length says;
    // 16 is the length of "Content-Length: ". With the head ending at offset 100 and a length of
    // 25, that is 129 bytes. Without a length in the head, the end of the head is enough. If the
    // promised bytes never come, the read ends when the peer closes or after ten seconds.
    const std::string text = read_until([](const std::string& s) {
      const auto head_end = s.find("\r\n\r\n");
      if (head_end == std::string::npos) return false;
      const auto at = s.find("Content-Length: ");
      if (at == std::string::npos || at > head_end) return true;
      return s.size() >= head_end + 4 + std::stoul(s.substr(at + 16));
    });
    Reply r;
    const auto head_end = text.find("\r\n\r\n");
    if (head_end == std::string::npos) return r;
    std::size_t line_end = text.find("\r\n");
    // "HTTP/1.1 " takes nine characters, so the three digits of the status start at offset 9.
    r.status = std::stoi(text.substr(9, 3));
    // line_end is the line break before the header being read, at first the one that ends the
    // status line. The break after the last header is where the blank line starts, so line_end
    // then equals head_end and the loop stops.
    while (line_end < head_end) {
      const std::size_t next = text.find("\r\n", line_end + 2);
      const std::string line = text.substr(line_end + 2, next - line_end - 2);
      const auto colon = line.find(':');
      std::string name = line.substr(0, colon);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // Skips the colon and the space after it. A name that comes twice keeps its last value.
      r.headers[name] = line.substr(colon + 2);
      line_end = next;
    }
    r.body = text.substr(head_end + 4);
    received_.clear();
    return r;
  }

  // True once the server has closed the connection, within `limit`; what
  // came before is kept.
  bool closed_by_peer(std::chrono::milliseconds limit = 10s) {
    // As in read_until(), one deadline for the whole call. Data that still arrives is stored and
    // does not count as a close.
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left <= 0ms) return false;
      pollfd p{fd_.fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char buf[65536];
      const ssize_t n = ::recv(fd_.fd, buf, sizeof buf, 0);
      if (n == 0) return true;
      // A reset is a close too: Linux sends one when a socket is closed with received bytes still
      // unread, as can happen to a client whose request was cut off halfway.
      if (n < 0) return errno == ECONNRESET;
      received_.append(buf, static_cast<std::size_t>(n));
    }
  }

  void close() { fd_ = Fd(); }

 private:
  Fd fd_;
  bool connected_ = false;
  std::string received_;
};

// Gives each test an app with its own empty data directory and a running server on a port of its
// own. The app is constructed from os and shell by name, so they are declared before it and
// outlive it.
class ServeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto reg = Registry::open(dir / "registry.db");
    // A failed ASSERT in SetUp() makes GoogleTest skip the test body, so tests can use app and
    // server without checking them. TearDown() still runs, and resetting an empty pointer does
    // nothing.
    ASSERT_TRUE(reg);
    app = std::make_unique<App>(dir.path(), std::move(*reg), Settings{}, os, shell);
    server = std::make_unique<LocalServer>(*app);
    // Port 0 lets the kernel choose a free port, so tests running side by side do not collide. The
    // number is known only after start(), which is why host is put together afterwards.
    ASSERT_TRUE(server->start(0));
    host = "127.0.0.1:" + std::to_string(server->port());
  }
  void TearDown() override {
    // The server was constructed from the app, so it goes first, while the app still exists.
    server.reset();
    app.reset();
  }

  std::string request(std::string_view method, std::string_view path,
                      const std::vector<std::string>& headers, std::string_view body = {},
                      bool with_length = true) {
    std::string text = std::string(method) + " " + std::string(path) + " HTTP/1.1\r\n";
    for (const std::string& h : headers) text += h + "\r\n";
    // A POST gets a length even with an empty body, so the server sees a body of zero bytes and
    // not one of unknown size. Pass with_length as false when the headers already carry a length
    // of their own or announce a chunked body.
    if (with_length && (!body.empty() || method == "POST")) {
      text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    }
    text += "\r\n";
    text += body;
    return text;
  }
  // The headers of a command that is accepted. Tests append to a copy to vary one thing at a time.
  std::vector<std::string> bridge_headers() const {
    return {"Host: " + host, "X-Zorvane-Token: " + server->token(),
            "Content-Type: application/json"};
  }
  Reply call(const std::string& command, const std::string& body,
             std::vector<std::string> headers = {}) {
    // An empty list stands for the usual headers, so this helper cannot send a request without any
    // headers.
    if (headers.empty()) headers = bridge_headers();
    // A new connection for every call, since the server closes each one after its answer.
    Client client(server->port());
    EXPECT_TRUE(client.connected());
    client.send(request("POST", "/api/invoke/" + command, headers, body));
    return client.reply();
  }

  testing::TempDir dir;
  LinuxOs os;
  HeadlessShell shell;
  std::unique_ptr<App> app;
  std::unique_ptr<LocalServer> server;
  std::string host;
};

void expect_secure_headers(const Reply& r, const std::string& what) {
  EXPECT_EQ(r.header("x-content-type-options"), "nosniff") << what;
  EXPECT_EQ(r.header("referrer-policy"), "no-referrer") << what;
  EXPECT_EQ(r.header("content-security-policy"), kContentSecurityPolicy) << what;
  EXPECT_EQ(r.header("cross-origin-resource-policy"), "same-origin") << what;
  // Looks at every header by prefix, so no kind of cross-origin permission can slip in under
  // another name. The prefix is in lower case because reply() lower-cases the names.
  for (const auto& [name, value] : r.headers) {
    EXPECT_FALSE(name.starts_with("access-control-")) << what << ": " << name;
  }
}

TEST_F(ServeTest, RefusedRequestsRunNothing) {
  // A command that leaves a trace: if any refused request ran, the settings file would exist. The
  // checks below rest on that.
  const std::string save = R"({"settings":{"debounceSecs":9}})";
  const std::string token = server->token();
  std::string wrong = token;
  // Replaces the first character with one that is sure to differ, so the token is wrong whatever
  // the random one starts with.
  wrong[0] = wrong[0] == 'a' ? 'b' : 'a';
  struct Case {
    const char* what;
    std::vector<std::string> headers;
    int status;
  };
  const std::vector<Case> cases = {
      {"no token", {"Host: " + host, "Content-Type: application/json"}, 403},
      {"wrong token",
       {"Host: " + host, "X-Zorvane-Token: " + wrong, "Content-Type: application/json"},
       403},
      {"foreign host",
       {"Host: attacker.example:" + std::to_string(server->port()), "X-Zorvane-Token: " + token,
        "Content-Type: application/json"},
       403},
      {"cross-site origin",
       {"Host: " + host, "Origin: http://attacker.example", "X-Zorvane-Token: " + token,
        "Content-Type: application/json"},
       403},
      {"not JSON", {"Host: " + host, "X-Zorvane-Token: " + token, "Content-Type: text/plain"}, 415},
  };
  for (const Case& c : cases) {
    const Reply r = call("save_settings", save, c.headers);
    EXPECT_EQ(r.status, c.status) << c.what;
    expect_secure_headers(r, c.what);
    EXPECT_EQ(r.header("cache-control"), "no-store") << c.what;
  }
  // These carry the right headers, so they are refused for the body alone: valid JSON that is not
  // an object, JSON cut short, and nothing at all.
  for (const std::string& body :
       {std::string("[1]"), std::string("{\"settings\":"), std::string("")}) {
    EXPECT_EQ(call("save_settings", body).status, 400) << body;
  }
  {
    Client client(server->port());
    client.send(request("GET", "/api/invoke/save_settings", bridge_headers()));
    EXPECT_EQ(client.reply().status, 405);
  }
  // A command that had been queued by mistake might not have run yet. Waiting for the queue to
  // empty first makes the missing file mean something.
  app->queue().wait_idle();
  EXPECT_FALSE(std::filesystem::exists(app->settings_path()));

  // The same request, accepted, runs.
  const Reply ok = call("save_settings", save);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, R"({"ok":true,"value":null})");
  // The value is read back from disk, which also shows that the file looked for above is the one
  // this command writes.
  EXPECT_EQ(load_settings(app->settings_path()).debounce_secs, 9u);
}

TEST_F(ServeTest, AnswersCommandsInTheBridgeShape) {
  struct Case {
    std::string command;
    std::string body;
    std::string answer;
  };
  // A command that fails, or does not exist, is still answered with status 200; the failure is
  // told by "ok" and "error" in the body. Other statuses are for requests refused before a command
  // is run.
  const std::vector<Case> cases = {
      {"list_repos", "{}", R"({"ok":true,"value":[]})"},
      {"list_files", R"({"repoId":"nope"})",
       R"({"ok":false,"error":"版本库不存在: Query returned no rows"})"},
      {"no_such_command", "{}",
       R"({"ok":false,"error":")" + unknown_command_message("no_such_command") + "\"}"},
  };
  for (const Case& c : cases) {
    const Reply r = call(c.command, c.body);
    EXPECT_EQ(r.status, 200) << c.command;
    EXPECT_EQ(r.body, c.answer) << c.command;
    EXPECT_EQ(r.header("content-type"), "application/json") << c.command;
    EXPECT_EQ(r.header("cache-control"), "no-store") << c.command;
    expect_secure_headers(r, c.command);
  }
  // The page's own origin, and localhost, are fine.
  for (const std::string& h : {host, "localhost:" + std::to_string(server->port())}) {
    // Host and Origin change together, since they have to name the same place. The charset
    // parameter after the content type must not lead to a 415.
    const Reply r =
        call("list_repos", "{}",
             {"Host: " + h, "Origin: http://" + h, "X-Zorvane-Token: " + server->token(),
              "Content-Type: application/json; charset=utf-8"});
    EXPECT_EQ(r.status, 200) << h;
  }
}

TEST_F(ServeTest, ServesTheInterfaceWithoutTokenAndWithItsPolicy) {
  // Goes through every built-in file, so a new one is covered without touching this test. No token
  // is sent: the page has to load before it can use one.
  for (const UiFile& file : ui_files()) {
    Client client(server->port());
    client.send(request("GET", "/" + std::string(file.path), {"Host: " + host}));
    const Reply r = client.reply();
    EXPECT_EQ(r.status, 200) << file.path;
    EXPECT_EQ(r.header("content-type"), file.mime) << file.path;
    EXPECT_EQ(r.body, file.content) << file.path;
    expect_secure_headers(r, std::string(file.path));
  }
  Client client(server->port());
  client.send(request("GET", "/?token=x", {"Host: " + host}));
  // The query is no part of the file name: "/?token=x" gives the same page as "/".
  EXPECT_EQ(client.reply().body, find_ui_file("index.html")->content);
  Client traversal(server->port());
  traversal.send(request("GET", "/../../etc/passwd", {"Host: " + host}));
  const int status = traversal.reply().status;
  // Which refusal it is does not matter here, but there has to be one: 0 would mean that no answer
  // came at all.
  EXPECT_NE(status, 200);
  EXPECT_NE(status, 0);
  Client foreign(server->port());
  foreign.send(request("GET", "/", {"Host: attacker.example"}));
  EXPECT_EQ(foreign.reply().status, 403);
}

TEST_F(ServeTest, RefusesLargeBodiesBeforeReadingThem) {
  // Only the head is sent: the answer comes without the body.
  Client declared(server->port());
  std::vector<std::string> headers = bridge_headers();
  headers.push_back("Content-Length: " + std::to_string(kMaxBodyBytes + 1));
  // The length is already among the headers and no body follows. A server that waited for the body
  // would leave reply() to run out of time with status 0.
  declared.send(request("POST", "/api/invoke/save_settings", headers, {}, false));
  const Reply r = declared.reply();
  EXPECT_EQ(r.status, 413);
  expect_secure_headers(r, "declared");
  // A refused body is never read, whatever the refusal.
  Client no_token(server->port());
  no_token.send("POST /api/invoke/list_repos HTTP/1.1\r\nHost: " + host +
                "\r\nContent-Type: application/json\r\nContent-Length: 1000000\r\n\r\n");
  EXPECT_EQ(no_token.reply().status, 403);

  // A chunked body is counted as it streams; past the limit it is answered
  // 413 and what was received is not kept.
  Client chunked(server->port());
  headers = bridge_headers();
  headers.push_back("Transfer-Encoding: chunked");
  ASSERT_TRUE(chunked.send(request("POST", "/api/invoke/save_settings", headers, {}, false)));
  // One chunk of 1 MiB. Chunk sizes are written in hexadecimal, so the line before each piece
  // reads "100000".
  const std::string piece(1 << 20, ' ');
  char size_line[32];
  std::snprintf(size_line, sizeof size_line, "%zx\r\n", piece.size());
  bool sent = true;
  // `total` is what was sent before this turn, and the <= lets one more piece go when it equals
  // the limit, so the sum ends up above it. Were the limit 3 MiB, four pieces would be sent. The
  // server may hang up before that, and then the loop ends early.
  for (std::uint64_t total = 0; total <= kMaxBodyBytes && sent; total += piece.size()) {
    sent = chunked.send(size_line) && chunked.send(piece) && chunked.send("\r\n");
  }
  // The zero-length chunk ends the body. It is sent only if the server took everything, in which
  // case the 413 has to come at this point at the latest.
  if (sent) chunked.send("0\r\n\r\n");
  EXPECT_EQ(chunked.reply().status, 413);
  app->queue().wait_idle();
  EXPECT_FALSE(std::filesystem::exists(app->settings_path()));

  // A body within the limit, chunked, is taken.
  Client small(server->port());
  // One chunk of two bytes, "{}", then the empty chunk that ends the body.
  small.send(request("POST", "/api/invoke/list_repos", headers, {}, false) +
             "2\r\n{}\r\n0\r\n\r\n");
  EXPECT_EQ(small.reply().body, R"({"ok":true,"value":[]})");
}

TEST_F(ServeTest, EventStreamsDeliverAndEndWithTheirClient) {
  Client stream(server->port());
  stream.send(
      request("GET", "/api/events", {"Host: " + host, "X-Zorvane-Token: " + server->token()}));
  // The first keep-alive comment shows that the stream is open. Emitting or counting before it
  // arrives would race with the server, and an event sent too early could be missed.
  const std::string head = stream.read_until(
      [](const std::string& s) { return s.find(": keep-alive") != std::string::npos; });
  EXPECT_NE(head.find("Content-Type: text/event-stream"), std::string::npos) << head;
  EXPECT_EQ(head.find("Access-Control-"), std::string::npos) << head;
  EXPECT_EQ(server->open_event_streams(), 1u);

  app->events().emit("repos-changed");
  // The text still begins with the head and the keep-alive read above, so the event is searched
  // for within it and not compared with the whole. The blank line after the data is what ends an
  // event.
  const std::string text = stream.read_until([](const std::string& s) {
    return s.find("event: repos-changed\ndata: null\n\n") != std::string::npos;
  });
  EXPECT_NE(text.find("event: repos-changed\ndata: null\n\n"), std::string::npos) << text;

  // A stream without the token never opens.
  Client stranger(server->port());
  stranger.send(request("GET", "/api/events", {"Host: " + host}));
  EXPECT_EQ(stranger.reply().status, 403);
  EXPECT_EQ(server->open_event_streams(), 1u);

  // The client leaves; the server notices when it next writes to it.
  stream.close();
  // The first write after the client has left can still succeed, as TCP reports the loss only
  // afterwards. So events are sent again and again, for up to 100 rounds of 50 ms, about five
  // seconds.
  for (int i = 0; i < 100 && server->open_event_streams() > 0; ++i) {
    app->events().emit("repos-changed");
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(server->open_event_streams(), 0u);
}

// A request that takes no body and comes with one is refused as soon as its
// head arrives: the body is never read (nor kept), however large it says
// it is, and no token is needed to be refused.
TEST_F(ServeTest, BodiesWhereNoneIsTakenAreRefusedUnread) {
  // No body bytes follow any of these heads, so an answer can only come from the head itself. The
  // first three carry no token. The event stream carries a valid one, so that its 413 is due to
  // the body and not to a missing token.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"script, 32 MiB declared",
       "GET /assets/index.js HTTP/1.1\r\nHost: " + host + "\r\nContent-Length: 33554432\r\n\r\n"},
      {"page, HEAD with a body",
       "HEAD / HTTP/1.1\r\nHost: " + host + "\r\nContent-Length: 5\r\n\r\n"},
      {"page, chunked",
       "GET / HTTP/1.1\r\nHost: " + host + "\r\nTransfer-Encoding: chunked\r\n\r\n"},
      {"events", "GET /api/events HTTP/1.1\r\nHost: " + host + "\r\nX-Zorvane-Token: " +
                     server->token() + "\r\nContent-Length: 1000\r\n\r\n"},
  };
  for (const auto& [what, head] : cases) {
    Client client(server->port());
    ASSERT_TRUE(client.send(head)) << what;
    const Reply r = client.reply();
    EXPECT_EQ(r.status, 413) << what;
    expect_secure_headers(r, what);
  }
  // The request for events had a valid token but was refused, so it must not have left a stream
  // behind.
  EXPECT_EQ(server->open_event_streams(), 0u);
}

// What a page of another site asks for is refused on every route, the
// interface's own files among them; the page's own requests and an address
// typed in are served.
TEST_F(ServeTest, RequestsFromOtherSitesAreRefusedOnEveryRoute) {
  const std::string token = "X-Zorvane-Token: " + server->token();
  for (const std::string site : {"cross-site", "same-origin", "none"}) {
    const bool refused = site == "cross-site";
    for (const std::string path : {"/", "/assets/index.js", "/favicon.ico"}) {
      Client client(server->port());
      client.send(request("GET", path, {"Host: " + host, "Sec-Fetch-Site: " + site}));
      const Reply r = client.reply();
      // Compares only whether the status is 403. The three paths need not share one status when
      // served, the icon in particular, but the refusal is the same for all of them.
      EXPECT_EQ(r.status == 403, refused) << site << " " << path << ": " << r.status;
      expect_secure_headers(r, site + " " + path);
    }
    std::vector<std::string> headers = bridge_headers();
    headers.push_back("Sec-Fetch-Site: " + site);
    EXPECT_EQ(call("list_repos", "{}", headers).status, refused ? 403 : 200) << site;
  }
}

// The server's sockets in one TCP state, as the kernel lists them (state
// 08 is CLOSE-WAIT: the client has closed, the server not yet).
int server_sockets_in_state(int port, const char* state) {
  // Lists IPv4 sockets only, which is enough as the clients here connect over IPv4.
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the column names
  int count = 0;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, st;
    fields >> slot >> local >> remote >> st;
    // The local column is address and port in hexadecimal, joined by a colon: a port written 1F90
    // is 8080. Only the local side is compared, so the clients' own sockets, which have the
    // server's port on the remote side, are not counted.
    if (std::stoi(local.substr(local.find(':') + 1), nullptr, 16) == port && st == state) ++count;
  }
  return count;
}

// Each connection carries one request and ends with its answer, so none
// is left open once its client has gone: forty clients that each ask once
// (keeping the connection alive, as browsers do), read the answer and
// close leave nothing behind.
TEST_F(ServeTest, ConnectionsEndWithTheirAnswer) {
  for (int i = 0; i < 40; ++i) {
    Client client(server->port());
    // Asks for the connection to be kept, so that the "close" in the answer is the server's
    // decision and not something the client requested.
    client.send(request("GET", "/", {"Host: " + host, "Connection: keep-alive"}));
    const Reply r = client.reply();
    ASSERT_EQ(r.status, 200) << i;
    EXPECT_EQ(r.header("connection"), "close") << i;
  }
  // The server may notice a departure a moment after the client is gone, so the count gets up to
  // five seconds to reach zero before it is checked.
  for (int i = 0; i < 100 && server_sockets_in_state(server->port(), "08") > 0; ++i) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(server_sockets_in_state(server->port(), "08"), 0);
}

// A connection has a while to deliver its request head, then it is
// closed: one that says nothing, one that stops halfway and one that sends
// its head a byte at a time. A request that came whole in time (an event
// stream) stays as long as its client.
TEST_F(ServeTest, RequestHeadsThatDoNotComeInTimeEndTheirConnection) {
  // A second server on the same app, with a head timeout short enough to wait for. It has its own
  // port and token, so the fixture's host and bridge_headers() do not fit it.
  LocalServer quick(*app, 600ms);
  ASSERT_TRUE(quick.start(0));
  const std::string quick_host = "Host: 127.0.0.1:" + std::to_string(quick.port());
  Client silent(quick.port());
  Client halfway(quick.port());
  halfway.send("GET / HTTP/1.1\r\nHo");
  Client stream(quick.port());
  stream.send(request("GET", "/api/events", {quick_host, "X-Zorvane-Token: " + quick.token()}));
  stream.read_until(
      [](const std::string& s) { return s.find(": keep-alive") != std::string::npos; });
  ASSERT_EQ(quick.open_event_streams(), 1u);

  Client dribbling(quick.port());
  // About 41 bytes with a five-digit port, so at 100 ms a byte it would take some four seconds to
  // send, far beyond the 600 ms. The gaps are much shorter than the timeout, so a timer that
  // started afresh with each byte would never fire and the whole head would go through.
  const std::string head = request("GET", "/", {quick_host});
  const auto began = std::chrono::steady_clock::now();
  bool sent = true;
  for (char c : head) {
    // Sending fails only once the close has reached this side, so a byte or two may still be taken
    // after the server has hung up.
    if (!(sent = dribbling.send(std::string(1, c)))) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_FALSE(sent) << "the whole head went through, a byte at a time";
  EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
  EXPECT_TRUE(silent.closed_by_peer());
  EXPECT_TRUE(halfway.closed_by_peer());

  // By now the stream has been open for longer than the head timeout. That it still delivers shows
  // that the timeout ended with its request head.
  app->events().emit("repos-changed");
  const std::string text = stream.read_until(
      [](const std::string& s) { return s.find("event: repos-changed") != std::string::npos; });
  EXPECT_NE(text.find("event: repos-changed"), std::string::npos);
  EXPECT_EQ(quick.open_event_streams(), 1u);
}

// Holds the command thread until released, as a long snapshot would.
class BusyQueue {
 public:
  explicit BusyQueue(App& app) {
    // Shared with the posted task, because the constructor may return and drop its own pointer
    // while the task is still inside set_value().
    auto started = std::make_shared<std::promise<void>>();
    auto running = started->get_future();
    app.queue().post([started, release = release_.get_future().share()] {
      started->set_value();
      release.wait();
    });
    // Returns only once the task is running, so whatever is queued after construction is sure to
    // wait behind it.
    running.wait();
  }
  // Also frees the command thread when a failed ASSERT leaves the test early.
  ~BusyQueue() { release(); }
  void release() {
    // Setting a promise twice throws std::future_error. The flag allows a test to release early
    // and the destructor to call this again.
    if (!released_) release_.set_value();
    released_ = true;
  }

 private:
  std::promise<void> release_;
  bool released_ = false;
};

TEST_F(ServeTest, StalledAndVanishingClientsCostNothing) {
  // A client that sends half a head and stalls holds nobody up.
  Client stalled(server->port());
  // Stays open until the end of the test, so everything below is served with this half request
  // pending.
  stalled.send("POST /api/invoke/list_repos HTTP/1.1\r\nHost: " + host + "\r\nContent-Len");

  {
    // While a command runs, the page's files still come, and commands queue.
    BusyQueue busy(*app);
    // The command thread is held at this point, so an answer shows that files are served without
    // passing through the command queue.
    Client page(server->port());
    page.send(request("GET", "/", {"Host: " + host}));
    EXPECT_EQ(page.reply().status, 200);

    // Clients that leave before their answer is ready.
    for (int i = 0; i < 20; ++i) {
      Client gone(server->port());
      // The client is destroyed at the end of each turn, with its command still waiting behind the
      // busy one. Twenty answers therefore become ready with nobody there to take them.
      gone.send(request("POST", "/api/invoke/list_repos", bridge_headers(), "{}"));
    }
    Client waiting(server->port());
    waiting.send(request("POST", "/api/invoke/list_repos", bridge_headers(), "{}"));
    // Has to come before reply(): until the thread is released no command can be answered, and the
    // read would run out of time.
    busy.release();
    EXPECT_EQ(waiting.reply().body, R"({"ok":true,"value":[]})");
  }
  app->queue().wait_idle();
  // A new request after all the abandoned ones shows that the server and the queue both still
  // work.
  EXPECT_EQ(call("list_repos", "{}").body, R"({"ok":true,"value":[]})");
}

TEST_F(ServeTest, StopsWhileACommandWaitsAndDropsItsAnswer) {
  // Held so that the request below cannot have its answer yet when the server stops.
  BusyQueue busy(*app);
  Client waiting(server->port());
  waiting.send(request("POST", "/api/invoke/list_repos", bridge_headers(), "{}"));
  Client stream(server->port());
  stream.send(
      request("GET", "/api/events", {"Host: " + host, "X-Zorvane-Token: " + server->token()}));
  stream.read_until(
      [](const std::string& s) { return s.find(": keep-alive") != std::string::npos; });
  // The command thread is released only further down, so stop() must return without waiting for
  // the queued command; otherwise the test would hang here.
  server->stop();
  // Both connections are closed by the server.
  EXPECT_EQ(waiting.reply().status, 0);
  busy.release();
  app->queue().wait_idle();  // the answer, once ready, goes nowhere
  Client late(server->port());
  // Nothing listens on the port any more, so the connection is refused.
  EXPECT_FALSE(late.connected());
}

TEST_F(ServeTest, ABusyPortIsAMessage) {
  LocalServer second(*app);
  const Status started = second.start(server->port());
  // Fatal on purpose: error() may be read only when start() has failed.
  ASSERT_FALSE(started);
  EXPECT_TRUE(
      started.error().starts_with("无法监听 127.0.0.1:" + std::to_string(server->port()) + ": "))
      << started.error();
}

// ---------------------------------------------------------------- program

TEST(ServeCommandTest, RefusesBadArguments) {
  testing::TempDir home;
  // 0 and 65536 lie just outside the range of usable ports. "80a" begins with a valid number, so
  // the argument has to be read to its end, and a bare "8080" is no option. Bad arguments exit
  // with 2, a failure to start or to listen with 1.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"serve", "--port"},
           {"serve", "--port", "0"},
           {"serve", "--port", "65536"},
           {"serve", "--port", "80a"},
           {"serve", "--port", "-1"},
           {"serve", "8080"},
       }) {
    const testing::ProcessResult r = testing::run_cli(args, home.path());
    EXPECT_EQ(r.exit_code, 2) << args.back();
    EXPECT_NE(r.err.find("serve"), std::string::npos) << r.err;  // the usage follows
  }
}

// `serve` becomes the server program beside zorvane-cli; without it, a
// message names what is missing, and nothing else depends on it.
TEST(ServeCommandTest, TheServerProgramIsBesideTheCommandLine) {
  testing::TempDir home;
  // Copied into a directory of its own, where the server program is not beside it.
  const auto alone = home / "bin/zorvane-cli";
  std::filesystem::create_directories(alone.parent_path());
  std::filesystem::copy_file(ZORVANE_CLI_PATH, alone);
  std::filesystem::permissions(alone, std::filesystem::perms::owner_all);
  const auto env = testing::cli_env(home / "data");
  const testing::ProcessResult served = testing::run_process({alone.string(), "serve"}, env);
  EXPECT_EQ(served.exit_code, 1);
  EXPECT_EQ(served.err, "无法启动 " + (home / "bin/zorvane-serve").string() +
                            ": No such file or directory (os error 2)\n");
  // The same lone copy runs another command, so only `serve` needs the second program.
  const testing::ProcessResult listed =
      testing::run_process({alone.string(), "call", "list_repos"}, env);
  EXPECT_EQ(listed.exit_code, 0) << listed.err;
  EXPECT_EQ(listed.out, "[]\n");
}

// The first line of standard output is the address, at once; SIGTERM ends
// the program with 0; a port in use is a message and exit code 1.
TEST(ServeCommandTest, PrintsTheAddressFirstAndStopsOnSigterm) {
  testing::TempDir home;
  const auto out = home / "out.txt";
  const auto err = home / "err.txt";
  testing::BackgroundProcess serve({ZORVANE_CLI_PATH, "serve"}, testing::cli_env(home.path()), out,
                                   err);
  std::string first;
  // Polls the output file for up to ten seconds. The line counts only once its newline is there,
  // since a read could catch it half written.
  for (int i = 0; i < 200 && first.empty(); ++i) {
    std::this_thread::sleep_for(50ms);
    const std::string text = testing::read_file(out);
    if (auto nl = text.find('\n'); nl != std::string::npos) first = text.substr(0, nl);
  }
  const std::string prefix = "http://127.0.0.1:";
  ASSERT_TRUE(first.starts_with(prefix)) << first;
  const auto slash = first.find("/?token=");
  ASSERT_NE(slash, std::string::npos) << first;
  const std::string port = first.substr(prefix.size(), slash - prefix.size());
  // "/?token=" has eight characters; the token is the rest of the line.
  const std::string token = first.substr(slash + 8);
  EXPECT_EQ(token.size(), 64u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);

  Client client(std::stoi(port));
  client.send("GET / HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\n\r\n");
  EXPECT_EQ(client.reply().status, 200);

  // Uses a data directory of its own, so the port is the one thing it shares with the running
  // server. That server has to be still up here for the port to be taken.
  const testing::ProcessResult busy = testing::run_cli({"serve", "--port", port}, home / "other");
  EXPECT_EQ(busy.exit_code, 1);
  EXPECT_TRUE(busy.last_err_line().starts_with("无法监听 127.0.0.1:" + port + ": ")) << busy.err;

  // Exit code 0 means that the program ended in its own way on the signal. The error output is
  // shown if it did not.
  EXPECT_EQ(serve.stop(SIGTERM), 0) << testing::read_file(err);
}

}  // namespace
}  // namespace zorvane
