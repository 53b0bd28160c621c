// The local server of `zorvane-cli serve`: the embedded interface and the
// command bridge for a browser on this machine (docs/bridge.md).
//
// It listens on 127.0.0.1 only. Requests are checked by RequestPolicy from
// their head before any body is read; a refused request's body is never
// read at all (its connection is answered and closed). Every connection
// carries one request and is closed after its answer, and one whose
// request head has not come whole within the head timeout (a client that
// connects and says nothing, or sends its head a byte at a time) is
// closed: no client holds a connection, or its descriptor, for long
// without a request in progress. Commands go through
// the application's one command queue, one at a time like every other
// front end's; their answer is `{"ok":true,"value":…}` or
// `{"ok":false,"error":"message"}`. Each open event stream is one
// subscription of the event hub, dropped when its client goes.
//
// Threads: one GLib main loop on the server's own thread does all the HTTP
// work, asynchronously, so a slow or stalled client holds no thread and
// never the command thread. A command's answer comes back on the command
// thread and is handed to the server's thread, which alone touches libsoup;
// a client that left in the meantime is simply forgotten. Other threads
// reach the server's thread only through its inbox (a locked queue).
//
// start() and stop() are for the thread that owns the server. Destruction
// stops it. Answers of commands still queued after stop() are dropped.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "common/result.h"

namespace zorvane {

class App;

// How long a connection may take to deliver its request head.
inline constexpr std::chrono::seconds kRequestHeadTimeout{20};

class LocalServer {
 public:
  explicit LocalServer(App& app, std::chrono::milliseconds head_timeout = kRequestHeadTimeout);
  ~LocalServer();
  LocalServer(const LocalServer&) = delete;
  LocalServer& operator=(const LocalServer&) = delete;

  // Listens on 127.0.0.1:port (0: a free port the system picks) with a new
  // token and starts serving. Failure: "无法监听 127.0.0.1:PORT: " and the
  // system's reason.
  Status start(int port);

  // Stops accepting, closes every connection, and ends the server's thread.
  void stop();

  int port() const;
  const std::string& token() const;
  // http://127.0.0.1:PORT/?token=TOKEN — what the user opens.
  std::string address() const;

  // Event streams open right now (tests watch them come and go).
  std::size_t open_event_streams() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace zorvane
