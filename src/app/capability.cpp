/*
 * Builds a fixed table of granted commands and decides from it what a page may call.
 * for_main_window() expands the groups into keyed grants and attaches URL scopes to the http ones;
 * authorize() looks a name up and hands back pointers to the scopes that apply. check_url() then
 * tests an address against those scopes through url_pattern_matches(), so authorize() has to come
 * first to supply the GrantedCall.
 */
#include "app/capability.hpp"

#include <initializer_list>

#include "gateway/text_bounds.hpp"

namespace kalvoro::main {
namespace {

struct Group {
  std::string_view name;
  std::initializer_list<std::string_view> commands;
};

// 134 granted names in 17 groups.
const Group kGroups[] = {
    {"app", {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "supports_multiple_windows",
             "version", "shell_version"}},
    {"event", {"emit", "emit_to", "listen", "unlisten"}},
    {"window",
     {"activity_name", "available_monitors", "current_monitor", "cursor_position", "get_all_windows", "inner_position",
      "inner_size", "internal_toggle_maximize", "is_always_on_top", "is_closable", "is_decorated", "is_enabled",
      "is_focused", "is_fullscreen", "is_maximizable", "is_maximized", "is_minimizable", "is_minimized", "is_resizable",
      "is_visible", "monitor_from_point", "outer_position", "outer_size", "primary_monitor", "scale_factor",
      "scene_identifier", "theme", "title"}},
    {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
    {"menu", {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup",
              "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
              "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon",
              "set_text", "text"}},
    {"tray", {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
              "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip",
              "set_visible"}},
    {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
    {"path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}},
    {"resources", {"close"}},
    {"deep-link", {"get_current"}},
    {"dialog", {"message", "open", "save"}},
    {"fs", {"exists", "mkdir", "read_dir", "read_file", "read_text_file", "read_text_file_lines",
            "read_text_file_lines_next", "write_text_file", "scope-app-index", "scope-app-recursive", "read_file"}},
    {"http", {"fetch", "fetch_cancel", "fetch_cancel_body", "fetch_read_body", "fetch_send"}},
    {"notification", {"batch", "cancel", "check_permissions", "create_channel", "delete_channel", "get_active",
                      "get_pending", "is_permission_granted", "list_channels", "notify", "permission_state",
                      "register_action_types", "register_listener", "remove_active", "request_permission", "show",
                      "notify"}},
    {"process", {"exit", "restart"}},
    {"shell", {"open"}},
    {"updater", {"check", "download", "download_and_install", "install"}},
};

struct ParsedUrl {
  std::string scheme, host, port, path;
};

// Splits a URL into its parts, or answers none without a scheme or a host, or with an "@" before
// the path. After the "://", "API.x:8443/v1?q=1" gives host "api.x", port "8443" and path
// "/v1?q=1": the host is lower-cased, the scheme is not, and the path keeps its query and
// fragment.
std::optional<ParsedUrl> parse_url(std::string_view url) {
  auto colon = url.find("://");
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  ParsedUrl p;
  p.scheme = std::string(url.substr(0, colon));
  auto rest = url.substr(colon + 3);
  auto slash = rest.find_first_of("/?#");
  auto authority = rest.substr(0, slash);
  if (authority.find('@') != std::string_view::npos) return std::nullopt;  // no credentials in scoped URLs
  auto pc = authority.rfind(':');
  if (pc != std::string_view::npos) {
    p.port = std::string(authority.substr(pc + 1));
    authority = authority.substr(0, pc);
  }
  if (authority.empty()) return std::nullopt;
  for (char c : authority) p.host += static_cast<char>((c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c);
  p.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  return p;
}

// Matches the whole text, trying each possible length for a "*", including none. "*.x" matches
// "a.b.x" once the star has taken "a.b", but not "x" alone, since the dot must be there. A star
// also crosses "/" and ".", so "**" matches the same texts as "*".
bool glob(std::string_view pat, std::string_view text) {
  if (pat.empty()) return text.empty();
  if (pat.front() == '*') {
    for (std::size_t i = 0; i <= text.size(); ++i) {
      if (glob(pat.substr(1), text.substr(i))) return true;
    }
    return false;
  }
  return !text.empty() && pat.front() == text.front() && glob(pat.substr(1), text.substr(1));
}

}  // namespace

bool url_pattern_matches(std::string_view pattern, std::string_view url) {
  auto pat = parse_url(pattern);
  auto u = parse_url(url);
  if (!pat || !u) return false;
  if (pat->scheme != u->scheme) return false;
  // Filling in the default port makes an https URL with port 443 equal to one that names none. For
  // schemes other than http and https the default is empty, so a port has to be named on both
  // sides or on neither.
  std::string_view default_port = u->scheme == "https" ? "443" : u->scheme == "http" ? "80" : "";
  std::string_view port = u->port.empty() ? default_port : std::string_view(u->port);
  std::string_view want_port = pat->port.empty() ? default_port : std::string_view(pat->port);
  if (port != want_port) return false;
  if (!glob(pat->host, u->host)) return false;
  // Looked up in the raw pattern because parse_url() reports "/" for a missing path too, which
  // would hide the difference between "any path" and "the root only".
  bool pattern_has_path = pattern.find('/', pattern.find("://") + 3) != std::string_view::npos;
  if (!pattern_has_path || pat->path == "/**") return true;
  // Query and fragment take no part in the match: "/v1?q=1" is compared as "/v1".
  auto path = u->path.substr(0, u->path.find_first_of("?#"));
  return glob(pat->path, path);
}

Capability Capability::for_main_window(std::string_view api_host, std::string_view maker_domain) {
  Capability c;
  for (const auto& g : kGroups) {
    for (auto cmd : g.commands) {
      Grant grant{"main", std::nullopt};
      if (g.name == "http") {
        static const std::map<std::string_view, int> kScopes = {
            {"fetch", 1}, {"fetch_cancel", 2}, {"fetch_send", 3}, {"fetch_read_body", 4}, {"fetch_cancel_body", 5}};
        // at() throws for a name that isn't in the map, so a command added to the http group also
        // needs a number here, and the loop that fills command_scopes_ has to reach that number.
        grant.scope = kScopes.at(cmd);
      }
      c.grants_["plugin:" + std::string(g.name) + "|" + std::string(cmd)].push_back(grant);
    }
  }
  Scope http;
  std::string api = "https://" + std::string(api_host);
  // Covers the subdomains at any depth, but not the maker domain itself, because the pattern
  // requires the dot.
  std::string sub = "https://*." + std::string(maker_domain);
  for (const auto& u : {api, api + "/**", sub, sub + "/**"}) http.allow.push_back({{"url", u}});
  for (int i = 1; i <= 5; ++i) c.command_scopes_[i] = http;
  // An entry with empty lists still gives fs calls a non-null plugin_scope; the other groups leave
  // it null.
  c.plugin_scopes_["fs"] = Scope{};
  return c;
}

// A grant counts when its window equals the label exactly. The result points into this object's
// scope maps, so it must not outlive the Capability. An unknown name, a foreign origin and a wrong
// window get the same refusal text.
Result<GrantedCall> Capability::authorize(std::string_view name, std::string_view window_label,
                                          bool from_own_origin) const {
  auto denied = [&] { return fail("Command " + quoted_command_name(name) + " not allowed by ACL"); };
  auto it = grants_.find(name);
  if (it == grants_.end() || !from_own_origin) return denied();
  GrantedCall call;
  bool any = false;
  for (const auto& g : it->second) {
    if (g.window != window_label) continue;
    any = true;
    if (g.scope) call.command_scopes.push_back(&command_scopes_.at(*g.scope));
  }
  if (!any) return denied();
  auto bar = name.find('|');
  // 7 is the length of "plugin:". In "plugin:fs|exists" the bar is at 9, so two characters from 7
  // on give "fs". The name was found in grants_, whose keys are all built in this form, so the bar
  // is there.
  auto group = name.substr(7, bar - 7);
  if (auto ps = plugin_scopes_.find(group); ps != plugin_scopes_.end()) call.plugin_scope = &ps->second;
  return call;
}

// A matching deny entry refuses at once, even if an earlier scope has already allowed the URL.
// Otherwise one matching allow entry in any of the scopes is enough. A call without command scopes
// is refused for every URL, and an entry without "url" matches nothing because an empty pattern
// doesn't parse.
Status Capability::check_url(const GrantedCall& call, std::string_view url) {
  bool allowed = false;
  for (const auto* s : call.command_scopes) {
    for (const auto& d : s->deny) {
      if (url_pattern_matches(d.value("url", ""), url)) return fail("url not allowed on the configured scope: " + std::string(url));
    }
    for (const auto& a : s->allow) allowed = allowed || url_pattern_matches(a.value("url", ""), url);
  }
  if (!allowed) return fail("url not allowed on the configured scope: " + std::string(url));
  return ok();
}

Status Capability::check_path(const GrantedCall& call, std::string_view path) {
  // The page reads and writes picked files through the program's own commands; the file-system
  // scope admits nothing, so no path passes whatever the grant.
  (void)call;
  return fail("forbidden path: " + std::string(path));
}

}  // namespace kalvoro::main
