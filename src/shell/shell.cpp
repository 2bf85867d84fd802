#include <libsoup/soup.h>
#include <sodium.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "main/assets.hpp"
#include "main/trace_log.hpp"
#include "shell/shell_internal.hpp"

namespace kalvoro::shell {
namespace {

std::mutex g_shell_mutex;
Shell* g_shell = nullptr;

std::string page_prefix() { return std::string(kAssetOrigin) + "/"; }

// {"bodyBase64": "<standard base64>", "headers": {"name": "value"}} → the bytes and headers.
Result<main::CommandSink::RawBody> decode_body(const nlohmann::json& message) {
  const auto& b64 = message["bodyBase64"];
  if (!b64.is_string()) return fail("invalid call: bodyBase64 must be text");
  const std::string& text = b64.get_ref<const std::string&>();
  main::CommandSink::RawBody body;
  body.bytes.resize(text.size() / 4 * 3 + 3);
  std::size_t len = 0;
  if (sodium_base642bin(body.bytes.data(), body.bytes.size(), text.data(), text.size(), nullptr, &len, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0) {
    return fail("invalid call: bodyBase64 is not valid base64");
  }
  body.bytes.resize(len);
  if (message.contains("headers")) {
    const auto& h = message["headers"];
    if (!h.is_object()) return fail("invalid call: headers must be an object");
    for (auto it = h.begin(); it != h.end(); ++it) {
      if (!it.value().is_string()) return fail("invalid call: header " + it.key() + " must be text");
      body.headers[it.key()] = it.value().get<std::string>();
    }
  }
  return body;
}

class PageEventSink final : public EventSink {
 public:
  void emit(std::string_view name, const nlohmann::ordered_json& payload) override {
    std::lock_guard lock(g_shell_mutex);
    if (g_shell) g_shell->emit(std::string(name), payload);
  }
};

}  // namespace

void run_on_main(std::function<void()> fn) {
  auto* heap = new std::function<void()>(std::move(fn));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

std::shared_ptr<EventSink> page_event_sink() {
  static auto sink = std::make_shared<PageEventSink>();
  return sink;
}

Reply::Reply(WebKitScriptMessageReply* reply, JSCContext* js)
    : reply_(webkit_script_message_reply_ref(reply)), js_(JSC_CONTEXT(g_object_ref(js))) {}

Reply::Reply(Reply&& o) noexcept : reply_(std::exchange(o.reply_, nullptr)), js_(std::exchange(o.js_, nullptr)) {}

Reply::~Reply() {
  if (reply_) finish(fail("The command ended without an answer."));
}

void Reply::finish(Result<std::string> json) {
  WebKitScriptMessageReply* reply = std::exchange(reply_, nullptr);
  JSCContext* js = std::exchange(js_, nullptr);
  if (!reply) return;
  run_on_main([reply, js, json = std::move(json)] {
    if (json) {
      // The page gets the result's JSON text as a string and parses it itself.
      JSCValue* value = jsc_value_new_string(js, json->c_str());
      webkit_script_message_reply_return_value(reply, value);
      g_object_unref(value);
    } else {
      webkit_script_message_reply_return_error_message(reply, json.error().c_str());
    }
    webkit_script_message_reply_unref(reply);
    g_object_unref(js);
  });
}

Shell::Shell(main::ApplicationContext context, main::CommandSink& sink, ShellOptions options,
             std::shared_ptr<main::PickedPaths> picked)
    : context_(std::move(context)), sink_(sink), options_(std::move(options)), picked_(std::move(picked)) {}

void Shell::emit(std::string name, nlohmann::ordered_json payload) {
  // The interface's bridge module listens through window.__kalvoroEmit; window.__KALVORO__ is the
  // window's own script interface. Both get the event, the payload written as a JSON literal.
  std::string args = nlohmann::json(name).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "," +
                     payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string script = "if(typeof window.__kalvoroEmit==='function')window.__kalvoroEmit(" + args +
                       ");if(window.__KALVORO__)window.__KALVORO__.dispatch(" + args + ");";
  run_on_main([this, script = std::move(script)] {
    if (!view_ || !page_is_ours()) return;
    webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  });
}

bool Shell::page_is_ours() const {
  const char* uri = view_ ? webkit_web_view_get_uri(view_) : nullptr;
  return uri && std::string_view(uri).starts_with(page_prefix());
}

int Shell::run() {
  {
    std::lock_guard lock(g_shell_mutex);
    g_shell = this;
  }
  // One instance per launch here; handing a second launch to the first is the single-instance layer's job.
  app_ = gtk_application_new(context_.identity.identifier.c_str(), G_APPLICATION_NON_UNIQUE);
  g_signal_connect(app_, "startup", G_CALLBACK(on_startup), this);
  g_signal_connect(app_, "activate", G_CALLBACK(on_activate), this);
  std::string argv0 = options_.launch_args.empty() ? std::string("kalvoro") : options_.launch_args.front();
  char* argv[] = {argv0.data(), nullptr};
  int status = g_application_run(G_APPLICATION(app_), 1, argv);
  {
    std::lock_guard lock(g_shell_mutex);
    g_shell = nullptr;
  }
  g_object_unref(app_);
  return status;
}

void Shell::on_startup(GApplication*, gpointer p) {
  auto* self = static_cast<Shell*>(p);
  auto base = std::filesystem::path(g_get_user_data_dir()) / self->context_.identity.identifier;
  auto cache = std::filesystem::path(g_get_user_cache_dir()) / self->context_.identity.identifier;
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", (base / "webview").c_str(), "base-cache-directory", (cache / "webview").c_str(), nullptr);
  self->web_context_ = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  webkit_web_context_register_uri_scheme(self->web_context_, kAssetScheme, on_scheme_request, self, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(self->web_context_);
  webkit_security_manager_register_uri_scheme_as_secure(security, kAssetScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kAssetScheme);
  if (self->options_.automation) {
    webkit_web_context_set_automation_allowed(self->web_context_, TRUE);
    g_signal_connect(self->web_context_, "automation-started", G_CALLBACK(on_automation_started), self);
  }
}

void Shell::on_activate(GApplication*, gpointer p) {
  auto* self = static_cast<Shell*>(p);
  if (self->window_) {
    gtk_window_present(GTK_WINDOW(self->window_));
    return;
  }
  self->create_main_window();
}

WebKitWebView* Shell::create_web_view() {
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, kMessageHandler, nullptr);
  g_signal_connect(ucm, (std::string("script-message-with-reply-received::") + kMessageHandler).c_str(),
                   G_CALLBACK(on_message), this);
  WebKitUserScript* script = webkit_user_script_new(kPageBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm, script);
  webkit_user_script_unref(script);

  WebKitSettings* settings = webkit_settings_new();
#ifdef KALVORO_DEVTOOLS
  webkit_settings_set_enable_developer_extras(settings, TRUE);
#else
  webkit_settings_set_enable_developer_extras(settings, FALSE);
#endif
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);

  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_, "user-content-manager",
                                            ucm, "settings", settings, "is-controlled-by-automation",
                                            options_.automation ? TRUE : FALSE, nullptr));
  g_object_unref(ucm);
  g_object_unref(settings);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view, "create", G_CALLBACK(on_create), this);
  g_signal_connect(view, "permission-request", G_CALLBACK(on_permission_request), this);
  g_signal_connect(view, "show-notification", G_CALLBACK(on_show_notification), this);
  return view;
}

void Shell::create_main_window() {
  const auto& w = context_.main_window;
  window_ = gtk_application_window_new(app_);
  gtk_window_set_title(GTK_WINDOW(window_), w.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window_), w.width, w.height);
  GdkGeometry geometry{};
  geometry.min_width = w.min_width;
  geometry.min_height = w.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &geometry, GDK_HINT_MIN_SIZE);
  if (w.center) gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
  gtk_window_set_resizable(GTK_WINDOW(window_), w.resizable);
  gtk_window_set_deletable(GTK_WINDOW(window_), w.closable);
  gtk_window_set_decorated(GTK_WINDOW(window_), w.decorations);
  gtk_window_set_accept_focus(GTK_WINDOW(window_), w.focusable);
  g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer p) {
                     auto* self = static_cast<Shell*>(p);
                     self->window_ = nullptr;
                     self->view_ = nullptr;
                   }),
                   this);

  view_ = create_web_view();
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  if (w.maximized) gtk_window_maximize(GTK_WINDOW(window_));
  if (w.fullscreen) gtk_window_fullscreen(GTK_WINDOW(window_));
  webkit_web_view_load_uri(view_, (page_prefix() + w.url).c_str());
  if (w.visible) gtk_widget_show_all(window_);
}

void Shell::on_scheme_request(WebKitURISchemeRequest* request, gpointer p) {
  auto* self = static_cast<Shell*>(p);
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto served = main::serve_asset(self->context_.assets, path ? path : "/", self->context_.content_security_policy);
  if (!served) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, served.error().c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  auto* body = new std::string(std::move(served->body));
  GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                             [](gpointer s) { delete static_cast<std::string*>(s); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_response_set_content_type(response, served->content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", served->content_type.c_str());
  if (served->content_security_policy) {
    soup_message_headers_append(headers, "Content-Security-Policy", served->content_security_policy->c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

gboolean Shell::on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer p) {
  auto* self = static_cast<Shell*>(p);
  auto answer = std::make_shared<Reply>(reply, jsc_value_get_context(value));
  // Only the application's own page may call in; the view never leaves the asset scheme anyway.
  if (!self->page_is_ours()) {
    answer->finish(fail("Calls are accepted only from the application's own page."));
    return TRUE;
  }
  // The page posts the call as JSON text; an object is accepted as well.
  char* text = jsc_value_is_string(value) ? jsc_value_to_string(value) : jsc_value_to_json(value, 0);
  auto message = nlohmann::json::parse(text ? text : "", nullptr, false);
  g_free(text);
  if (message.is_discarded() || !message.is_object() || !message.contains("cmd") || !message["cmd"].is_string()) {
    answer->finish(fail("invalid call: expected {cmd, args}"));
    return TRUE;
  }
  std::optional<main::CommandSink::RawBody> body;
  if (message.contains("bodyBase64")) {
    auto raw = decode_body(message);
    if (!raw) {
      answer->finish(fail(raw.error()));
      return TRUE;
    }
    body = std::move(*raw);
  }
  std::string name = message["cmd"];
  nlohmann::json args = message.contains("args") && !message["args"].is_null() ? message["args"] : nlohmann::json::object();
  if (name.starts_with("plugin:")) {
    auto grant = self->context_.capability.authorize(name, self->context_.main_window.label, true);
    if (!grant) {
      answer->finish(fail(grant.error()));
      return TRUE;
    }
    self->run_plugin(name, *grant, std::move(args), answer);
    return TRUE;
  }
  auto done = [answer](Result<std::string> r) { answer->finish(std::move(r)); };
  auto args_text = args.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  if (body) {
    self->sink_.invoke_with_body(std::move(name), std::move(args_text), std::move(*body), done);
  } else {
    self->sink_.invoke(std::move(name), std::move(args_text), done);
  }
  return TRUE;
}

gboolean Shell::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                 gpointer p) {
  auto* self = static_cast<Shell*>(p);
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  std::string target = uri ? uri : "";
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      (target.starts_with(page_prefix()) || target == "about:blank")) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  // Nothing else loads inside the window: links to the web open in the desktop's browser.
  webkit_policy_decision_ignore(decision);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION || webkit_navigation_action_is_user_gesture(action)) {
    self->open_externally(target, [](Status) {});
  }
  return TRUE;
}

GtkWidget* Shell::on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer p) {
  auto* self = static_cast<Shell*>(p);
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (uri) self->open_externally(uri, [](Status) {});
  return nullptr;
}

gboolean Shell::on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  // Desktop notifications are the one thing the page may ask for.
  if (WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(request)) {
    webkit_permission_request_allow(request);
  } else {
    webkit_permission_request_deny(request);
  }
  return TRUE;
}

gboolean Shell::on_show_notification(WebKitWebView*, WebKitNotification* notification, gpointer p) {
  auto* self = static_cast<Shell*>(p);
  const char* title = webkit_notification_get_title(notification);
  const char* body = webkit_notification_get_body(notification);
  self->send_notification(title ? title : "", body ? body : "");
  return TRUE;
}

void Shell::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer p) {
  auto* self = static_cast<Shell*>(p);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, self->context_.identity.product_name.c_str());
  const auto& v = self->context_.identity.semver;
  webkit_application_info_set_version(info, static_cast<guint64>(v.major), static_cast<guint64>(v.minor),
                                      static_cast<guint64>(v.patch));
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_web_view), self);
}

WebKitWebView* Shell::on_automation_create_web_view(WebKitAutomationSession*, gpointer p) {
  auto* self = static_cast<Shell*>(p);
  // The driver gets the real window: the one view, created controlled by automation.
  if (!self->window_) self->create_main_window();
  return self->view_;
}

int run_shell(main::ApplicationContext context, main::CommandSink& sink, ShellOptions options,
              std::shared_ptr<main::PickedPaths> picked) {
  Shell shell(std::move(context), sink, std::move(options), std::move(picked));
  return shell.run();
}

}  // namespace kalvoro::shell
