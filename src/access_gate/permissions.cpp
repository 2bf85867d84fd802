/*
 * Turns the free-form permission strings stored for a role into a set of catalogue permissions, or
 * into unrestricted access. role_access looks for the unrestricted words first and hands the other
 * lists to resolve_role_permissions, which normalises the entries, expands area grants, adds view
 * permissions and drops what the catalogue lacks. KNOWN_PERMISSIONS is the one source of truth: it
 * drives the expansion, the final filter and the display order. The functions keep no state
 * between calls.
 */
#include "access_gate/permissions.hpp"

#include <algorithm>

namespace kalvoro::access_gate {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

// Only A-Z are folded: stored lists come from our own screens and peers, and a Unicode fold could
// map a foreign letter onto a permission name.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

bool is_known_permission(std::string_view permission) {
  return std::find(KNOWN_PERMISSIONS.begin(), KNOWN_PERMISSIONS.end(), permission) != KNOWN_PERMISSIONS.end();
}

std::string_view permission_area(std::string_view permission) {
  auto colon = permission.find(':');
  return colon == std::string_view::npos ? permission : permission.substr(0, colon);
}

void grant_area_permissions(std::string_view area, PermissionSet& set) {
  for (auto p : KNOWN_PERMISSIONS) {
    if (permission_area(p) == area) set.emplace(p);
  }
}

PermissionSet resolve_role_permissions(std::span<const std::string> entries) {
  PermissionSet set;
  for (const auto& entry : entries) {
    std::string l = ascii_lower(trim(entry));
    if (is_known_permission(l)) {
      // An exact match wins before the colon is looked at. The move empties l, so the continue
      // must follow.
      set.insert(std::move(l));
      continue;
    }
    auto colon = l.find(':');
    if (colon == std::string::npos) continue;
    std::string area = l.substr(0, colon);
    std::string_view action = std::string_view(l).substr(colon + 1);
    if (action == "all" || action == "write") {
      grant_area_permissions(area, set);
      // Prescriptions have no broad grant implied by their own name here; a records grant carries
      // them along, so "records:write" also yields "prescriptions:edit".
      if (area == "records") grant_area_permissions("prescriptions", set);
    } else if (action == "read") {
      // The area is still unchecked: "foo:read" puts "foo:view" in the set until the erase_if
      // below removes it.
      set.insert(area + ":view");
      if (area == "records") set.insert("prescriptions:view");
    }
  }
  // Every granted permission brings the view permission of its area.
  PermissionSet views;
  // Views are gathered in a second set so that the loop does not insert into the set it walks.
  // "billing:edit" adds "billing:view", while "users:manage" adds nothing because the catalogue
  // has no "users:view".
  for (const auto& p : set) {
    std::string view = std::string(permission_area(p)) + ":view";
    if (is_known_permission(view)) views.insert(std::move(view));
  }
  set.merge(views);
  std::erase_if(set, [](const std::string& p) { return !is_known_permission(p); });
  return set;
}

EffectiveAccess role_access(std::span<const std::string> entries) {
  for (const auto& entry : entries) {
    std::string l = ascii_lower(trim(entry));
    // The whole list is scanned before resolving, so the position of the word does not matter. An
    // empty list reaches the resolver and gives an empty set, which is restricted access, not
    // nullopt.
    if (l == "all" || l == "admin") return std::nullopt;
  }
  return resolve_role_permissions(entries);
}

std::vector<std::string> in_catalogue_order(const PermissionSet& set) {
  std::vector<std::string> out;
  for (auto p : KNOWN_PERMISSIONS) {
    if (set.contains(p)) out.emplace_back(p);
  }
  return out;
}

}  // namespace kalvoro::access_gate
