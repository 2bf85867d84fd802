/*
 * Turns queue rows into event text and times, sends one request at a time to a calendar API, and
 * sorts each outcome into a JSON value or a CalendarError kind. send_calendar_request builds the
 * HTTP request, maps transport failures itself and hands any reply to classify_calendar_response.
 * The caller then reads the JSON, for an event with parse_event_response. No state is kept between
 * calls, and nothing here waits or retries: the error kind and retry_after_secs carry what a
 * caller needs to decide that.
 */
#include "domains/calendar/provider.hpp"

#include <array>
#include <cctype>
#include <charconv>

#include "core/codec.hpp"
#include "core/json.hpp"

namespace kalvoro::calendar_sync {

namespace {

// Used both when Retry-After is missing or unreadable and for a 403 that reports a quota, where
// the header is not consulted.
constexpr std::uint64_t kDefaultRetrySecs = 30;

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  // std::tolower is undefined for negative values other than EOF, so bytes above 0x7f must pass
  // through unsigned char first.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// An empty text counts as blank too, since find_first_not_of then finds nothing.
bool blank(std::string_view s) {
  return s.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos;
}

}  // namespace

std::string first_chars(std::string_view text, std::size_t n) {
  std::size_t i = 0, count = 0;
  while (i < text.size() && count < n) {
    const auto c = static_cast<unsigned char>(text[i]);
    // The lead byte gives the character's length. A byte that cannot lead a sequence counts as one
    // character of one byte, so malformed text still moves forward and the loop ends.
    const std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
    // The step is capped at the bytes left, so a sequence cut off at the end of the text cannot
    // push i past it. For "añb" and n = 2, i goes 0, 1, 3 and the result is the three bytes of
    // "añ".
    i += std::min(len, text.size() - i);
    ++count;
  }
  return std::string(text.substr(0, i));
}

bool CalendarQueueRow::is_removal() const {
  // A null date stands for the missing appointment row, whose columns are then all null. A null
  // appt_deleted or appt_status does not by itself make a removal.
  return sync_status == "pending_delete" || !date || (appt_deleted && *appt_deleted != 0) || appt_status == "cancelled";
}

std::string CalendarError::display() const {
  switch (kind) {
    case Kind::RateLimited:
      return "calendar rate limited, retry after " + std::to_string(retry_after_secs) + "s";
    case Kind::Unauthorized:
      return "calendar unauthorized";
    case Kind::EtagPreconditionFailed:
      return "calendar etag precondition failed";
    case Kind::EventNotFound:
      return "calendar event not found";
    case Kind::Transient:
      return "calendar server error (transient): " + message;
    case Kind::Other:
      break;
  }
  return "calendar error: " + message;
}

// The whole value must be readable or the default applies: "120" and "+120" give 120, while "++5",
// "1.5" and "5 " give 30. Zero is accepted and returned as 0.
std::uint64_t retry_after_seconds(const std::optional<std::string>& header) {
  if (!header) return kDefaultRetrySecs;
  for (unsigned char c : *header) {
    if (!(c == '\t' || (c >= 0x20 && c <= 0x7e))) return kDefaultRetrySecs;
  }
  std::string_view v = *header;
  // std::from_chars does not accept a leading plus sign, so it is taken off here; a second one
  // fails the digit check below.
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return kDefaultRetrySecs;
  for (char c : v) {
    if (c < '0' || c > '9') return kDefaultRetrySecs;
  }
  std::uint64_t secs = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), secs);
  // The digits are already checked, so this catches a number too large for 64 bits, which also
  // falls back to the default.
  if (ec != std::errc() || end != v.data() + v.size()) return kDefaultRetrySecs;
  return secs;
}

// The order of the checks matters. Statuses that decide the outcome alone come before the
// body_error check, so a 404 or 429 with a broken body keeps its meaning. The rest need the body,
// either to tell kinds of 403 apart or to quote it in the message.
CalendarResult<Json> classify_calendar_response(const net::HttpResponse& response) {
  const long status = response.status;
  if (status == 401) return std::unexpected(CalendarError{CalendarError::Kind::Unauthorized, 0, {}});
  if (status == 404 || status == 410) return std::unexpected(CalendarError{CalendarError::Kind::EventNotFound, 0, {}});
  if (status == 412) return std::unexpected(CalendarError{CalendarError::Kind::EtagPreconditionFailed, 0, {}});
  if (status == 429) return std::unexpected(CalendarError::rate_limited(retry_after_seconds(response.header("Retry-After"))));
  // A reply whose body broke off is no answer: what the provider did is unknown, so it is retried.
  if (response.body_error) return std::unexpected(CalendarError::other("request: " + response.body_error->detail));
  const std::string body = net::decode_body_text(response.body, response.content_type);
  // Runs only on the failing paths that quote the body, and keeps at most 300 characters of it so
  // a long error page does not fill the message.
  const auto detail = [&] { return net::status_with_reason(status) + ": " + first_chars(body, 300); };
  // A 403 can mean a used-up quota or a real refusal, and only the body tells which. The search
  // ignores case, so "rateLimitExceeded" and "userRateLimitExceeded" both match; any other 403
  // falls through to Other.
  if (status == 403) {
    const auto lowered = ascii_lower(body);
    if (lowered.find("ratelimitexceeded") != std::string::npos || lowered.find("quotaexceeded") != std::string::npos)
      return std::unexpected(CalendarError::rate_limited(kDefaultRetrySecs));
  }
  if ((status >= 500 && status <= 599) || status == 408) return std::unexpected(CalendarError::transient(detail()));
  if (status >= 200 && status <= 299) {
    // A successful answer may have no content, as a deletion often does; parsing the empty text
    // would turn that success into an error.
    if (blank(body)) return Json(nullptr);
    auto doc = json::parse(body);
    if (!doc) return std::unexpected(CalendarError::other("parse: " + doc.error()));
    return doc->value();
  }
  return std::unexpected(CalendarError::other(detail()));
}

CalendarResult<EventRef> parse_event_response(const Json& value) {
  if (!value.is_object()) return std::unexpected(CalendarError::other("event response missing id"));
  auto id = value.find("id");
  if (id == value.end() || !id->is_string()) return std::unexpected(CalendarError::other("event response missing id"));
  EventRef ref{id->get<std::string>(), std::nullopt};
  // The presence of "@odata.etag" alone picks the branch: with a null there and "etag" set to "x",
  // the result has no tag.
  if (auto odata = value.find("@odata.etag"); odata != value.end()) {
    if (odata->is_string()) ref.etag = odata->get<std::string>();
  } else if (auto etag = value.find("etag"); etag != value.end() && etag->is_string()) {
    ref.etag = etag->get<std::string>();
  }
  return ref;
}

std::string encode_path_segment(std::string_view id) { return percent_encode(id); }

std::string encode_calendar_id(const std::optional<std::string>& id) {
  return encode_path_segment(id ? std::string_view(*id) : std::string_view("primary"));
}

std::string appointment_type_words(std::string_view type, std::string_view language) {
  struct Words {
    std::string_view code, en, es;
  };
  // The codes the booking form stores, and the spellings of the sample practice.
  static constexpr std::array<Words, 9> kWords{{
      {"consultation", "Consultation", "Consulta"},
      {"follow-up", "Follow-up", "Seguimiento"},
      {"follow_up", "Follow-up", "Seguimiento"},
      {"procedure", "Procedure", "Procedimiento"},
      {"emergency", "Emergency", "Urgencia"},
      {"checkup", "Check-up", "Revisión"},
      {"check_up", "Check-up", "Revisión"},
      {"therapy", "Therapy", "Terapia"},
      {"other", "Other", "Otro"},
  }};
  // Codes are compared exactly, case included. An empty type matches none and comes back empty,
  // which calendar_event_title relies on to leave the line out.
  for (const auto& w : kWords)
    if (w.code == type) return std::string(language == "es" ? w.es : w.en);
  return std::string(type);
}

EventText calendar_event_title(const CalendarQueueRow& row, bool full, std::string_view language) {
  if (!full) return {"Kalvoro", std::nullopt};
  EventText out;
  // The space is added even when one name is missing, and the trim below removes it: a null first
  // name and "Ruiz" give " Ruiz", start 1, last 4, length 4.
  std::string name = row.first_name.value_or("") + " " + row.last_name.value_or("");
  const auto start = name.find_first_not_of(" \t\r\n\f\v");
  if (start == std::string::npos) {
    out.title = "Kalvoro";
  } else {
    out.title = name.substr(start, name.find_last_not_of(" \t\r\n\f\v") - start + 1);
  }
  std::string description = appointment_type_words(row.appointment_type.value_or(""), language);
  // Notes of white space alone are dropped, but other notes are added untrimmed. The line break
  // goes in only when a type stands before them.
  if (row.notes && !blank(*row.notes)) {
    if (!description.empty()) description += "\n";
    description += *row.notes;
  }
  if (!description.empty()) out.description = std::move(description);
  return out;
}

std::string event_time(const std::optional<std::string>& date, const std::optional<std::string>& time) {
  // "2025-03-04" and "09:30" give "2025-03-04T09:30:00". The text carries no offset, so the time
  // zone has to travel beside it.
  return date.value_or("") + "T" + time.value_or("") + ":00";
}

CalendarResult<Json> send_calendar_request(const CalendarEndpoints& endpoints, std::string_view access_token,
                                           const CalendarRequest& request) {
  net::HttpRequest r;
  r.method = request.method;
  r.url = request.url;
  r.headers.emplace_back("Authorization", "Bearer " + std::string(access_token));
  if (request.body) {
    r.headers.emplace_back("Content-Type", "application/json");
    r.body = request.body->dump();
  }
  // Added after the standard headers, without replacing one of the same name.
  for (const auto& h : request.headers) r.headers.push_back(h);
  net::HttpOptions options;
  options.total_limit = endpoints.request_limit;
  options.ca_file = endpoints.ca_file;
  // A calendar API never sends the push elsewhere; a redirect is answered as it came.
  options.redirects.max_redirects = 0;
  auto reply = net::send_http(r, options);
  if (!reply) {
    if (reply.error().kind == net::HttpErrorKind::Init)
      return std::unexpected(CalendarError::other("build client: " + reply.error().detail));
    // Nothing was sent (a stored tag the protocol cannot carry, say): retrying would not help.
    if (reply.error().kind == net::HttpErrorKind::InvalidRequest)
      return std::unexpected(CalendarError::other("invalid request: " + reply.error().detail));
    // The "request:" prefix is what CalendarError::is_request_failure tests for, so rewording it
    // changes how callers see the failure. The two prefixes above do not start with it and stay
    // outside that test.
    return std::unexpected(CalendarError::other("request: " + reply.error().detail));
  }
  return classify_calendar_response(*reply);
}

}  // namespace kalvoro::calendar_sync
