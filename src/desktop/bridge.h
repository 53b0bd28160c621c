// The bridge between the page and the back end (the contract is
// docs/bridge.md): the page dispatches "zorvane-invoke" on window with a JSON
// string {"id", "name", "args"}; the shell answers with "zorvane-reply"
// {"id", "ok", "value" | "error"} and announces back-end events with
// "zorvane-event" {"name"}.
//
// Who may use it: only the app's own top-level page. WebKit's script messages
// carry no sender frame or origin, and every frame sees the message handlers
// of its script world, so the handler lives in an isolated script world that
// no page script can enter. A relay runs in that world, injected at document
// start into the top frame only and only for app-scheme addresses; it checks
// again that it is in the top frame of the app's origin before it passes an
// event on, and it passes on strings only. Other frames — the HTML preview's
// sandboxed frame, about:blank, anything else — have no relay, and an event
// they dispatch on their own window reaches nobody. Replies and events are
// dispatched from the same world, again only into the app's top page.
//
// The invoke handler gets the command name, its arguments and a reply
// function that may be called once from any thread (the command thread); the
// answer is serialised there and delivered on the GTK thread, or dropped if
// the view is gone by then. GTK thread only, except the reply functions.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <webkit2/webkit2.h>

#include "app/event_hub.h"
#include "common/json.h"
#include "common/result.h"

namespace zorvane {

inline constexpr const char* kBridgeWorld = "zorvane-bridge";

class Bridge {
 public:
  using Reply = std::function<void(Result<Json>)>;
  using InvokeHandler = std::function<void(std::string name, Json args, Reply reply)>;

  // Sets up the world, the relay and the handler on the view's content
  // manager (before the view loads anything).
  Bridge(WebKitUserContentManager* manager, InvokeHandler on_invoke);
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // The view answers and events go to.
  void attach(WebKitWebView* view);

  // Delivers a back-end event ("repos-changed") to the page. GTK thread.
  void emit_event(const Event& event);

  // The relay's source, for the record and for tests.
  static std::string relay_script();

 private:
  struct Target;  // the view, shared with replies in flight
  static void on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self);
  void handle(const std::string& detail);

  WebKitUserContentManager* manager_;
  gulong signal_ = 0;
  InvokeHandler on_invoke_;
  std::shared_ptr<Target> target_;
};

}  // namespace zorvane
