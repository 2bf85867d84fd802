// What the two pushers share: how a provider's answer is read into a value or a failure, the event
// read back, ids in paths, and an appointment's title, description and body at both detail levels.
#include <gtest/gtest.h>

#include "domains/calendar/provider.hpp"
#include "domains/calendar/push_requests.hpp"

namespace kalvoro::calendar_sync {
namespace {

// Folds both outcomes into one string, so a table of cases can compare values and failures alike:
// a null value shows as "value null", a failure as its display text.
std::string show(const CalendarResult<Json>& r) {
  if (r) return "value " + r->dump();
  return r.error().display();
}

net::HttpResponse answer(long status, std::string body, std::vector<std::pair<std::string, std::string>> headers = {}) {
  net::HttpResponse r;
  r.status = status;
  r.body = std::move(body);
  r.headers = std::move(headers);
  return r;
}

TEST(CalendarAnswers, StatusesMapToTheirFailures) {
  // Error texts keep only the first 300 characters of a body; this one is long enough to show the
  // cut.
  const std::string long_body(1000, 'x');
  // 299 letters and two accented ones make 301 characters but 303 bytes. The expected text keeps
  // 300 characters, which is 301 bytes, so the cut counts characters and never splits a UTF-8
  // sequence.
  const std::string accented = std::string(299, 'a') + "\xC3\xA9\xC3\xA9";
  struct Case {
    net::HttpResponse reply;
    std::string want;
  };
  // The rules behind the table: a Retry-After header is found whatever its case and is used only
  // when it is a whole, non-negative number that fits, so "+7" gives 7s while a date, "-5", "1.5"
  // and an overflowing number fall back to 30s. A 403 counts as rate limiting only if its body
  // names a limit or quota, in any letter case. 408 and the 5xx answers are transient, other
  // refusals are not, and an empty or blank success body is a null value.
  const Case cases[] = {
      {answer(401, "{}"), "calendar unauthorized"},
      {answer(404, ""), "calendar event not found"},
      {answer(410, ""), "calendar event not found"},
      {answer(412, ""), "calendar etag precondition failed"},
      {answer(429, ""), "calendar rate limited, retry after 30s"},
      {answer(429, "", {{"Retry-After", "120"}}), "calendar rate limited, retry after 120s"},
      {answer(429, "", {{"retry-after", "+7"}}), "calendar rate limited, retry after 7s"},
      {answer(429, "", {{"Retry-After", "Wed, 21 Oct 2026 07:28:00 GMT"}}), "calendar rate limited, retry after 30s"},
      {answer(429, "", {{"Retry-After", "-5"}}), "calendar rate limited, retry after 30s"},
      {answer(429, "", {{"Retry-After", "1.5"}}), "calendar rate limited, retry after 30s"},
      {answer(429, "", {{"Retry-After", "99999999999999999999999"}}), "calendar rate limited, retry after 30s"},
      {answer(403, R"({"error":{"errors":[{"reason":"RateLimitExceeded"}]}})"), "calendar rate limited, retry after 30s"},
      {answer(403, "dailyLimit: QUOTAEXCEEDED"), "calendar rate limited, retry after 30s"},
      {answer(403, "no"), "calendar error: 403 Forbidden: no"},
      {answer(408, "slow"), "calendar server error (transient): 408 Request Timeout: slow"},
      {answer(502, "down"), "calendar server error (transient): 502 Bad Gateway: down"},
      {answer(599, ""), "calendar server error (transient): 599 <unknown status code>: "},
      {answer(400, long_body), "calendar error: 400 Bad Request: " + std::string(300, 'x')},
      {answer(500, accented), "calendar server error (transient): 500 Internal Server Error: " + std::string(299, 'a') + "\xC3\xA9"},
      {answer(204, ""), "value null"},
      {answer(200, " \n "), "value null"},
      {answer(200, R"({"id":"e1"})"), R"(value {"id":"e1"})"},
      {answer(302, "moved"), "calendar error: 302 Found: moved"},
  };
  for (const auto& c : cases) EXPECT_EQ(show(classify_calendar_response(c.reply)), c.want) << c.reply.status << " " << c.reply.body.substr(0, 40);
  // Only the prefix is compared, because the JSON parser's own message follows it.
  EXPECT_TRUE(show(classify_calendar_response(answer(200, "<html>"))).starts_with("calendar error: parse: "));
  // The status says success and the body stops in mid-object, but body_error is set. That must win
  // over parsing: the failure has to be a request failure, not a parse error.
  auto broken = answer(200, R"({"id":)");
  broken.body_error = net::HttpError{net::HttpErrorKind::Transport, "connection reset"};
  auto cut = classify_calendar_response(broken);
  ASSERT_FALSE(cut.has_value());
  EXPECT_TRUE(cut.error().is_request_failure()) << "a reply cut short is retried, never taken as empty";
}

TEST(CalendarAnswers, AnEventAnswerGivesItsIdAndTag) {
  // Shows an event as "id|tag", with "-" for a missing tag.
  const auto ref = [](const char* text) {
    auto r = parse_event_response(Json::parse(text));
    if (!r) return r.error().display();
    return r->id + "|" + r->etag.value_or("-");
  };
  // When both tag members are present, @odata.etag wins. The next case shows that it wins even
  // with an unusable type: a number there gives no tag at all, not a fall back to etag.
  EXPECT_EQ(ref(R"({"id":"a","@odata.etag":"W/\"1\"","etag":"\"2\""})"), "a|W/\"1\"");
  EXPECT_EQ(ref(R"({"id":"a","@odata.etag":5,"etag":"\"2\""})"), "a|-");
  EXPECT_EQ(ref(R"({"id":"a","etag":"\"2\""})"), "a|\"2\"");
  EXPECT_EQ(ref(R"({"id":"a","etag":2})"), "a|-");
  // An id that is not a string counts as missing, and so does an answer that is not an object.
  EXPECT_EQ(ref(R"({"id":7})"), "calendar error: event response missing id");
  EXPECT_EQ(ref("null"), "calendar error: event response missing id");
  // Without a chosen calendar the path uses the word "primary".
  EXPECT_EQ(encode_calendar_id(std::nullopt), "primary");
  EXPECT_EQ(encode_calendar_id("team calendar#1"), "team%20calendar%231");
  EXPECT_EQ(encode_calendar_id("a-Z.9_~"), "a-Z.9_~");
  // Slash, plus and equals signs are escaped, so an id that contains them stays one path segment
  // instead of adding a level.
  EXPECT_EQ(encode_path_segment("AAMk/x+y=="), "AAMk%2Fx%2By%3D%3D");
}

// A pending row with a date, which is_removal() does not take for a removal; callers vary only the
// names, type and notes.
CalendarQueueRow row(std::optional<std::string> first, std::optional<std::string> last, std::optional<std::string> type,
                     std::optional<std::string> notes) {
  CalendarQueueRow r;
  r.id = "cal-a-google";
  r.sync_status = "pending";
  r.date = "2025-03-14";
  r.start_time = "09:30";
  r.end_time = "10:15";
  r.first_name = std::move(first);
  r.last_name = std::move(last);
  r.appointment_type = std::move(type);
  r.notes = std::move(notes);
  return r;
}

TEST(CalendarEvents, TheTitleAndDescriptionFollowTheDetailLevel) {
  struct Case {
    CalendarQueueRow r;
    bool full;
    std::string title;
    std::optional<std::string> description;
  };
  // Below full detail the title is fixed and there is no description, whatever the row holds. At
  // full detail the names are joined with a space and trimmed only at the outer ends: " Ana " and
  // "Ruiz " give "Ana  Ruiz" with two inner spaces. Blank notes are dropped, but notes with text
  // keep their leading space. Empty strings count the same as absent values.
  const Case cases[] = {
      {row("Ana", "Ruiz", "Cleaning", "Bring X-rays"), false, "Kalvoro", std::nullopt},
      {row(std::nullopt, std::nullopt, "Cleaning", "   "), true, "Kalvoro", "Cleaning"},
      {row("Zor", std::nullopt, std::nullopt, "Bring X-rays"), true, "Zor", "Bring X-rays"},
      {row(" Ana ", "Ruiz ", "Cleaning", " Bring X-rays"), true, "Ana  Ruiz", "Cleaning\n Bring X-rays"},
      {row("", "", "", ""), true, "Kalvoro", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto text = calendar_event_title(c.r, c.full);
    EXPECT_EQ(text.title, c.title);
    EXPECT_EQ(text.description, c.description) << c.title;
  }
  CalendarQueueRow removal = row("A", "B", "x", "y");
  EXPECT_FALSE(removal.is_removal());
  // Each change is made alone to a fresh copy, so each of the four conditions is shown to be
  // enough by itself. The plus sign turns every lambda into a plain function pointer, which gives
  // the list one element type.
  for (auto change : {+[](CalendarQueueRow& r) { r.sync_status = "pending_delete"; },
                      +[](CalendarQueueRow& r) { r.date.reset(); }, +[](CalendarQueueRow& r) { r.appt_deleted = 1; },
                      +[](CalendarQueueRow& r) { r.appt_status = "cancelled"; }}) {
    CalendarQueueRow r = removal;
    change(r);
    EXPECT_TRUE(r.is_removal());
  }
}

// The visit type stored as the booking form's code is written in the practice's words; a type the
// practice typed itself is written as stored.
TEST(CalendarEvents, TheVisitTypeIsWrittenInThePracticesWords) {
  struct Case {
    std::optional<std::string> type;
    const char* language;
    std::optional<std::string> description;
  };
  // Only the exact lower-case codes are translated, with "follow-up" and "follow_up" treated
  // alike. "Consultation" with a capital is not a code, so it stays as typed even in Spanish.
  const Case cases[] = {
      {"consultation", "es", "Consulta\nBring X-rays"},
      {"consultation", "en", "Consultation\nBring X-rays"},
      {"follow-up", "es", "Seguimiento\nBring X-rays"},
      {"follow_up", "en", "Follow-up\nBring X-rays"},
      {"check_up", "es", "Revisión\nBring X-rays"},
      {"emergency", "es", "Urgencia\nBring X-rays"},
      {"Cleaning", "es", "Cleaning\nBring X-rays"},
      {"Consultation", "es", "Consultation\nBring X-rays"},
      {std::nullopt, "es", "Bring X-rays"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(calendar_event_title(row("Ana", "Ruiz", c.type, "Bring X-rays"), true, c.language).description, c.description)
        << c.type.value_or("(none)") << " " << c.language;
  }
  // The translated word must not appear below full detail, where the description stays absent.
  EXPECT_EQ(calendar_event_title(row("Ana", "Ruiz", "consultation", "x"), false, "es").description, std::nullopt);
}

TEST(CalendarEvents, BodiesCarryExactlyTheirMembers) {
  const auto r = row("Ana", "Ruiz", "Cleaning", "Bring X-rays");
  // Comparing the dumped text checks the member order and that no extra member is sent. An absent
  // description is sent as an empty string, not left out, and the times carry no offset because
  // timeZone names the zone beside them.
  EXPECT_EQ(event_body(CalendarProvider::Google, r, calendar_event_title(r, false), "Europe/Madrid").dump(),
            R"({"summary":"Kalvoro","description":"","start":{"dateTime":"2025-03-14T09:30:00","timeZone":"Europe/Madrid"},)"
            R"("end":{"dateTime":"2025-03-14T10:15:00","timeZone":"Europe/Madrid"},"transparency":"opaque"})");
  EXPECT_EQ(event_body(CalendarProvider::Google, r, calendar_event_title(r, true), "UTC").dump(),
            R"({"summary":"Ana Ruiz","description":"Cleaning\nBring X-rays","start":{"dateTime":"2025-03-14T09:30:00",)"
            R"("timeZone":"UTC"},"end":{"dateTime":"2025-03-14T10:15:00","timeZone":"UTC"},"transparency":"opaque"})");
  // The same content in Microsoft's shape: subject for summary, a typed body for description, and
  // showAs for transparency.
  EXPECT_EQ(event_body(CalendarProvider::Microsoft, r, calendar_event_title(r, false), "UTC").dump(),
            R"({"subject":"Kalvoro","body":{"contentType":"text","content":""},"start":{"dateTime":"2025-03-14T09:30:00",)"
            R"("timeZone":"UTC"},"end":{"dateTime":"2025-03-14T10:15:00","timeZone":"UTC"},"showAs":"busy"})");
  EXPECT_EQ(event_body(CalendarProvider::Microsoft, r, calendar_event_title(r, true), "UTC")["body"]["content"],
            "Cleaning\nBring X-rays");
}

}  // namespace
}  // namespace kalvoro::calendar_sync
