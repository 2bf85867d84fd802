// The calendar push's device settings and secrets, and the commands that show and change them:
// the provider and its per-provider keys, the client id with the built-in Google one, the time
// zone, the status of a device never connected, the configuration, the client id lock and the
// disconnection.
#include <gtest/gtest.h>

#include "calendar_fixture.hpp"
#include "domains/calendar/commands.hpp"

namespace kalvoro::testing {
namespace {

using calendar_sync::CalendarProvider;
using main::Json;

class CalendarSettings : public CalendarFixture {};

// An absent argument takes the fallback, while an empty one is an error. Blanks around a known
// name are cut off (" google\t" is google), but the case must match, and the error repeats the
// argument uncut: " outlook " leaves two spaces after the colon.
TEST(CalendarProviderText, ParsesArgumentsStrictlyAndSettingKeysPerProvider) {
  using calendar_sync::parse_provider_arg;
  struct Case {
    std::optional<std::string> arg;
    CalendarProvider fallback;
    std::string want;  // "google", "microsoft" or the error
  };
  const Case cases[] = {
      {std::nullopt, CalendarProvider::Google, "google"},
      {std::nullopt, CalendarProvider::Microsoft, "microsoft"},
      {" google\t", CalendarProvider::Microsoft, "google"},
      {"Google", CalendarProvider::Microsoft, "Unknown calendar provider: Google"},
      {" outlook ", CalendarProvider::Google, "Unknown calendar provider:  outlook "},
      {"", CalendarProvider::Google, "Unknown calendar provider: "},
  };
  for (const auto& c : cases) {
    // Value and error end up in one string, so that a single want column can hold either outcome.
    auto p = parse_provider_arg(c.arg, c.fallback);
    EXPECT_EQ(p ? std::string(calendar_sync::provider_text(*p)) : std::string(p.error()), c.want) << c.arg.value_or("<none>");
  }
  // Microsoft's settings use the bare key and Google's get the suffix "_google". Later tests read
  // "calendar_id" and "calendar_id_google" as separate rows for that reason.
  EXPECT_EQ(calendar_sync::provider_setting_key("calendar_id", CalendarProvider::Microsoft), "calendar_id");
  EXPECT_EQ(calendar_sync::provider_setting_key("calendar_client_id", CalendarProvider::Google), "calendar_client_id_google");
  // The lengths pin the scope texts without repeating them: "openid profile offline_access
  // Calendars.ReadWrite" is 6 + 7 + 14 + 19 characters and 3 spaces, 49 in all. A scope added,
  // dropped or misspelt in length shows up here.
  EXPECT_EQ(calendar_sync::provider_scope(CalendarProvider::Microsoft).size(), 49u);
  EXPECT_EQ(calendar_sync::provider_scope(CalendarProvider::Google).size(), 123u);
  EXPECT_TRUE(calendar_sync::provider_scope(CalendarProvider::Google).ends_with("/auth/calendar.calendarlist.readonly"));
  const auto id = calendar_sync::built_in_google_client_id();
  // The sign-in test matches the same id in the token request: 12 digits, a hyphen, 32 letters and
  // the 27 characters of the suffix make 72.
  EXPECT_EQ(id.size(), 72u);
  EXPECT_TRUE(id.ends_with(".apps.googleusercontent.com"));
}

TEST_F(CalendarSettings, StoredValuesMeanWhatTheyMeanOnlyWhenExact) {
  struct Case {
    const char* key;
    const char* value;  // nullptr: no row
    std::string what;
  };
  // Both lambdas read the database anew on each call, so a setting written in between is seen at
  // once.
  const auto provider = [&] { return std::string(calendar_sync::provider_text(calendar_sync::read_calendar_provider(pool))); };
  const auto enabled = [&] { return std::string(calendar_sync::is_calendar_sync_enabled(pool) ? "on" : "off"); };
  EXPECT_EQ(provider(), "microsoft") << "nothing stored";
  // The stored provider is trimmed but compared with its case, and a text that is not recognised
  // means Microsoft, the same as no row. So "GOOGLE" does not select Google.
  for (auto [value, want] : std::vector<std::pair<const char*, const char*>>{
           {" google ", "google"}, {"GOOGLE", "microsoft"}, {"yahoo", "microsoft"}, {"microsoft", "microsoft"}}) {
    setting("calendar_provider", value);
    EXPECT_EQ(provider(), want) << value;
  }
  EXPECT_EQ(enabled(), "off");
  // Unlike the provider, the switch is not trimmed: "1" with a blank on either side is off. The
  // exact "1" comes last and shows that the earlier answers came from the values and not from a
  // switch that is stuck on off.
  for (auto [value, want] :
       std::vector<std::pair<const char*, const char*>>{{"true", "off"}, {" 1", "off"}, {"1 ", "off"}, {"0", "off"}, {"1", "on"}}) {
    setting("calendar_sync_enabled", value);
    EXPECT_EQ(enabled(), want) << value;
  }
}

TEST_F(CalendarSettings, ClientIdsResolvePerProviderWithTheBuiltInGoogleOne) {
  using calendar_sync::resolve_calendar_client_id;
  const std::string built_in(calendar_sync::built_in_google_client_id());
  // With nothing stored Google still has an id, the built-in one, while Microsoft has none to fall
  // back on.
  EXPECT_EQ(resolve_calendar_client_id(pool, CalendarProvider::Google), built_in);
  EXPECT_EQ(resolve_calendar_client_id(pool, CalendarProvider::Microsoft), std::nullopt);
  // A row of blanks counts as no id, so clearing the field brings the built-in id back instead of
  // sending an empty one to Google.
  setting("calendar_client_id_google", "   ");
  EXPECT_EQ(resolve_calendar_client_id(pool, CalendarProvider::Google), built_in);
  setting("calendar_client_id_google", "  own-google  ");
  EXPECT_EQ(resolve_calendar_client_id(pool, CalendarProvider::Google), "own-google");
  EXPECT_EQ(resolve_calendar_client_id(pool, CalendarProvider::Microsoft), std::nullopt) << "Google's is not Microsoft's";
  setting("calendar_client_id", " ms-app ");
  EXPECT_EQ(resolve_calendar_client_id(pool, CalendarProvider::Microsoft), "ms-app");
  // A blank id is treated as a missing one. The commands that need a client id answer with this
  // same text, so its wording and the code before the colon are shared with the list and sign-in
  // tests.
  auto missing = calendar_sync::setup_required_error("  ", CalendarProvider::Microsoft);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "CALENDAR_SETUP_REQUIRED: no microsoft client id is configured on this device.");
}

TEST_F(CalendarSettings, TheTimeZoneIsTheStoredOneElseTheSystemsElseUtc) {
  // Read before TZ is touched below: the first comparisons need the zone of the unchanged
  // environment, and "UTC" stands in when the system names none.
  const auto system = calendar_sync::system_time_zone_name().value_or("UTC");
  EXPECT_EQ(calendar_sync::read_calendar_tz(pool), system);
  setting("calendar_tz", "   ");
  EXPECT_EQ(calendar_sync::read_calendar_tz(pool), system);
  // Trimming only decides whether the row is blank; a zone that is not blank comes back with its
  // surrounding spaces.
  setting("calendar_tz", " America/Mexico_City ");
  EXPECT_EQ(calendar_sync::read_calendar_tz(pool), " America/Mexico_City ") << "as stored";
  ::setenv("TZ", "Europe/Madrid", 1);
  // TZ belongs to the whole process, so it is overridden only after the comparisons with system,
  // and removed again at the end for the tests that run after this one.
  EXPECT_EQ(calendar_sync::system_time_zone_name(), "Europe/Madrid");
  ::setenv("TZ", ":Not/AZone", 1);
  // A TZ that names no zone must not come through as if it were one. What is returned instead
  // depends on the machine, so only the bad name is ruled out.
  EXPECT_NE(calendar_sync::system_time_zone_name(), ":Not/AZone");
  ::unsetenv("TZ");
}

TEST_F(CalendarSettings, SecretsTellPresentAbsentAndUnreadableApart) {
  using Kind = calendar_sync::SecretRead::Kind;
  // The wrapper passes reads on to the fixture's keyring until an account is listed in
  // failing_reads, so secrets written with put_secret are visible through it.
  auto failing = std::make_shared<FailingKeyring>(keyring);
  EXPECT_EQ(calendar_sync::read_calendar_secret(*failing, "ms-refresh-token").kind, Kind::Absent);
  put_secret("ms-refresh-token", "");
  EXPECT_EQ(calendar_sync::read_calendar_secret(*failing, "ms-refresh-token").kind, Kind::Absent) << "an empty text";
  put_secret("ms-refresh-token", "rt");
  EXPECT_EQ(calendar_sync::read_calendar_secret(*failing, "ms-refresh-token").text, "rt");
  // Written straight to the keyring, below the encoding that a stored secret is expected to have.
  // A text that cannot be decoded is Unreadable and not Absent, so damage is not mistaken for a
  // device that never signed in.
  ASSERT_TRUE(crypto::keyring_set(*keyring, calendar_sync::kCalendarService, "google-refresh-token", "not base64!").has_value());
  EXPECT_EQ(calendar_sync::read_calendar_secret(*failing, "google-refresh-token").kind, Kind::Unreadable);
  // These bytes can be stored without trouble, but 0xff and 0xfe never occur in UTF-8, so this
  // read fails at the text check.
  ASSERT_TRUE(crypto::keyring_set_bytes(*keyring, calendar_sync::kCalendarService, "google-refresh-token",
                                        std::vector<std::uint8_t>{0xff, 0xfe})
                  .has_value());
  EXPECT_EQ(calendar_sync::read_calendar_secret(*failing, "google-refresh-token").kind, Kind::Unreadable) << "not UTF-8";
  // The entry still holds "rt", only the read fails. Telling this from Absent matters: the status
  // and the client id lock treat an unreadable entry as a possible sign-in.
  failing->failing_reads["ms-refresh-token"] = "locked";
  EXPECT_EQ(calendar_sync::read_calendar_secret(*failing, "ms-refresh-token").kind, Kind::Unreadable);
}

// The answer of a device that never connected, member by member and in order.
TEST_F(CalendarSettings, TheStatusOfADeviceNeverConnected) {
  // No zone is stored, so the status must show the system's. Taking it from the same function
  // keeps the expected text right on machines in different zones.
  const std::string tz = calendar_sync::system_time_zone_name().value_or("UTC");
  // Google is "configured" with an empty stored_client_id because of the built-in id, and for that
  // reason it alone is in available_providers, although the provider in use is still the default,
  // Microsoft.
  EXPECT_EQ(ok_text("calendar_status"),
            R"({"connected":false,"enabled":false,"provider":"microsoft","available_providers":["google"],)"
            R"("provider_setup":[{"provider":"microsoft","stored_client_id":"","configured":false,"connected":false},)"
            R"({"provider":"google","stored_client_id":"","configured":true,"connected":false}],"calendar_id":null,)"
            R"("calendar_name":null,"detail_level":"busy","tz":")" +
                tz + R"(","pending_count":0,"error_count":0,"needs_reconnect":false,"drain_status":null,"last_error":null,)"
                R"("language":null})");
}

TEST_F(CalendarSettings, TheStatusShowsStoredValuesAndTheFlagsOnlyWhileEnabled) {
  setting("calendar_client_id", "  ms-app  ");
  setting("calendar_detail_level", "FULL");
  setting("calendar_needs_reconnect", "1");
  setting("calendar_drain_status", "rate_limited");
  put_secret("ms-refresh-token", "rt");
  // The secret makes the device "connected" although sync was never switched on; the two are
  // answered separately.
  auto s = ok_json("calendar_status");
  // The client id is shown with its blanks, as stored, while "configured" is judged on the trimmed
  // text.
  EXPECT_EQ(s["provider_setup"][0], Json::parse(R"({"provider":"microsoft","stored_client_id":"  ms-app  ","configured":true,"connected":true})"));
  // The Microsoft id now stored adds that provider to the list, ahead of Google as in
  // provider_setup.
  EXPECT_EQ(s["available_providers"], Json::parse(R"(["microsoft","google"])"));
  EXPECT_EQ(s["connected"], true);
  EXPECT_EQ(s["detail_level"], "FULL") << "shown as stored";
  // The reconnect flag and the drain status are both stored at this point and are held back
  // because sync is off. Switching it on below reveals them with no other change.
  EXPECT_EQ(s["needs_reconnect"], false) << "sync is off";
  EXPECT_EQ(s["drain_status"], nullptr);
  setting("calendar_sync_enabled", "1");
  s = ok_json("calendar_status");
  EXPECT_EQ(s["needs_reconnect"], true);
  EXPECT_EQ(s["drain_status"], "rate_limited");
  // An empty drain status is shown as null, the same as no row. Disconnecting and signing in both
  // write the empty text, so it has to mean "nothing to report".
  setting("calendar_drain_status", "");
  EXPECT_EQ(ok_json("calendar_status")["drain_status"], nullptr);
  setting("calendar_client_id", "   ");
  EXPECT_EQ(ok_json("calendar_status")["provider_setup"][0]["configured"], false);

  // The last error is the most recently changed "error" link's.
  t.sql("INSERT INTO calendar_sync_links (id, appointment_id, provider, sync_status, last_error, updated_at) VALUES "
        "('cal-a-microsoft', 'a', 'microsoft', 'error', 'older', '2026-01-01 10:00:00'), "
        "('cal-b-microsoft', 'b', 'microsoft', 'error', 'newer', '2026-01-01 10:00:05'), "
        "('cal-c-google', 'c', 'google', 'error', 'google''s', '2026-01-01 11:00:00'), "
        "('cal-d-microsoft', 'd', 'microsoft', 'pending', NULL, '2026-01-01 11:00:00')");
  // Errors and counts cover the current provider only. Google's error is the newest of all at
  // 11:00:00 but is left out, so "newer" at 10:00:05 wins over "older" at 10:00:00, with 2 errors
  // and 1 pending link.
  s = ok_json("calendar_status");
  EXPECT_EQ(s["last_error"], "newer");
  EXPECT_EQ(s["error_count"], 2);
  EXPECT_EQ(s["pending_count"], 1);
  // An unreadable keyring counts as connected.
  auto failing = std::make_shared<FailingKeyring>(keyring);
  // Only Google's entry fails. It held nothing before, so "connected" can only come from the
  // failed read.
  failing->failing_reads["google-refresh-token"] = "locked";
  ctx->keyring = failing;
  EXPECT_EQ(ok_json("calendar_status")["provider_setup"][1]["connected"], true);
}

TEST_F(CalendarSettings, ConfigurationWritesEachGivenKeyAndRequeuesOnADetailChange) {
  setting("calendar_provider", "google");
  // Each link stands for one case of the re-queue: a is synced with the current provider and
  // should move, b already has an error, c belongs to the other provider and d is unlinked.
  t.sql("INSERT INTO calendar_sync_links (id, appointment_id, provider, sync_status, external_event_id, updated_at) "
        "VALUES ('cal-a-google', 'a', 'google', 'synced', NULL, '2026-01-01 10:00:00'), "
        "('cal-b-google', 'b', 'google', 'error', 'ev', '2026-01-01 10:00:00'), "
        "('cal-c-microsoft', 'c', 'microsoft', 'synced', NULL, '2026-01-01 10:00:00'), "
        "('cal-d-google', 'd', 'google', 'unlinked', NULL, '2026-01-01 10:00:00')");
  const auto statuses = [&] { return t.rows("SELECT id, sync_status FROM calendar_sync_links ORDER BY id"); };
  const Rows before = statuses();
  // The argument must be there, but it may be empty: giving no member is a valid change of
  // nothing.
  EXPECT_EQ(ok_text("calendar_set_config", R"({"input":{}})"), "null");
  // An unknown member and a null are accepted without an error.
  EXPECT_EQ(ok_text("calendar_set_config", R"({"input":{"calendar_id":"team#1","calendar_name":"Team","other":1,"tz":null}})"), "null");
  EXPECT_EQ(stored("calendar_id_google"), "team#1");
  EXPECT_EQ(stored("calendar_name_google"), "Team");
  EXPECT_EQ(stored("calendar_id"), "<absent>") << "Microsoft's stays";
  EXPECT_EQ(statuses(), before) << "a new calendar re-queues nothing";

  // Counted just before the command, so the comparison covers all that the command writes, the
  // detail level's own setting included.
  const Rows notes = t.rows("SELECT COUNT(*) FROM sync_field_capture");
  EXPECT_EQ(ok_text("calendar_set_config", R"({"input":{"detail_level":"full"}})"), "null");
  EXPECT_EQ(t.rows("SELECT COUNT(*) FROM sync_field_capture"), notes) << "the re-queue is not a change for peers";
  // Only a synced link of the current provider goes back to pending. The failed link keeps its
  // error, and the unlinked one must not come back to life through a change of settings.
  EXPECT_EQ(statuses(), (Rows{{"cal-a-google", "pending"}, {"cal-b-google", "error"}, {"cal-c-microsoft", "synced"},
                              {"cal-d-google", "unlinked"}}));
  // Put back to synced by hand, so that a second re-queue would be seen. The same detail level is
  // then sent again and must leave the link alone.
  t.sql("UPDATE calendar_sync_links SET sync_status = 'synced' WHERE id = 'cal-a-google'");
  ok_text("calendar_set_config", R"({"input":{"detail_level":"full"}})");
  EXPECT_EQ(t.rows("SELECT sync_status FROM calendar_sync_links WHERE id = 'cal-a-google'"), (Rows{{"synced"}})) << "unchanged";

  // Each write stands alone: the calendar id is kept when the detail level is refused.
  EXPECT_EQ(error("calendar_set_config", R"({"input":{"calendar_id":"x","detail_level":"loud"}})"),
            "detail_level must be busy or full");
  // The calendar id is written before the detail level is checked, and the refusal does not take
  // it back. A caller that gets an error may therefore have changed something.
  EXPECT_EQ(stored("calendar_id_google"), "x");
  // In the list form the place decides the meaning: the first entry is the calendar id and the
  // fourth the time zone, with nulls for members not given.
  EXPECT_EQ(ok_text("calendar_set_config", R"({"input":["y",null,null," Europe/Madrid "]})"), "null") << "the list form";
  EXPECT_EQ(stored("calendar_id_google"), "y");
  EXPECT_EQ(stored("calendar_tz"), " Europe/Madrid ");
  // A list must be complete, while the object form may leave members out.
  EXPECT_NE(error("calendar_set_config", R"({"input":["y",null]})").find("struct CalendarConfigInput"), std::string::npos);
  // The arguments are given as raw text, because a Json object built in the test could not carry
  // the same member twice.
  EXPECT_NE(error("calendar_set_config", R"({"input":{"tz":"a","tz":"b"}})").find("duplicate field"), std::string::npos);
}

// The events' words follow the interface language the page stores; at a full detail level the
// pushed events name the visit type, so a new language writes them again, as a new detail level does.
TEST_F(CalendarSettings, TheLanguageOfTheEventsIsStoredAndRequeuesFullEvents) {
  t.sql("INSERT INTO calendar_sync_links (id, appointment_id, provider, sync_status, updated_at) VALUES "
        "('cal-a-microsoft', 'a', 'microsoft', 'synced', '2026-01-01 10:00:00')");
  // The test has a single link, so the first cell of the first row is its status.
  const auto status = [&] { return t.rows("SELECT sync_status FROM calendar_sync_links")[0][0]; };
  // The status tells that no language was ever stored, while calendar_language falls back to "en"
  // for the wording of the events.
  EXPECT_EQ(ok_json("calendar_status")["language"], nullptr);
  EXPECT_EQ(calendar_sync::calendar_language(pool), "en");
  // The language stands beside "input" and not inside it, so it can be sent with an empty input.
  EXPECT_EQ(ok_text("calendar_set_config", R"({"input":{},"language":"es"})"), "null");
  EXPECT_EQ(ok_json("calendar_status")["language"], "es");
  EXPECT_EQ(calendar_sync::calendar_language(pool), "es");
  EXPECT_EQ(status(), "synced") << "busy events carry no words";
  ok_text("calendar_set_config", R"({"input":{"detail_level":"full"}})");
  // Going from busy to full has just re-queued the link, so it is reset; otherwise "pending" would
  // be left over and say nothing about the language.
  t.sql("UPDATE calendar_sync_links SET sync_status = 'synced'");
  ok_text("calendar_set_config", R"({"input":{},"language":"es"})");
  EXPECT_EQ(status(), "synced") << "the same language again";
  // The stored "es" makes "en" a real change here, even though "en" is also the fallback.
  ok_text("calendar_set_config", R"({"input":{},"language":"en"})");
  EXPECT_EQ(status(), "pending");
  EXPECT_EQ(error("calendar_set_config", R"({"input":{},"language":"fr"})"), "language must be en or es");
  EXPECT_EQ(stored("calendar_language"), "en");
}

TEST_F(CalendarSettings, AClientIdIsLockedWhileItsProviderIsSignedIn) {
  const std::string locked = "CALENDAR_CLIENT_ID_LOCKED: disconnect the calendar before changing its client id.";
  // The blank id is accepted, trimmed and stored as an empty row.
  EXPECT_EQ(ok_text("calendar_set_client_id", R"({"provider":"google","clientId":"  "})"), "null");
  EXPECT_EQ(stored("calendar_client_id_google"), "") << "stored empty: the built-in id is used again";
  // Without a provider the command means Microsoft here, and the id is stored trimmed, which the
  // comparison below relies on.
  EXPECT_EQ(ok_text("calendar_set_client_id", R"({"clientId":" ms-one "})"), "null");
  EXPECT_EQ(stored("calendar_client_id"), "ms-one");
  put_secret("ms-refresh-token", "rt");
  // The lock compares trimmed ids, so saving a form without changing it works while signed in.
  EXPECT_EQ(ok_text("calendar_set_client_id", R"({"clientId":"  ms-one\t"})"), "null") << "the same id, trimmed";
  EXPECT_EQ(error("calendar_set_client_id", R"({"clientId":"ms-two"})"), locked);
  EXPECT_EQ(ok_text("calendar_set_client_id", R"({"provider":"google","clientId":"g-own"})"), "null")
      << "only Microsoft is signed in";
  // The failure is limited to Google's entry, and ctx is what the command takes its keyring from.
  auto failing = std::make_shared<FailingKeyring>(keyring);
  failing->failing_reads["google-refresh-token"] = "locked";
  ctx->keyring = failing;
  EXPECT_EQ(error("calendar_set_client_id", R"({"provider":"google","clientId":"g-other"})"), locked)
      << "an unreadable keyring may hold a sign-in";
  EXPECT_EQ(error("calendar_set_client_id", R"({"provider":"Google","clientId":"x"})"), "Unknown calendar provider: Google");
  EXPECT_NE(error("calendar_set_client_id", R"({"provider":"google"})").find("invalid args `clientId`"), std::string::npos);
  // The id saved before the keyring failed is still there: neither the lock, the unknown provider
  // nor the missing argument wrote anything.
  EXPECT_EQ(stored("calendar_client_id_google"), "g-own");
}

TEST_F(CalendarSettings, DisconnectForgetsTheStoredProvidersSignInOnly) {
  // Disconnecting with nothing to disconnect succeeds and still writes the switch as "0", so a
  // caller need not ask first.
  EXPECT_EQ(ok_text("calendar_disconnect"), "null") << "never connected";
  EXPECT_EQ(stored("calendar_sync_enabled"), "0");

  connected("microsoft");
  put_secret("ms-account-username", "pat@clinic.test");
  // A sign-in of the provider not in use, put there to show that only the current provider's
  // entries are deleted.
  put_secret("google-refresh-token", "rt-google");
  setting("calendar_client_id", "ms-app");
  setting("calendar_id", "cal");
  setting("calendar_name", "Team");
  setting("calendar_detail_level", "full");
  setting("calendar_tz", "Europe/Madrid");
  // Both flags get a value that differs from the one disconnecting leaves, otherwise the reset
  // could not be seen.
  setting("calendar_needs_reconnect", "1");
  setting("calendar_drain_status", "deferred");
  t.sql("INSERT INTO calendar_sync_links (id, appointment_id, provider, sync_status) VALUES ('cal-a-microsoft', 'a', "
        "'microsoft', 'synced')");
  EXPECT_EQ(ok_text("calendar_disconnect"), "null");
  EXPECT_EQ(secret("ms-refresh-token"), "<absent>");
  EXPECT_EQ(secret("ms-account-username"), "<absent>");
  EXPECT_EQ(secret("google-refresh-token"), "rt-google") << "the other provider's";
  EXPECT_EQ(stored("calendar_sync_enabled"), "0");
  EXPECT_EQ(stored("calendar_needs_reconnect"), "0");
  EXPECT_EQ(stored("calendar_drain_status"), "");
  // The choices survive, so a later sign-in finds the client id, the calendar, the detail level
  // and the zone again.
  for (auto [key, value] : std::vector<std::pair<const char*, const char*>>{{"calendar_provider", "microsoft"},
                                                                           {"calendar_client_id", "ms-app"},
                                                                           {"calendar_id", "cal"},
                                                                           {"calendar_name", "Team"},
                                                                           {"calendar_detail_level", "full"},
                                                                           {"calendar_tz", "Europe/Madrid"}})
    EXPECT_EQ(stored(key), value) << key;
  // The link stays as well: disconnecting forgets the sign-in, not which visits had been pushed.
  EXPECT_EQ(t.rows("SELECT COUNT(*) FROM calendar_sync_links"), (Rows{{"1"}}));
}

TEST_F(CalendarSettings, CalendarsAreListedFromTheConnectedProvidersFirstPage) {
  // The sign-in is looked for before the client id. Both are missing here and the reconnect code
  // wins; once a token is stored, the next call reports the missing id.
  EXPECT_EQ(error("calendar_list_calendars"), "CALENDAR_RECONNECT_REQUIRED: not connected on this device.");
  EXPECT_TRUE(standin.requests().empty()) << "no request before a sign-in exists";
  put_secret("ms-refresh-token", "rt-ms");
  EXPECT_EQ(error("calendar_list_calendars"), "CALENDAR_SETUP_REQUIRED: no microsoft client id is configured on this device.");
  setting("calendar_client_id", "ms-app");
  standin.known_refresh_token("microsoft", "rt-ms");
  // Four entries, two results: B has no name and 7 is not an object, so both are dropped without
  // failing the list. C stays, but its "yes" is not a boolean true, so it is not the default.
  standin.control("POST", "/__control/calendars",
                  {{"provider", "microsoft"},
                   {"answer", Json::parse(R"({"value":[{"id":"A","name":"Work","isDefaultCalendar":true},
                      {"id":"B"},{"id":"C","name":"Home","isDefaultCalendar":"yes"},7]})")}});
  EXPECT_EQ(ok_text("calendar_list_calendars"),
            R"([{"id":"A","name":"Work","is_default":true},{"id":"C","name":"Home","is_default":false}])");
  EXPECT_EQ(standin.requests_to("/microsoft/v1.0/me/calendars").size(), 1u);

  setting("calendar_provider", "google");
  put_secret("google-refresh-token", "rt-g");
  standin.known_refresh_token("google", "rt-g");
  // Google's entry without a summary is kept under its id, where Microsoft's without a name is
  // dropped; a missing "primary" means false.
  standin.control("POST", "/__control/calendars",
                  {{"provider", "google"},
                   {"answer", Json::parse(R"({"items":[{"id":"primary","summary":"Ana","primary":true},{"id":"x@group"}]})")}});
  EXPECT_EQ(ok_text("calendar_list_calendars"),
            R"([{"id":"primary","name":"Ana","is_default":true},{"id":"x@group","name":"x@group","is_default":false}])");
  // The 401 comes from the list itself, after the token was accepted.
  standin.script({{"path", "/google/calendar/v3/users/me/calendarList"}, {"status", 401}, {"json", Json::object()}});
  EXPECT_EQ(error("calendar_list_calendars"), "calendar unauthorized") << "a 401 here is not a reconnect code";
  // The flag is not raised either, so one refused list does not ask the user to sign in again.
  EXPECT_EQ(stored("calendar_needs_reconnect_google"), "<absent>");
}

}  // namespace
}  // namespace kalvoro::testing
