// Cloud sign-in against the stand-in cloud: the four commands end to end, every reply row they
// answer, their time limits, and what they leave in the trace log.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "support/cloud_fixture.hpp"

namespace kalvoro::auth {
namespace {

using nlohmann::json;
using testing::CloudDevice;
using testing::CloudStandin;
using testing::error_of;

// Member names come out in the order the reply carries them, since ordered_json keeps insertion
// order. Comparing the result with an expected vector therefore checks the sequence as well as the
// set of keys, which a plain json object, sorted by name, would hide.
std::vector<std::string> keys_of(const nlohmann::ordered_json& j) {
  std::vector<std::string> out;
  for (const auto& [k, _] : j.items()) out.push_back(k);
  return out;
}

// Key order of the user object in replies. Fields the cloud leaves out are still present and hold
// null, so the same six names fit a user with or without a role or language.
const std::vector<std::string> kUserKeys = {"id", "email", "firstName", "lastName", "systemRole", "preferredLanguage"};

// The device is built from the cloud's endpoint, so the cloud must stay declared first; it is then
// also destroyed last. The skip check sits in SetUp so the test bodies need not repeat it, while
// the plain TESTs further down, having no fixture, call it themselves.
struct SignInTest : ::testing::Test {
  CloudStandin cloud;
  CloudDevice device{cloud.endpoint()};
  void SetUp() override { KALVORO_SKIP_WITHOUT_TEST_OVERRIDES(); }
};

TEST_F(SignInTest, RegisterCreatesTheAccountAndSignsItIn) {
  auto r = device.ok("register", {{"input",
                                   {{"email", "ana@clinic.test"},
                                    {"password", "correct horse"},
                                    {"firstName", "Ana"},
                                    {"lastName", "Ruiz"},
                                    {"preferredLanguage", "es"}}}});
  EXPECT_EQ(keys_of(r), (std::vector<std::string>{"user", "accessToken", "refreshToken"}));
  EXPECT_EQ(keys_of(r["user"]), kUserKeys);
  EXPECT_EQ(r["user"]["email"], "ana@clinic.test");
  EXPECT_EQ(r["user"]["preferredLanguage"], "es");
  // Signing in has three effects on the device beyond the reply: the session value becomes the
  // user's id, the token store holds the access token, and access is refreshed. The device is new,
  // so a count of exactly 1 also catches a second refresh within one sign-in.
  EXPECT_EQ(device.session->read_session_value(), r["user"]["id"].get<std::string>());
  EXPECT_EQ(device.tokens->service_token(), r["accessToken"].get<std::string>());
  EXPECT_EQ(device.access_refreshes(), 1);

  auto sent = cloud.requests_to("/auth/register");
  // Stops the test here when nothing was sent, because sent[0] is indexed below.
  ASSERT_EQ(sent.size(), 1u);
  // Keys in ascending order, JSON content type, and no language header on sign-in calls.
  EXPECT_EQ(sent[0]["body"],
            R"({"email":"ana@clinic.test","firstName":"Ana","lastName":"Ruiz","password":"correct horse","preferredLanguage":"es"})");
  EXPECT_EQ(sent[0]["headers"]["content-type"], "application/json");
  EXPECT_FALSE(sent[0]["headers"].contains("x-language"));

  // The same address again is refused by the cloud with 409.
  auto again = device.call("register", {{"input", {{"email", "ana@clinic.test"}, {"password", "another one"},
                                                   {"firstName", "A"}, {"lastName", "R"}}}});
  // The command answers with its own fixed word for this status and does not pass on the cloud's
  // message.
  EXPECT_EQ(error_of(again), "REGISTER_EMAIL_EXISTS");
}

// Only the exact lower-case texts "en" and "es" are forwarded. Any other value in the table,
// including "EN" and null, is dropped without an error: registration still succeeds and the key is
// absent from the body, not sent as null.
TEST_F(SignInTest, RegisterSendsOnlyTheLanguagesTheCloudKnows) {
  struct Row {
    json language;
    std::optional<std::string> sent;
  };
  std::vector<Row> rows = {{"fr", std::nullopt}, {nullptr, std::nullopt}, {"en", "en"}, {"es", "es"}, {"EN", std::nullopt}};
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.language.dump());
    // The counter gives each row its own address, m1 to m5. With a repeated one the cloud would
    // refuse the second row as an existing account, and the assertion on the call would fail for
    // the wrong reason.
    json input = {{"email", "m" + std::to_string(++n) + "@clinic.test"}, {"password", "long enough"},
                  {"firstName", "M"}, {"lastName", "N"}, {"preferredLanguage", row.language}};
    ASSERT_TRUE(device.call("register", {{"input", input}}));
    // The request log keeps growing across the rows, so the last entry is the one this row caused.
    auto body = json::parse(cloud.requests_to("/auth/register").back()["body"].get<std::string>());
    if (row.sent) {
      EXPECT_EQ(body["preferredLanguage"], *row.sent);
    } else {
      EXPECT_FALSE(body.contains("preferredLanguage"));
    }
  }
}

// Arguments are checked before anything is sent, which the final expectation on the request log
// proves. The message names the command's argument `input` first and then the field inside it.
TEST_F(SignInTest, RegisterArgumentsAreChecked) {
  auto missing = device.call("register", {{"input", {{"email", "x@y.z"}, {"password", "p"}, {"firstName", "F"}}}});
  EXPECT_EQ(error_of(missing), "invalid args `input` for command `register`: missing field `lastName`");
  auto wrong = device.call("register", {{"input", {{"email", 5}, {"password", "p"}, {"firstName", "F"}, {"lastName", "L"}}}});
  // Only the start is compared, as the rest of a type error describes the value that was met.
  EXPECT_TRUE(error_of(wrong).starts_with("invalid args `input` for command `register`: invalid type"));
  EXPECT_TRUE(cloud.requests_to("/auth/register").empty());
}

TEST_F(SignInTest, DesktopCodeIsExchangedOnce) {
  cloud.add_user("bo@clinic.test", "pw-12345678", {{"firstName", "Bo"}});
  auto code = cloud.desktop_code("bo@clinic.test");
  auto r = device.ok("exchange_desktop_code", {{"code", code}});
  EXPECT_EQ(keys_of(r), (std::vector<std::string>{"user", "accessToken", "refreshToken"}));
  EXPECT_EQ(r["user"]["email"], "bo@clinic.test");
  EXPECT_EQ(device.session->read_session_value(), r["user"]["id"].get<std::string>());
  // Both sides are compact text with sorted keys: json's dump puts "app" before "code", the order
  // the command has to send them in.
  EXPECT_EQ(cloud.requests_to("/auth/desktop/exchange-code")[0]["body"],
            json({{"app", "kalvoro"}, {"code", code}}).dump());

  auto again = device.call("exchange_desktop_code", {{"code", code}});
  // Unlike register, the exchange has no fixed word for a refused status. It answers "HTTP 400: "
  // followed by the cloud's body unchanged, so the cloud's own code stays readable in the error.
  EXPECT_EQ(error_of(again),
            R"(HTTP 400: {"error":{"code":"INVALID_CODE","message":"Code is invalid or already used"},"success":false})");
}

TEST_F(SignInTest, RefreshRotatesTheTokensAndConfirmsTheMember) {
  cloud.add_user("cy@clinic.test", "pw-12345678");
  auto first = device.ok("exchange_desktop_code", {{"code", cloud.desktop_code("cy@clinic.test")}});
  std::string old_refresh = first["refreshToken"];

  // The exchange above has already set the session value. Clearing it makes the later comparison
  // prove that the refresh set it again, and not that the old value was left over.
  device.session->clear_session_value();
  auto r = device.ok("auth_refresh", {{"refreshToken", old_refresh}});
  EXPECT_EQ(keys_of(r), (std::vector<std::string>{"user", "accessToken", "refreshToken"}));
  // Both tokens must change while the user stays the same. If the old refresh token came back, the
  // page would go on holding one that the cloud refuses from now on.
  EXPECT_NE(r["refreshToken"], old_refresh);
  EXPECT_NE(r["accessToken"], first["accessToken"]);
  EXPECT_EQ(r["user"]["id"], first["user"]["id"]);
  EXPECT_EQ(device.session->read_session_value(), r["user"]["id"].get<std::string>());
  EXPECT_EQ(device.tokens->service_token(), r["accessToken"].get<std::string>());
  // One refresh, then the current user with the new access token.
  auto me = cloud.requests_to("/auth/me");
  // The exchange takes its user from its own reply and never asks for the current user, so the
  // single entry belongs to the refresh.
  ASSERT_EQ(me.size(), 1u);
  EXPECT_EQ(me[0]["headers"]["authorization"], "Bearer " + r["accessToken"].get<std::string>());

  // The spent token is rejected, and nothing follows the rejected refresh.
  EXPECT_EQ(error_of(device.call("auth_refresh", {{"refreshToken", old_refresh}})), "REFRESH_REJECTED");
  // Two refresh attempts are logged but still one request for the user: a rejected refresh ends
  // the command before its second step.
  EXPECT_EQ(cloud.requests_to("/auth/refresh").size(), 2u);
  EXPECT_EQ(cloud.requests_to("/auth/me").size(), 1u);
}

// No command refreshes by itself when a token has expired. The page has to notice the refusal,
// call auth_refresh and repeat its own request, and this test walks through those steps in that
// order.
TEST_F(SignInTest, ExpiredAccessTokenTakesOneRefreshAndOneRetry) {
  cloud.add_user("di@clinic.test", "pw-12345678");
  auto signed_in = device.ok("exchange_desktop_code", {{"code", cloud.desktop_code("di@clinic.test")}});
  // From here the cloud refuses the access token handed out above, while the refresh token from
  // the same sign-in still works.
  cloud.expire_tokens();

  // The page's own call is answered 401 ...
  auto bearer = [](const nlohmann::ordered_json& tokens) {
    return json{{"Authorization", "Bearer " + tokens["accessToken"].get<std::string>()}};
  };
  // The proxy treats an HTTP error status as an ordinary result, so the call itself succeeds and
  // the 401 sits in the reply. auth_me below turns the same status into an error.
  auto first = device.ok("qv_api_request", {{"req", {{"url", "/auth/me"}, {"method", "GET"}, {"headers", bearer(signed_in)}}}});
  EXPECT_EQ(first["status"], 401);
  // ... and so is confirming the token, with the text that sends the page to refresh.
  EXPECT_EQ(error_of(device.call("auth_me", {{"token", signed_in["accessToken"]}})), "AUTH_SESSION_EXPIRED");

  auto refreshed = device.ok("auth_refresh", {{"refreshToken", signed_in["refreshToken"]}});
  auto retry = device.ok("qv_api_request", {{"req", {{"url", "/auth/me"}, {"method", "GET"}, {"headers", bearer(refreshed)}}}});
  EXPECT_EQ(retry["status"], 200);

  std::vector<std::string> seen;
  // The whole log in arrival order: the exchange, the page's refused call, auth_me, the two
  // requests of auth_refresh, and the page's repeat. A hidden retry anywhere would add a seventh
  // entry and fail the comparison.
  for (auto& r : cloud.requests()) seen.push_back(r["method"].get<std::string>() + " " + r["path"].get<std::string>());
  EXPECT_EQ(seen, (std::vector<std::string>{"POST /auth/desktop/exchange-code", "GET /auth/me", "GET /auth/me",
                                            "POST /auth/refresh", "GET /auth/me", "GET /auth/me"}));
}

TEST_F(SignInTest, AuthMeConfirmsATokenFromAPasswordSignIn) {
  cloud.add_user("ed@clinic.test", "pw-12345678", {{"systemRole", "admin"}});
  // The page signs in with the password itself, through the proxy.
  auto login = device.ok("qv_api_request", {{"req",
                                             {{"url", "/auth/login"},
                                              {"method", "POST"},
                                              {"headers", {{"Content-Type", "application/json"}}},
                                              {"body", R"({"email":"ed@clinic.test","password":"pw-12345678"})"}}}});
  ASSERT_EQ(login["status"], 200);
  // The proxy hands the reply body over as text, so it needs a parse of its own before the token
  // can be taken from the envelope's "data".
  auto token = json::parse(login["body"].get<std::string>())["data"]["accessToken"].get<std::string>();
  // A sign-in through the proxy leaves the device's session empty. Only confirming the token with
  // auth_me, below, makes this user the session user.
  EXPECT_FALSE(device.session->read_session_value());

  auto user = device.ok("auth_me", {{"token", token}});
  EXPECT_EQ(keys_of(user), kUserKeys);
  EXPECT_EQ(user["systemRole"], "admin");
  // The account was added without a language, and the key is answered as null instead of being
  // left out.
  EXPECT_EQ(user["preferredLanguage"], nullptr);
  EXPECT_EQ(device.session->read_session_value(), user["id"].get<std::string>());
  EXPECT_EQ(device.tokens->service_token(), token);
  // The one access refresh comes from auth_me; the proxied login added none.
  EXPECT_EQ(device.access_refreshes(), 1);
}

// ---- every reply row ----------------------------------------------------------------------------

struct Scripted {
  std::string path;
  json reply;  // the control script without "path"
};

// One case of the table: the command to call, what the cloud answers, and the error text expected
// back. The two defaulted members let most rows end at `answer`.
struct Row {
  std::string name;
  std::string command;
  // One entry for commands that make a single request. auth_refresh rows need a second one when
  // the refresh succeeds and the user is asked for.
  std::vector<Scripted> scripts;
  std::string answer;       // exact, unless prefix is set
  bool prefix = false;
  // Paths that must see no request during the row, which shows that a failed first step stops the
  // command. Left empty, nothing is checked.
  std::vector<std::string> must_not_reach = {};
};

// For replies that are well-formed JSON: the value goes under "json", not as text.
json reply_json(int status, json body) { return {{"status", status}, {"json", std::move(body)}}; }
// For raw bodies under "body": plain text, an empty body, cut-off JSON, or an object with a
// repeated key, which a json value could not hold.
json reply_text(int status, std::string body) { return {{"status", status}, {"body", std::move(body)}}; }

// Just the two fields a user needs here. Dropping "email" is a parse error in one of the rows
// below, while the other user fields may be missing.
const json kUser = {{"id", "usr_x"}, {"email", "x@clinic.test"}};
// What a refresh answers: tokens without a user, which is why auth_refresh needs a second request
// to learn who is signed in.
const json kTokens = {{"accessToken", "at_new"}, {"refreshToken", "rt_new"}};
const json kExchange = {{"accessToken", "at_new"}, {"refreshToken", "rt_new"}, {"user", kUser}};

// Well-formed arguments for each command, so that a failure can only come from the scripted reply
// and not from the argument check. Any name not listed gets the desktop code argument, so a new
// command in the table needs its own branch here.
json args_for(const std::string& command) {
  if (command == "register") {
    return {{"input", {{"email", "r@clinic.test"}, {"password", "pw-12345678"}, {"firstName", "R"}, {"lastName", "S"}}}};
  }
  if (command == "auth_refresh") return {{"refreshToken", "rt_old"}};
  if (command == "auth_me") return {{"token", "at_old"}};
  return {{"code", "dc_code"}};
}

// The rows pin the order of decisions. The HTTP status comes first: a 409 whose body claims
// success is still REGISTER_EMAIL_EXISTS. Then the body must parse, then the success flag is read,
// then the data. The same reply can give different words per command: /auth/me answering 401 is
// AUTH_SESSION_EXPIRED for auth_me but REFRESH_REJECTED within auth_refresh, and missing data
// there is REFRESH_FAILED, not AUTH_INVALID_RESPONSE.
std::vector<Row> reply_rows() {
  // Three envelopes shared by many rows. Failure without an error object gives the command's own
  // fallback text. Failure with one passes its message on word for word, but only with status 200.
  // Success with null data counts as a failure too.
  const json no_error_false = {{"success", false}};
  const json message_false = {{"success", false}, {"error", {{"code", "X"}, {"message", "Account is not active"}}}};
  const json true_no_data = {{"success", true}, {"data", nullptr}};
  // The repeated-key row matters because a parser that keeps the last value would read success as
  // true and answer "REGISTER_FAILED: no data". The expected duplicate error shows that such a
  // body is refused outright.
  return {
      // register
      {"register 400", "register", {{"/auth/register", reply_json(400, message_false)}}, "REGISTER_INVALID"},
      {"register 403", "register", {{"/auth/register", reply_json(403, message_false)}}, "REGISTER_BLOCKED"},
      {"register 409 wins over its body", "register",
       {{"/auth/register", reply_json(409, {{"success", true}, {"data", kExchange}})}}, "REGISTER_EMAIL_EXISTS"},
      {"register 429", "register", {{"/auth/register", reply_json(429, message_false)}}, "REGISTER_RATE_LIMITED"},
      {"register 500 text", "register", {{"/auth/register", reply_text(500, "upstream down")}},
       "REGISTER_FAILED: HTTP 500: upstream down"},
      {"register false without error", "register", {{"/auth/register", reply_json(200, no_error_false)}}, "REGISTER_FAILED"},
      {"register false with error", "register", {{"/auth/register", reply_json(200, message_false)}}, "Account is not active"},
      {"register no data", "register", {{"/auth/register", reply_json(200, true_no_data)}}, "REGISTER_FAILED: no data"},
      {"register not JSON", "register", {{"/auth/register", reply_text(200, "<html>")}}, "Parse error: ", true},
      {"register repeated key", "register",
       {{"/auth/register", reply_text(200, R"({"success":false,"success":true,"data":null})")}},
       "Parse error: duplicate field `success`"},
      // auth_me
      {"me 401", "auth_me", {{"/auth/me", reply_json(401, message_false)}}, "AUTH_SESSION_EXPIRED"},
      {"me 403", "auth_me", {{"/auth/me", reply_json(403, message_false)}}, "AUTH_SESSION_EXPIRED"},
      {"me 502", "auth_me", {{"/auth/me", reply_text(502, "bad gateway")}}, "AUTH_SERVER_ERROR"},
      {"me false with error", "auth_me", {{"/auth/me", reply_json(200, message_false)}}, "Account is not active"},
      {"me false without error", "auth_me", {{"/auth/me", reply_json(200, no_error_false)}}, "AUTH_INVALID_RESPONSE"},
      {"me no data", "auth_me", {{"/auth/me", reply_json(200, true_no_data)}}, "AUTH_INVALID_RESPONSE"},
      {"me user without email", "auth_me",
       {{"/auth/me", reply_json(200, {{"success", true}, {"data", {{"user", {{"id", "u"}}}}}})}},
       "Parse error: missing field `email`"},
      {"me error without message", "auth_me",
       {{"/auth/me", reply_json(200, {{"success", false}, {"error", {{"code", "X"}}}})}},
       "Parse error: missing field `message`"},
      {"me without success", "auth_me", {{"/auth/me", reply_json(200, {{"data", {{"user", kUser}}}})}},
       "Parse error: missing field `success`"},
      // exchange_desktop_code
      {"exchange 400 empty", "exchange_desktop_code", {{"/auth/desktop/exchange-code", reply_text(400, "")}}, "HTTP 400: "},
      {"exchange 500 text", "exchange_desktop_code", {{"/auth/desktop/exchange-code", reply_text(500, "oops")}},
       "HTTP 500: oops"},
      {"exchange false without error", "exchange_desktop_code",
       {{"/auth/desktop/exchange-code", reply_json(200, no_error_false)}}, "Exchange failed"},
      {"exchange false with error", "exchange_desktop_code",
       {{"/auth/desktop/exchange-code", reply_json(200, message_false)}}, "Account is not active"},
      {"exchange no data", "exchange_desktop_code", {{"/auth/desktop/exchange-code", reply_json(200, true_no_data)}},
       "Exchange returned no data"},
      {"exchange tokens missing", "exchange_desktop_code",
       {{"/auth/desktop/exchange-code", reply_json(200, {{"success", true}, {"data", {{"user", kUser}}}})}},
       "Parse error: missing field `accessToken`"},
      // auth_refresh: the refresh itself
      {"refresh 401", "auth_refresh", {{"/auth/refresh", reply_json(401, message_false)}}, "REFRESH_REJECTED", false, {"/auth/me"}},
      {"refresh 403", "auth_refresh", {{"/auth/refresh", reply_json(403, message_false)}}, "REFRESH_REJECTED", false, {"/auth/me"}},
      {"refresh 500", "auth_refresh", {{"/auth/refresh", reply_text(500, "x")}}, "REFRESH_FAILED", false, {"/auth/me"}},
      {"refresh false with error", "auth_refresh", {{"/auth/refresh", reply_json(200, message_false)}}, "Account is not active"},
      {"refresh false without error", "auth_refresh", {{"/auth/refresh", reply_json(200, no_error_false)}}, "REFRESH_FAILED"},
      {"refresh no data", "auth_refresh", {{"/auth/refresh", reply_json(200, true_no_data)}}, "REFRESH_FAILED"},
      {"refresh not JSON", "auth_refresh", {{"/auth/refresh", reply_text(200, "nope")}}, "Parse error: ", true},
      // auth_refresh: the current user after it
      {"refresh then me 401", "auth_refresh",
       {{"/auth/refresh", reply_json(200, {{"success", true}, {"data", kTokens}})}, {"/auth/me", reply_json(401, message_false)}},
       "REFRESH_REJECTED"},
      {"refresh then me 503", "auth_refresh",
       {{"/auth/refresh", reply_json(200, {{"success", true}, {"data", kTokens}})}, {"/auth/me", reply_text(503, "busy")}},
       "REFRESH_FAILED"},
      {"refresh then me false", "auth_refresh",
       {{"/auth/refresh", reply_json(200, {{"success", true}, {"data", kTokens}})}, {"/auth/me", reply_json(200, message_false)}},
       "Account is not active"},
      {"refresh then me no data", "auth_refresh",
       {{"/auth/refresh", reply_json(200, {{"success", true}, {"data", kTokens}})}, {"/auth/me", reply_json(200, true_no_data)}},
       "REFRESH_FAILED"},
      {"refresh then me unreadable", "auth_refresh",
       {{"/auth/refresh", reply_json(200, {{"success", true}, {"data", kTokens}})}, {"/auth/me", reply_text(200, "{")}},
       "Parse error: ", true},
  };
}

// One cloud and one device serve the whole table, so each row has to set up its own starting state
// at the top of the loop.
TEST(SignInReplies, EveryStatusAndEnvelopeRow) {
  KALVORO_SKIP_WITHOUT_TEST_OVERRIDES();
  CloudStandin cloud;
  CloudDevice device{cloud.endpoint()};
  for (const auto& row : reply_rows()) {
    SCOPED_TRACE(row.name);
    // Scripts and logged requests of the previous row must go. Otherwise the auth_me rows, which
    // come earlier, would already have filled the log that the refresh rows require to be empty
    // for that path.
    cloud.control("POST", "/__control/reset");
    // A known session user to begin with, so that a failing command which cleared or replaced it
    // would be noticed.
    device.session->set_session_value("usr_before");
    // The counter belongs to the shared device, so only the difference across the call counts. It
    // is read after the session value is set and just before the command.
    int refreshes_before = device.access_refreshes();
    for (const auto& s : row.scripts) {
      json script = s.reply;
      script["path"] = s.path;
      cloud.script(script);
    }
    auto got = device.call(row.command, args_for(row.command));
    // An unexpected success ends the whole table here, since there would be no error to read
    // below; the reply is printed instead.
    ASSERT_FALSE(got) << *got;
    // Parser messages carry details that are not worth fixing in a test, so those rows compare
    // only the "Parse error: " start.
    if (row.prefix) {
      EXPECT_TRUE(got.error().starts_with(row.answer)) << got.error();
    } else {
      EXPECT_EQ(got.error(), row.answer);
    }
    // A failed sign-in changes neither the session user nor the access.
    EXPECT_EQ(device.session->read_session_value(), "usr_before");
    EXPECT_EQ(device.access_refreshes(), refreshes_before);
    for (const auto& path : row.must_not_reach) EXPECT_TRUE(cloud.requests_to(path).empty()) << path;
  }
}

// The page tells refused registrations apart by their kinds, never by their codes' words.
TEST(SignInReplies, RefusedRegistrationsCarryTheirKinds) {
  KALVORO_SKIP_WITHOUT_TEST_OVERRIDES();
  CloudStandin cloud;
  CloudDevice device{cloud.endpoint()};
  // Each status gets this same body, with the same code, so the kind can only have been chosen
  // from the HTTP status.
  const json refused = {{"success", false}, {"error", {{"code", "X"}, {"message", "no"}}}};
  struct Case {
    int status;
    ErrorKind kind;
  };
  // Four statuses have a kind of their own, and 500 stands for the rest, which end as Failed.
  for (const Case& c : {Case{400, ErrorKind::Invalid}, Case{403, ErrorKind::Denied}, Case{409, ErrorKind::Unique},
                        Case{429, ErrorKind::RateLimited}, Case{500, ErrorKind::Failed}}) {
    SCOPED_TRACE(c.status);
    cloud.control("POST", "/__control/reset");
    json script = reply_json(c.status, refused);
    script["path"] = "/auth/register";
    cloud.script(script);
    auto got = device.call("register", args_for("register"));
    ASSERT_FALSE(got) << *got;
    // Kinds are compared by name so that a failing case prints words.
    EXPECT_EQ(kind_name(got.error().kind()), kind_name(c.kind)) << got.error();
  }
}

// Fields missing from the cloud's user become null, and ones the command doesn't know, such as
// "extra", are dropped. Comparing the dumped text checks order, presence and values together.
TEST(SignInReplies, OptionalUserFieldsAnswerNull) {
  KALVORO_SKIP_WITHOUT_TEST_OVERRIDES();
  CloudStandin cloud;
  CloudDevice device{cloud.endpoint()};
  cloud.script({{"path", "/auth/me"},
                {"json", {{"success", true}, {"data", {{"user", {{"id", "u7"}, {"email", "e@x.y"}, {"extra", 1}}}}}}}});
  auto user = device.ok("auth_me", {{"token", "at"}});
  EXPECT_EQ(user.dump(),
            R"({"id":"u7","email":"e@x.y","firstName":null,"lastName":null,"systemRole":null,"preferredLanguage":null})");
}

// ---- time limits ------------------------------------------------------------------------------

net::CloudEndpoint short_limits(const CloudStandin& cloud, int request_ms, int budget_ms) {
  // Works on a copy of the endpoint, so the address stays and only the two limits shrink. The
  // first applies to each single request; the second covers both requests of auth_refresh
  // together.
  auto e = cloud.endpoint();
  e.request_limit = std::chrono::milliseconds(request_ms);
  e.refresh_budget = std::chrono::milliseconds(budget_ms);
  return e;
}

// The request limit of 300 ms ends before the refresh budget of 600 ms. That is why auth_refresh,
// too, answers a network error here and not the REFRESH_FAILED of an overrun budget.
TEST(SignInLimits, AServerThatNeverAnswersIsCutOff) {
  KALVORO_SKIP_WITHOUT_TEST_OVERRIDES();
  CloudStandin cloud;
  CloudDevice device{short_limits(cloud, 300, 600)};
  for (std::string command : {"auth_me", "exchange_desktop_code", "register", "auth_refresh"}) {
    SCOPED_TRACE(command);
    std::string path = command == "auth_me"     ? "/auth/me"
                       : command == "register"  ? "/auth/register"
                       : command == "auth_refresh" ? "/auth/refresh"
                                                   : "/auth/desktop/exchange-code";
    // Each command has its own path, so no reset is needed between the rounds.
    cloud.script({{"path", path}, {"hang", true}});
    auto got = device.call(command, args_for(command));
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().starts_with("Network error: ")) << got.error();
    EXPECT_NE(got.error().find("timed out"), std::string::npos) << got.error();
  }
}

// The reply begins in time but its body is held back for 3000 ms, well past the 300 ms limit. As
// the limit strikes while the body is being read, the command reports a parse error, not a network
// error.
TEST(SignInLimits, ABodyThatStallsIsAParseError) {
  KALVORO_SKIP_WITHOUT_TEST_OVERRIDES();
  CloudStandin cloud;
  CloudDevice device{short_limits(cloud, 300, 600)};
  cloud.script({{"path", "/auth/me"}, {"json", {{"success", true}, {"data", {{"user", kUser}}}}}, {"bodyDelayMs", 3000}});
  auto got = device.call("auth_me", {{"token", "at"}});
  EXPECT_TRUE(error_of(got).starts_with("Parse error: ")) << error_of(got);
  auto tags = device.trace->tags();
  // Other steps are traced around this one, so the tag is searched for instead of comparing the
  // whole list.
  EXPECT_NE(std::find(tags.begin(), tags.end(), "rs:auth_me_parse_err"), tags.end());
}

TEST(SignInLimits, RefreshPairSharesOneBudget) {
  KALVORO_SKIP_WITHOUT_TEST_OVERRIDES();
  CloudStandin cloud;
  // Each request alone fits its limit; together they overrun the budget.
  CloudDevice device{short_limits(cloud, 1500, 2000)};
  cloud.script({{"path", "/auth/refresh"}, {"json", {{"success", true}, {"data", kTokens}}}, {"delayMs", 1000}});
  cloud.script({{"path", "/auth/me"}, {"json", {{"success", true}, {"data", {{"user", kUser}}}}}, {"delayMs", 1200}});
  auto got = device.call("auth_refresh", {{"refreshToken", "rt_old"}});
  // The overrun gets the refresh's own failure word, not "Network error: ", which belongs to the
  // limit of a single request.
  EXPECT_EQ(error_of(got), "REFRESH_FAILED");
  auto tags = device.trace->tags();
  // The list shows how far it came: the new tokens had arrived, but the user's status was never
  // seen, so no such tag and no ok follow.
  EXPECT_EQ(tags, (std::vector<std::string>{"rs:auth_refresh_enter", "rs:auth_refresh_status", "rs:auth_refresh_tokens",
                                            "rs:auth_refresh_combined_timeout"}));
  // The trace gives the budget in seconds, so 2000 ms reads "2s".
  EXPECT_NE(device.trace->text().find("rs:auth_refresh_combined_timeout :: 2s"), std::string::npos);
}

TEST(SignInLimits, RefreshThatFitsItsBudgetSucceeds) {
  KALVORO_SKIP_WITHOUT_TEST_OVERRIDES();
  CloudStandin cloud;
  // Two delays of 200 ms make about 400 ms, far below both limits, so a slow test machine does not
  // upset the result.
  CloudDevice device{short_limits(cloud, 1500, 3000)};
  cloud.script({{"path", "/auth/refresh"}, {"json", {{"success", true}, {"data", kTokens}}}, {"delayMs", 200}});
  cloud.script({{"path", "/auth/me"}, {"json", {{"success", true}, {"data", {{"user", kUser}}}}}, {"delayMs", 200}});
  auto got = device.ok("auth_refresh", {{"refreshToken", "rt_old"}});
  EXPECT_EQ(got["accessToken"], "at_new");
  // The id comes from the scripted user, which shows that the second reply was used.
  EXPECT_EQ(device.session->read_session_value(), "usr_x");
}

TEST(SignInLimits, NoServerIsANetworkError) {
  KALVORO_SKIP_WITHOUT_TEST_OVERRIDES();
  net::CloudEndpoint e;
  {
    CloudStandin gone;
    e = gone.endpoint();
  }
  CloudDevice device{e};
  auto got = device.call("auth_me", {{"token", "at"}});
  EXPECT_TRUE(error_of(got).starts_with("Network error: ")) << error_of(got);
  EXPECT_FALSE(device.session->read_session_value());
}

// ---- trace log --------------------------------------------------------------------------------

TEST(SignInTrace, TokensNeverReachTheTraceLog) {
  KALVORO_SKIP_WITHOUT_TEST_OVERRIDES();
  CloudStandin cloud;
  CloudDevice device{cloud.endpoint()};
  cloud.add_user("fa@clinic.test", "pw-secret-9");
  // Gathers each value that must not show up in the log, and is searched only after all the calls
  // have been made.
  std::vector<std::string> secrets;
  auto code = cloud.desktop_code("fa@clinic.test");
  secrets.push_back(code);
  auto a = device.ok("exchange_desktop_code", {{"code", code}});
  // This spends the first refresh token. The repeated call with it further down is therefore
  // refused and takes the error path.
  auto b = device.ok("auth_refresh", {{"refreshToken", a["refreshToken"]}});
  auto c = device.ok("auth_me", {{"token", b["accessToken"]}});
  auto r = device.ok("register", {{"input", {{"email", "fb@clinic.test"}, {"password", "pw-secret-10"},
                                             {"firstName", "F"}, {"lastName", "B"}}}});
  // Successful calls alone would leave the error traces unchecked. After this, auth_me meets an
  // expired token, auth_refresh a spent one, and the proxy gets a token both in its query string
  // and in a header.
  cloud.expire_tokens();
  (void)device.call("auth_me", {{"token", b["accessToken"]}});
  (void)device.call("auth_refresh", {{"refreshToken", a["refreshToken"]}});  // spent
  (void)device.call("qv_api_request", {{"req", {{"url", "/auth/me?access_token=" + b["accessToken"].get<std::string>()},
                                                {"method", "GET"},
                                                {"headers", {{"Authorization", "Bearer " + r["accessToken"].get<std::string>()}}}}}});
  // The auth_me reply is left out, as it is a bare user without tokens.
  for (const auto* t : {&a, &b, &r}) {
    secrets.push_back((*t)["accessToken"]);
    secrets.push_back((*t)["refreshToken"]);
  }
  secrets.push_back("pw-secret-9");
  secrets.push_back("pw-secret-10");

  std::string log = device.trace->text();
  // An empty log would pass each of the searches below without proving anything.
  ASSERT_FALSE(log.empty());
  for (const auto& s : secrets) EXPECT_EQ(log.find(s), std::string::npos) << "found " << s << " in\n" << log;
  // Lengths are traced instead.
  EXPECT_NE(log.find(fmt::format("rs:exchange_desktop_code_enter :: codeLen={}", code.size())), std::string::npos);
  // The length is that of the token handed in, not of the new one the refresh answers.
  EXPECT_NE(log.find(fmt::format("rs:auth_refresh_enter :: rtLen={}", a["refreshToken"].get<std::string>().size())),
            std::string::npos);
  EXPECT_NE(log.find("rs:auth_me_ok :: userId=" + c["id"].get<std::string>()), std::string::npos);
}

// Pins the full order of steps over two commands. The user's status comes between the new tokens
// and the ok, and the comparison is exact, so adding or renaming a trace line means changing this
// list.
TEST(SignInTrace, StepsOfASuccessfulRefresh) {
  KALVORO_SKIP_WITHOUT_TEST_OVERRIDES();
  CloudStandin cloud;
  CloudDevice device{cloud.endpoint()};
  cloud.add_user("ga@clinic.test", "pw-12345678");
  auto a = device.ok("exchange_desktop_code", {{"code", cloud.desktop_code("ga@clinic.test")}});
  auto b = device.ok("auth_refresh", {{"refreshToken", a["refreshToken"]}});
  EXPECT_EQ(device.trace->tags(),
            (std::vector<std::string>{"rs:exchange_desktop_code_enter", "rs:exchange_desktop_code_status",
                                      "rs:exchange_desktop_code_ok", "rs:auth_refresh_enter", "rs:auth_refresh_status",
                                      "rs:auth_refresh_tokens", "rs:auth_refresh_me_status", "rs:auth_refresh_ok"}));
  // These lengths belong to the tokens from the refresh reply, so they are taken from the second
  // result.
  EXPECT_NE(device.trace->text().find(fmt::format("rs:auth_refresh_tokens :: atLen={} rtLen={}",
                                                  b["accessToken"].get<std::string>().size(),
                                                  b["refreshToken"].get<std::string>().size())),
            std::string::npos);
}

}  // namespace
}  // namespace kalvoro::auth
