// The plugin commands the page uses, run on the GTK main thread after the capability check.
#include <atomic>
#include <filesystem>
#include <boost/asio/post.hpp>

#include "app/open_rule.hpp"
#include "shell/shell.hpp"
#include "shell/shell_internal.hpp"

namespace kalvoro::shell {
namespace {

using json = nlohmann::json;

// File names on Linux need not be valid UTF-8, and a plain dump() throws on bad bytes. With
// replace, such bytes become the replacement character and the page still gets an answer.
std::string dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// Plugin calls carry their options either flat or under "options".
const json& options_of(const json& args) {
  // The result is a reference into args, so args has to outlive it. An "options" that is not an
  // object is passed over and args itself is read.
  if (args.contains("options") && args["options"].is_object()) return args["options"];
  return args;
}

// A value of the wrong type counts as missing: {"title": 5} gives the fallback, not an error.
std::string str(const json& j, const char* key, std::string fallback = {}) {
  if (j.is_object() && j.contains(key) && j[key].is_string()) return j[key].get<std::string>();
  return fallback;
}

// Only a JSON true counts; 1 and "true" both read as false.
bool flag(const json& j, const char* key) { return j.is_object() && j.contains(key) && j[key].is_boolean() && j[key].get<bool>(); }

// The member's bearer from {"headers": {"Authorization": "Bearer …"}} (or a list of pairs).
std::optional<std::string> bearer_of(const json& args) {
  const json& o = options_of(args);
  if (!o.contains("headers")) return std::nullopt;
  // The header name matches in any letter case, but the scheme must be spelled "Bearer " with its
  // one space. Those 7 characters are cut off, so "Bearer abc" gives "abc" and "bearer abc" gives
  // nothing.
  auto take = [](const std::string& key, const json& value) -> std::optional<std::string> {
    std::string k = key;
    for (auto& c : k) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (k != "authorization" || !value.is_string()) return std::nullopt;
    std::string v = value;
    if (v.rfind("Bearer ", 0) == 0) return v.substr(7);
    return std::nullopt;
  };
  const json& h = o["headers"];
  if (h.is_object()) {
    // The first header that yields a token wins; one with another scheme is passed over and the
    // search goes on.
    for (auto it = h.begin(); it != h.end(); ++it) {
      if (auto b = take(it.key(), it.value())) return b;
    }
  } else if (h.is_array()) {
    for (const auto& pair : h) {
      // The key is checked here because take() converts it to a string, which would throw on a
      // number. Malformed pairs are skipped.
      if (pair.is_array() && pair.size() == 2 && pair[0].is_string()) {
        if (auto b = take(pair[0], pair[1])) return b;
      }
    }
  }
  return std::nullopt;
}

// Ids are handed out but not recorded: unlisten below answers null without looking one up, and
// delivery does not depend on them.
std::atomic<int> g_next_listener{1};

// What a file dialog needs after plugin_dialog has returned. It is allocated when the dialog is
// set up and deleted by the response handler, which also finishes the reply.
struct DialogRun {
  Shell* shell;
  ReplyPtr reply;
  bool multiple;
  std::shared_ptr<main::PickedPaths> picked;
  bool save;
};

}  // namespace

// Expects "plugin:group|command", already authorised by on_message, whose grant the fs and http
// branches check against. For "plugin:dialog|open" the bar is at 13, so the group is the 6
// characters from 7, "dialog", and the command is "open".
void Shell::run_plugin(const std::string& name, const main::GrantedCall& grant, json args, ReplyPtr reply) {
  auto bar = name.find('|');
  std::string group = name.substr(7, bar - 7);
  std::string cmd = name.substr(bar + 1);
  const auto& id = context_.identity;
  // Both helpers capture by reference, so they may be called only before this method returns. Work
  // that answers later has to hold its own copy of reply.
  auto answer = [&](const json& j) { reply->finish(dump(j)); };
  auto unavailable = [&] { reply->finish(fail(name + " is not available in this program")); };

  if (group == "app") {
    if (cmd == "version") return answer(id.version);
    if (cmd == "name") return answer(id.product_name);
    if (cmd == "identifier") return answer(id.identifier);
    if (cmd == "shell_version") {
      return answer(std::to_string(webkit_get_major_version()) + "." + std::to_string(webkit_get_minor_version()) + "." +
                    std::to_string(webkit_get_micro_version()));
    }
    if (cmd == "supports_multiple_windows") return answer(false);
    if (cmd == "bundle_type" || cmd == "register_listener" || cmd == "remove_listener") return answer(nullptr);
    return unavailable();
  }
  if (group == "event") {
    // Commands of this group other than listen and unlisten go on to the emit code below.
    if (cmd == "listen") return answer(g_next_listener++);
    if (cmd == "unlisten") return answer(nullptr);
    // The page's own events come back through the same push path as the system's.
    std::string event = str(args, "event");
    if (event.empty()) return reply->finish(fail("invalid args `event` for command `" + cmd + "`: missing field"));
    // A missing payload is sent as null, so listeners still get an event object with both fields.
    emit(event, args.contains("payload") ? nlohmann::ordered_json(args["payload"]) : nlohmann::ordered_json());
    return answer(nullptr);
  }
  if (group == "deep-link" && cmd == "get_current") {
    json links = json::array();
    // Starts at 1 because entry 0 is the program's own name. These are the links of this process's
    // launch; one from a second launch reaches the page as an event instead.
    for (std::size_t i = 1; i < options_.launch_args.size(); ++i) {
      if (options_.launch_args[i].rfind("kalvoro://", 0) == 0) links.push_back(options_.launch_args[i]);
    }
    // Without a link the page gets null, not an empty list.
    return answer(links.empty() ? json(nullptr) : links);
  }
  if (group == "dialog") return plugin_dialog(cmd, args, reply);
  if (group == "shell" && cmd == "open") return plugin_shell_open(args, reply);
  if (group == "notification") return plugin_notification(cmd, args, reply);
  if (group == "process") return plugin_process(cmd, args, reply);
  if (group == "updater") return plugin_updater(cmd, args, reply);
  if (group == "fs") {
    // The path is checked first, so a refused one gets the capability's reason and a permitted one
    // gets the "not available" text. Both end as errors.
    auto checked = main::Capability::check_path(grant, str(args, "path"));
    if (!checked) return reply->finish(fail(checked.error()));
    return unavailable();
  }
  if (group == "http") {
    std::string url = str(args, "url");
    // The address may stand at the top level or inside "clientConfig"; the top level wins if both
    // are given.
    if (url.empty() && args.contains("clientConfig")) url = str(args["clientConfig"], "url");
    auto checked = main::Capability::check_url(grant, url);
    if (!checked) return reply->finish(fail(checked.error()));
    // The page's network traffic goes through the program's own commands.
    return unavailable();
  }
  if (group == "window") {
    // The window's destroy handler sets window_ to null, so a call that comes in after closing
    // gets an error instead of touching a dead widget.
    GtkWindow* w = window_ ? GTK_WINDOW(window_) : nullptr;
    if (!w) return reply->finish(fail("window not found"));
    if (cmd == "title") return answer(gtk_window_get_title(w) ? gtk_window_get_title(w) : "");
    // GTK's gboolean is an int; without the cast the page would get 1 or 0 instead of true or
    // false.
    if (cmd == "is_maximized") return answer(static_cast<bool>(gtk_window_is_maximized(w)));
    if (cmd == "is_visible") return answer(static_cast<bool>(gtk_widget_get_visible(window_)));
    if (cmd == "is_focused") return answer(static_cast<bool>(gtk_window_is_active(w)));
    if (cmd == "is_resizable") return answer(static_cast<bool>(gtk_window_get_resizable(w)));
    if (cmd == "is_decorated") return answer(static_cast<bool>(gtk_window_get_decorated(w)));
    if (cmd == "is_closable") return answer(static_cast<bool>(gtk_window_get_deletable(w)));
    if (cmd == "inner_size" || cmd == "outer_size") {
      int width = 0, height = 0;
      gtk_window_get_size(w, &width, &height);
      int scale = gtk_widget_get_scale_factor(window_);
      // GTK measures in logical pixels and the answer is in device pixels: 1280 x 800 at scale 2
      // gives 2560 x 1600.
      return answer({{"width", width * scale}, {"height", height * scale}});
    }
    if (cmd == "scale_factor") return answer(gtk_widget_get_scale_factor(window_));
    if (cmd == "internal_toggle_maximize") {
      if (gtk_window_is_maximized(w)) {
        gtk_window_unmaximize(w);
      } else {
        gtk_window_maximize(w);
      }
      return answer(nullptr);
    }
    return unavailable();
  }
  return unavailable();
}

// Returns as soon as the dialog is shown, without a nested main loop; the reply is finished later
// by the response handler. Unknown commands fail before a dialog is made.
void Shell::plugin_dialog(const std::string& cmd, const json& args, ReplyPtr reply) {
  const json& o = options_of(args);
  GtkWindow* parent = window_ ? GTK_WINDOW(window_) : nullptr;
  if (cmd == "message") {
    std::string kind = str(o, "kind", "info");
    GtkMessageType type = kind == "error" ? GTK_MESSAGE_ERROR : kind == "warning" ? GTK_MESSAGE_WARNING : GTK_MESSAGE_INFO;
    std::string text = str(args, "message", str(o, "message"));
    // The text goes in through "%s", so a percent sign in the page's message is not read as a
    // format.
    GtkWidget* d = gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, type, GTK_BUTTONS_OK, "%s", text.c_str());
    std::string title = str(o, "title");
    if (!title.empty()) gtk_window_set_title(GTK_WINDOW(d), title.c_str());
    // Keeps the reply alive while the dialog is open. If the last reference went away on return,
    // Reply's destructor would answer with an error before the user had responded.
    auto* keep = new ReplyPtr(reply);
    g_signal_connect(d, "response", G_CALLBACK(+[](GtkDialog* dlg, gint, gpointer p) {
                       auto* r = static_cast<ReplyPtr*>(p);
                       (*r)->finish(std::string("true"));
                       delete r;
                       gtk_widget_destroy(GTK_WIDGET(dlg));
                     }),
                     keep);
    gtk_widget_show(d);
    return;
  }
  if (cmd != "open" && cmd != "save") return reply->finish(fail("plugin:dialog|" + cmd + " is not available in this program"));

  bool save = cmd == "save";
  // "directory" and "multiple" count only for open; a save dialog ignores them and picks one file
  // name.
  bool directory = !save && flag(o, "directory");
  bool multiple = !save && flag(o, "multiple");
  GtkFileChooserAction action = save ? GTK_FILE_CHOOSER_ACTION_SAVE
                                     : directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
  std::string title = str(o, "title", save ? "Save" : "Open");
  GtkFileChooserNative* d =
      gtk_file_chooser_native_new(title.c_str(), parent, action, save ? "_Save" : "_Open", "_Cancel");
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(d);
  gtk_file_chooser_set_select_multiple(chooser, multiple);
  if (save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  if (o.contains("filters") && o["filters"].is_array()) {
    for (const auto& f : o["filters"]) {
      if (!f.is_object() || !f.contains("extensions") || !f["extensions"].is_array()) continue;
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, str(f, "name", "Files").c_str());
      for (const auto& e : f["extensions"]) {
        if (!e.is_string()) continue;
        std::string ext = e;
        gtk_file_filter_add_pattern(filter, ("*." + ext).c_str());
        std::string upper = ext;
        for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        // Patterns are case-sensitive, so "pdf" adds both *.pdf and *.PDF. An extension with no
        // letters to raise, such as "7", adds just one.
        if (upper != ext) gtk_file_filter_add_pattern(filter, ("*." + upper).c_str());
      }
      gtk_file_chooser_add_filter(chooser, filter);
    }
  }
  std::string default_path = str(o, "defaultPath");
  if (!default_path.empty()) {
    std::filesystem::path dp(default_path);
    std::error_code ec;
    // An existing folder is opened as it is. Otherwise the path is split: /data/report.pdf opens
    // /data if that exists, and a save dialog also proposes "report.pdf". A bare "report.pdf" sets
    // only the name. With the error code a failed lookup reads as false instead of throwing.
    if (std::filesystem::is_directory(dp, ec)) {
      gtk_file_chooser_set_current_folder(chooser, dp.c_str());
    } else {
      if (dp.has_parent_path() && std::filesystem::is_directory(dp.parent_path(), ec)) {
        gtk_file_chooser_set_current_folder(chooser, dp.parent_path().c_str());
      }
      if (save) gtk_file_chooser_set_current_name(chooser, dp.filename().c_str());
    }
  }
  auto* run = new DialogRun{this, reply, multiple, picked_, save};
  g_signal_connect(d, "response", G_CALLBACK(+[](GtkNativeDialog* dlg, gint response, gpointer p) {
                     auto* r = static_cast<DialogRun*>(p);
                     // Stays null unless the user accepts, so the page sees a cancelled dialog as
                     // null, not as an error.
                     json result = nullptr;
                     if (response == GTK_RESPONSE_ACCEPT) {
                       json paths = json::array();
                       // The caller owns both the list and its strings. Each name is recorded and
                       // copied into the JSON before it is freed, and the list cells go last.
                       GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dlg));
                       for (GSList* it = files; it; it = it->next) {
                         auto* f = static_cast<char*>(it->data);
                         // The file commands accept only what a dialog returned.
                         if (r->picked) r->picked->record(f, r->save ? main::PickedFor::Writing : main::PickedFor::Reading);
                         paths.push_back(f);
                         g_free(f);
                       }
                       g_slist_free(files);
                       // With "multiple" the answer is a list even for one file; without it, the
                       // path itself as a string.
                       if (r->multiple) {
                         result = paths;
                       } else if (!paths.empty()) {
                         result = paths[0];
                       }
                     }
                     // Answered only after the paths are recorded, so a file command the page
                     // sends on receiving the reply already finds its path there.
                     r->reply->finish(dump(result));
                     delete r;
                     // A native dialog is not owned by GTK as a toplevel widget is; this drops the
                     // reference its creation returned.
                     g_object_unref(dlg);
                   }),
                   run);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(d), TRUE);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(d));
}

// Calls done exactly once, before returning, whichever way it ends. Page links, new windows and
// the shell plugin all come through here, so the target check at the top covers them all.
void Shell::open_externally(const std::string& target, const std::function<void(Status)>& done) {
  auto checked = main::check_open_target(target, main::attachments_open_dir());
  if (!checked) return done(fail(checked.error()));
  std::string uri = checked->value;
  if (checked->kind == main::OpenTarget::Kind::File) {
    // The launcher below takes a URI, so a file path is converted and escaped, a space becoming
    // %20. The conversion gives null for a path that is not absolute.
    gchar* u = g_filename_to_uri(checked->value.c_str(), nullptr, nullptr);
    if (!u) return done(fail("Could not open " + checked->value));
    uri = u;
    g_free(u);
  }
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) return done(ok());
  std::string gio_error = error ? error->message : "no handler";
  // Also resets error to null, which the spawn call below requires of the pointer it is given.
  g_clear_error(&error);
  // Without a GIO handler, the desktop opener; arguments as a list, never through a shell.
  const char* argv[] = {"xdg-open", checked->value.c_str(), nullptr};
  // Success means only that the opener was started; its own exit status is not seen.
  if (g_spawn_async(nullptr, const_cast<char**>(argv), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, &error)) {
    return done(ok());
  }
  std::string spawn_error = error ? error->message : "";
  g_clear_error(&error);
  done(fail("Could not open " + checked->value + ": " + gio_error + (spawn_error.empty() ? "" : "; " + spawn_error)));
}

void Shell::plugin_shell_open(const json& args, ReplyPtr reply) {
  // A missing path goes on as an empty string, and check_open_target decides about it.
  std::string path = str(args, "path");
  open_externally(path, [reply](Status s) {
    if (s) {
      reply->finish(std::string("null"));
    } else {
      reply->finish(fail(s.error()));
    }
  });
}

void Shell::send_notification(const std::string& title, const std::string& body) {
  GNotification* n = g_notification_new(title.c_str());
  if (!body.empty()) g_notification_set_body(n, body.c_str());
  // With a null id a notification does not replace an earlier one. The application keeps no claim
  // on the caller's reference, so it is released afterwards.
  g_application_send_notification(G_APPLICATION(app_), nullptr, n);
  g_object_unref(n);
}

void Shell::plugin_notification(const std::string& cmd, const json& args, ReplyPtr reply) {
  if (cmd == "is_permission_granted") return reply->finish(std::string("true"));
  // The inner quotes are needed: the page runs JSON.parse on the reply, and a bare word granted
  // would not parse.
  if (cmd == "request_permission" || cmd == "permission_state") return reply->finish(std::string("\"granted\""));
  if (cmd == "notify" || cmd == "show") {
    const json& o = options_of(args);
    std::string title = str(o, "title");
    if (title.empty()) return reply->finish(fail("invalid args `title` for command `notify`: missing field"));
    send_notification(title, str(o, "body"));
    return reply->finish(std::string("null"));
  }
  reply->finish(fail("plugin:notification|" + cmd + " is not available in this program"));
}

void Shell::plugin_process(const std::string& cmd, const json& args, ReplyPtr reply) {
  if (cmd == "exit") {
    // A missing or non-integer code ends with 0: 3 stays 3, while "3" and 3.5 give 0.
    int code = args.contains("code") && args["code"].is_number_integer() ? args["code"].get<int>() : 0;
    // The answer goes first because quit() destroys the window and with it the view that receives
    // it.
    reply->finish(std::string("null"));
    run_on_main([this, code] { quit(ShellExit{code, false}); });
    return;
  }
  if (cmd != "restart") return reply->finish(fail("plugin:process|" + cmd + " is not available in this program"));
  reply->finish(std::string("null"));
  // The true asks for a restart. quit() only records this, keeping the first request if there are
  // several, and run() returns it to its caller.
  run_on_main([this] { quit(ShellExit{0, true}); });
}

void Shell::plugin_updater(const std::string& cmd, const json& args, ReplyPtr reply) {
  auto bearer = bearer_of(args);
  // Shared so that the posted job keeps the updater alive after this method has returned.
  auto updater = std::make_shared<main::Updater>(context_, main::make_curl_getter());
  auto pending = pending_update_;
  if (cmd == "check") {
    if (!options_.blocking) return reply->finish(fail("Updates cannot be checked in this program"));
    // The check uses the network, so it runs on the blocking executor and the window stays
    // responsive. Finishing the reply from there is allowed, since finish() moves its work to the
    // main thread.
    boost::asio::post(options_.blocking, [updater, bearer, pending, reply] {
      auto r = updater->check(bearer);
      if (!r) return reply->finish(fail(r.error()));
      // The found update is stored on the main thread, where download_and_install also reads it,
      // so no lock is needed. A check that finds nothing empties the slot, and an install after it
      // is refused.
      run_on_main([pending, info = *r, reply] {
        *pending = info;
        if (!info) return reply->finish(std::string("null"));
        reply->finish(dump(json{{"available", true},
                                {"currentVersion", info->current_version},
                                {"version", info->version},
                                {"date", info->date},
                                {"body", info->notes}}));
      });
    });
    return;
  }
  if (cmd == "download_and_install") {
    if (!*pending) return reply->finish(fail("No update has been found yet: check for updates first."));
    // A copy, so a later check that rewrites the slot cannot change what the running job installs.
    auto info = **pending;
    std::error_code ec;
    // The link names the file of the running program. It is read before the job starts, because
    // once that file is replaced Linux reports the old path marked as deleted.
    auto target = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return reply->finish(fail("Could not find the running program: " + ec.message()));
    if (!options_.blocking) return reply->finish(fail("Updates cannot be installed in this program"));
    boost::asio::post(options_.blocking, [updater, bearer, info, target, reply] {
      auto r = updater->download_and_install(info, bearer, target);
      if (!r) return reply->finish(fail(r.error()));
      // Sent only once the updater has reported success. This method does not restart the program;
      // the page can ask for that through the process commands.
      reply->finish(std::string("null"));
    });
    return;
  }
  reply->finish(fail("plugin:updater|" + cmd + " is not available in this program; use download_and_install"));
}

}  // namespace kalvoro::shell
