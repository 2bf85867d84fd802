#include <libsoup/soup.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <vector>

#include "app/assets.hpp"
#include "app/deep_link.hpp"
#include "app/host.hpp"
#include "app/trace_log.hpp"
#include "shell/shell.hpp"
#include "shell/shell_internal.hpp"

namespace kalvoro::shell {
namespace {

std::mutex g_shell_mutex;
Shell* g_shell = nullptr;

std::string page_prefix() { return std::string(kAssetOrigin) + "/"; }

const char* termination_reason(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED:
      return "crashed";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
      return "exceeded its memory limit";
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
      return "was ended by the program";
  }
  return "ended for an unknown reason";
}

// The ends of the page's renderer within the last minute, for telling one crash from a page that
// crashes its renderer every time it loads.
struct RendererEnds {
  std::vector<gint64> at;  // monotonic microseconds
};
constexpr gint64 kRendererEndWindow = 60 * G_USEC_PER_SEC;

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
  run_on_main([reply, js, json = std::move(json)]() mutable {
    const std::size_t size = json ? json->size() : 0;
    if (json) {
      // The page gets the result's JSON text as a string and parses it itself.
      JSCValue* value = jsc_value_new_string(js, json->c_str());
      webkit_script_message_reply_return_value(reply, value);
      g_object_unref(value);
    } else {
      // The failure as {"error": text, "kind": name}, which the page's bridge reads back.
      webkit_script_message_reply_return_error_message(reply, ("{" + main::failure_fields(json.error()) + "}").c_str());
    }
    webkit_script_message_reply_unref(reply);
    g_object_unref(js);
    json = fail(std::string());
    main::release_memory_after_reply(size);
  });
}

Shell::Shell(main::ApplicationContext context, main::CommandSink& sink, ShellOptions options,
             std::shared_ptr<main::PickedPaths> picked)
    : context_(std::move(context)), sink_(sink), options_(std::move(options)), picked_(std::move(picked)) {}

void Shell::emit(std::string name, nlohmann::ordered_json payload) {
  // Through the window's own script interface, which the interface's bridge module listens on;
  // window.__kalvoroEmit only where that interface is missing. Each event reaches a listener once.
  std::string args = nlohmann::json(name).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "," +
                     payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string script = "if(window.__KALVORO__)window.__KALVORO__.dispatch(" + args +
                       ");else if(typeof window.__kalvoroEmit==='function')window.__kalvoroEmit(" + args + ");";
  run_on_main([this, script = std::move(script)] {
    if (!view_ || !page_is_ours()) return;
    webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  });
}

bool Shell::page_is_ours() const {
  // A page that was given up on gets no more events or calls: nothing may start its renderer again.
  if (page_stopped_) return false;
  const char* uri = view_ ? webkit_web_view_get_uri(view_) : nullptr;
  return uri && std::string_view(uri).starts_with(page_prefix());
}

namespace {

// Registering asks the instance holding the name for its actions. One that is closing just then
// leaves the bus without answering; asked again a moment later, the name is free (this launch opens
// its own window) or held by an instance that answers (this launch hands it its arguments).
constexpr int kRegisterAttempts = 20;
constexpr gulong kRegisterPauseUs = 250 * 1000;

bool instance_went_away(const GError* error) {
  return g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY) ||
         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER) ||
         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT);
}

bool register_instance(GApplication* app) {
  for (int attempt = 1;; ++attempt) {
    GError* error = nullptr;
    if (g_application_register(app, nullptr, &error)) return true;
    const bool again = instance_went_away(error) && attempt < kRegisterAttempts;
    std::fprintf(stderr, "Failed to register: %s%s\n", error ? error->message : "unknown error",
                 again ? " (the running instance went away; asking again)" : "");
    g_clear_error(&error);
    if (!again) return false;
    g_usleep(kRegisterPauseUs);
  }
}

}  // namespace

ShellExit Shell::run() {
  {
    std::lock_guard lock(g_shell_mutex);
    g_shell = this;
  }
  // One instance per user session: the application's name on the session bus is the identifier. A
  // second launch finds it taken, hands its arguments and working directory to the running instance
  // and ends with the status that one answers (0). Without a session bus every launch runs alone.
  app_ = gtk_application_new(context_.identity.identifier.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE);
  g_signal_connect(app_, "startup", G_CALLBACK(on_startup), this);
  g_signal_connect(app_, "activate", G_CALLBACK(on_activate), this);
  g_signal_connect(app_, "command-line", G_CALLBACK(on_command_line), this);
  std::vector<std::string> args = options_.launch_args;
  if (args.empty()) args.emplace_back("kalvoro");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int status = register_instance(G_APPLICATION(app_))
                   ? g_application_run(G_APPLICATION(app_), static_cast<int>(args.size()), argv.data())
                   : 1;
  {
    std::lock_guard lock(g_shell_mutex);
    g_shell = nullptr;
  }
  g_object_unref(app_);
  return exit_.value_or(ShellExit{status, false});
}

void Shell::quit(ShellExit how) {
  if (!exit_) exit_ = how;
  if (window_) gtk_widget_destroy(window_);
  g_application_quit(G_APPLICATION(app_));
}

namespace {

// The notice in the language of the desktop session: the page that knows the member's choice is gone.
bool session_speaks_spanish() {
  const gchar* const* names = g_get_language_names();
  return names && names[0] && std::string_view(names[0]).starts_with("es");
}

}  // namespace

void Shell::show_renderer_notice() {
  if (!window_ || !view_ || gtk_widget_get_parent(GTK_WIDGET(view_)) != window_) return;
  page_stopped_ = true;
  const bool es = session_speaks_spanish();
  const std::string title = es ? "Kalvoro necesita reiniciarse" : "Kalvoro needs to restart";
  const std::string body =
      es ? "La parte de Kalvoro que dibuja esta ventana se detuvo tres veces en un minuto, así que no se vuelve a "
           "iniciar sola. Lo que ya estaba guardado sigue guardado; lo que aún no se había guardado hay que "
           "escribirlo de nuevo.\n\nPara continuar, pulse Reiniciar, o cierre esta ventana y abra Kalvoro otra vez."
         : "The part of Kalvoro that draws this window stopped three times within a minute, so it is not started "
           "again on its own. What was saved stays saved; anything not saved yet has to be entered again.\n\nTo go "
           "on, press Restart, or close this window and open Kalvoro again.";
  // The view leaves the window but stays alive and loads nothing, so no renderer starts again.
  g_object_ref(view_);
  gtk_container_remove(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  g_object_set_data_full(G_OBJECT(window_), "kalvoro-stopped-view", view_, g_object_unref);

  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 16);
  gtk_widget_set_halign(box, GTK_ALIGN_CENTER);
  gtk_widget_set_valign(box, GTK_ALIGN_CENTER);
  gtk_widget_set_size_request(box, 520, -1);
  GtkWidget* heading = gtk_label_new(nullptr);
  char* markup = g_markup_printf_escaped("<span size='x-large' weight='bold'>%s</span>", title.c_str());
  gtk_label_set_markup(GTK_LABEL(heading), markup);
  g_free(markup);
  gtk_label_set_xalign(GTK_LABEL(heading), 0);
  GtkWidget* text = gtk_label_new(body.c_str());
  gtk_label_set_line_wrap(GTK_LABEL(text), TRUE);
  gtk_label_set_xalign(GTK_LABEL(text), 0);
  gtk_label_set_max_width_chars(GTK_LABEL(text), 60);
  GtkWidget* buttons = gtk_button_box_new(GTK_ORIENTATION_HORIZONTAL);
  gtk_button_box_set_layout(GTK_BUTTON_BOX(buttons), GTK_BUTTONBOX_END);
  gtk_box_set_spacing(GTK_BOX(buttons), 8);
  GtkWidget* close = gtk_button_new_with_label(es ? "Cerrar" : "Close");
  GtkWidget* restart = gtk_button_new_with_label(es ? "Reiniciar" : "Restart");
  g_signal_connect(close, "clicked", G_CALLBACK(+[](GtkButton*, gpointer p) {
                     static_cast<Shell*>(p)->quit(ShellExit{0, false});
                   }),
                   this);
  g_signal_connect(restart, "clicked", G_CALLBACK(+[](GtkButton*, gpointer p) {
                     static_cast<Shell*>(p)->quit(ShellExit{0, true});
                   }),
                   this);
  gtk_container_add(GTK_CONTAINER(buttons), close);
  gtk_container_add(GTK_CONTAINER(buttons), restart);
  gtk_box_pack_start(GTK_BOX(box), heading, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), text, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), buttons, FALSE, FALSE, 0);
  gtk_container_add(GTK_CONTAINER(window_), box);
  gtk_window_set_title(GTK_WINDOW(window_), (context_.main_window.title + " - " + title).c_str());
  gtk_widget_show_all(box);
  gtk_widget_grab_focus(restart);
  main::append_trace_log("renderer_notice", "the window shows the restart notice");
}

void Shell::on_startup(GApplication*, gpointer p) {
  auto* self = static_cast<Shell*>(p);
  // Local storage and cache live in the private data folder, like everything else the program keeps.
  const auto& dir = self->options_.data_dir;
  WebKitWebsiteDataManager* data =
      dir.empty() ? webkit_website_data_manager_new_ephemeral()
                  : webkit_website_data_manager_new("base-data-directory", (dir / "webview").c_str(),
                                                    "base-cache-directory", (dir / "webview-cache").c_str(), nullptr);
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
  // Only the running instance gets here; a second launch never starts up.
  if (self->options_.on_first_instance) self->options_.on_first_instance();
}

int Shell::on_command_line(GApplication* app, GApplicationCommandLine* cmdline, gpointer p) {
  auto* self = static_cast<Shell*>(p);
  if (!g_application_command_line_get_is_remote(cmdline)) {
    // This process's own launch.
    g_application_activate(app);
    return 0;
  }
  int argc = 0;
  gchar** argv = g_application_command_line_get_arguments(cmdline, &argc);
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i] ? argv[i] : "");
  g_strfreev(argv);
  const gchar* cwd = g_application_command_line_get_cwd(cmdline);
  main::SecondInstanceHost host;
  host.trace = [](std::string_view tag, std::string_view message) { main::append_trace_log(tag, message); };
  host.raise_main_window = [self] { self->raise_main_window(); };
  host.emit_link = [self](const std::string& link) { self->emit(std::string(main::kDeepLinkEvent), link); };
  main::on_second_instance(host, args, cwd ? cwd : "");
  return 0;
}

void Shell::raise_main_window() {
  if (!window_) return;
  gtk_window_deiconify(GTK_WINDOW(window_));
  gtk_widget_show(window_);
  gtk_window_present(GTK_WINDOW(window_));
}

void Shell::focus_main_window() {
  if (window_) gtk_window_present(GTK_WINDOW(window_));
}

void request_main_window_focus() {
  run_on_main([] {
    std::lock_guard lock(g_shell_mutex);
    if (g_shell) g_shell->focus_main_window();
  });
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
#ifdef KALVORO_TEST_OVERRIDES
  // A window driven by automation ignores window.print(); test builds given a folder take the call
  // over and print the page there as a PDF through the view's own print operation.
  if (const char* dir = std::getenv("KALVORO_TEST_PRINT_DIR"); dir && *dir) {
    print_dir_ = dir;
    webkit_user_content_manager_register_script_message_handler(ucm, "kalvoroPrint");
    g_signal_connect(ucm, "script-message-received::kalvoroPrint", G_CALLBACK(on_print_to_file), this);
    WebKitUserScript* print = webkit_user_script_new(
        "window.print = function () { window.webkit.messageHandlers.kalvoroPrint.postMessage(String(document.title)); };",
        WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm, print);
    webkit_user_script_unref(print);
  }
#endif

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
  // A renderer that ends (a crash, its memory limit) leaves an empty window: the reason goes to the
  // trace log and the page loads again, in a new renderer. A second end within a minute loads the
  // start page instead of the page that may cause it; a third leaves the window be rather than loop.
  g_object_set_data_full(G_OBJECT(view), "kalvoro-renderer-ends", new RendererEnds,
                         [](gpointer ends) { delete static_cast<RendererEnds*>(ends); });
  auto* on_renderer_ended = +[](WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer p) {
    auto* self = static_cast<Shell*>(p);
    auto* ends = static_cast<RendererEnds*>(g_object_get_data(G_OBJECT(view), "kalvoro-renderer-ends"));
    const gint64 now = g_get_monotonic_time();
    std::erase_if(ends->at, [now](gint64 t) { return now - t > kRendererEndWindow; });
    ends->at.push_back(now);
    const char* uri = webkit_web_view_get_uri(view);
    const std::string page = uri ? uri : "";
    const std::size_t count = ends->at.size();
    const char* next = count == 1 ? "reloading the page" : count == 2 ? "loading the start page" : "not reloading";
    const std::string line = std::string("the page's renderer ") + termination_reason(reason) + " at " +
                             page + " (" + std::to_string(count) + " in the last minute); " + next;
    main::append_trace_log("renderer_terminated", line);
    std::fprintf(stderr, "kalvoro: %s\n", line.c_str());
    if (count > 2) {
      // Not from inside the signal either: the window says what happened and how to go on.
      g_idle_add(
          [](gpointer p) -> gboolean {
            static_cast<Shell*>(p)->show_renderer_notice();
            return G_SOURCE_REMOVE;
          },
          self);
      return;
    }
    // Later, not from inside the signal: the view is still taking the old renderer down.
    struct Load {
      WebKitWebView* view;
      std::string uri;
    };
    auto* load = new Load{WEBKIT_WEB_VIEW(g_object_ref(view)),
                          count == 1 && self->page_is_ours() ? page : page_prefix() + self->context_.main_window.url};
    g_idle_add_full(
        G_PRIORITY_DEFAULT_IDLE,
        [](gpointer l) -> gboolean {
          auto* load = static_cast<Load*>(l);
          webkit_web_view_load_uri(load->view, load->uri.c_str());
          return G_SOURCE_REMOVE;
        },
        load,
        [](gpointer l) {
          auto* load = static_cast<Load*>(l);
          g_object_unref(load->view);
          delete load;
        });
  };
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_renderer_ended), this);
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
  // The page posts the call as JSON text; an object is accepted as well. The arguments' text goes on
  // as written: the command's own reader is the one that reads it.
  char* text = jsc_value_is_string(value) ? jsc_value_to_string(value) : jsc_value_to_json(value, 0);
  std::string message(text ? text : "");
  g_free(text);
  auto call = main::read_call_envelope(message);
  if (!call) {
    answer->finish(fail("invalid call: expected {cmd, args}"));
    return TRUE;
  }
  if (auto s = main::check_args_object(call->args); !s) {
    answer->finish(fail(s.error()));
    return TRUE;
  }
  auto raw = main::read_call_body(*call);
  if (!raw) {
    answer->finish(fail(raw.error()));
    return TRUE;
  }
  std::optional<main::CommandSink::RawBody> body = std::move(*raw);
  std::string name = std::move(call->cmd);
  if (name.starts_with("plugin:")) {
    auto grant = self->context_.capability.authorize(name, self->context_.main_window.label, true);
    if (!grant) {
      answer->finish(fail(grant.error()));
      return TRUE;
    }
    // The window's own commands take their arguments as a value, read by the same strict reader.
    auto args = json::parse(call->args);
    if (!args) {
      answer->finish(fail("invalid args for command " + name + ": " + args.error()));
      return TRUE;
    }
    if (const auto* dup = json::Node(*args).first_duplicate_within()) {
      answer->finish(fail("invalid args for command " + name + ": " + json::duplicate_field(dup->key)));
      return TRUE;
    }
    self->run_plugin(name, *grant, nlohmann::json(args->value()), answer);
    return TRUE;
  }
  auto done = [answer](Result<std::string> r) { answer->finish(std::move(r)); };
  if (body) {
    self->sink_.invoke_with_body(std::move(name), std::string(call->args), std::move(*body), done);
  } else {
    self->sink_.invoke(std::move(name), std::string(call->args), done);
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

#ifdef KALVORO_TEST_OVERRIDES
// Prints the page into the test folder as a PDF without the system dialog, so a journey can read
// what the printer would get. The file is named after the document title (the name the system
// dialog would propose) and appears, complete, only when the print job has ended.
void Shell::on_print_to_file(WebKitUserContentManager*, WebKitJavascriptResult* message, gpointer p) {
  auto* self = static_cast<Shell*>(p);
  if (!self->view_ || !self->page_is_ours()) return;
  WebKitPrintOperation* operation = webkit_print_operation_new(self->view_);
  // The title the page has just set; the view learns of it only a moment later.
  JSCValue* value = webkit_javascript_result_get_js_value(message);
  char* title = jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr;
  std::string name = title && *title ? title : "print";
  g_free(title);
  if (name.size() > 200) name.resize(200);
  for (char& c : name) {
    if (c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20) c = '_';
  }
  if (name.front() == '.') name.insert(name.begin(), '_');
  const std::filesystem::path final_path = std::filesystem::path(self->print_dir_) / (name + ".pdf");
  const std::filesystem::path partial = std::filesystem::path(self->print_dir_) / (name + ".pdf.part");

  GtkPrintSettings* settings = gtk_print_settings_new();
  // The file printer is named in the desktop's language, as the toolkit itself names it.
  gtk_print_settings_set_printer(settings, g_dgettext("gtk30", "Print to File"));
  gtk_print_settings_set(settings, GTK_PRINT_SETTINGS_OUTPUT_FILE_FORMAT, "pdf");
  gchar* uri = g_filename_to_uri(partial.c_str(), nullptr, nullptr);
  gtk_print_settings_set(settings, GTK_PRINT_SETTINGS_OUTPUT_URI, uri);
  g_free(uri);
  GtkPageSetup* page = gtk_page_setup_new();
  GtkPaperSize* a4 = gtk_paper_size_new(GTK_PAPER_NAME_A4);
  gtk_page_setup_set_paper_size_and_default_margins(page, a4);
  gtk_paper_size_free(a4);
  webkit_print_operation_set_print_settings(operation, settings);
  webkit_print_operation_set_page_setup(operation, page);
  g_object_unref(settings);
  g_object_unref(page);

  struct Job {
    std::filesystem::path partial, final_path;
  };
  auto* job = new Job{partial, final_path};
  g_signal_connect_data(
      operation, "finished", G_CALLBACK(+[](WebKitPrintOperation* op, gpointer j) {
        auto* job = static_cast<Job*>(j);
        std::error_code ec;
        std::filesystem::rename(job->partial, job->final_path, ec);
        if (ec) std::fprintf(stderr, "kalvoro: printing to %s: %s\n", job->final_path.c_str(), ec.message().c_str());
        g_object_unref(op);
      }),
      job, +[](gpointer j, GClosure*) { delete static_cast<Job*>(j); }, GConnectFlags{});
  g_signal_connect(operation, "failed", G_CALLBACK(+[](WebKitPrintOperation*, GError* error, gpointer) {
                     std::fprintf(stderr, "kalvoro: printing failed: %s\n", error ? error->message : "unknown error");
                   }),
                   nullptr);
  webkit_print_operation_print(operation);
}
#endif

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

ShellExit run_shell(main::ApplicationContext context, main::CommandSink& sink, ShellOptions options,
                    std::shared_ptr<main::PickedPaths> picked) {
  Shell shell(std::move(context), sink, std::move(options), std::move(picked));
  return shell.run();
}

}  // namespace kalvoro::shell
