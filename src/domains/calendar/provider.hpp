#pragma once
// What the two pushers share: the queue row a push reads, an appointment's event content, how a
// provider request is sent and its answer read, and the failures a provider request can end in.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "domains/calendar/endpoints.hpp"
#include "net/http.hpp"

namespace kalvoro::calendar_sync {

using Json = nlohmann::ordered_json;

// One pending link with what the push needs of its appointment and patient; the appointment and
// patient columns are all null when the appointment row is gone.
struct CalendarQueueRow {
  std::string id;
  std::string sync_status;
  std::optional<std::string> external_event_id;
  std::optional<std::string> external_calendar_id;
  std::optional<std::string> etag;
  std::optional<std::string> date;
  std::optional<std::string> start_time;
  std::optional<std::string> end_time;
  std::optional<std::string> appointment_type;
  std::optional<std::string> notes;
  std::optional<std::int64_t> appt_deleted;
  std::optional<std::string> appt_status;
  std::optional<std::string> first_name;
  std::optional<std::string> last_name;

  // Pending removal, or its appointment is gone, deleted or cancelled.
  bool is_removal() const;
};

struct CalendarError {
  enum class Kind { RateLimited, Unauthorized, EtagPreconditionFailed, EventNotFound, Transient, Other };
  Kind kind = Kind::Other;
  std::uint64_t retry_after_secs = 0;  // RateLimited
  std::string message;                 // Transient and Other

  static CalendarError rate_limited(std::uint64_t secs) { return {Kind::RateLimited, secs, {}}; }
  static CalendarError other(std::string m) { return {Kind::Other, 0, std::move(m)}; }
  static CalendarError transient(std::string m) { return {Kind::Transient, 0, std::move(m)}; }
  bool is(Kind k) const { return kind == k; }
  // No answer arrived at all: the connection, TLS or the time limit failed.
  bool is_request_failure() const { return kind == Kind::Other && message.starts_with("request:"); }
  // What the user sees in a link's last error and in command errors.
  std::string display() const;
};

template <class T>
using CalendarResult = std::expected<T, CalendarError>;

// The first `n` characters (not bytes) of a UTF-8 text, a character never cut in two.
std::string first_chars(std::string_view text, std::size_t n);

// Seconds of a Retry-After value: visible ASCII, then a decimal number of seconds with an optional
// "+", fitting 64 bits; anything else (a date, a negative or fractional number, none) is 30.
std::uint64_t retry_after_seconds(const std::optional<std::string>& header);

// The provider's answer as a JSON value (null for an empty 2xx body) or its failure.
CalendarResult<Json> classify_calendar_response(const net::HttpResponse& response);

struct EventRef {
  std::string id;
  std::optional<std::string> etag;
};
// The event's id and optional tag: "@odata.etag" when present (used only when a text), else "etag".
CalendarResult<EventRef> parse_event_response(const Json& value);

// The id ("primary" when none) percent-encoded for a path: letters, digits and "-._~" stay.
std::string encode_calendar_id(const std::optional<std::string>& id);
// An event id in a path, with the same rule.
std::string encode_path_segment(std::string_view id);

struct EventText {
  std::string title;
  std::optional<std::string> description;
};
// Busy: the product's name and nothing else. Full: the patient's name (the product's name when
// blank) and the appointment type and notes. A type stored as one of the interface's codes
// ("consultation", "follow-up", ...) is written in the practice's words in `language` ("es" for
// Spanish, else English); a type the practice named itself is written as stored.
EventText calendar_event_title(const CalendarQueueRow& row, bool full, std::string_view language = "en");

// The words of an appointment type code in the language, or the type as given.
std::string appointment_type_words(std::string_view type, std::string_view language);

// "<date>T<time>:00", joined without any check.
std::string event_time(const std::optional<std::string>& date, const std::optional<std::string>& time);

// One provider request: a new client with the request limit, the bearer token, a JSON body when
// given and extra headers; "request: <transport error>" when no answer arrived.
struct CalendarRequest {
  std::string method = "GET";
  std::string url;
  std::optional<Json> body;
  std::vector<std::pair<std::string, std::string>> headers;
};
CalendarResult<Json> send_calendar_request(const CalendarEndpoints& endpoints, std::string_view access_token,
                                           const CalendarRequest& request);

}  // namespace kalvoro::calendar_sync
