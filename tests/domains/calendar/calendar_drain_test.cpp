// Draining the queue against the providers' stand-in, for each provider: creates, updates and
// removals with their exact requests, every kind of provider failure and what it leaves on the
// links and in the drain's two settings, the compensating delete of an event made for an
// appointment removed meanwhile, one drain at a time, and two devices sharing one queue.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <thread>

#include "app/modules.hpp"
#include "calendar_fixture.hpp"
#include "replication/batch_apply.hpp"
#include "replication/catch_up.hpp"
#include "support/gateway_host.hpp"

namespace kalvoro::testing {
namespace {

using calendar_sync::CalendarProvider;
using main::Json;

// Where each provider's requests go, under the stand-in.
struct Paths {
  // The event prefix ends in a slash, so an encoded event id can be appended to it directly. The
  // create path is itself a prefix of the event paths, which is why the tests tell requests apart
  // by method as well as by path.
  std::string token, create, event_prefix;
};
// Any name other than "google" gets the Microsoft paths, so a third provider added to the suite
// would need its own branch here.
Paths paths_of(const std::string& provider) {
  if (provider == "google")
    return {"/google/token", "/google/calendar/v3/calendars/primary/events", "/google/calendar/v3/calendars/primary/events/"};
  return {"/microsoft/common/oauth2/v2.0/token", "/microsoft/v1.0/me/events", "/microsoft/v1.0/me/events/"};
}

// Each test body runs once per provider. What differs between the two is kept in `provider`,
// `paths` and `status_key`, and a test branches by itself where request bodies or results differ.
class CalendarDrain : public CalendarFixture, public ::testing::WithParamInterface<std::string> {
 protected:
  // The provider must be known before the paths are worked out and before the calendar is
  // connected, so the order of these steps matters.
  void SetUp() override {
    CalendarFixture::SetUp();
    // A fatal assertion in the base set-up returns from that function alone. Without this check
    // the rest would go on with a half-built fixture.
    if (HasFatalFailure()) return;
    provider = GetParam();
    paths = paths_of(provider);
    // A Microsoft drain with a blank client id has nothing to do, as a later test shows, while
    // Google falls back on a built-in one. Microsoft therefore needs this setting for its drains
    // to send anything.
    if (provider == "microsoft") setting("calendar_client_id", "ms-app");
    connected(provider);
  }
  // Link ids are built from the appointment and the provider: appointment "a" under google gives
  // "cal-a-google".
  std::string link_of(const std::string& a) { return "cal-" + a + "-" + provider; }
  // An appointment whose event this device pushed, queued again for an update.
  std::string pushed(const std::string& a) {
    // The first queueing makes the drain create the event and the second leaves the link pending,
    // so the caller's next drain sends a PATCH. The drain in between sends whatever else is queued
    // too, including the update left by an earlier call of this helper. The result is the event id
    // stored on the link.
    appointment(a);
    queue(a);
    EXPECT_EQ(sync_now()["created"], 1);
    queue(a);
    return link(link_of(a))[0][1];
  }
  // Matches by path prefix and then by exact method, over everything logged since the last reset.
  // Counts therefore add up across several drains in one test.
  std::vector<Json> requests(const std::string& method, const std::string& prefix) {
    std::vector<Json> out;
    for (auto& r : standin.requests_to(prefix))
      if (r["method"] == method) out.push_back(r);
    return out;
  }
  // Ids are encoded because a Microsoft id can hold a slash, which would otherwise split it into
  // two path segments.
  std::string event_path(const std::string& id) { return paths.event_prefix + percent_encode(id); }
  // Google's settings carry a suffix and Microsoft's use the bare name: "calendar_drain_status"
  // becomes "calendar_drain_status_google" for Google and stays as it is for Microsoft.
  std::string status_key(const std::string& base) { return provider == "google" ? base + "_google" : base; }

  std::string provider;
  Paths paths;
};

// The name generator puts the provider into the test name, so a failure shows up as, for example,
// Providers/CalendarDrain.SomeTest/google rather than with an index.
INSTANTIATE_TEST_SUITE_P(Providers, CalendarDrain, ::testing::Values("google", "microsoft"),
                         [](const auto& info) { return info.param; });

TEST_P(CalendarDrain, CreatesUpdatesAndRemovesWithTheirExactRequests) {
  appointment("a");
  queue("a");
  // As the tests here use it, the report counts, in order: created, updated, removed, failed, left
  // for the next drain, and unlinked.
  EXPECT_EQ(sync_now(), report(1, 0, 0, 0, 0, 0));
  const auto creates = requests("POST", paths.create);
  ASSERT_EQ(creates.size(), 1u);
  // The zone is read through the same function and database as the drain's, so the expected text
  // does not depend on the machine's own time zone.
  const std::string tz = calendar_sync::read_calendar_tz(pool);
  const std::string times = R"("start":{"dateTime":"2026-03-14T09:30:00","timeZone":")" + tz +
                            R"("},"end":{"dateTime":"2026-03-14T10:15:00","timeZone":")" + tz + R"("})";
  // The body is compared as text, so key order and spacing count as well as values. At this detail
  // level the event shows a generic title and no patient name, visit type or notes.
  EXPECT_EQ(creates[0]["body"], provider == "google"
                                    ? R"({"summary":"Kalvoro","description":"",)" + times + R"(,"transparency":"opaque"})"
                                    : R"({"subject":"Kalvoro","body":{"contentType":"text","content":""},)" + times +
                                          R"(,"showAs":"busy"})");
  EXPECT_EQ(creates[0]["headers"]["content-type"], "application/json");
  EXPECT_TRUE(creates[0]["headers"]["authorization"].get<std::string>().starts_with("Bearer at-"));
  const auto created = link(link_of("a"));
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0][0], "synced");
  EXPECT_EQ(created[0][2], provider == "google" ? "primary" : "-") << "the calendar the link records";
  // Both values are taken before the update, because the update stores a new tag on the link and
  // the old one is needed to check If-Match.
  const std::string event = created[0][1], etag = created[0][3];
  EXPECT_NE(etag, "-");

  // Full detail, then an update that names the stored tag.
  setting("calendar_detail_level", "full");
  queue("a");
  EXPECT_EQ(sync_now(), report(0, 1, 0, 0, 0, 0));
  const auto updates = requests("PATCH", event_path(event));
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0]["headers"]["if-match"], etag);
  // Parsed before comparing, so key order does not matter here. With full detail the title is the
  // patient's name and the text holds the visit type on its first line and the notes on the
  // second.
  const Json sent = Json::parse(updates[0]["body"].get<std::string>());
  if (provider == "google") {
    EXPECT_EQ(sent["summary"], "Ana Ruiz");
    EXPECT_EQ(sent["description"], "Cleaning\nBring X-rays");
  } else {
    EXPECT_EQ(sent["subject"], "Ana Ruiz");
    EXPECT_EQ(sent["body"], Json::parse(R"({"contentType":"text","content":"Cleaning\nBring X-rays"})"));
  }
  EXPECT_NE(link(link_of("a"))[0][3], etag) << "the new tag is kept";

  // Cancelled: the event goes, then the link.
  t.sql("UPDATE appointments SET status = 'cancelled' WHERE id = 'a'");
  // Changing the appointment row does not touch the link. Queueing the removal is the separate
  // step that marks the link for deletion.
  queue_removal("a");
  EXPECT_EQ(sync_now(), report(0, 0, 1, 0, 0, 0));
  EXPECT_EQ(requests("DELETE", event_path(event)).size(), 1u);
  EXPECT_TRUE(link(link_of("a")).empty());
  EXPECT_EQ(standin.events(provider), Json::array());
  EXPECT_EQ(stored(status_key("calendar_drain_status")), "");
  EXPECT_EQ(stored(status_key("calendar_needs_reconnect")), "0");

  // Deleted before it was ever pushed: no request at all.
  appointment("b");
  queue("b");
  // No removal is queued here, so the link still asks for a create. The drain has to look at the
  // appointment itself, find it deleted and drop the link, which it counts as a removal.
  t.sql("UPDATE appointments SET is_deleted = 1 WHERE id = 'b'");
  // Empties the request log, so that the zero below covers this last drain and not the creates and
  // deletes above.
  standin.control("POST", "/__control/reset");
  EXPECT_EQ(sync_now(), report(0, 0, 1, 0, 0, 0));
  EXPECT_EQ(requests("POST", paths.create).size() + requests("DELETE", paths.event_prefix).size(), 0u);
}

TEST_P(CalendarDrain, ConfiguredCalendarsAndEventIdsGoIntoPathsEncoded) {
  // The space and the hash are there to test encoding. A raw hash would start a URL fragment and
  // cut the rest off the path; encoded, the two become %20 and %23.
  const std::string calendar = provider == "google" ? "team calendar#1" : "AAMk cal#1";
  // Each provider lists calendars in its own shape: Google under "items", Microsoft under "value"
  // with a name for each.
  standin.control("POST", "/__control/calendars",
                  {{"provider", provider},
                   {"answer", provider == "google" ? Json{{"items", Json::array({Json{{"id", calendar}}})}}
                                                   : Json{{"value", Json::array({Json{{"id", calendar}, {"name", "T"}}})}}}});
  setting(status_key("calendar_id"), calendar);
  appointment("a");
  queue("a");
  EXPECT_EQ(sync_now(), report(1, 0, 0, 0, 0, 0));
  const std::string collection = provider == "google" ? "/google/calendar/v3/calendars/team%20calendar%231/events"
                                                      : "/microsoft/v1.0/me/calendars/AAMk%20cal%231/events";
  EXPECT_EQ(requests("POST", collection).size(), 1u);
  const auto row = link(link_of("a"))[0];
  // The link keeps the calendar id as configured. Encoding is applied when a path is built, so a
  // stored id is not encoded twice.
  EXPECT_EQ(row[2], calendar);
  queue("a");
  EXPECT_EQ(sync_now(), report(0, 1, 0, 0, 0, 0));
  // Google addresses an event through its calendar, so the update needs the configured calendar
  // again. Microsoft addresses it by event id alone, whatever calendar it was created in.
  const std::string update = provider == "google" ? collection + "/" + percent_encode(row[1])
                                                  : "/microsoft/v1.0/me/events/" + percent_encode(row[1]);
  EXPECT_EQ(requests("PATCH", update).size(), 1u) << update;
  if (provider == "microsoft") {
    EXPECT_NE(update.find("%2F"), std::string::npos) << "Graph ids hold a slash";
  }
}

TEST_P(CalendarDrain, ARejectedTokenStopsTheDrainAndAskForAReconnection) {
  pushed("a");
  // Set to a recognisable value beforehand, so that a drain which overwrote or cleared the status
  // on a rejected token would be noticed.
  setting(status_key("calendar_drain_status"), "deferred");
  standin.script({{"method", "PATCH"}, {"path", paths.event_prefix + "*"}, {"status", 401}, {"json", Json::object()}});
  EXPECT_EQ(sync_now()["error"], "CALENDAR_RECONNECT_REQUIRED: the calendar provider rejected the access token.");
  EXPECT_EQ(stored(status_key("calendar_needs_reconnect")), "1");
  EXPECT_EQ(stored(status_key("calendar_drain_status")), "deferred") << "left as it was";
  // The rejection concerns the sign-in and not this row, so the row stays queued and can go out
  // after a reconnection.
  EXPECT_EQ(link(link_of("a"))[0][0], "pending");
  EXPECT_EQ(ok_json("calendar_status")["needs_reconnect"], true);

  // The sign-in itself refused: the token goes, and later drains have nothing to do.
  standin.control("POST", "/__control/revoke", {{"provider", provider}});
  EXPECT_EQ(sync_now()["error"], "CALENDAR_RECONNECT_REQUIRED: calendar sign-in expired; reconnect the calendar.");
  // A refused refresh token is removed from the keyring. That is what turns the next drain into an
  // empty report instead of the same error again.
  EXPECT_EQ(secret(calendar_sync::refresh_token_account(*calendar_sync::parse_calendar_provider(provider))), "<absent>");
  // Clears the log so that the check for no requests covers the last drain alone, token requests
  // included.
  standin.control("POST", "/__control/reset");
  EXPECT_EQ(sync_now(), report(0, 0, 0, 0, 0, 0));
  EXPECT_TRUE(standin.requests().empty());
}

TEST_P(CalendarDrain, AnEventGoneAtTheProviderUnlinksAnUpdateAndFailsACreate) {
  const std::string event = pushed("a");
  // A 404 on an update means the event was deleted in the calendar. The link is then unlinked, and
  // the event is neither made anew nor reported as a failure.
  standin.script({{"method", "PATCH"}, {"path", event_path(event)}, {"status", 404}, {"json", Json::object()}});
  EXPECT_EQ(sync_now(), report(0, 0, 0, 0, 0, 1));
  // Event id, tag and error are cleared. The calendar is filled in from the link itself, so the
  // same expectation fits both providers.
  EXPECT_EQ(link(link_of("a")), (Rows{{"unlinked", "-", link(link_of("a"))[0][2], "-", "-"}}));
  queue("a");
  EXPECT_EQ(link(link_of("a"))[0][0], "unlinked") << "an unlinked appointment is not pushed again";

  appointment("b");
  queue("b");
  // The same 404 on a create cannot mean a vanished event, since there was none yet. It counts as
  // a failure, with its text kept on the link and shown by the status command.
  standin.script({{"method", "POST"}, {"path", paths.create}, {"status", 404}, {"json", Json::object()}});
  EXPECT_EQ(sync_now(), report(0, 0, 0, 1, 0, 0));
  EXPECT_EQ(link(link_of("b"))[0][0], "error");
  EXPECT_EQ(link(link_of("b"))[0][4], "calendar event not found");
  EXPECT_EQ(ok_json("calendar_status")["last_error"], "calendar event not found");
}

TEST_P(CalendarDrain, ARemovalOfAnEventAlreadyGoneDeletesTheLink) {
  // Both codes say the event is gone, which is what the removal wanted, so each counts as a
  // removal and not as a failure. The status is part of the appointment id, so the two rounds use
  // separate links.
  for (int status : {404, 410}) {
    const std::string a = "gone" + std::to_string(status);
    pushed(a);
    t.sql("UPDATE appointments SET is_deleted = 1 WHERE id = '" + a + "'");
    queue_removal(a);
    standin.script({{"method", "DELETE"}, {"path", paths.event_prefix + "*"}, {"status", status}, {"json", Json::object()}});
    EXPECT_EQ(sync_now(), report(0, 0, 1, 0, 0, 0)) << status;
    EXPECT_TRUE(link(link_of(a)).empty());
  }
}

TEST_P(CalendarDrain, AChangedEventIsReadOnceAndOverwrittenOnce) {
  const std::string event = pushed("a");
  const std::string stale = link(link_of("a"))[0][3];
  // Edited in the calendar meanwhile: the stored tag is no longer the event's.
  const Json held = standin.events(provider)[0];
  standin.control("POST", "/__control/put-event",
                  {{"provider", provider}, {"id", event}, {"calendar", held["calendar"]}, {"etag", "\"edited\""}, {"body", held["body"]}});
  EXPECT_EQ(sync_now(), report(0, 1, 0, 0, 0, 0));
  const auto reads = requests("GET", event_path(event));
  const auto patches = requests("PATCH", event_path(event));
  ASSERT_EQ(reads.size(), 1u);
  ASSERT_EQ(patches.size(), 2u);
  EXPECT_EQ(patches[0]["headers"]["if-match"], stale);
  EXPECT_EQ(patches[1]["headers"]["if-match"], "\"edited\"") << "the tag just read";

  queue("a");
  // Both attempts are refused this time, the second one with a freshly read tag, so the row ends
  // as a failure instead of looping.
  standin.script({{"method", "PATCH"}, {"path", event_path(event)}, {"status", 412}, {"times", 2}, {"json", Json::object()}});
  EXPECT_EQ(sync_now(), report(0, 0, 0, 1, 0, 0));
  EXPECT_EQ(link(link_of("a"))[0][4], "calendar etag precondition failed");
  // The log was not reset, so the count is the two patches from the first half plus two from this
  // drain.
  EXPECT_EQ(requests("PATCH", event_path(event)).size(), 4u) << "no third attempt";
}

TEST_P(CalendarDrain, ARateLimitOnTheThirdRowStopsTheDrainWithItsWait) {
  struct Case {
    Json headers;
    const char* wait;
  };
  // Whole seconds are taken as given, with a leading plus allowed. A date or a negative number is
  // not used as a wait, and the default of 30 seconds applies.
  const Case cases[] = {{{{"Retry-After", "120"}}, "120"}, {{{"Retry-After", "+7"}}, "7"},
                        {{{"Retry-After", "Wed, 21 Oct 2026 07:28:00 GMT"}}, "30"}, {{{"Retry-After", "-5"}}, "30"}};
  int round = 0;
  for (const auto& c : cases) {
    std::vector<std::string> ids;
    for (int i = 0; i < 10; ++i) {
      // The round is part of the id (r0-0 to r3-9), so rows from earlier rounds, already synced,
      // do not mix with the new ones.
      ids.push_back("r" + std::to_string(round) + "-" + std::to_string(i));
      appointment(ids.back());
      queue(ids.back());
      // One second apart: the batch takes them in this order.
      t.sql("UPDATE calendar_sync_links SET updated_at = '2026-01-01 10:00:" + std::to_string(10 + i) + "' WHERE id = '" +
            link_of(ids.back()) + "'");
    }
    // Two creates pass and the third gets the 429. The limit applies to the account and not to one
    // row, so the drain stops there and does not try the other seven.
    standin.script({{"method", "POST"}, {"path", paths.create}, {"skip", 2}, {"status", 429}, {"headers", c.headers}, {"json", Json::object()}});
    EXPECT_EQ(sync_now()["error"], std::string("CALENDAR_RATE_LIMITED: retry in ") + c.wait + "s");
    // The refused row counts as unsent and not as failed: rows 0 and 1 are synced, and rows 2 to 9
    // stay pending, which are the 8 creates of the next drain.
    for (int i = 0; i < 10; ++i) EXPECT_EQ(link(link_of(ids[i]))[0][0], i < 2 ? "synced" : "pending") << ids[i];
    EXPECT_EQ(stored(status_key("calendar_drain_status")), "rate_limited");
    // The rest go at the next drain.
    EXPECT_EQ(sync_now(), report(8, 0, 0, 0, 0, 0));
    ++round;
  }
  appointment("q");
  queue("q");
  // A quota error can also come as a 403 with its reason in the body. It has to be told from a
  // plain refusal, and with no Retry-After the wait is the default 30 seconds.
  standin.script({{"method", "POST"}, {"path", paths.create}, {"status", 403},
                  {"json", {{"error", {{"errors", Json::array({{{"reason", "quotaExceeded"}}})}}}}}});
  EXPECT_EQ(sync_now()["error"], "CALENDAR_RATE_LIMITED: retry in 30s");
  EXPECT_EQ(link(link_of("q"))[0][0], "pending");
}

TEST_P(CalendarDrain, TransientFailuresLeaveRowsQueuedForTheNextDrain) {
  // Each call drains, so the second sends the update left queued for "slow" and the third the one
  // for "down". Those two are queued again below, while "cut" is still pending from its own call.
  const std::string e1 = pushed("slow"), e2 = pushed("down"), e3 = pushed("cut");
  queue("slow");
  queue("down");
  standin.script({{"method", "PATCH"}, {"path", event_path(e1)}, {"status", 408}, {"body", "timeout"}});
  standin.script({{"method", "PATCH"}, {"path", event_path(e2)}, {"status", 503}, {"body", "maintenance"}});
  // Here the connection is dropped without any HTTP answer, which must be treated like the 408 and
  // the 503.
  standin.script({{"method", "PATCH"}, {"path", event_path(e3)}, {"drop", true}});
  appointment("junk");
  queue("junk");
  // A success status with a body that is not JSON gives no event id to store. It is a failure of
  // this row and not a passing one, hence 1 failed beside 3 left for later.
  standin.script({{"method", "POST"}, {"path", paths.create}, {"status", 200}, {"body", "<html>ok</html>"}, {"contentType", "text/html"}});
  EXPECT_EQ(sync_now(), report(0, 0, 0, 1, 3, 0));
  for (auto a : {"slow", "down", "cut"}) EXPECT_EQ(link(link_of(a))[0][0], "pending") << a;
  // Just the start is compared, since what follows is the parser's own wording.
  EXPECT_TRUE(link(link_of("junk"))[0][4].starts_with("calendar error: parse: ")) << link(link_of("junk"))[0][4];
  EXPECT_EQ(stored(status_key("calendar_drain_status")), "deferred");
  EXPECT_EQ(stored(status_key("calendar_needs_reconnect")), "0");
  EXPECT_EQ(ok_json("calendar_status")["drain_status"], "deferred");
  // The three deferred updates go out. "junk" is in the error state and is not tried again by
  // itself, so nothing is created.
  EXPECT_EQ(sync_now(), report(0, 3, 0, 0, 0, 0));
  EXPECT_EQ(stored(status_key("calendar_drain_status")), "");
}

TEST_P(CalendarDrain, AnEventMadeForAnAppointmentRemovedMeanwhileIsDeletedAgain) {
  appointment("a");
  queue("a");
  standin.script({{"method", "POST"}, {"path", paths.create}, {"hold", true}});
  // The drain runs on its own thread because the held request blocks it until the release. The
  // thread uses the fixture by reference, so its result must be collected before the test ends.
  auto drain = std::async(std::launch::async, [&] { return call(*gateway, "calendar_sync_now", "{}"); });
  standin.wait_held(1);
  // Meanwhile a second drain has nothing to do, and the appointment goes.
  EXPECT_EQ(sync_now(), report(0, 0, 0, 0, 0, 0));
  t.sql("UPDATE appointments SET is_deleted = 1 WHERE id = 'a'");
  queue_removal("a");
  standin.control("POST", "/__control/release");
  auto done = drain.get();
  ASSERT_TRUE(done.has_value()) << done.error();
  // The create and its compensating delete cancel out, so neither is counted, although both
  // requests were sent.
  EXPECT_EQ(json::parse(*done)->value(), report(0, 0, 0, 0, 0, 0));
  EXPECT_EQ(requests("DELETE", paths.event_prefix).size(), 1u) << "the compensating delete";
  EXPECT_EQ(standin.events(provider), Json::array());

  // An update in flight while its appointment is cancelled: the link stays queued for the removal.
  const std::string event = pushed("b");
  standin.script({{"method", "PATCH"}, {"path", event_path(event)}, {"hold", true}});
  auto update = std::async(std::launch::async, [&] { return call(*gateway, "calendar_sync_now", "{}"); });
  standin.wait_held(1);
  t.sql("UPDATE appointments SET status = 'cancelled' WHERE id = 'b'");
  queue_removal("b");
  standin.control("POST", "/__control/release");
  // The PATCH went through but is not counted, because the link changed while the request was
  // under way.
  EXPECT_EQ(json::parse(*update.get())->value(), report(0, 0, 0, 0, 0, 0));
  // Writing "synced" over the queued removal would lose it and leave the cancelled visit in the
  // calendar. The next drain finds the removal and carries it out.
  EXPECT_EQ(link(link_of("b"))[0][0], "pending_delete");
  EXPECT_EQ(sync_now(), report(0, 0, 1, 0, 0, 0));
}

// Visits booked before the calendar was connected (or that came from another device) have no link:
// "Sync now" queues the coming ones and sends them, and only those not sent yet.
TEST_P(CalendarDrain, SyncNowSendsTheComingVisitsTheCalendarDoesNotHoldYet) {
  // Two of the six rows qualify. f2 shows that a NULL deletion flag counts as not deleted; the
  // others are left out for being past, deleted, cancelled or completed. The 2099 dates keep the
  // rest in the future whenever the test runs.
  t.sql("INSERT INTO appointments (id, patient_id, date, start_time, end_time, appointment_type, notes, status, is_deleted) "
        "VALUES ('f1', 'p1', '2099-01-10', '09:00', '09:30', 'consultation', NULL, 'scheduled', 0), "
        "('f2', 'p1', '2099-01-11', '10:00', '10:30', 'follow-up', 'Bring X-rays', 'confirmed', NULL), "
        "('past', 'p1', '2020-01-01', '09:00', '09:30', 'consultation', NULL, 'scheduled', 0), "
        "('gone', 'p1', '2099-01-12', '09:00', '09:30', 'consultation', NULL, 'scheduled', 1), "
        "('off', 'p1', '2099-01-13', '09:00', '09:30', 'consultation', NULL, 'cancelled', 0), "
        "('done', 'p1', '2099-01-14', '09:00', '09:30', 'consultation', NULL, 'completed', 0)");
  setting("calendar_detail_level", "full");
  setting("calendar_language", "es");
  EXPECT_EQ(sync_now(), report(2, 0, 0, 0, 0, 0));
  EXPECT_EQ(t.rows("SELECT appointment_id, sync_status FROM calendar_sync_links ORDER BY appointment_id"),
            (Rows{{"f1", "synced"}, {"f2", "synced"}}));
  // The queued links are changes for the other devices, like any the booking queues.
  EXPECT_EQ(t.rows("SELECT COUNT(*) FROM sync_changelog WHERE entity_type = 'calendar_sync_link' AND entity_id = '" +
                   link_of("f1") + "'")[0][0] != "0",
            true);
  std::vector<std::string> words;
  for (const auto& r : requests("POST", paths.create)) {
    const Json sent = Json::parse(r["body"].get<std::string>());
    words.push_back(provider == "google" ? sent["description"].get<std::string>() : sent["body"]["content"].get<std::string>());
  }
  // Sorted so that the check does not depend on the order of sending. The visit types appear in
  // the chosen language, and f1, having no notes, gets no second line.
  std::sort(words.begin(), words.end());
  EXPECT_EQ(words, (std::vector<std::string>{"Consulta", "Seguimiento\nBring X-rays"}));
  // What the calendar holds is not sent twice.
  EXPECT_EQ(sync_now(), report(0, 0, 0, 0, 0, 0));
  EXPECT_EQ(requests("POST", paths.create).size(), 2u);
}

TEST_P(CalendarDrain, NothingToDoWritesNothingAndSendsNothing) {
  setting("calendar_sync_enabled", "0");
  appointment("a");
  queue("a");
  standin.control("POST", "/__control/reset");
  EXPECT_EQ(sync_now(), report(0, 0, 0, 0, 0, 0));
  // With sync switched off the drain leaves before writing its status, so the setting does not
  // exist at all.
  EXPECT_EQ(stored(status_key("calendar_drain_status")), "<absent>");
  setting("calendar_sync_enabled", "1");
  if (provider == "microsoft") {
    // A client id made of blanks counts as missing, so not even a token is asked for.
    setting("calendar_client_id", " ");
    EXPECT_EQ(sync_now(), report(0, 0, 0, 0, 0, 0));
    EXPECT_TRUE(standin.requests().empty());
  } else {
    EXPECT_EQ(sync_now(), report(1, 0, 0, 0, 0, 0));
    const std::string refresh = standin.requests_to(paths.token)[0]["body"];
    EXPECT_NE(refresh.find("client_id=100000000001-kalvorocalendarpushdefaultclient"), std::string::npos)
        << "the built-in client id";
  }
  // The drain's settings are the provider's own.
  EXPECT_EQ(stored(provider == "google" ? "calendar_drain_status" : "calendar_drain_status_google"), "<absent>");
}

// Device B shares the queue with device A: links arrive as A left them. B pushes its own and never
// touches, updates, deletes or unlinks A's.
TEST_P(CalendarDrain, ADeviceLeavesAnotherDevicesEventsAlone) {
  const std::string event = pushed("a");
  // Sends the update that the helper left queued, so the link is settled as "synced" before it is
  // carried over to B.
  ASSERT_EQ(sync_now(), report(0, 1, 0, 0, 0, 0));
  auto b = GatewayHost::create({TempDatabase::kKeyText, "b.db", [](AppContext& c) { c.device_id = std::string(32, 'b'); }});
  ASSERT_TRUE(b.has_value()) << b.error();
  auto bpool = (*b)->pool();
  ASSERT_TRUE(calendar_sync::install_calendar_queue(bpool).has_value());
  auto bkeyring = std::make_shared<ScopedKeyring>();
  (*b)->ctx->keyring = bkeyring;
  ASSERT_TRUE(calendar_sync::store_calendar_secret(*bkeyring, calendar_sync::refresh_token_account(
                                                                  *calendar_sync::parse_calendar_provider(provider)),
                                                   "rt-b")
                  .has_value());
  standin.known_refresh_token(provider, "rt-b");
  {
    auto conn = bpool->acquire();
    ASSERT_TRUE(conn.has_value());
    auto& db = conn->get();
    // Inserts by position, which works because both databases have the same columns in the same
    // order. The "<null>" marker is turned back into a real NULL; other values are quoted as
    // literals.
    const auto copy = [&](const std::string& table, const std::string& where) {
      for (const auto& r : t.rows("SELECT * FROM " + table + " WHERE " + where)) {
        std::string values;
        for (const auto& v : r) values += (values.empty() ? "" : ", ") + (v == "<null>" ? "NULL" : db::quote_literal(v));
        ASSERT_TRUE(db.exec("INSERT INTO " + table + " VALUES (" + values + ")").has_value()) << table;
      }
    };
    // B already holds the appointment; the link reaches it as replication carries it.
    copy("patients", "id = 'p1'");
    copy("appointments", "id = 'a'");
    for (auto [k, v] : std::vector<std::pair<std::string, std::string>>{
             {"calendar_provider", provider}, {"calendar_sync_enabled", "1"}, {"calendar_client_id", "ms-app"}})
      ASSERT_TRUE(db.execute("INSERT INTO settings (key, value, scope, updated_at) VALUES (?, ?, 'device', 'x')", k, v).has_value());
  }
  {
    // A's log reaches B as a catch-up does: answers built from A's log, applied by B's batch apply.
    const std::string a_device = ctx->device_id;
    auto b_replica = std::make_shared<local_sync::Replica>((*b)->ctx, bpool, main::program_modules().bridges());
    const local_sync::CatchUpSource source{pool, &b_replica->bridges(), ctx->clock.get()};
    // An empty request asks for the log from its beginning. Each answer then yields the cursor for
    // the next page, and none when there is nothing more.
    std::optional<local_sync::SyncRequestPayload> request = local_sync::SyncRequestPayload{};
    ::testing::internal::CaptureStderr();
    // The limit of ten pages keeps a cursor that does not advance from looping for ever.
    for (int pages = 0; request && pages < 10; ++pages) {
      auto answer = local_sync::build_catch_up_response(source, *request, a_device);
      ASSERT_TRUE(answer.has_value()) << answer.error();
      const auto outcome = local_sync::apply_sync_response(local_sync::ApplyScope{*b_replica, false},
                                                           (*b)->ctx->device_id, *answer);
      // A stuck entry would mean that part of A's log could not be applied on B, and the checks
      // after it would then rest on an incomplete link.
      EXPECT_TRUE(outcome.stuck.empty());
      request = local_sync::read_catch_up_cursor(bpool, *answer);
    }
    ::testing::internal::GetCapturedStderr();
    auto conn = bpool->acquire();
    ASSERT_TRUE(conn.has_value());
    EXPECT_EQ(query_rows(conn->get(), "SELECT sync_status, external_event_id, last_modified_device FROM "
                                      "calendar_sync_links WHERE id = " + db::quote_literal(link_of("a"))),
              (Rows{{"synced", event, a_device}}))
        << "the link arrives as A left it";
    // The field stamps must keep A's device id. Being applied on B does not make them B's own
    // changes.
    EXPECT_NE(query_rows(conn->get(), "SELECT COUNT(*) FROM field_timestamps WHERE entity_type = 'calendar_sync_link' "
                                      "AND device_id = " + db::quote_literal(a_device))[0][0],
              "0")
        << "with A's stamps";
  }
  // Calls the drain directly with B's context and pool, with a new state each time, so nothing
  // held in that state carries over between drains. A failed or empty result becomes a JSON null,
  // which equals no report and so fails the comparison too.
  const auto drain_b = [&] {
    calendar_sync::CalendarSyncState state;
    std::ostringstream sink;
    auto r = calendar_sync::drain_calendar_queue(*(*b)->ctx, bpool, state, *endpoints, {sink, sink});
    EXPECT_TRUE(r.has_value()) << (r ? std::string() : std::string(r.error()));
    return r && *r ? json::encode(**r) : Json(nullptr);
  };
  const auto b_link = [&](const std::string& id) {
    auto conn = bpool->acquire();
    return query_rows(conn->get(), "SELECT sync_status, COALESCE(external_event_id, '-') FROM calendar_sync_links WHERE id = " +
                                       db::quote_literal(id));
  };
  // A's appointment edited and then cancelled on B: B queues the work for A, and pushes none of it.
  ASSERT_TRUE(calendar_sync::enqueue_calendar_upsert(*(*b)->ctx, bpool, "a").has_value());
  standin.control("POST", "/__control/reset");
  EXPECT_EQ(drain_b(), report(0, 0, 0, 0, 0, 0));
  {
    auto conn = bpool->acquire();
    // Cancelled without a queued removal first, so the drain meets a cancelled appointment whose
    // link still asks for an update. It must leave that alone as well when the event is A's.
    ASSERT_TRUE(conn->get().exec("UPDATE appointments SET status = 'cancelled', updated_at = '2099-01-01T00:00:00Z'").has_value());
  }
  EXPECT_EQ(drain_b(), report(0, 0, 0, 0, 0, 0));
  ASSERT_TRUE(calendar_sync::enqueue_calendar_delete(*(*b)->ctx, bpool, "a").has_value());
  EXPECT_EQ(drain_b(), report(0, 0, 0, 0, 0, 0));
  // The event id has to stay on the link, since it is what A needs to delete the event.
  EXPECT_EQ(b_link(link_of("a")), (Rows{{"pending_delete", event}})) << "never unlinked or dropped";
  EXPECT_EQ(requests("PATCH", paths.event_prefix).size() + requests("DELETE", paths.event_prefix).size(), 0u);
  EXPECT_EQ(standin.events(provider).size(), 1u) << "A's event is still there";

  // B's own appointment is pushed by B.
  {
    auto conn = bpool->acquire();
    ASSERT_TRUE(conn->get().exec("INSERT INTO appointments (id, patient_id, date, start_time, end_time) VALUES ('b1', 'p1', "
                                 "'2026-03-15', '11:00', '11:30')").has_value());
  }
  ASSERT_TRUE(calendar_sync::enqueue_calendar_upsert(*(*b)->ctx, bpool, "b1").has_value());
  // A's pending removal still sits in the same queue, yet it neither blocks B's own create nor
  // shows up in the counts.
  EXPECT_EQ(drain_b(), report(1, 0, 0, 0, 0, 0));
  EXPECT_EQ(b_link(link_of("b1"))[0][0], "synced");
  EXPECT_EQ(standin.events(provider).size(), 2u);
}

}  // namespace
}  // namespace kalvoro::testing
