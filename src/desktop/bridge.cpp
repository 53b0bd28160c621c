#include "desktop/bridge.h"

#include "commands/wire.h"
#include "desktop/app_scheme.h"
#include "desktop/main_thread.h"

namespace zorvane {

namespace {

constexpr const char* kHandlerName = "zorvane";

// Runs in the bridge's world of the app's top frame. Its own globals and
// prototypes are out of the page's reach; the DOM (window and its events) is
// shared, and strings cross between the worlds unchanged.
constexpr const char* kRelay = R"JS((() => {
  'use strict';
  const origin = 'zorvane://app';
  const isAppTop = () => window.top === window && location.origin === origin;
  if (!isAppTop()) return;
  const handler = window.webkit && window.webkit.messageHandlers &&
      window.webkit.messageHandlers.zorvane;
  if (!handler) return;
  const post = handler.postMessage.bind(handler);
  window.addEventListener('zorvane-invoke', (event) => {
    if (!isAppTop() || typeof event.detail !== 'string') return;
    post(event.detail);
  });
})();
)JS";

// Dispatches a reply or an event from the bridge's world, into the app's top
// page only.
constexpr const char* kDeliver =
    "if (window.top === window && location.origin === 'zorvane://app') "
    "window.dispatchEvent(new CustomEvent(type, { detail }));";

}  // namespace

struct Bridge::Target {
  WebKitWebView* view = nullptr;  // not owned; cleared when the bridge goes

  void deliver(const char* type, const std::string& detail) {
    if (view == nullptr) return;
    GVariantBuilder args;
    g_variant_builder_init(&args, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&args, "{sv}", "type", g_variant_new_string(type));
    g_variant_builder_add(&args, "{sv}", "detail", g_variant_new_string(detail.c_str()));
    webkit_web_view_call_async_javascript_function(view, kDeliver, -1, g_variant_builder_end(&args),
                                                   kBridgeWorld, nullptr, nullptr, nullptr,
                                                   nullptr);
  }
};

std::string Bridge::relay_script() {
  return kRelay;
}

Bridge::Bridge(WebKitUserContentManager* manager, InvokeHandler on_invoke)
    : manager_(WEBKIT_USER_CONTENT_MANAGER(g_object_ref(manager))),
      on_invoke_(std::move(on_invoke)),
      target_(std::make_shared<Target>()) {
  const char* allow[] = {"zorvane://app/*", nullptr};
  WebKitUserScript* relay = webkit_user_script_new_for_world(
      kRelay, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
      kBridgeWorld, allow, nullptr);
  webkit_user_content_manager_add_script(manager_, relay);
  webkit_user_script_unref(relay);
  signal_ = g_signal_connect(manager_, "script-message-received::zorvane",
                             G_CALLBACK(&Bridge::on_message), this);
  webkit_user_content_manager_register_script_message_handler_in_world(manager_, kHandlerName,
                                                                       kBridgeWorld);
}

Bridge::~Bridge() {
  target_->view = nullptr;
  webkit_user_content_manager_unregister_script_message_handler_in_world(manager_, kHandlerName,
                                                                         kBridgeWorld);
  g_signal_handler_disconnect(manager_, signal_);
  g_object_unref(manager_);
}

void Bridge::attach(WebKitWebView* view) {
  target_->view = view;
}

void Bridge::emit_event(const Event& event) {
  target_->deliver("zorvane-event", to_json_text(event_json(event)));
}

void Bridge::on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self) {
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(value)) return;
  char* text = jsc_value_to_string(value);
  const std::string detail = text != nullptr ? text : "";
  g_free(text);
  static_cast<Bridge*>(self)->handle(detail);
}

void Bridge::handle(const std::string& detail) {
  Json request = Json::parse(detail, nullptr, /*allow_exceptions=*/false);
  if (!request.is_object()) return;
  auto id = request.find("id");
  auto name = request.find("name");
  // Without a numeric id there is nobody to answer.
  if (id == request.end() || !id->is_number() || name == request.end() || !name->is_string()) {
    return;
  }
  Json args = Json::object();
  if (auto a = request.find("args"); a != request.end() && !a->is_null()) args = std::move(*a);

  std::weak_ptr<Target> target = target_;
  Reply reply = [target, id = *id](Result<Json> outcome) {
    // Serialised on the caller's thread: a large answer costs the command
    // thread, not the window.
    MainThread::post([target, text = to_json_text(reply_json(std::move(outcome), id))] {
      if (auto t = target.lock()) t->deliver("zorvane-reply", text);
    });
  };
  on_invoke_(name->get<std::string>(), std::move(args), std::move(reply));
}

}  // namespace zorvane
