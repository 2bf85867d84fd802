#pragma once
// Which of the shell's built-in and plugin commands the page of window "main" may call, and on what.
// The program's own commands are not here: they go to the command gateway, which checks the member's
// permissions. Fixed at build time.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.hpp"

namespace kalvoro::main {

struct Scope {
  std::vector<nlohmann::json> allow;
  std::vector<nlohmann::json> deny;
};

struct Grant {
  std::string window;          // label pattern
  std::optional<int> scope;    // command scope number
};

// The scopes a granted call runs with.
struct GrantedCall {
  std::vector<const Scope*> command_scopes;
  const Scope* plugin_scope = nullptr;
};

class Capability {
 public:
  // The capability of window "main" for the given cloud API host and maker domain.
  static Capability for_main_window(std::string_view api_host, std::string_view maker_domain);

  // Names look like "plugin:<group>|<command>". Refuses with "Command <name> not allowed by ACL" a name
  // with no grant for this window, or any call from a page not served by the shell itself.
  Result<GrantedCall> authorize(std::string_view name, std::string_view window_label, bool from_own_origin) const;

  // The HTTP plugin's check of a URL against the call's scopes; the error is the refusal text.
  static Status check_url(const GrantedCall& call, std::string_view url);
  // The file-system plugin's check of a path against the plugin-wide scope (which admits nothing).
  static Status check_path(const GrantedCall& call, std::string_view path);

  std::size_t grant_count() const { return grants_.size(); }
  bool is_granted(std::string_view name) const { return grants_.contains(std::string(name)); }

 private:
  std::map<std::string, std::vector<Grant>, std::less<>> grants_;
  std::map<int, Scope> command_scopes_;
  std::map<std::string, Scope, std::less<>> plugin_scopes_;
};

// WHATWG-style URL pattern match as the scopes use it: "*" stands for any text in the host, "/**" for
// any path, and a pattern without a path admits any path.
bool url_pattern_matches(std::string_view pattern, std::string_view url);

}  // namespace kalvoro::main
