/*
 * Signs a calendar account in through the system browser and later trades its refresh token for
 * access tokens. connect_calendar listens on a loopback port, opens the provider's page, takes the
 * code from the browser's return and exchanges it. The refresh token then goes to the keyring and
 * the settings are switched on, in that order. Both kinds of token request share one builder and
 * one reader, and each request carries the secrets that must be blotted out of its error texts.
 */
#include "domains/calendar/oauth.hpp"

#include <sodium.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <fmt/format.h>

#include "core/app_context.hpp"
#include "core/codec.hpp"
#include "core/hash.hpp"
#include "core/ids.hpp"
#include "database/device_settings.hpp"
#include "domains/calendar/provider.hpp"

namespace kalvoro::calendar_sync {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {

constexpr std::string_view kReconnect = "CALENDAR_RECONNECT_REQUIRED: calendar sign-in expired; reconnect the calendar.";

// The error codes the protocol defines for a redirect; any other value is not repeated, since the
// whole query came from outside.
bool known_error_code(std::string_view v) {
  // The array's size must match the list. A larger number would compile and leave empty entries at
  // the end, and an empty error value would then count as known.
  static constexpr std::array<std::string_view, 19> kCodes{
      "access_denied",        "invalid_request",          "unauthorized_client",      "unsupported_response_type",
      "invalid_scope",        "server_error",             "temporarily_unavailable",  "interaction_required",
      "login_required",       "account_selection_required", "consent_required",       "invalid_request_uri",
      "invalid_request_object", "request_not_supported",  "request_uri_not_supported", "registration_not_supported",
      "invalid_client",       "invalid_grant",            "unsupported_grant_type"};
  for (auto c : kCodes) {
    if (c == v) return true;
  }
  return false;
}

// Gives 0 to 15, or -1 for a character that is no hex digit; 'F' is 70 - 65 + 10 = 15.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string redact(std::string text, const std::vector<std::string>& secrets) {
  for (const auto& s : secrets) {
    // An empty secret would be found at every position, and the loop would insert markers without
    // end.
    if (s.empty()) continue;
    for (auto at = text.find(s); at != std::string::npos; at = text.find(s, at)) {
      text.replace(at, s.size(), "<redacted>");
      // Steps over the marker, which is 10 characters long. Without this a secret such as "red"
      // would be found again inside "<redacted>" forever.
      at += 10;
    }
  }
  return text;
}

}  // namespace

// Makes the verifier, kept here until the exchange, and the challenge that goes into the browser's
// address. The provider hashes the verifier it receives later and compares, so a code alone is of
// no use without it. 64 random bytes become 86 characters, within the 43 to 128 that PKCE allows.
PkcePair make_pkce_pair() {
  std::array<std::uint8_t, 64> bytes{};
  randombytes_buf(bytes.data(), bytes.size());
  PkcePair p;
  p.verifier = base64_encode(bytes, Base64::UrlSafeUnpadded);
  // Wipes the raw bytes with a call that the compiler may not drop as a dead store.
  sodium_memzero(bytes.data(), bytes.size());
  // The hash is taken over the verifier's text, not over the random bytes, because the text is
  // what the provider will hash. Its 32 bytes become 43 characters.
  const auto digest = sha256(as_bytes(p.verifier));
  p.challenge = base64_encode(digest, Base64::UrlSafeUnpadded);
  return p;
}

// Decodes percent escapes and leaves a plus sign as it is. "%41" gives "A", while "%zz" or a lone
// "%" at the end passes through unchanged.
std::string decode_query_value(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside the text: in "%41" the index 0 + 2 is below the size 3, in "%4"
    // it is not.
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex_value(text[i + 1]);
      const int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  // Escapes can spell bytes that are not UTF-8; the value is then returned in its encoded form.
  if (!is_valid_utf8(out)) return std::string(text);
  return out;
}

// Takes the first line of the browser's request, such as "GET /?state=a&code=b HTTP/1.1", and
// gives state "a" and code "b". Missing values are no error here; check_oauth_state decides about
// them.
Result<RedirectParams> read_redirect_params(std::string_view line) {
  RedirectParams params;
  // The request target is the second word of the line.
  std::string_view rest = line;
  auto skip_blanks = [&] {
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
  };
  skip_blanks();
  // With no blank left the search answers npos, and the limit to the remaining size keeps
  // remove_prefix within its bounds.
  rest.remove_prefix(std::min(rest.find_first_of(" \t"), rest.size()));
  skip_blanks();
  std::string_view target = rest.substr(0, std::min(rest.find_first_of(" \t"), rest.size()));
  const auto q = target.find('?');
  // A target without a query gives empty params, which then fail as a state mismatch.
  if (q == std::string_view::npos) return params;
  std::string_view query = target.substr(q + 1);
  for (;;) {
    const auto amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    const auto eq = piece.find('=');
    // A piece without "=" is a name with an empty value, since substr up to npos takes it whole.
    const std::string_view name = piece.substr(0, eq);
    const std::string_view value = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
    // An error ends the reading wherever it stands in the query, even after a code. A known value
    // is shown; an unknown one of 7 bytes appears as "<redacted:7>".
    if (name == "error") {
      const std::string decoded = decode_query_value(value);
      const std::string shown = known_error_code(decoded) ? decoded : fmt::format("<redacted:{}>", decoded.size());
      return fail("calendar sign-in returned an error: " + shown);
    }
    // When a name is repeated, the last value wins.
    if (name == "state") params.state = decode_query_value(value);
    if (name == "code") params.code = decode_query_value(value);
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return params;
}

// The state is compared before the code is looked at, so a return that does not belong to this
// sign-in yields no code. A missing state counts as a mismatch.
Result<std::string> check_oauth_state(std::string_view expected, const std::optional<std::string>& received,
                                      const std::optional<std::string>& code) {
  if (!received || *received != expected) return fail(std::string("OAuth state mismatch; sign-in aborted."));
  if (!code) return fail(std::string("The calendar sign-in returned no code."));
  return *code;
}

// Finds a name to show for the account. The claims are the second of the token's dot-separated
// parts; with only one dot, everything after it is taken. Whatever cannot be decoded or parsed
// gives none, and the caller then uses a general name.
std::optional<std::string> decode_id_token_name(const std::optional<std::string>& id_token) {
  if (!id_token) return std::nullopt;
  const auto first = id_token->find('.');
  if (first == std::string::npos) return std::nullopt;
  const auto second = id_token->find('.', first + 1);
  const std::string_view payload =
      std::string_view(*id_token).substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
  auto bytes = base64_decode(payload, Base64::UrlSafeUnpadded);
  if (!bytes) return std::nullopt;
  auto doc = json::parse(as_text(*bytes));
  if (!doc || !doc->value().is_object()) return std::nullopt;
  // The first usable claim in this order wins. An empty preferred_username with an email beside it
  // gives the email.
  for (const char* key : {"preferred_username", "email", "name"}) {
    auto it = doc->value().find(key);
    if (it != doc->value().end() && it->is_string() && !it->get_ref<const std::string&>().empty()) return it->get<std::string>();
  }
  return std::nullopt;
}

std::string account_name_or_default(const std::optional<std::string>& name) { return name.value_or("Calendar account"); }

// The host's spelling differs by provider while the listener is the same. The result must go
// unchanged into both the browser's address and the code exchange, because the provider compares
// the two.
std::string redirect_uri(CalendarProvider p, unsigned short port) {
  return fmt::format("http://{}:{}", p == CalendarProvider::Google ? "127.0.0.1" : "localhost", port);
}

// Values are percent-encoded one by one, so a redirect's own colon and slashes cannot break the
// query. The authorize address must come without a query, since "?" is added here.
std::string authorization_url(const ProviderEndpoints& endpoints, CalendarProvider p, std::string_view client_id,
                              std::string_view redirect, std::string_view challenge, std::string_view state) {
  std::string url = endpoints.authorize_url + "?client_id=" + percent_encode(client_id) +
                    "&response_type=code&redirect_uri=" + percent_encode(redirect) +
                    "&scope=" + percent_encode(provider_scope(p)) + "&code_challenge=" + percent_encode(challenge) +
                    "&code_challenge_method=S256&state=" + percent_encode(state);
  // Google issues a refresh token only for offline access, and asking for consent again makes it
  // do so for an account that signed in before. connect_calendar fails without that token.
  if (p == CalendarProvider::Google) url += "&access_type=offline&prompt=consent";
  return url;
}

// Sent before the query is examined, so the words promise no success. The two escaped bytes are
// the UTF-8 form of an accented o; the n after them is no hex digit and ends the escape.
std::string redirect_answer() {
  return "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>Kalvoro</title></head>"
         "<body style=\"font-family:system-ui;padding:2rem\"><h3>Kalvoro</h3>"
         "<p>You can close this window and return to the app.</p>"
         "<p lang=\"es\">Puede cerrar esta ventana y volver a la aplicaci\xC3\xB3n.</p></body></html>";
}

// Writes a form body in the order of the fields. "a b/c" becomes "a+b%2Fc", and a byte outside
// ASCII becomes its own escape.
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields) {
  auto encode = [](std::string_view text) {
    std::string out;
    // Unsigned, so bytes above 127 print as two hex digits instead of a negative number.
    for (unsigned char c : text) {
      if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
          c == '.' || c == '_') {
        out.push_back(static_cast<char>(c));
      } else if (c == ' ') {
        out.push_back('+');
      } else {
        out += fmt::format("%{:02X}", c);
      }
    }
    return out;
  };
  std::string body;
  for (const auto& [name, value] : fields) {
    if (!body.empty()) body.push_back('&');
    body += encode(name) + "=" + encode(value);
  }
  return body;
}

// Builds the request for both grants and keeps beside it the values that its error texts must not
// show.
TokenRequest token_request(const CalendarEndpoints& endpoints, const std::string& url,
                           const std::vector<std::pair<std::string, std::string>>& fields,
                           std::vector<std::string> secrets) {
  TokenRequest r;
  r.http.method = "POST";
  r.http.url = url;
  r.http.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  r.http.body = form_encode(fields);
  r.options.total_limit = endpoints.token_limit;
  r.options.ca_file = endpoints.ca_file;
  // Redirects are not followed, so the code or refresh token in the body goes to the configured
  // address only.
  r.options.redirects.max_redirects = 0;
  r.secrets = std::move(secrets);
  return r;
}

// Turns the reply into tokens or into an error text without the request's secrets. A client that
// could not be set up is worded apart from a request that failed on its way.
Result<TokenResponse> read_token_answer(const TokenRequest& request,
                                        const std::expected<net::HttpResponse, net::HttpError>& answer) {
  if (!answer) {
    if (answer.error().kind == net::HttpErrorKind::Init)
      return fail("build http client: " + redact(answer.error().detail, request.secrets));
    return fail("token request: " + redact(answer.error().detail, request.secrets));
  }
  // A body that broke off counts as empty.
  const std::string body = answer->body_error ? std::string() : net::decode_body_text(answer->body, answer->content_type);
  // Only the 200 range carries tokens. A success whose body broke off passes here and fails below
  // as JSON that cannot be parsed.
  if (answer->status < 200 || answer->status > 299) {
    return fail(redact("token endpoint " + net::status_with_reason(answer->status) + ": " + first_chars(body, 300),
                       request.secrets));
  }
  auto tokens = json::decode_text<TokenResponse>(body);
  if (!tokens) return fail(redact("parse token response: " + tokens.error(), request.secrets));
  return std::move(*tokens);
}

namespace {

// The provider refused the stored grant itself (expired or revoked): its refusal names "invalid_grant".
bool grant_refused(const std::expected<net::HttpResponse, net::HttpError>& answer) {
  // No answer, a broken body or a success is never a refusal. The caller deletes the stored token
  // on true, so a network failure must not look like one.
  if (!answer || answer->body_error || (answer->status >= 200 && answer->status <= 299)) return false;
  return net::decode_body_text(answer->body, answer->content_type).find("invalid_grant") != std::string::npos;
}

}  // namespace

// The verifier travels in the clear here for the first time, to be matched with the challenge sent
// earlier. It and the code are the secrets of this request.
TokenRequest authorization_code_request(const CalendarEndpoints& endpoints, CalendarProvider p,
                                        std::string_view client_id, std::string_view code, std::string_view redirect,
                                        std::string_view verifier) {
  return token_request(endpoints, endpoints.of(p).token_url,
                       {{"client_id", std::string(client_id)},
                        {"grant_type", "authorization_code"},
                        {"code", std::string(code)},
                        {"redirect_uri", std::string(redirect)},
                        {"code_verifier", std::string(verifier)},
                        {"scope", std::string(provider_scope(p))}},
                       {std::string(code), std::string(verifier)});
}

// Here the refresh token itself is the secret to keep out of error texts.
TokenRequest refresh_request(const CalendarEndpoints& endpoints, CalendarProvider p, std::string_view client_id,
                             std::string_view refresh_token) {
  return token_request(endpoints, endpoints.of(p).token_url,
                       {{"client_id", std::string(client_id)},
                        {"grant_type", "refresh_token"},
                        {"refresh_token", std::string(refresh_token)},
                        {"scope", std::string(provider_scope(p))}},
                       {std::string(refresh_token)});
}

// Gets a new access token and keeps the keyring in step with the provider's answer. It blocks on
// the network, so callers belong on a blocking runner.
Result<TokenResponse> refresh_access_token(const AppContext& ctx, const CalendarEndpoints& endpoints,
                                           CalendarProvider p, std::string_view client_id,
                                           std::string_view refresh_token) {
  auto request = refresh_request(endpoints, p, client_id, refresh_token);
  const auto sent = net::send_http(request.http, request.options);
  // Must come before read_token_answer, which would report the refusal as an ordinary failure and
  // leave the dead token stored. Once it is deleted, the device shows as not connected until the
  // next sign-in.
  if (grant_refused(sent)) {
    delete_calendar_secret(*ctx.keyring, refresh_token_account(p));
    return fail(std::string(kReconnect), ErrorKind::Denied);
  }
  auto answer = read_token_answer(request, sent);
  if (!answer) return answer;
  // A rotated refresh token replaces the stored one; one that cannot be stored leaves the old one.
  if (answer->refresh_token) (void)store_calendar_secret(*ctx.keyring, refresh_token_account(p), *answer->refresh_token);
  return answer;
}

Result<TokenResponse> graph_access_token(const AppContext& ctx, const CalendarEndpoints& endpoints,
                                         std::string_view client_id, std::string_view refresh_token) {
  return refresh_access_token(ctx, endpoints, CalendarProvider::Microsoft, client_id, refresh_token);
}

Result<TokenResponse> google_access_token(const AppContext& ctx, const CalendarEndpoints& endpoints,
                                          std::string_view client_id, std::string_view refresh_token) {
  return refresh_access_token(ctx, endpoints, CalendarProvider::Google, client_id, refresh_token);
}

namespace {

// The listener's part of a sign-in, all on one strand: accept one connection, read once, answer the
// page. The timer closes what is open when the browser is too late.
struct Listener {
  // Acceptor and timer both run on the strand, so their handlers never overlap and the members
  // need no lock.
  explicit Listener(asio::strand<asio::any_io_executor> s) : strand(s), acceptor(s), timer(s) {}
  asio::strand<asio::any_io_executor> strand;
  tcp::acceptor acceptor;
  asio::steady_timer timer;
  std::optional<tcp::socket> socket;
  // Set before closing, so the coroutine that wakes with an aborted operation can tell the time
  // limit from a real failure.
  bool timed_out = false;

  // Closing ends a pending accept, read or write with an error, which is what wakes take_redirect.
  // Errors of the closing itself are dropped, and a second call does no harm.
  void close() {
    boost::system::error_code ec;
    if (socket) socket->close(ec);
    acceptor.close(ec);
  }
};

constexpr std::string_view kTimedOut = "Timed out waiting for the calendar sign-in to complete.";

// Returns the first line of the browser's request. One limit covers accepting, reading and
// answering together, not each step anew.
asio::awaitable<Result<std::string>> take_redirect(std::shared_ptr<Listener> l, std::chrono::milliseconds wait) {
  using asio::redirect_error;
  using asio::use_awaitable;
  l->timer.expires_after(wait);
  // The handler shares ownership of the listener, which therefore still exists if the timer fires
  // as the coroutine ends.
  l->timer.async_wait([l](const boost::system::error_code& ec) {
    // A cancelled timer arrives here with an error and must change nothing.
    if (ec) return;
    l->timed_out = true;
    l->close();
  });
  boost::system::error_code ec;
  tcp::socket socket = co_await l->acceptor.async_accept(redirect_error(use_awaitable, ec));
  // Checked before ec here and after each later wait: the timer's close also sets ec, and the user
  // should read about the time limit instead of an aborted operation.
  if (l->timed_out) co_return fail(std::string(kTimedOut));
  if (ec) {
    l->timer.cancel();
    co_return fail("loopback accept: " + ec.message());
  }
  // One connection only.
  l->acceptor.close(ec);
  // The socket moves into the listener so that the timer's close can reach it during the read and
  // the write.
  l->socket.emplace(std::move(socket));
  std::array<char, 4096> buffer{};
  // A single read of up to 4096 bytes; only the request's first line is used from it.
  const std::size_t n = co_await l->socket->async_read_some(asio::buffer(buffer), redirect_error(use_awaitable, ec));
  if (l->timed_out) co_return fail(std::string(kTimedOut));
  if (ec) {
    l->timer.cancel();
    l->close();
    co_return fail("loopback read: " + ec.message());
  }
  std::string line = net::lossy_utf8(std::string_view(buffer.data(), n));
  if (auto end = line.find_first_of("\r\n"); end != std::string::npos) line.resize(end);

  namespace http = beast::http;
  // Here 11 is the library's notation for HTTP/1.1.
  http::response<http::string_body> res{http::status::ok, 11};
  res.body() = redirect_answer();
  res.set(http::field::content_type, "text/html; charset=utf-8");
  res.set(http::field::content_length, std::to_string(res.body().size()));
  res.set(http::field::connection, "close");
  // A failed write does not end the sign-in, since the line is already in hand. Only the time
  // limit does.
  co_await http::async_write(*l->socket, res, redirect_error(use_awaitable, ec));
  if (l->timed_out) co_return fail(std::string(kTimedOut));
  // Ends the sending side first, so the browser sees the page as complete before the socket
  // closes.
  l->socket->shutdown(tcp::socket::shutdown_send, ec);
  l->timer.cancel();
  l->close();
  co_return line;
}

}  // namespace

// Runs the whole sign-in. The checks come first, so a refusal opens neither a port nor a browser,
// and nothing is stored until the exchange has given a refresh token. The listener precedes the
// browser because its port is part of the address to open.
asio::awaitable<Result<SignInResult>> connect_calendar(std::shared_ptr<const AppContext> ctx, db::PoolHandle pool,
                                                       CalendarEndpoints endpoints, BrowserOpener open,
                                                       std::optional<std::string> provider_arg) {
  namespace settings = db::device_settings;
  // 1. The provider.
  CO_ASSIGN_OR_RETURN(const CalendarProvider provider, parse_provider_arg(provider_arg, read_calendar_provider(pool)));
  // 2. One calendar account at a time: the other provider must not be connected.
  const CalendarProvider other = other_provider(provider);
  // Only the other provider is looked at, so signing in again with the same one is allowed and
  // replaces its token.
  const auto held = read_calendar_secret(*ctx->keyring, refresh_token_account(other));
  if (held.kind == SecretRead::Kind::Present) {
    co_return fail("CALENDAR_ALREADY_CONNECTED: disconnect " + std::string(provider_text(other)) +
                   " before connecting another calendar.");
  }
  if (held.kind == SecretRead::Kind::Unreadable) {
    co_return fail(std::string("CALENDAR_KEYCHAIN_UNAVAILABLE: the credential store could not be read, so an "
                               "existing calendar connection cannot be ruled out."));
  }
  // 3. The client id.
  CO_ASSIGN_OR_RETURN(const std::string client_id,
                      setup_required_error(resolve_calendar_client_id(pool, provider).value_or(""), provider));

  // 4. The listener.
  auto executor = co_await asio::this_coro::executor;
  auto listener = std::make_shared<Listener>(asio::make_strand(executor));
  boost::system::error_code ec;
  // Port 0 lets the system pick a free one, read back below. The loopback address keeps the
  // listener out of reach of other machines.
  const tcp::endpoint loopback(asio::ip::make_address_v4("127.0.0.1"), 0);
  listener->acceptor.open(loopback.protocol(), ec);
  // Each step runs only if the one before succeeded, so ec holds the first failure.
  if (!ec) listener->acceptor.bind(loopback, ec);
  if (!ec) listener->acceptor.listen(1, ec);
  if (ec) co_return fail("bind loopback: " + ec.message());
  const auto bound = listener->acceptor.local_endpoint(ec);
  if (ec) {
    listener->close();
    co_return fail("loopback addr: " + ec.message());
  }
  const std::string redirect = redirect_uri(provider, bound.port());

  // 5-7. The proof pair, the state and the browser.
  const PkcePair pkce = make_pkce_pair();
  // A fresh value for each sign-in, compared below with what the browser brings back.
  const std::string state = new_uuid_v4();
  if (auto opened = open(authorization_url(endpoints.of(provider), provider, client_id, redirect, pkce.challenge, state));
      !opened) {
    // No redirect will come, so the port is released at once.
    listener->close();
    co_return fail("open browser: " + opened.error());
  }

  // 8. The browser's return.
  auto pending = asio::co_spawn(listener->strand, take_redirect(listener, endpoints.sign_in_wait), asio::use_awaitable);
  // The listener runs on its own strand while this coroutine waits for the line, the time limit or
  // a failure.
  const Result<std::string> line = co_await std::move(pending);
  if (!line) co_return fail(line.error());

  // 9. The code.
  CO_ASSIGN_OR_RETURN(const RedirectParams params, read_redirect_params(*line));
  CO_ASSIGN_OR_RETURN(const std::string code, check_oauth_state(state, params.state, params.code));

  // 10-11. The exchange.
  const auto request = authorization_code_request(endpoints, provider, client_id, code, redirect, pkce.verifier);
  // The asynchronous send lets the coroutine wait without holding its thread.
  auto sent = net::send_http_async(request.http, request.options);
  const auto answer = co_await std::move(sent);
  CO_ASSIGN_OR_RETURN(const TokenResponse tokens, read_token_answer(request, answer));
  // The access token alone expires soon and could not be renewed, so a sign-in without a refresh
  // token is refused before anything is stored.
  if (!tokens.refresh_token) co_return fail(std::string("The calendar provider returned no refresh token."));

  // 12-13. The keyring: the refresh token, then the account's name.
  if (auto stored = store_calendar_secret(*ctx->keyring, refresh_token_account(provider), *tokens.refresh_token); !stored)
    co_return fail("store refresh token in keychain: " + stored.error());
  // The name is for display only, so failing to store it does not undo the sign-in.
  const std::string username = account_name_or_default(decode_id_token_name(tokens.id_token));
  (void)store_calendar_secret(*ctx->keyring, account_name_account(provider), username);

  // 14. The settings.
  CO_RETURN_IF_ERROR(settings::set_device_setting(pool, *ctx->clock, "calendar_provider", provider_text(provider)));
  // Switched on after the token and the provider are stored, so this sign-in does not enable sync
  // without them. The two resets below clear marks of an earlier connection, and their failure is
  // ignored.
  CO_RETURN_IF_ERROR(settings::set_device_setting(pool, *ctx->clock, "calendar_sync_enabled", "1"));
  (void)settings::set_device_setting(pool, *ctx->clock, provider_setting_key("calendar_needs_reconnect", provider), "0");
  (void)settings::set_device_setting(pool, *ctx->clock, provider_setting_key("calendar_drain_status", provider), "");
  co_return SignInResult{username, std::string(provider_text(provider))};
}

}  // namespace kalvoro::calendar_sync
