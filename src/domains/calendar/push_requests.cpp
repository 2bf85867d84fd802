/*
 * Builds the addresses and JSON bodies for the two calendar providers and runs create, update,
 * read, delete and list through send_calendar_request. Each operation chooses its path by
 * provider, sends one request and reduces the answer to an EventRef, a list of calendars or plain
 * success. Whatever is not Google is treated as Microsoft. Failures pass through with their kind
 * unchanged, except that deleting a missing event succeeds.
 */
#include "domains/calendar/push_requests.hpp"

#include "core/json.hpp"

namespace kalvoro::calendar_sync {

namespace {

bool google(CalendarProvider p) { return p == CalendarProvider::Google; }

// With no calendar given, Google gets the id "primary" from encode_calendar_id, while Microsoft
// gets the address without a calendar part. Ids are percent-encoded, so a "/" inside one becomes
// "%2F" and cannot split the path.
std::string events_path(CalendarProvider p, const CalendarEndpoints& e, const std::optional<std::string>& calendar) {
  if (google(p)) return e.google.api_base + "/calendars/" + encode_calendar_id(calendar) + "/events";
  if (calendar) return e.microsoft.api_base + "/me/calendars/" + encode_path_segment(*calendar) + "/events";
  return e.microsoft.api_base + "/me/events";
}

std::string event_path(CalendarProvider p, const CalendarEndpoints& e, const std::optional<std::string>& calendar,
                       std::string_view event_id) {
  if (google(p)) return events_path(p, e, calendar) + "/" + encode_path_segment(event_id);
  // Microsoft events are addressed by id directly under the user, so the calendar argument has no
  // effect here.
  return e.microsoft.api_base + "/me/events/" + encode_path_segment(event_id);
}

// A 2xx answer with an empty body arrives as a JSON null and so ends in the "event response
// missing id" failure.
CalendarResult<EventRef> event_answer(CalendarResult<Json> answer) {
  if (!answer) return std::unexpected(answer.error());
  return parse_event_response(*answer);
}

}  // namespace

Json event_body(CalendarProvider p, const CalendarQueueRow& row, const EventText& text, std::string_view tz) {
  const Json start{{"dateTime", event_time(row.date, row.start_time)}, {"timeZone", tz}};
  const Json end{{"dateTime", event_time(row.date, row.end_time)}, {"timeZone", tz}};
  // A missing description is sent as an empty text, not left out: a PATCH leaves absent fields
  // unchanged, so older notes would otherwise stay in the event after the text is reduced to busy
  // only.
  const std::string description = text.description.value_or("");
  if (google(p)) {
    // "opaque" here and "busy" below both mark the time as taken in the user's calendar.
    return Json{{"summary", text.title}, {"description", description}, {"start", start}, {"end", end},
                {"transparency", "opaque"}};
  }
  return Json{{"subject", text.title},
              {"body", Json{{"contentType", "text"}, {"content", description}}},
              {"start", start},
              {"end", end},
              {"showAs", "busy"}};
}

// event_body puts no id of its own in the body, so calling this twice for one appointment asks for
// two events. The returned id must be kept for later updates and deletion.
CalendarResult<EventRef> create_event(CalendarProvider p, const CalendarEndpoints& e, std::string_view token,
                                      const std::optional<std::string>& calendar, const Json& body) {
  return event_answer(send_calendar_request(e, token, {"POST", events_path(p, e, calendar), body, {}}));
}

CalendarResult<EventRef> update_event(CalendarProvider p, const CalendarEndpoints& e, std::string_view token,
                                      const std::optional<std::string>& calendar, std::string_view event_id,
                                      const Json& body, const std::optional<std::string>& etag) {
  CalendarRequest r{"PATCH", event_path(p, e, calendar, event_id), body, {}};
  // With If-Match the provider refuses the change with 412 if the event has another tag by now,
  // which comes back as EtagPreconditionFailed. Without a tag the update overwrites whatever is
  // there.
  if (etag) r.headers.emplace_back("If-Match", *etag);
  return event_answer(send_calendar_request(e, token, r));
}

CalendarResult<EventRef> read_event(CalendarProvider p, const CalendarEndpoints& e, std::string_view token,
                                    const std::optional<std::string>& calendar, std::string_view event_id) {
  return event_answer(send_calendar_request(e, token, {"GET", event_path(p, e, calendar, event_id), std::nullopt, {}}));
}

CalendarResult<void> delete_event(CalendarProvider p, const CalendarEndpoints& e, std::string_view token,
                                  const std::optional<std::string>& calendar, std::string_view event_id) {
  auto answer = send_calendar_request(e, token, {"DELETE", event_path(p, e, calendar, event_id), std::nullopt, {}});
  // A 404 or 410 means the event is already gone, which is the state wanted, so a repeated
  // deletion succeeds. No tag is sent, so an event edited at the provider is deleted as well.
  if (!answer && !answer.error().is(CalendarError::Kind::EventNotFound)) return std::unexpected(answer.error());
  return {};
}

// Entries without a text id are skipped, and an answer of another shape gives an empty list, not
// an error.
std::vector<CalendarListItem> calendars_from_answer(CalendarProvider p, const Json& answer) {
  std::vector<CalendarListItem> out;
  if (!answer.is_object()) return out;
  auto list = answer.find(google(p) ? "items" : "value");
  if (list == answer.end() || !list->is_array()) return out;
  for (const auto& el : *list) {
    if (!el.is_object()) continue;
    auto id = el.find("id");
    if (id == el.end() || !id->is_string()) continue;
    CalendarListItem item;
    item.id = id->get<std::string>();
    if (google(p)) {
      auto summary = el.find("summary");
      // A Google calendar without a text summary is listed under its id, whereas a Microsoft one
      // without a name is left out below.
      item.name = summary != el.end() && summary->is_string() ? summary->get<std::string>() : item.id;
      auto primary = el.find("primary");
      item.is_default = primary != el.end() && primary->is_boolean() && primary->get<bool>();
    } else {
      auto name = el.find("name");
      if (name == el.end() || !name->is_string()) continue;
      item.name = name->get<std::string>();
      auto def = el.find("isDefaultCalendar");
      // A flag that is missing or not a boolean counts as false; get<bool> would throw on another
      // type, so the type is tested first.
      item.is_default = def != el.end() && def->is_boolean() && def->get<bool>();
    }
    out.push_back(std::move(item));
  }
  return out;
}

CalendarResult<std::vector<CalendarListItem>> list_calendars(CalendarProvider p, const CalendarEndpoints& e,
                                                             std::string_view token) {
  const std::string url = google(p) ? e.google.api_base + "/users/me/calendarList" : e.microsoft.api_base + "/me/calendars";
  auto answer = send_calendar_request(e, token, {"GET", url, std::nullopt, {}});
  if (!answer) return std::unexpected(answer.error());
  return calendars_from_answer(p, *answer);
}

}  // namespace kalvoro::calendar_sync
