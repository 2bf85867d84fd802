#pragma once
// The requests of the two calendar services the push makes: an appointment's event body, and
// create, update, read back and delete of one event; plus the account's calendars. Ids in paths are
// percent-encoded, so an id can neither end its segment nor add to the address.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "domains/calendar/provider.hpp"

namespace kalvoro::calendar_sync {

// The event body of the provider: exactly the members each service is sent.
Json event_body(CalendarProvider p, const CalendarQueueRow& row, const EventText& text, std::string_view tz);

// Creates the event in `calendar` (Google: "primary" when none; Microsoft: the account's default
// calendar when none).
CalendarResult<EventRef> create_event(CalendarProvider p, const CalendarEndpoints& e, std::string_view token,
                                      const std::optional<std::string>& calendar, const Json& body);
// Updates the event, sending "If-Match" with the tag when there is one. Microsoft addresses events
// by id alone; Google within their calendar.
CalendarResult<EventRef> update_event(CalendarProvider p, const CalendarEndpoints& e, std::string_view token,
                                      const std::optional<std::string>& calendar, std::string_view event_id,
                                      const Json& body, const std::optional<std::string>& etag);
CalendarResult<EventRef> read_event(CalendarProvider p, const CalendarEndpoints& e, std::string_view token,
                                    const std::optional<std::string>& calendar, std::string_view event_id);
// An event already gone counts as deleted.
CalendarResult<void> delete_event(CalendarProvider p, const CalendarEndpoints& e, std::string_view token,
                                  const std::optional<std::string>& calendar, std::string_view event_id);

struct CalendarListItem {
  std::string id;
  std::string name;
  bool is_default = false;
  KALVORO_JSON_RECORD(CalendarListItem, id, name, is_default)
};
// The first page of the account's calendars, in the provider's order.
CalendarResult<std::vector<CalendarListItem>> list_calendars(CalendarProvider p, const CalendarEndpoints& e,
                                                             std::string_view token);
// The list read from a calendar-list answer (elements of another shape are skipped).
std::vector<CalendarListItem> calendars_from_answer(CalendarProvider p, const Json& answer);

}  // namespace kalvoro::calendar_sync
