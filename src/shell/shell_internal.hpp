#pragma once
// Shared between the window code and the plugin commands; GTK main thread only unless noted.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/updater.hpp"
#include "core/events.hpp"
#include "app/app_config.hpp"
#include "gateway/command_sink.hpp"
#include "gateway/picked_paths.hpp"
#include "shell/shell_options.hpp"

namespace kalvoro::shell {

// Runs fn on the GTK main thread (at once when already there). Any thread.
void run_on_main(std::function<void()> fn);

// One pending answer to the page. Finishing it from any thread marshals to the main thread.
class Reply {
 public:
  Reply(WebKitScriptMessageReply* reply, JSCContext* js);
  Reply(Reply&&) noexcept;
  Reply(const Reply&) = delete;
  ~Reply();
  // `json` is the result as JSON text.
  void finish(Result<std::string> json);

 private:
  WebKitScriptMessageReply* reply_;
  JSCContext* js_;
};
using ReplyPtr = std::shared_ptr<Reply>;

class Shell {
 public:
  Shell(main::ApplicationContext context, main::CommandSink& sink, ShellOptions options,
        std::shared_ptr<main::PickedPaths> picked);
  ShellExit run();

  // Any thread.
  void emit(std::string name, nlohmann::ordered_json payload);

  // Plugin commands ("plugin:<group>|<command>"), after the capability check.
  void run_plugin(const std::string& name, const main::GrantedCall& grant, nlohmann::json args, ReplyPtr reply);

  const main::ApplicationContext& context() const { return context_; }

 private:
  static void on_startup(GApplication*, gpointer self);
  static void on_activate(GApplication*, gpointer self);
  static int on_command_line(GApplication*, GApplicationCommandLine* cmdline, gpointer self);
  static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer self);
  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType, gpointer self);
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer self);
  static gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest*, gpointer self);
  static gboolean on_show_notification(WebKitWebView*, WebKitNotification*, gpointer self);
  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession*, gpointer self);
  static WebKitWebView* on_automation_create_web_view(WebKitAutomationSession*, gpointer self);
#ifdef KALVORO_TEST_OVERRIDES
  static void on_print_to_file(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer self);
  std::string print_dir_;
#endif

  WebKitWebView* create_web_view();
 public:
  // Main thread.
  void raise_main_window();
  void focus_main_window();

 private:
  void create_main_window();
  bool page_is_ours() const;
  // Ends the window the way closing it does (the window goes, then the event loop), so that the
  // program entry stops its work in order before the process exits or starts again.
  void quit(ShellExit how);
  // After the renderer ended too often: the window says so and how to start again, in place of the page.
  void show_renderer_notice();
  void open_externally(const std::string& target, const std::function<void(Status)>& done);

  // Plugin groups.
  void plugin_dialog(const std::string& cmd, const nlohmann::json& args, ReplyPtr reply);
  void plugin_shell_open(const nlohmann::json& args, ReplyPtr reply);
  void plugin_notification(const std::string& cmd, const nlohmann::json& args, ReplyPtr reply);
  void plugin_process(const std::string& cmd, const nlohmann::json& args, ReplyPtr reply);
  void plugin_updater(const std::string& cmd, const nlohmann::json& args, ReplyPtr reply);
  void send_notification(const std::string& title, const std::string& body);

  main::ApplicationContext context_;
  main::CommandSink& sink_;
  ShellOptions options_;
  std::shared_ptr<main::PickedPaths> picked_;
  GtkApplication* app_ = nullptr;
  WebKitWebContext* web_context_ = nullptr;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  std::shared_ptr<std::optional<main::UpdateInfo>> pending_update_ = std::make_shared<std::optional<main::UpdateInfo>>();
  std::optional<ShellExit> exit_;
  bool page_stopped_ = false;
};

}  // namespace kalvoro::shell
