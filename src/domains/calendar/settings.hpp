#pragma once
// The calendar push is configured per device: plain values are device settings of the open database,
// secrets (refresh tokens, account names) live only in the keyring. A provider is connected on this
// device when its refresh-token entry holds a text.
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "store/pool.hpp"

namespace kalvoro::crypto {
class Keyring;
}

namespace kalvoro::calendar_sync {

// Microsoft comes first and is what a missing or unreadable stored provider means.
enum class CalendarProvider { Microsoft, Google };

inline constexpr std::string_view kCalendarService = "com.talmerin.kalvoro.calendar";

// "microsoft" / "google": in settings, link rows, command arguments and messages.
std::string_view provider_text(CalendarProvider p);
CalendarProvider other_provider(CalendarProvider p);
std::string_view refresh_token_account(CalendarProvider p);  // "ms-refresh-token" / "google-refresh-token"
std::string_view account_name_account(CalendarProvider p);   // "ms-account-username" / "google-account-username"
// The OAuth scope, sent alike in the authorization request, the code exchange and every refresh.
std::string_view provider_scope(CalendarProvider p);

// Exact and case-sensitive: "google", "microsoft", else none.
std::optional<CalendarProvider> parse_calendar_provider(std::string_view text);
// Absent gives the fallback; a present text is trimmed and parsed, else "Unknown calendar provider:
// <value>" with the value as received.
Result<CalendarProvider> parse_provider_arg(const std::optional<std::string>& text, CalendarProvider fallback);

// The stored key of a per-provider setting: the base key for Microsoft, "<base>_google" for Google.
std::string provider_setting_key(std::string_view base, CalendarProvider p);

// Device settings read as the push reads them: a failed read is absent.
std::optional<std::string> read_setting(const db::PoolHandle& pool, std::string_view key);
std::optional<std::string> read_calendar_setting(const db::PoolHandle& pool, std::string_view base, CalendarProvider p);
// "calendar_provider" trimmed: "google" is Google, anything else (absent, unreadable) Microsoft.
CalendarProvider read_calendar_provider(const db::PoolHandle& pool);
// "calendar_sync_enabled" is exactly "1".
bool is_calendar_sync_enabled(const db::PoolHandle& pool);
// "calendar_detail_level" exactly "full" is full; anything else busy.
bool full_detail(const db::PoolHandle& pool);

// The language the events' words are written in ("calendar_language", one per device): "es" when
// stored so, else "en". The page stores the interface language there.
std::string calendar_language(const db::PoolHandle& pool);

// The zone events are written in: the stored "calendar_tz" when not blank (as stored), else the
// system's zone name, else "UTC".
std::string read_calendar_tz(const db::PoolHandle& pool);
// The system's IANA zone name (TZ, the target of /etc/localtime, /etc/timezone), if it can be told.
std::optional<std::string> system_time_zone_name();

// A keyring entry of the calendar service, read as text: present, absent (missing or empty) or
// unreadable (backend failure, stored value not decodable or not UTF-8). A failure carries no text.
struct SecretRead {
  enum class Kind { Present, Absent, Unreadable };
  Kind kind = Kind::Absent;
  std::string text;
  bool present() const { return kind == Kind::Present; }
};
SecretRead read_calendar_secret(crypto::Keyring& keyring, std::string_view account);
// Stores the text's bytes; the keyring's own error text on failure.
Status store_calendar_secret(crypto::Keyring& keyring, std::string_view account, std::string_view text);
// Deletes the entry; a missing one is no error; failures are ignored.
void delete_calendar_secret(crypto::Keyring& keyring, std::string_view account);

// The first of the two whose trimmed form is not empty, trimmed.
std::optional<std::string> first_non_empty(const std::optional<std::string>& a, std::string_view b);

// The Google client id this build carries (a build configuration value).
std::string_view built_in_google_client_id();
// The stored per-provider "calendar_client_id" when not blank, else Google's built-in id; Microsoft
// has one only when the practice stored it.
std::optional<std::string> resolve_calendar_client_id(const db::PoolHandle& pool, CalendarProvider p);
// The trimmed id, or "CALENDAR_SETUP_REQUIRED: no <provider> client id is configured on this device."
Result<std::string> setup_required_error(std::string_view client_id, CalendarProvider p);

// Without Unicode white space at either end.
std::string trim(std::string_view text);

}  // namespace kalvoro::calendar_sync
