/*
 * Reads the calendar push's configuration for this device and turns missing values into fixed
 * defaults, so most callers get a usable answer instead of an error. Plain values go through
 * read_setting, and per-provider ones first through provider_setting_key; secrets go through the
 * keyring under kCalendarService, with the account chosen by provider. No result is kept between
 * calls: each one reads the database, the keyring or the system again, so a changed setting counts
 * from the next call.
 */
#include "domains/calendar/settings.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "core/codec.hpp"
#include "core/keyring.hpp"
#include "core/text_fold.hpp"
#include "database/device_settings.hpp"

#ifndef KALVORO_GOOGLE_CALENDAR_CLIENT_ID
#error "KALVORO_GOOGLE_CALENDAR_CLIENT_ID is set by cmake/calendar.cmake"
#endif

namespace kalvoro::calendar_sync {

namespace fs = std::filesystem;

std::string trim(std::string_view text) { return db::trim_unicode_space(text); }

std::string_view provider_text(CalendarProvider p) { return p == CalendarProvider::Google ? "google" : "microsoft"; }

CalendarProvider other_provider(CalendarProvider p) {
  return p == CalendarProvider::Google ? CalendarProvider::Microsoft : CalendarProvider::Google;
}

// These names are the keys of stored entries: with a renamed one, an existing sign-in would read
// as absent.
std::string_view refresh_token_account(CalendarProvider p) {
  return p == CalendarProvider::Google ? "google-refresh-token" : "ms-refresh-token";
}

std::string_view account_name_account(CalendarProvider p) {
  return p == CalendarProvider::Google ? "google-account-username" : "ms-account-username";
}

std::string_view provider_scope(CalendarProvider p) {
  if (p == CalendarProvider::Google) {
    return "openid email https://www.googleapis.com/auth/calendar.events "
           "https://www.googleapis.com/auth/calendar.calendarlist.readonly";
  }
  // Microsoft issues a refresh token only when offline_access is asked for, and the drain lives on
  // that token.
  return "openid profile offline_access Calendars.ReadWrite";
}

std::optional<CalendarProvider> parse_calendar_provider(std::string_view text) {
  if (text == "google") return CalendarProvider::Google;
  if (text == "microsoft") return CalendarProvider::Microsoft;
  return std::nullopt;
}

Result<CalendarProvider> parse_provider_arg(const std::optional<std::string>& text, CalendarProvider fallback) {
  if (!text) return fallback;
  if (auto p = parse_calendar_provider(trim(*text))) return *p;
  return fail("Unknown calendar provider: " + *text);
}

// For "calendar_id" this gives "calendar_id" with Microsoft and "calendar_id_google" with Google,
// so both providers' values are kept side by side when the user switches.
std::string provider_setting_key(std::string_view base, CalendarProvider p) {
  std::string key(base);
  if (p == CalendarProvider::Google) key += "_google";
  return key;
}

std::optional<std::string> read_setting(const db::PoolHandle& pool, std::string_view key) {
  auto v = db::device_settings::get_device_setting(pool, key);
  if (!v) return std::nullopt;
  return *v;
}

std::optional<std::string> read_calendar_setting(const db::PoolHandle& pool, std::string_view base, CalendarProvider p) {
  return read_setting(pool, provider_setting_key(base, p));
}

CalendarProvider read_calendar_provider(const db::PoolHandle& pool) {
  auto stored = read_setting(pool, "calendar_provider");
  return stored && trim(*stored) == "google" ? CalendarProvider::Google : CalendarProvider::Microsoft;
}

// An empty optional equals no string, so a missing setting or a failed read means off. Nothing is
// trimmed: " 1" is off too.
bool is_calendar_sync_enabled(const db::PoolHandle& pool) { return read_setting(pool, "calendar_sync_enabled") == "1"; }

bool full_detail(const db::PoolHandle& pool) { return read_setting(pool, "calendar_detail_level") == "full"; }

std::string calendar_language(const db::PoolHandle& pool) {
  return read_setting(pool, "calendar_language") == "es" ? "es" : "en";
}

namespace {

// A zone name the system's database knows: a relative path of letters, digits and "_+-/" naming a
// file under the zoneinfo folder.
bool known_zone(std::string_view name) {
  // Checked before the join below: an absolute name would replace the zoneinfo folder in the path,
  // and ".." would climb out of it.
  if (name.empty() || name.size() > 64 || name.front() == '/' || name.find("..") != std::string_view::npos) return false;
  for (char c : name) {
    const bool fits = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                      c == '+' || c == '-' || c == '/';
    if (!fits) return false;
  }
  std::error_code ec;
  // A folder such as "Europe" is refused because it is no regular file. With the error code, a
  // failed lookup answers false instead of throwing.
  return fs::is_regular_file(fs::path("/usr/share/zoneinfo") / std::string(name), ec);
}

}  // namespace

std::optional<std::string> system_time_zone_name() {
  // A TZ value that names no known zone, such as a POSIX rule with commas, does not end the
  // search; the next sources are tried.
  if (const char* tz = std::getenv("TZ"); tz && *tz) {
    std::string_view name(tz);
    // POSIX allows a leading colon: ":Europe/Madrid" is looked up as "Europe/Madrid".
    if (name.front() == ':') name.remove_prefix(1);
    if (known_zone(name)) return std::string(name);
  }
  std::error_code ec;
  if (fs::is_symlink("/etc/localtime", ec)) {
    const std::string target = fs::read_symlink("/etc/localtime", ec).string();
    if (auto at = target.find("zoneinfo/"); !ec && at != std::string::npos) {
      // 9 is the length of "zoneinfo/". In "/usr/share/zoneinfo/Europe/Madrid" the match is at 11,
      // so the name starts at 20: "Europe/Madrid".
      std::string name = target.substr(at + 9);
      if (known_zone(name)) return name;
    }
  }
  std::ifstream in("/etc/timezone");
  std::string line;
  if (in && std::getline(in, line)) {
    line = trim(line);
    if (known_zone(line)) return line;
  }
  return std::nullopt;
}

std::string read_calendar_tz(const db::PoolHandle& pool) {
  if (auto stored = read_setting(pool, "calendar_tz"); stored && !trim(*stored).empty()) return *stored;
  if (auto system = system_time_zone_name()) return *system;
  return "UTC";
}

SecretRead read_calendar_secret(crypto::Keyring& keyring, std::string_view account) {
  auto bytes = crypto::keyring_get_bytes(keyring, kCalendarService, account);
  if (!bytes) {
    // Only a missing entry counts as absent. Other keyring errors become Unreadable, so a caller
    // can tell "not signed in" from "could not look".
    if (bytes.error().kind == crypto::KeyringErrorKind::NotFound) return {SecretRead::Kind::Absent, {}};
    return {SecretRead::Kind::Unreadable, {}};
  }
  std::string text(bytes->begin(), bytes->end());
  if (!is_valid_utf8(text)) return {SecretRead::Kind::Unreadable, {}};
  if (text.empty()) return {SecretRead::Kind::Absent, {}};
  return {SecretRead::Kind::Present, std::move(text)};
}

Status store_calendar_secret(crypto::Keyring& keyring, std::string_view account, std::string_view text) {
  auto stored = crypto::keyring_set_bytes(keyring, kCalendarService, account, as_bytes(text));
  if (!stored) return fail(stored.error().text());
  return ok();
}

void delete_calendar_secret(crypto::Keyring& keyring, std::string_view account) {
  (void)crypto::keyring_delete(keyring, kCalendarService, account);
}

// A blank first value counts as missing: "  " and "abc" give "abc", while " x " and "abc" give
// "x".
std::optional<std::string> first_non_empty(const std::optional<std::string>& a, std::string_view b) {
  if (a) {
    if (auto t = trim(*a); !t.empty()) return t;
  }
  if (auto t = trim(b); !t.empty()) return t;
  return std::nullopt;
}

std::string_view built_in_google_client_id() { return KALVORO_GOOGLE_CALENDAR_CLIENT_ID; }

std::optional<std::string> resolve_calendar_client_id(const db::PoolHandle& pool, CalendarProvider p) {
  const auto stored = read_calendar_setting(pool, "calendar_client_id", p);
  // Microsoft passes an empty fallback, so without a stored id the result is none.
  return first_non_empty(stored, p == CalendarProvider::Google ? built_in_google_client_id() : std::string_view());
}

Result<std::string> setup_required_error(std::string_view client_id, CalendarProvider p) {
  auto id = trim(client_id);
  if (!id.empty()) return id;
  return fail("CALENDAR_SETUP_REQUIRED: no " + std::string(provider_text(p)) +
              " client id is configured on this device.");
}

}  // namespace kalvoro::calendar_sync
