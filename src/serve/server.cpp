#include "serve/server.h"

#include <libsoup/soup.h>

#include <array>
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <set>
#include <string_view>
#include <thread>

#include "app/app.h"
#include "app/command_queue.h"
#include "app/event_hub.h"
#include "commands/requests.h"
#include "commands/wire.h"
#include "common/json.h"
#include "common/mutex.h"
#include "common/ui_files.h"
#include "serve/request_policy.h"

namespace zorvane {

namespace {

// An idle event stream gets a comment line this often, so proxies and
// tunnels keep it open and a client that left is noticed.
constexpr guint kKeepAliveSeconds = 15;
// How often connections are looked over for a request head that is late.
constexpr guint kSweepMilliseconds = 250;
// A refused request's connection is drained (so the client reads the
// answer instead of a reset) for at most this long and this much.
constexpr guint kDrainSeconds = 5;
constexpr std::uint64_t kDrainBytes = 8ull << 20;

constexpr const char* kSerialKey = "zorvane-serial";
constexpr const char* kBodyKey = "zorvane-body";

// The headers every answer carries. No page of another origin may use
// what it loads from here, not even the interface's own files.
const std::array<std::pair<const char*, std::string_view>, 5> kSecurityHeaders = {{
    {"X-Content-Type-Options", "nosniff"},
    {"Referrer-Policy", "no-referrer"},
    {"Content-Security-Policy", kContentSecurityPolicy},
    {"Cache-Control", "no-store"},
    {"Cross-Origin-Resource-Policy", "same-origin"},
}};

// Set again on every final answer: an interim "100 Continue" clears what
// was set before it. Every connection carries one request and ends with
// its answer, so none is ever kept open waiting for a next request that
// may not come (libsoup 3.2, listening by itself, did not even notice when
// the client of such a connection had gone): a connection's one wait, for
// its request head, is bounded by the head timeout.
void add_security_headers(SoupServerMessage* msg) {
  SoupMessageHeaders* headers = soup_server_message_get_response_headers(msg);
  for (const auto& [name, value] : kSecurityHeaders) {
    soup_message_headers_replace(headers, name, std::string(value).c_str());
  }
  soup_message_headers_replace(headers, "Connection", "close");
}

// The client's port, which tells its connection apart (all come from the
// loopback address).
guint16 client_port(SoupServerMessage* msg) {
  GSocketAddress* remote = soup_server_message_get_remote_address(msg);
  if (!remote || !G_IS_INET_SOCKET_ADDRESS(remote)) return 0;
  return g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(remote));
}

std::optional<std::string_view> header(SoupMessageHeaders* headers, const char* name) {
  // A repeated header arrives joined with ", ", which no check accepts.
  const char* value = soup_message_headers_get_list(headers, name);
  if (!value) return std::nullopt;
  return std::string_view(value);
}

// Counts a command's body as it streams in. Past the limit it stops being
// kept, and the command is answered 413 once the client is done sending.
struct BodyCount {
  std::uint64_t received = 0;
  bool too_large = false;
};

void on_body_chunk(SoupServerMessage* msg, GBytes* chunk, gpointer) {
  auto* count = static_cast<BodyCount*>(g_object_get_data(G_OBJECT(msg), kBodyKey));
  if (!count || count->too_large) return;
  count->received += g_bytes_get_size(chunk);
  if (count->received > kMaxBodyBytes) {
    count->too_large = true;
    SoupMessageBody* body = soup_server_message_get_request_body(msg);
    soup_message_body_set_accumulate(body, FALSE);
    soup_message_body_truncate(body);
  }
}

GBytes* bytes_of(std::string text) {
  auto* owned = new std::string(std::move(text));
  return g_bytes_new_with_free_func(
      owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
}

}  // namespace

// The one way other threads reach the server's thread: tasks queued under a
// lock and run there in order. Once closed it drops whatever is posted.
class Inbox : public std::enable_shared_from_this<Inbox> {
 public:
  explicit Inbox(GMainContext* context) : context_(g_main_context_ref(context)) {}
  ~Inbox() { g_main_context_unref(context_); }
  Inbox(const Inbox&) = delete;
  Inbox& operator=(const Inbox&) = delete;

  void post(std::function<void()> task) {
    MutexLock lock(mutex_);
    if (closed_) return;
    tasks_.push_back(std::move(task));
    if (scheduled_) return;
    scheduled_ = true;
    // Attached under the lock, so once close() returns nothing new is
    // attached, and the server's last turns of its loop see every source.
    GSource* source = g_idle_source_new();
    g_source_set_callback(
        source,
        [](gpointer self) -> gboolean {
          (*static_cast<std::shared_ptr<Inbox>*>(self))->run();
          return G_SOURCE_REMOVE;
        },
        new std::shared_ptr<Inbox>(shared_from_this()),
        [](gpointer self) { delete static_cast<std::shared_ptr<Inbox>*>(self); });
    g_source_attach(source, context_);
    g_source_unref(source);
  }

  // On the server's thread: drops what is queued and everything posted later.
  void close() {
    std::deque<std::function<void()>> dropped;
    MutexLock lock(mutex_);
    closed_ = true;
    dropped.swap(tasks_);
  }

 private:
  void run() {
    std::deque<std::function<void()>> tasks;
    {
      MutexLock lock(mutex_);
      tasks.swap(tasks_);
      scheduled_ = false;
    }
    for (auto& task : tasks) task();
  }

  GMainContext* const context_;
  Mutex mutex_;
  std::deque<std::function<void()>> tasks_ GUARDED_BY(mutex_);
  bool scheduled_ GUARDED_BY(mutex_) = false;
  bool closed_ GUARDED_BY(mutex_) = false;
};

struct LocalServer::Impl {
  Impl(App& app_ref, std::chrono::milliseconds head_timeout_value)
      : app(app_ref),
        head_timeout(head_timeout_value),
        context(g_main_context_new()),
        loop(g_main_loop_new(context, FALSE)),
        inbox(std::make_shared<Inbox>(context)) {}
  ~Impl() {
    g_main_loop_unref(loop);
    g_main_context_unref(context);
  }

  void run(int wanted_port, std::promise<Status>& started);
  Status listen(int wanted_port, int& port);
  void shut_down();

  // Handlers, on the server's thread.
  void on_incoming(GSocketConnection* connection);
  void sweep();
  GSocketConnection* connection_of(SoupServerMessage* msg);
  void on_request_head(SoupServerMessage* msg, const char* path);
  void on_request(SoupServerMessage* msg, const char* path);
  void refuse(SoupServerMessage* msg, int status);
  void answer_status(SoupServerMessage* msg, int status);
  void deliver(std::uint64_t serial, Result<Json> answer);
  void open_stream(SoupServerMessage* msg);
  void send_event(std::uint64_t serial, const Event& event);
  void keep_alive();
  void forget(SoupServerMessage* msg);

  struct Drain;
  void drain_next(Drain* drain);
  void end_drain(Drain* drain);

  App& app;
  const std::chrono::milliseconds head_timeout;
  GMainContext* const context;
  GMainLoop* const loop;
  const std::shared_ptr<Inbox> inbox;
  std::thread thread;
  std::optional<RequestPolicy> policy;  // set before the loop runs
  std::atomic<std::size_t> stream_count{0};

  // Everything below belongs to the server's thread.
  SoupServer* server = nullptr;
  // Connections are accepted here and handed to libsoup, so that each is
  // known from its first moment: one that has not delivered a whole request
  // head within head_timeout is shut (libsoup then lets go of it).
  GSocketService* service = nullptr;
  struct Connection {
    GSocketConnection* stream = nullptr;  // held
    gint64 head_deadline = 0;             // monotonic µs; 0 once the head has come
  };
  std::map<guint16, Connection> connections;  // by the client's port
  GSource* sweep_timer = nullptr;
  GSource* keep_alive_timer = nullptr;
  std::uint64_t next_serial = 1;
  // Commands waiting for their answer; each message is paused and held.
  std::map<std::uint64_t, SoupServerMessage*> calls;
  struct Stream {
    SoupServerMessage* msg;
    Subscription subscription;
  };
  std::map<std::uint64_t, Stream> streams;
  std::set<Drain*> drains;
};

namespace {

RequestHead head_of(SoupServerMessage* msg, const char* path) {
  SoupMessageHeaders* headers = soup_server_message_get_request_headers(msg);
  RequestHead head;
  head.method = soup_server_message_get_method(msg);
  head.path = path ? path : "";
  head.host = header(headers, "Host");
  head.origin = header(headers, "Origin");
  head.token = header(headers, kTokenHeader.data());
  head.fetch_site = header(headers, "Sec-Fetch-Site");
  if (const char* type = soup_message_headers_get_content_type(headers, nullptr)) {
    head.content_type = type;
  }
  switch (soup_message_headers_get_encoding(headers)) {
    case SOUP_ENCODING_CONTENT_LENGTH:
      head.content_length =
          static_cast<std::uint64_t>(soup_message_headers_get_content_length(headers));
      break;
    case SOUP_ENCODING_CHUNKED:
      break;
    default:
      head.content_length = 0;
      break;
  }
  return head;
}

bool has_body(const RequestHead& head) {
  return !head.content_length || *head.content_length > 0;
}

}  // namespace

// A refused request whose body was never read: the answer is written by
// hand on the connection taken over from libsoup, the sending side is shut,
// and whatever the client still sends is read and dropped for a while, so
// that it sees the answer rather than a reset.
struct LocalServer::Impl::Drain {
  Impl* self = nullptr;
  GIOStream* stream = nullptr;
  GSocketConnection* connection = nullptr;  // what the stream was taken from
  GSocket* socket = nullptr;
  GCancellable* cancel = nullptr;
  GSource* timer = nullptr;
  std::string answer;
  std::uint64_t drained = 0;
  std::array<char, 16384> buffer{};
};

void LocalServer::Impl::refuse(SoupServerMessage* msg, int status) {
  GSocketConnection* connection = connection_of(msg);
  if (!connection) {
    answer_status(msg, status);
    return;
  }
  auto* drain = new Drain;
  drain->self = this;
  drain->connection = G_SOCKET_CONNECTION(g_object_ref(connection));
  drain->socket = G_SOCKET(g_object_ref(g_socket_connection_get_socket(connection)));
  drain->stream = soup_server_message_steal_connection(msg);
  drain->cancel = g_cancellable_new();
  drain->answer = "HTTP/1.1 " + std::to_string(status) + " " + soup_status_get_phrase(status) +
                  "\r\nContent-Length: 0\r\nConnection: close\r\n";
  for (const auto& [name, value] : kSecurityHeaders) {
    drain->answer.append(name).append(": ").append(value).append("\r\n");
  }
  drain->answer += "\r\n";
  drains.insert(drain);

  drain->timer = g_timeout_source_new_seconds(kDrainSeconds);
  g_source_set_callback(
      drain->timer,
      [](gpointer data) -> gboolean {
        g_cancellable_cancel(static_cast<Drain*>(data)->cancel);
        return G_SOURCE_REMOVE;
      },
      drain, nullptr);
  g_source_attach(drain->timer, context);

  g_output_stream_write_all_async(
      g_io_stream_get_output_stream(drain->stream), drain->answer.data(), drain->answer.size(),
      G_PRIORITY_DEFAULT, drain->cancel,
      [](GObject* out, GAsyncResult* result, gpointer data) {
        auto* d = static_cast<Drain*>(data);
        if (!g_output_stream_write_all_finish(G_OUTPUT_STREAM(out), result, nullptr, nullptr)) {
          d->self->end_drain(d);
          return;
        }
        g_socket_shutdown(d->socket, FALSE, TRUE, nullptr);
        d->self->drain_next(d);
      },
      drain);
}

void LocalServer::Impl::drain_next(Drain* drain) {
  g_input_stream_read_async(
      g_io_stream_get_input_stream(drain->stream), drain->buffer.data(), drain->buffer.size(),
      G_PRIORITY_DEFAULT, drain->cancel,
      [](GObject* in, GAsyncResult* result, gpointer data) {
        auto* d = static_cast<Drain*>(data);
        const gssize n = g_input_stream_read_finish(G_INPUT_STREAM(in), result, nullptr);
        if (n <= 0 || (d->drained += static_cast<std::uint64_t>(n)) > kDrainBytes) {
          d->self->end_drain(d);
          return;
        }
        d->self->drain_next(d);
      },
      drain);
}

void LocalServer::Impl::end_drain(Drain* drain) {
  drains.erase(drain);
  g_source_destroy(drain->timer);
  g_source_unref(drain->timer);
  g_io_stream_close(drain->stream, nullptr, nullptr);
  g_io_stream_close(G_IO_STREAM(drain->connection), nullptr, nullptr);
  g_object_unref(drain->stream);
  g_object_unref(drain->connection);
  g_object_unref(drain->socket);
  g_object_unref(drain->cancel);
  delete drain;
}

void LocalServer::Impl::answer_status(SoupServerMessage* msg, int status) {
  add_security_headers(msg);
  soup_server_message_set_status(msg, static_cast<guint>(status), nullptr);
}

void LocalServer::Impl::on_incoming(GSocketConnection* connection) {
  GSocketAddress* local = g_socket_connection_get_local_address(connection, nullptr);
  GSocketAddress* remote = g_socket_connection_get_remote_address(connection, nullptr);
  if (local && remote && G_IS_INET_SOCKET_ADDRESS(remote)) {
    const guint16 port = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(remote));
    // A port is used again only once its earlier connection has ended.
    if (auto old = connections.find(port); old != connections.end()) {
      g_object_unref(old->second.stream);
      connections.erase(old);
    }
    const gint64 deadline =
        g_get_monotonic_time() +
        std::chrono::duration_cast<std::chrono::microseconds>(head_timeout).count();
    connections.emplace(port, Connection{G_SOCKET_CONNECTION(g_object_ref(connection)), deadline});
    if (!soup_server_accept_iostream(server, G_IO_STREAM(connection), local, remote, nullptr)) {
      g_io_stream_close(G_IO_STREAM(connection), nullptr, nullptr);
    }
  } else {
    g_io_stream_close(G_IO_STREAM(connection), nullptr, nullptr);
  }
  if (local) g_object_unref(local);
  if (remote) g_object_unref(remote);
}

void LocalServer::Impl::sweep() {
  const gint64 now = g_get_monotonic_time();
  for (auto it = connections.begin(); it != connections.end();) {
    Connection& c = it->second;
    if (g_io_stream_is_closed(G_IO_STREAM(c.stream))) {
      g_object_unref(c.stream);
      it = connections.erase(it);
      continue;
    }
    if (c.head_deadline != 0 && now >= c.head_deadline) {
      // Both ways: libsoup's read ends, it closes the connection, and the
      // next sweep drops it.
      g_socket_shutdown(g_socket_connection_get_socket(c.stream), TRUE, TRUE, nullptr);
      c.head_deadline = 0;
    }
    ++it;
  }
}

GSocketConnection* LocalServer::Impl::connection_of(SoupServerMessage* msg) {
  auto it = connections.find(client_port(msg));
  return it == connections.end() ? nullptr : it->second.stream;
}

void LocalServer::Impl::on_request_head(SoupServerMessage* msg, const char* path) {
  // The head has come in time: the connection has its request.
  if (auto it = connections.find(client_port(msg)); it != connections.end()) {
    it->second.head_deadline = 0;
  }
  const RequestHead head = head_of(msg, path);
  const Decision decision = policy->decide(head);
  if (decision.route == Route::kRefused) {
    if (has_body(head)) {
      refuse(msg, decision.status);
    } else {
      answer_status(msg, decision.status);
    }
    return;
  }
  // A declared length was checked above; a chunked body is counted as it
  // arrives.
  g_object_set_data_full(G_OBJECT(msg), kBodyKey, new BodyCount,
                         [](gpointer p) { delete static_cast<BodyCount*>(p); });
  g_signal_connect(msg, "got-chunk", G_CALLBACK(on_body_chunk), nullptr);
}

void LocalServer::Impl::on_request(SoupServerMessage* msg, const char* path) {
  const Decision decision = policy->decide(head_of(msg, path));
  auto* count = static_cast<BodyCount*>(g_object_get_data(G_OBJECT(msg), kBodyKey));
  if (count && count->too_large) {
    answer_status(msg, SOUP_STATUS_REQUEST_ENTITY_TOO_LARGE);
    return;
  }
  switch (decision.route) {
    case Route::kRefused:  // settled by the head already
      answer_status(msg, decision.status);
      return;
    case Route::kFile:
      add_security_headers(msg);
      soup_server_message_set_status(msg, SOUP_STATUS_OK, nullptr);
      soup_server_message_set_response(msg, std::string(decision.file->mime).c_str(),
                                       SOUP_MEMORY_STATIC, decision.file->content.data(),
                                       decision.file->content.size());
      return;
    case Route::kNoIcon:
      answer_status(msg, SOUP_STATUS_NO_CONTENT);
      return;
    case Route::kEvents:
      open_stream(msg);
      return;
    case Route::kInvoke:
      break;
  }
  SoupMessageBody* body = soup_server_message_get_request_body(msg);
  GBytes* bytes = soup_message_body_flatten(body);
  soup_message_body_truncate(body);  // the pieces go; one copy is enough
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  Json arguments = Json::parse(data, data + size, nullptr, /*allow_exceptions=*/false);
  g_bytes_unref(bytes);
  if (!arguments.is_object()) {
    answer_status(msg, SOUP_STATUS_BAD_REQUEST);
    return;
  }
  // The command's own answer; the queue runs it when its turn comes.
  const std::uint64_t serial = next_serial++;
  calls.emplace(serial, SOUP_SERVER_MESSAGE(g_object_ref(msg)));
  g_object_set_data(G_OBJECT(msg), kSerialKey, GSIZE_TO_POINTER(serial));
  auto gone = +[](SoupServerMessage* m, gpointer self) { static_cast<Impl*>(self)->forget(m); };
  g_signal_connect(msg, "finished", G_CALLBACK(gone), this);
  g_signal_connect(msg, "disconnected", G_CALLBACK(gone), this);
  soup_server_message_pause(msg);

  std::string command(decision.command);
  post_command(app, command, std::move(arguments),
               [this, box = inbox, serial](Result<Json> answer) {
                 // Command thread: hand over, do nothing slow here.
                 box->post([this, serial, answer = std::move(answer)]() mutable {
                   deliver(serial, std::move(answer));
                 });
               });
}

void LocalServer::Impl::forget(SoupServerMessage* msg) {
  const auto serial = GPOINTER_TO_SIZE(g_object_get_data(G_OBJECT(msg), kSerialKey));
  g_signal_handlers_disconnect_by_data(msg, this);
  if (auto call = calls.find(serial); call != calls.end() && call->second == msg) {
    calls.erase(call);
    g_object_unref(msg);
    return;
  }
  if (auto stream = streams.find(serial); stream != streams.end() && stream->second.msg == msg) {
    Stream gone = std::move(stream->second);
    streams.erase(stream);
    stream_count = streams.size();
    g_object_unref(gone.msg);
    // gone.subscription ends here: no more events for this client.
  }
}

void LocalServer::Impl::deliver(std::uint64_t serial, Result<Json> answer) {
  auto call = calls.find(serial);
  if (call == calls.end()) return;  // the client left; nothing to do
  SoupServerMessage* msg = call->second;
  calls.erase(call);
  g_signal_handlers_disconnect_by_data(msg, this);

  add_security_headers(msg);
  soup_server_message_set_status(msg, SOUP_STATUS_OK, nullptr);
  SoupMessageHeaders* headers = soup_server_message_get_response_headers(msg);
  soup_message_headers_set_content_type(headers, "application/json", nullptr);
  GBytes* body = bytes_of(to_json_text(reply_json(std::move(answer))));
  soup_message_body_append_bytes(soup_server_message_get_response_body(msg), body);
  g_bytes_unref(body);
  soup_server_message_unpause(msg);
  g_object_unref(msg);
}

void LocalServer::Impl::open_stream(SoupServerMessage* msg) {
  const std::uint64_t serial = next_serial++;
  g_object_set_data(G_OBJECT(msg), kSerialKey, GSIZE_TO_POINTER(serial));
  auto gone = +[](SoupServerMessage* m, gpointer self) { static_cast<Impl*>(self)->forget(m); };
  g_signal_connect(msg, "finished", G_CALLBACK(gone), this);
  g_signal_connect(msg, "disconnected", G_CALLBACK(gone), this);

  add_security_headers(msg);
  soup_server_message_set_status(msg, SOUP_STATUS_OK, nullptr);
  SoupMessageHeaders* headers = soup_server_message_get_response_headers(msg);
  soup_message_headers_set_content_type(headers, "text/event-stream", nullptr);
  soup_message_headers_set_encoding(headers, SOUP_ENCODING_CHUNKED);
  SoupMessageBody* body = soup_server_message_get_response_body(msg);
  soup_message_body_set_accumulate(body, FALSE);  // what was sent is not kept
  soup_message_body_append(body, SOUP_MEMORY_STATIC, ": keep-alive\n\n", 14);

  Subscription subscription =
      app.events().subscribe([this, box = inbox, serial](const Event& event) {
        box->post([this, serial, event] { send_event(serial, event); });
      });
  streams.emplace(serial, Stream{SOUP_SERVER_MESSAGE(g_object_ref(msg)), std::move(subscription)});
  stream_count = streams.size();
}

void LocalServer::Impl::send_event(std::uint64_t serial, const Event& event) {
  auto stream = streams.find(serial);
  if (stream == streams.end()) return;
  // The payload is one line of JSON (the writer escapes every newline).
  const std::string text =
      "event: " + event.name + "\ndata: " + to_json_text(event_payload_json(event)) + "\n\n";
  SoupServerMessage* msg = stream->second.msg;
  soup_message_body_append(soup_server_message_get_response_body(msg), SOUP_MEMORY_COPY,
                           text.data(), text.size());
  soup_server_message_unpause(msg);
}

void LocalServer::Impl::keep_alive() {
  for (auto& [serial, stream] : streams) {
    soup_message_body_append(soup_server_message_get_response_body(stream.msg), SOUP_MEMORY_STATIC,
                             ": keep-alive\n\n", 14);
    soup_server_message_unpause(stream.msg);
  }
}

Status LocalServer::Impl::listen(int wanted_port, int& port) {
  GError* error = nullptr;
  GInetAddress* loopback = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
  GSocketAddress* address = g_inet_socket_address_new(loopback, static_cast<guint16>(wanted_port));
  GSocket* socket =
      g_socket_new(G_SOCKET_FAMILY_IPV4, G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_TCP, &error);
  if (socket) {
    // GLib's default backlog of 10 makes a burst of connections wait a
    // second for the kernel's retry.
    g_socket_set_listen_backlog(socket, 128);
    service = G_SOCKET_SERVICE(g_object_new(G_TYPE_SOCKET_SERVICE, "active", FALSE, nullptr));
    g_signal_connect(service, "incoming",
                     G_CALLBACK(+[](GSocketService*, GSocketConnection* connection, GObject*,
                                    gpointer self) -> gboolean {
                       static_cast<Impl*>(self)->on_incoming(connection);
                       return TRUE;
                     }),
                     this);
    if (g_socket_bind(socket, address, TRUE, &error) && g_socket_listen(socket, &error) &&
        g_socket_listener_add_socket(G_SOCKET_LISTENER(service), socket, nullptr, &error)) {
      g_socket_service_start(service);
      if (GSocketAddress* local = g_socket_get_local_address(socket, nullptr)) {
        port = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(local));
        g_object_unref(local);
      }
    }
    g_object_unref(socket);
  }
  g_object_unref(address);
  g_object_unref(loopback);
  if (!error) return {};
  Status failed = fail("无法监听 127.0.0.1:" + std::to_string(wanted_port) + ": " + error->message);
  g_error_free(error);
  return failed;
}

void LocalServer::Impl::run(int wanted_port, std::promise<Status>& started) {
  g_main_context_push_thread_default(context);
  server = SOUP_SERVER(g_object_new(SOUP_TYPE_SERVER, "server-header", nullptr, nullptr));
  // Also on what libsoup answers by itself (a request it cannot parse).
  g_signal_connect(
      server, "request-started",
      G_CALLBACK(+[](SoupServer*, SoupServerMessage* msg, gpointer) { add_security_headers(msg); }),
      nullptr);
  soup_server_add_early_handler(
      server, nullptr,
      [](SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*, gpointer self) {
        static_cast<Impl*>(self)->on_request_head(msg, path);
      },
      this, nullptr);
  soup_server_add_handler(
      server, nullptr,
      [](SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*, gpointer self) {
        static_cast<Impl*>(self)->on_request(msg, path);
      },
      this, nullptr);

  int port = wanted_port;
  if (Status listening = listen(wanted_port, port); !listening) {
    started.set_value(listening);
    if (service) {
      g_socket_listener_close(G_SOCKET_LISTENER(service));
      g_object_unref(service);
      service = nullptr;
    }
    g_object_unref(server);
    server = nullptr;
    inbox->close();
    g_main_context_pop_thread_default(context);
    return;
  }
  policy.emplace(new_token(), port);

  keep_alive_timer = g_timeout_source_new_seconds(kKeepAliveSeconds);
  g_source_set_callback(
      keep_alive_timer,
      [](gpointer self) -> gboolean {
        static_cast<Impl*>(self)->keep_alive();
        return G_SOURCE_CONTINUE;
      },
      this, nullptr);
  g_source_attach(keep_alive_timer, context);

  sweep_timer = g_timeout_source_new(kSweepMilliseconds);
  g_source_set_callback(
      sweep_timer,
      [](gpointer self) -> gboolean {
        static_cast<Impl*>(self)->sweep();
        return G_SOURCE_CONTINUE;
      },
      this, nullptr);
  g_source_attach(sweep_timer, context);

  started.set_value({});
  g_main_loop_run(loop);
  shut_down();
  g_main_context_pop_thread_default(context);
}

void LocalServer::Impl::shut_down() {
  g_source_destroy(keep_alive_timer);
  g_source_unref(keep_alive_timer);
  g_source_destroy(sweep_timer);
  g_source_unref(sweep_timer);
  g_socket_service_stop(service);
  g_socket_listener_close(G_SOCKET_LISTENER(service));
  g_object_unref(service);
  service = nullptr;
  // Closes every connection libsoup has; messages in flight finish.
  soup_server_disconnect(server);
  for (auto& [serial, msg] : calls) {
    g_signal_handlers_disconnect_by_data(msg, this);
    g_object_unref(msg);
  }
  calls.clear();
  for (auto& [serial, stream] : streams) {
    g_signal_handlers_disconnect_by_data(stream.msg, this);
    g_object_unref(stream.msg);
  }
  streams.clear();  // their subscriptions end
  stream_count = 0;
  inbox->close();
  for (Drain* drain : drains) g_cancellable_cancel(drain->cancel);
  while (!drains.empty()) g_main_context_iteration(context, TRUE);
  for (auto& [port, connection] : connections) {
    g_io_stream_close(G_IO_STREAM(connection.stream), nullptr, nullptr);
    g_object_unref(connection.stream);
  }
  connections.clear();
  g_object_unref(server);
  server = nullptr;
  while (g_main_context_iteration(context, FALSE)) {
  }
}

LocalServer::LocalServer(App& app, std::chrono::milliseconds head_timeout)
    : impl_(std::make_unique<Impl>(app, head_timeout)) {}

LocalServer::~LocalServer() {
  stop();
}

Status LocalServer::start(int port) {
  std::promise<Status> started;
  auto result = started.get_future();
  impl_->thread = std::thread([this, port, &started] { impl_->run(port, started); });
  Status status = result.get();
  if (!status) {
    impl_->thread.join();
  }
  return status;
}

void LocalServer::stop() {
  if (!impl_->thread.joinable()) return;
  impl_->inbox->post([impl = impl_.get()] { g_main_loop_quit(impl->loop); });
  impl_->thread.join();
}

int LocalServer::port() const {
  return impl_->policy ? impl_->policy->port() : 0;
}

const std::string& LocalServer::token() const {
  static const std::string kNone;
  return impl_->policy ? impl_->policy->token() : kNone;
}

std::string LocalServer::address() const {
  return "http://127.0.0.1:" + std::to_string(port()) + "/?token=" + token();
}

std::size_t LocalServer::open_event_streams() const {
  return impl_->stream_count.load();
}

}  // namespace zorvane
