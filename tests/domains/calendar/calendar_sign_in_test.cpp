// The calendar sign-in: the redirect's query, the state check, the account's name, the proof pair
// and the addresses, then whole sign-ins against the providers' stand-in, the browser being the
// desktop's https handler (a test browser registered in this test's own XDG folders) or one in
// the test, with every way a sign-in can fail.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include "calendar_fixture.hpp"
#include "core/hash.hpp"
#include "support/cloud_standin.hpp"

namespace kalvoro::testing {
namespace {

namespace fs = std::filesystem;
using calendar_sync::CalendarProvider;
using main::Json;

TEST(CalendarRedirect, TheQueryGivesCodeAndStateAndAnErrorWins) {
  struct Case {
    const char* line;
    std::string want;  // "code|state" ("-" for none) or the error
  };
  // None is shown as "-" and an empty text as nothing, so the table can tell a missing state from
  // one given without a value.
  const auto show = [](const Result<calendar_sync::RedirectParams>& r) {
    if (!r) return std::string(r.error());
    return r->code.value_or("-") + "|" + r->state.value_or("-");
  };
  // An error wins wherever it stands in the query. "%3Cscript%3E" decodes to the 8 characters of
  // "<script>", which are not repeated but shown as their count. Of two states the last counts.
  // "%41" becomes "A", while "%zz" and "+" stay as they are, and "%FF" stays encoded because the
  // byte is not UTF-8. "codex" is not taken for "code", and a bare "state" is empty rather than
  // absent.
  const Case cases[] = {
      {"GET /?code=abc&state=s1 HTTP/1.1", "abc|s1"},
      {"GET /?state=s1&code=abc&error=access_denied HTTP/1.1", "calendar sign-in returned an error: access_denied"},
      {"GET /?error=%3Cscript%3E&code=abc HTTP/1.1", "calendar sign-in returned an error: <redacted:8>"},
      {"GET / HTTP/1.1", "-|-"},
      {"GET", "-|-"},
      {"GET /?state=one&state=two&code=c HTTP/1.1", "c|two"},
      {"GET /?code=a%2Fb&state=%zz%41+ HTTP/1.1", "a/b|%zzA+"},
      {"GET /?code=%FF&state=x HTTP/1.1", "%FF|x"},
      {"GET /?codex=1&state HTTP/1.1", "-|"},
  };
  for (const auto& c : cases) EXPECT_EQ(show(calendar_sync::read_redirect_params(c.line)), c.want) << c.line;

  using calendar_sync::check_oauth_state;
  // The comparison is exact: a missing state, the same id in capitals and one with a trailing
  // blank are all refused. A matching state with no code has its own error.
  const std::string expected = "8a6b5d0c-1f2e-4a3b-9c8d-7e6f5a4b3c2d";
  EXPECT_EQ(check_oauth_state(expected, expected, "c").value(), "c");
  EXPECT_EQ(check_oauth_state(expected, expected, std::nullopt).error(), "The calendar sign-in returned no code.");
  for (auto received : {std::optional<std::string>(), std::optional<std::string>("8A6B5D0C-1F2E-4A3B-9C8D-7E6F5A4B3C2D"),
                        std::optional<std::string>(expected + " ")})
    EXPECT_EQ(check_oauth_state(expected, received, "c").error(), "OAuth state mismatch; sign-in aborted.");
}

TEST(CalendarRedirect, TheIdTokenOnlyNamesTheAccount) {
  // Only the payload varies. The last part is plainly no signature, yet the names are read, so the
  // result is a label for the account and no proof of who signed in.
  const auto token = [](const std::string& payload) {
    return "eyJhbGciOiJub25lIn0." + base64_encode(payload, Base64::UrlSafeUnpadded) + ".sig";
  };
  using calendar_sync::decode_id_token_name;
  // The claims are tried in the order preferred_username, email, name. An empty one, or one that
  // is not text such as the 5 below, passes the turn to the next.
  EXPECT_EQ(decode_id_token_name(token(R"({"preferred_username":"","email":"ana@x.test","name":"Ana"})")), "ana@x.test");
  EXPECT_EQ(decode_id_token_name(token(R"({"preferred_username":" pat ","email":"e"})")), " pat ") << "not trimmed";
  EXPECT_EQ(decode_id_token_name(token(R"({"name":"Ana","email":5})")), "Ana");
  EXPECT_EQ(decode_id_token_name(token(R"(["x"])")), std::nullopt);
  EXPECT_EQ(decode_id_token_name("nodots"), std::nullopt);
  // The payload is 13 bytes long, one more than a multiple of 3, so this encoding ends in "==".
  // The next case has 12 bytes and needs no padding, which leaves the missing third part as its
  // only peculiarity.
  EXPECT_EQ(decode_id_token_name("a." + base64_encode(std::string(R"({"name":"Ab"})"), Base64::UrlSafe)), std::nullopt)
      << "padded base64 is refused";
  EXPECT_EQ(decode_id_token_name("a." + base64_encode(std::string(R"({"name":"A"})"), Base64::UrlSafeUnpadded)), "A")
      << "no signature part";
  EXPECT_EQ(decode_id_token_name(std::nullopt), std::nullopt);
  // The name given when no claim could be read; the repeated Microsoft sign-in below ends with it.
  EXPECT_EQ(calendar_sync::account_name_or_default(std::nullopt), "Calendar account");
}

TEST(CalendarRedirect, TheProofPairAndTheAddressesAreExact) {
  const auto a = calendar_sync::make_pkce_pair();
  const auto b = calendar_sync::make_pkce_pair();
  // 86 characters are what 64 bytes take in unpadded base64, and 43 are what the 32 bytes of a
  // SHA-256 digest take.
  EXPECT_EQ(a.verifier.size(), 86u);
  EXPECT_EQ(a.challenge.size(), 43u);
  EXPECT_NE(a.verifier, b.verifier);
  // The digest is taken over the verifier's characters as they are sent, not over bytes decoded
  // from them. The provider repeats this calculation at the code exchange, so any other input
  // would fail there.
  const auto digest = sha256(as_bytes(a.verifier));
  EXPECT_EQ(a.challenge, base64_encode(digest, Base64::UrlSafeUnpadded));

  const auto e = calendar_sync::compiled_calendar_endpoints();
  // The host differs by provider, the numeric address for Google and "localhost" for Microsoft.
  // The same text goes into the authorization address and the code exchange.
  EXPECT_EQ(calendar_sync::redirect_uri(CalendarProvider::Google, 4711), "http://127.0.0.1:4711");
  EXPECT_EQ(calendar_sync::redirect_uri(CalendarProvider::Microsoft, 4711), "http://localhost:4711");
  // Values are percent-encoded for a query: a space is %20, while "~", "-", "_" and "." stay. The
  // two parameters at the end are Google's way to ask for a refresh token, without which the
  // sign-in is refused.
  EXPECT_EQ(calendar_sync::authorization_url(e.google, CalendarProvider::Google, "1-a.apps", "http://127.0.0.1:4711", "CH_al-l",
                                             "st~1"),
            "https://accounts.google.com/o/oauth2/v2/auth?client_id=1-a.apps&response_type=code&redirect_uri=http%3A%2F%2F"
            "127.0.0.1%3A4711&scope=openid%20email%20https%3A%2F%2Fwww.googleapis.com%2Fauth%2Fcalendar.events%20https%3A"
            "%2F%2Fwww.googleapis.com%2Fauth%2Fcalendar.calendarlist.readonly&code_challenge=CH_al-l&code_challenge_method="
            "S256&state=st~1&access_type=offline&prompt=consent");
  // Microsoft gets no extra parameters, as the refresh token is asked for with the offline_access
  // scope.
  EXPECT_EQ(calendar_sync::authorization_url(e.microsoft, CalendarProvider::Microsoft, "id with space", "http://localhost:1",
                                             "c", "s"),
            "https://login.microsoftonline.com/common/oauth2/v2.0/authorize?client_id=id%20with%20space&response_type=code&"
            "redirect_uri=http%3A%2F%2Flocalhost%3A1&scope=openid%20profile%20offline_access%20Calendars.ReadWrite&"
            "code_challenge=c&code_challenge_method=S256&state=s");
  // The form body follows other rules than the address: a space becomes "+", "~" is encoded as %7E
  // and "*" stays. "é" is encoded as its two UTF-8 bytes.
  EXPECT_EQ(calendar_sync::form_encode({{"scope", "a b"}, {"x", "é&=*-._~+"}}), "scope=a+b&x=%C3%A9%26%3D*-._%7E%2B");
}

// A browser inside the test: follows the sign-in address to the stand-in, then takes its redirect
// to the listener by hand, keeping the listener's raw answer.
class InTestBrowser {
 public:
  // The threads use this object, and destroying a std::thread that was not joined ends the
  // process, so they are waited for here even when a test stopped early.
  ~InTestBrowser() { finish(); }
  // The opener only starts the visit and returns. The command has to get control back to answer at
  // its listener; visiting in this call would leave both sides waiting for each other. With follow
  // false the address is recorded and nobody comes back. The returned function keeps a pointer to
  // this browser, which must outlive it.
  calendar_sync::BrowserOpener opener(bool follow = true) {
    return [this, follow](const std::string& url) -> Status {
      std::lock_guard lock(mutex_);
      opened.push_back(url);
      if (follow) runs_.emplace_back([this, url] { visit(url); });
      return ok();
    };
  }
  // Joins without holding mutex_, because a visit takes that mutex to store its answer and would
  // otherwise never end. Clearing the list makes a second call harmless and lets the next sign-in
  // start fresh.
  void finish() {
    for (auto& r : runs_)
      if (r.joinable()) r.join();
    runs_.clear();
  }
  std::vector<std::string> opened;
  std::string answer;  // the listener's reply, as bytes

 private:
  void visit(const std::string& url) {
    net::HttpRequest r;
    r.url = url;
    net::HttpOptions o;
    o.ca_file = test_certificates().ca.string();
    // The redirect must not be followed here: its address is taken from the header and requested
    // by hand below, to get at the raw bytes of the listener's answer.
    o.redirects.max_redirects = 0;
    auto page = net::send_http(r, o);
    // A page other than a redirect ends the visit quietly, and so does an unexpected location. The
    // command then sees no browser and reports its own timeout.
    if (!page || page->status != 302) return;
    const std::string location = page->header("Location").value_or("");
    static const std::regex shape(R"(^http://(127\.0\.0\.1|localhost):([0-9]+)(/.*)$)");
    std::smatch m;
    if (!std::regex_match(location, m, shape)) return;
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(std::stoi(m[2])));
    ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      const std::string req = "GET " + m[3].str() + " HTTP/1.1\r\nHost: " + m[1].str() + "\r\n\r\n";
      (void)::write(fd, req.data(), req.size());
      char buf[8192];
      std::string got;
      // Reads until the other side closes, so the loop ends only because the listener closes the
      // connection after its page.
      for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
      // Locked only for the final copy, since the reading before it may block.
      std::lock_guard lock(mutex_);
      answer = got;
    }
    ::close(fd);
  }
  // Guards opened, answer and the list of threads between the command's thread and the visits.
  // finish() reads the list without it, after the command that could add to it has returned.
  std::mutex mutex_;
  std::vector<std::thread> runs_;
};

class CalendarSignIn : public CalendarFixture {
 protected:
  void SetUp() override {
    CalendarFixture::SetUp();
    // A fatal failure in the base's SetUp only returns from that function, so it is asked for here
    // before app is used.
    if (HasFatalFailure()) return;
    use_browser(true);
  }
  void TearDown() override { browser.finish(); }
  // Managing a new state replaces the opener set before, which is how a test changes the browser
  // after SetUp has installed the following one.
  void use_browser(bool follow) {
    app->manage(std::make_shared<calendar_sync::BrowserOpenerState>(calendar_sync::BrowserOpenerState{browser.opener(follow)}));
  }
  void authorize(const std::string& provider, Json mode) {
    mode["provider"] = provider;
    standin.control("POST", "/__control/authorize", mode);
  }
  Json problems(const std::string& provider) { return standin.control("POST", "/__control/problems", {{"provider", provider}}); }
  // Every text the database holds, in every table.
  std::string database_text() {
    std::string all;
    for (const auto& table : t.rows("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'")) {
      // Table names come from the database itself, so a table added later is searched without a
      // change here. The line break after each cell keeps the end of one and the start of the next
      // from forming a match together.
      for (const auto& row : t.rows("SELECT * FROM " + db::quote_identifier(table[0])))
        for (const auto& cell : row) all += cell + "\n";
    }
    return all;
  }
  // Nothing of the sign-in but the settings it writes: no keyring entry, no calendar setting.
  void nothing_stored() {
    for (auto account : {"ms-refresh-token", "google-refresh-token", "ms-account-username", "google-account-username"})
      EXPECT_EQ(secret(account), "<absent>") << account;
    // The pattern covers all settings that begin with "calendar", the provider and the switch
    // included, so this check only suits tests that stored no such setting themselves.
    EXPECT_EQ(t.rows("SELECT COUNT(*) FROM settings WHERE key LIKE 'calendar%'"), (Rows{{"0"}}));
  }

  InTestBrowser browser;
};

// The sign-in as a member makes it: the desktop opens the address with its https handler, here a
// test browser registered in this test's own folders, which signs in at the stand-in and comes back.
TEST_F(CalendarSignIn, GoogleSignsInThroughTheDesktopsBrowserAndKeepsTheTokensInTheKeyringOnly) {
  // No opener of the test's: the desktop's handler it is.
  app->manage<calendar_sync::BrowserOpenerState>(nullptr);
  const fs::path home = t.dir() / "desktop";
  fs::create_directories(home / "data/applications");
  fs::create_directories(home / "config");
  // The browser is a separate program expected in the folder of the running test binary, which the
  // /proc link gives whatever the working directory is.
  const fs::path browser_program = fs::read_symlink("/proc/self/exe").parent_path() / "kalvoro-test-browser";
  // "%u" is where the desktop puts the address. The stream is a temporary, so the file is closed
  // and complete at the end of the statement, before the handler is looked up.
  std::ofstream(home / "data/applications/kalvoro-test-browser.desktop")
      << "[Desktop Entry]\nType=Application\nName=Test browser\nExec=" << browser_program.string()
      << " %u\nMimeType=x-scheme-handler/https;\nNoDisplay=true\n";
  std::ofstream(home / "config/mimeapps.list") << "[Default Applications]\nx-scheme-handler/https=kalvoro-test-browser.desktop\n";
  struct Env {
    const char* name;
    std::string value;
    std::optional<std::string> before;
  };
  // XDG_DATA_DIRS points at the test's folder as well, so that no handler installed on the machine
  // is found in its place. The last two variables give the browser program the certificate to
  // accept and the log that is read below.
  std::vector<Env> env{{"XDG_DATA_HOME", (home / "data").string(), {}},
                       {"XDG_CONFIG_HOME", (home / "config").string(), {}},
                       {"XDG_DATA_DIRS", (home / "data").string(), {}},
                       {"DISPLAY", ":98", {}},
                       {"KALVORO_TEST_BROWSER_CA", test_certificates().ca.string(), {}},
                       {"KALVORO_TEST_BROWSER_LOG", (home / "browser.log").string(), {}}};
  for (auto& e : env) {
    if (const char* v = std::getenv(e.name)) e.before = v;
    ::setenv(e.name, e.value.c_str(), 1);
  }
  ::unsetenv("XDG_CURRENT_DESKTOP");

  ::testing::internal::CaptureStderr();
  ::testing::internal::CaptureStdout();
  // Only this call runs under the capture, so printed holds what the sign-in wrote and can be
  // searched for tokens afterwards.
  auto answer = call(*gateway, "calendar_connect", R"({"provider":"google"})");
  const std::string printed = ::testing::internal::GetCapturedStderr() + ::testing::internal::GetCapturedStdout();
  // Restored before the ASSERT below, because a failed ASSERT leaves the test at once and the
  // changed environment would pass to the tests after it.
  for (auto& e : env) {
    if (e.before) ::setenv(e.name, e.before->c_str(), 1);
    else ::unsetenv(e.name);
  }
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ(*answer, R"({"username":"pat@clinic.test","provider":"google"})");
  std::ifstream log(home / "browser.log");
  std::stringstream visited;
  visited << log.rdbuf();
  EXPECT_NE(visited.str().find("302 " + standin.base_url() + "/google/o/oauth2/v2/auth"), std::string::npos) << visited.str();
  EXPECT_NE(visited.str().find("200 http://127.0.0.1:"), std::string::npos) << visited.str();

  // The stand-in checked every parameter of the page and of the code exchange.
  EXPECT_EQ(problems("google"), Json::array());
  const auto exchange = standin.requests_to("/google/token");
  ASSERT_EQ(exchange.size(), 1u);
  const std::string body = exchange[0]["body"];
  // The whole body is matched, so the order of the fields counts too. The 86 characters are the
  // verifier's length from the proof pair test, and the "+" between the scopes shows the form
  // encoding.
  EXPECT_TRUE(std::regex_match(body, std::regex("client_id=100000000001-kalvorocalendarpushdefaultclient\\.apps\\."
                                                "googleusercontent\\.com&grant_type=authorization_code&code=[^&]+&"
                                                "redirect_uri=http%3A%2F%2F127\\.0\\.0\\.1%3A[0-9]+&code_verifier="
                                                "[A-Za-z0-9_-]{86}&scope=openid\\+email\\+https%3A.*")))
      << body;
  // The client id travels in the body, with no credentials in a header.
  EXPECT_FALSE(exchange[0]["headers"].contains("authorization"));

  // The tokens: the refresh token and the name in the keyring, nothing of them anywhere else.
  const auto tokens = standin.control("POST", "/__control/tokens", {{"provider", "google"}});
  ASSERT_EQ(tokens["refresh"].size(), 1u);
  const std::string refresh = tokens["refresh"][0];
  const std::string access = tokens["access"][0];
  EXPECT_EQ(secret("google-refresh-token"), refresh);
  EXPECT_EQ(secret("google-account-username"), "pat@clinic.test");
  // Cuts out what lies between "&code=", which is 6 characters long, and the field after it.
  const std::string code = body.substr(body.find("&code=") + 6, body.find("&redirect_uri") - body.find("&code=") - 6);
  const std::string db_text = database_text();
  for (const auto& s : {refresh, access, code}) {
    EXPECT_EQ(db_text.find(s), std::string::npos);
    EXPECT_EQ(printed.find(s), std::string::npos);
  }
  // Walks the test's whole folder, which takes in browser.log too, so the browser program must not
  // write the code there either.
  for (const auto& entry : fs::recursive_directory_iterator(t.dir())) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    for (const auto& s : {refresh, access, code}) EXPECT_EQ(bytes.str().find(s), std::string::npos) << entry.path();
  }
  EXPECT_EQ(stored("calendar_provider"), "google");
  EXPECT_EQ(stored("calendar_sync_enabled"), "1");
  // The provider and the switch have one row for both providers, while the reconnect flag and the
  // drain status are kept per provider and start out cleared.
  EXPECT_EQ(stored("calendar_needs_reconnect_google"), "0");
  EXPECT_EQ(stored("calendar_drain_status_google"), "");
}

TEST_F(CalendarSignIn, MicrosoftComesBackToLocalhostAndTheListenerAnswersOnePage) {
  setting("calendar_client_id", "ms-app");
  standin.control("POST", "/__control/client", {{"provider", "microsoft"}, {"clientId", "ms-app"}});
  // The empty preferred_username is passed over, so the email becomes the account's name.
  authorize("microsoft", {{"claims", {{"preferred_username", ""}, {"email", "ana@clinic.test"}, {"name", "Ana"}}}});
  EXPECT_EQ(ok_text("calendar_connect"), R"({"username":"ana@clinic.test","provider":"microsoft"})") << "no provider: Microsoft";
  // The command can return before the thread has stored the listener's reply, so the thread is
  // joined before answer is compared.
  browser.finish();
  ASSERT_EQ(browser.opened.size(), 1u);
  EXPECT_TRUE(browser.opened[0].starts_with(standin.base_url() + "/microsoft/common/oauth2/v2.0/authorize?client_id=ms-app&"));
  EXPECT_NE(browser.opened[0].find("redirect_uri=http%3A%2F%2Flocalhost%3A"), std::string::npos);
  EXPECT_EQ(problems("microsoft"), Json::array());
  // The length is counted in bytes: the "ó" of the Spanish line takes two in UTF-8, and a count of
  // letters would make the browser cut the page short.
  const std::string page = calendar_sync::redirect_answer();
  EXPECT_EQ(browser.answer, "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                                std::to_string(page.size()) + "\r\nConnection: close\r\n\r\n" + page);
  EXPECT_NE(page.find("<title>Kalvoro</title>"), std::string::npos);
  EXPECT_NE(page.find("<p lang=\"es\">Puede cerrar esta ventana y volver a la aplicación.</p>"), std::string::npos);
  EXPECT_EQ(secret("ms-account-username"), "ana@clinic.test");

  // Signing in again to the same provider replaces the tokens; without an ID token the name is generic.
  const std::string first = secret("ms-refresh-token");
  authorize("microsoft", {{"claims", nullptr}});
  // Being signed in to the same provider is no obstacle; only the other provider's sign-in blocks
  // a new one. The provider argument is trimmed here too.
  EXPECT_EQ(ok_text("calendar_connect", R"({"provider":" microsoft "})"), R"({"username":"Calendar account","provider":"microsoft"})");
  EXPECT_NE(secret("ms-refresh-token"), first);
}

// The visits already booked are the first push of a new connection: the coming ones are queued as
// soon as the sign-in succeeds, the past, cancelled and completed ones are not.
TEST_F(CalendarSignIn, ConnectingQueuesTheComingVisitsAlreadyBooked) {
  // The years are far apart so that "coming" and "past" do not depend on the day the test runs.
  // "off" has a coming date, so only its status can keep it out.
  t.sql("INSERT INTO appointments (id, patient_id, date, start_time, end_time, appointment_type, status) VALUES "
        "('soon', 'p1', '2099-02-01', '09:00', '09:30', 'consultation', 'scheduled'), "
        "('later', 'p1', '2099-03-01', '09:00', '09:30', 'consultation', 'confirmed'), "
        "('before', 'p1', '2020-02-01', '09:00', '09:30', 'consultation', 'scheduled'), "
        "('off', 'p1', '2099-02-02', '09:00', '09:30', 'consultation', 'cancelled')");
  // Inserting the visits queues nothing, so the links found later come from the connection.
  EXPECT_EQ(t.rows("SELECT COUNT(*) FROM calendar_sync_links"), (Rows{{"0"}}));
  authorize("google", {{"claims", {{"email", "pat@clinic.test"}}}});
  ok_text("calendar_connect", R"({"provider":"google"})");
  browser.finish();
  EXPECT_EQ(t.rows("SELECT appointment_id, provider, sync_status FROM calendar_sync_links ORDER BY appointment_id"),
            (Rows{{"later", "google", "pending"}, {"soon", "google", "pending"}}));
  EXPECT_EQ(ok_json("calendar_status")["pending_count"], 2);
}

TEST_F(CalendarSignIn, ARedirectThatIsNotASignInStoresNothing) {
  struct Case {
    Json mode;
    std::string error;
  };
  // The first four fail on the redirect itself. The last gets through the code exchange and fails
  // on its answer, so a sign-in without a refresh token leaves no half-made connection behind.
  const Case cases[] = {
      {{{"mode", "error"}, {"error", "access_denied"}}, "calendar sign-in returned an error: access_denied"},
      {{{"mode", "state_upper"}}, "OAuth state mismatch; sign-in aborted."},
      {{{"mode", "state_missing"}}, "OAuth state mismatch; sign-in aborted."},
      {{{"mode", "no_code"}}, "The calendar sign-in returned no code."},
      {{{"refreshToken", false}}, "The calendar provider returned no refresh token."},
  };
  for (const auto& c : cases) {
    authorize("google", c.mode);
    EXPECT_EQ(error("calendar_connect", R"({"provider":"google"})"), c.error) << c.mode.dump();
    browser.finish();
    nothing_stored();
  }
  // Comes last because it succeeds and stores a connection, after which nothing_stored could no
  // longer hold.
  authorize("google", {{"mode", "state_twice"}});
  EXPECT_EQ(ok_text("calendar_connect", R"({"provider":"google"})"), R"({"username":"pat@clinic.test","provider":"google"})")
      << "the last state counts";
}

class CalendarSignInTimeLimit : public CalendarSignIn {
 protected:
  // Shortens the wait to 1.5 seconds, so the test can sit out the whole limit. Tests with a
  // browser that comes back keep the fixture's own wait.
  std::chrono::milliseconds sign_in_wait() const override { return std::chrono::milliseconds(1500); }
};

TEST_F(CalendarSignInTimeLimit, ABrowserThatNeverComesBackTimesOutAndFreesThePort) {
  // The opener still reports success, so the command has no sign that nobody will come and must
  // rely on its time limit.
  use_browser(false);
  EXPECT_EQ(error("calendar_connect", R"({"provider":"google"})"), "Timed out waiting for the calendar sign-in to complete.");
  nothing_stored();
  ASSERT_EQ(browser.opened.size(), 1u);
  std::smatch m;
  // The port was chosen by the listener and is known to the test only from the address it handed
  // out, where the colon is written as %3A.
  ASSERT_TRUE(std::regex_search(browser.opened[0], m, std::regex("redirect_uri=http%3A%2F%2F127\\.0\\.0\\.1%3A([0-9]+)")));
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(std::stoi(m[1])));
  ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  // Binding fails while another socket listens on this address and port, so 0 means that the
  // listener was closed on the timeout as well.
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << "the listener's port is free again";
  ::close(fd);
}

TEST_F(CalendarSignIn, TheOtherProviderTheKeyringAndTheClientIdAreCheckedBeforeAnyBrowser) {
  // The entry in the keyring alone blocks the other provider; no calendar setting is stored at
  // this point.
  put_secret("ms-refresh-token", "rt-ms");
  EXPECT_EQ(error("calendar_connect", R"({"provider":"google"})"),
            "CALENDAR_ALREADY_CONNECTED: disconnect microsoft before connecting another calendar.");
  // Removed so that the next refusal can only come from the failing read.
  calendar_sync::delete_calendar_secret(*keyring, "ms-refresh-token");

  auto failing = std::make_shared<FailingKeyring>(keyring);
  // The entry to be read is the other provider's. Since a sign-in there cannot be ruled out, the
  // command refuses rather than risk two connections.
  failing->failing_reads["ms-refresh-token"] = "the collection is locked";
  ctx->keyring = failing;
  EXPECT_EQ(error("calendar_connect", R"({"provider":"google"})"),
            "CALENDAR_KEYCHAIN_UNAVAILABLE: the credential store could not be read, so an existing calendar connection "
            "cannot be ruled out.");
  ctx->keyring = keyring;

  // No provider is given, so it means Microsoft, which has no built-in client id.
  EXPECT_EQ(error("calendar_connect"), "CALENDAR_SETUP_REQUIRED: no microsoft client id is configured on this device.");
  EXPECT_EQ(error("calendar_connect", R"({"provider":"Microsoft"})"), "Unknown calendar provider: Microsoft");
  EXPECT_TRUE(browser.opened.empty()) << "no browser was opened";
  EXPECT_TRUE(standin.requests().empty());

  // An opener that cannot start.
  app->manage(std::make_shared<calendar_sync::BrowserOpenerState>(
      calendar_sync::BrowserOpenerState{[](const std::string&) -> Status { return fail(std::string("no handler")); }}));
  // Google's built-in id carries the command as far as the opener. The opener's own words follow
  // the prefix, and nothing is kept from the attempt.
  EXPECT_EQ(error("calendar_connect", R"({"provider":"google"})"), "open browser: no handler");
  nothing_stored();
}

TEST_F(CalendarSignIn, RefreshesKeepOrReplaceTheStoredTokenAndARefusalForgetsIt) {
  const auto e = *endpoints;
  put_secret("google-refresh-token", "rt-a");
  standin.known_refresh_token("google", "rt-a");
  // Called directly, with the token as an argument, so the test decides which one is presented
  // whatever the keyring holds.
  auto first = calendar_sync::google_access_token(*ctx, e, "client", "rt-a");
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(secret("google-refresh-token"), "rt-a") << "no new refresh token: the stored one stays";
  standin.control("POST", "/__control/rotate", {{"provider", "google"}, {"on", true}});
  ASSERT_TRUE(calendar_sync::google_access_token(*ctx, e, "client", "rt-a").has_value());
  const std::string rotated = secret("google-refresh-token");
  EXPECT_NE(rotated, "rt-a");
  // Presents "rt-a" once more after it was replaced. The refusal clears the keyring entry and
  // becomes the reconnect code, which tells the user to sign in again.
  auto refused = calendar_sync::google_access_token(*ctx, e, "client", "rt-a");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "CALENDAR_RECONNECT_REQUIRED: calendar sign-in expired; reconnect the calendar.");
  EXPECT_EQ(secret("google-refresh-token"), "<absent>");
  EXPECT_EQ(refused.error().find("rt-a"), std::string::npos);

  // Other refusals pass as the endpoint said them, the token cut out.
  put_secret("ms-refresh-token", "rt-ms-secret");
  // A 400 that does not say the sign-in expired is passed on as an ordinary error, and the token
  // stays for the next try. The body repeats the token to show that it is cut out of the message.
  standin.script({{"path", "/microsoft/common/oauth2/v2.0/token"}, {"status", 400}, {"body", "bad rt-ms-secret here"}});
  auto other = calendar_sync::graph_access_token(*ctx, e, "client", "rt-ms-secret");
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error(), "token endpoint 400 Bad Request: bad <redacted> here");
  EXPECT_EQ(secret("ms-refresh-token"), "rt-ms-secret");
  // A well-formed answer without the access token must give an error that names the missing field,
  // not an empty token.
  standin.script({{"path", "/microsoft/common/oauth2/v2.0/token"}, {"json", {{"token_type", "Bearer"}}}});
  EXPECT_TRUE(calendar_sync::graph_access_token(*ctx, e, "client", "rt-ms-secret")
                  .error()
                  .starts_with("parse token response: missing field `access_token`"));
  // Valid JSON that is no object is refused as well, and the error names the type that was
  // expected.
  standin.script({{"path", "/microsoft/common/oauth2/v2.0/token"}, {"json", 5}});
  EXPECT_NE(calendar_sync::graph_access_token(*ctx, e, "client", "rt-ms-secret").error().find("struct TokenResponse"),
            std::string::npos);
}

}  // namespace
}  // namespace kalvoro::testing
