/*
 * Plays both calendar providers in memory. Requests enter at handle, which sends control paths to
 * control, records the rest and lets a queued script answer before falling back to answer. That
 * routes by path prefix to the sign-in page, the token endpoint or the calendar API. These are
 * linked through the maps in Provider: sign-in stores a grant under a new code, the token endpoint
 * trades the code for tokens, and the API accepts those tokens while they are live. Failed sign-in
 * and token checks also collect in Provider::problems, which control can read back.
 */
#include "standin.hpp"

#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>
#include <regex>

#include <fmt/format.h>

namespace calstandin {

namespace {

// Encodes without "=" padding: each group of three bytes gives four characters, one leftover byte
// gives two and two leftover bytes give three. A 32-byte digest is ten groups plus two bytes, so
// 40 + 3 = 43 characters, the length the code_challenge check demands.
std::string base64url(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::size_t i = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  for (; i + 2 < bytes.size(); i += 3) {
    const unsigned v = (p[i] << 16) | (p[i + 1] << 8) | p[i + 2];
    for (int s : {18, 12, 6, 0}) out.push_back(kAlphabet[(v >> s) & 63]);
  }
  if (bytes.size() - i == 1) {
    const unsigned v = p[i] << 16;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
  } else if (bytes.size() - i == 2) {
    const unsigned v = (p[i] << 16) | (p[i + 1] << 8);
    for (int s : {18, 12, 6}) out.push_back(kAlphabet[(v >> s) & 63]);
  }
  return out;
}

// Turns a PKCE verifier into its S256 challenge, which the token endpoint compares with the one
// stored at sign-in.
std::string s256(std::string_view verifier) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  return base64url(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

// 18 bytes divide evenly by three, so the random part is 24 characters. The URL-safe alphabet lets
// a code go into the redirect query unescaped.
std::string random_text(std::string_view prefix) {
  unsigned char bytes[18];
  RAND_bytes(bytes, sizeof bytes);
  return std::string(prefix) + base64url(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// A missing key and one of the wrong type both give the fallback, so "mode": 5 acts as if mode
// were absent.
std::string text_of(const Json& body, const char* key, std::string fallback = {}) {
  auto it = body.find(key);
  return it != body.end() && it->is_string() ? it->get<std::string>() : fallback;
}

int int_of(const Json& body, const char* key, int fallback) {
  auto it = body.find(key);
  return it != body.end() && it->is_number_integer() ? it->get<int>() : fallback;
}

Reply error_json(int status, std::string_view code, std::string_view detail = {}) {
  Json body{{"error", code}};
  if (!detail.empty()) body["error_description"] = detail;
  return json_reply(body, status);
}

// A provider API's own error shape.
Reply api_error(int status, std::string_view message) {
  return json_reply(Json{{"error", Json{{"code", status}, {"message", message}}}}, status);
}

}  // namespace

// Compares names exactly, so callers pass them in lower case. With a repeated header the first one
// wins.
std::optional<std::string> Request::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (n == name) return v;
  }
  return std::nullopt;
}

Reply json_reply(const Json& body, int status) { return Reply{status, "application/json", body.dump(), {}, 0, false, false, false}; }

Reply text_reply(std::string body, int status, std::string content_type) {
  return Reply{status, std::move(content_type), std::move(body), {}, 0, false, false, false};
}

bool Script::matches(const Request& r) const {
  if (!method.empty() && method != r.method) return false;
  if (!path.empty() && path.back() == '*') return r.path.starts_with(std::string_view(path).substr(0, path.size() - 1));
  return r.path == path;
}

// Works in one pass, so output is not decoded again: "%2541" becomes "%41". A "%" without two hex
// digits after it is kept as it is; the digit checks also keep stoi from throwing.
std::string url_decode(std::string_view s, bool plus) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else if (plus && s[i] == '+') {
      out.push_back(' ');
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Splits before decoding, so an escaped "%26" or "%3D" stays inside its value. Only the first "="
// separates: "a=b=c" gives "a" and "b=c". A name without "=" gets an empty value.
std::vector<std::pair<std::string, std::string>> split_pairs(std::string_view text, bool plus) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!text.empty()) {
    auto amp = text.find('&');
    auto piece = text.substr(0, amp);
    auto eq = piece.find('=');
    out.emplace_back(url_decode(piece.substr(0, eq), plus),
                     eq == std::string_view::npos ? std::string() : url_decode(piece.substr(eq + 1), plus));
    if (amp == std::string_view::npos) break;
    text.remove_prefix(amp + 1);
  }
  return out;
}

std::string Provider::scope() const {
  if (name == "google") {
    return "openid email https://www.googleapis.com/auth/calendar.events "
           "https://www.googleapis.com/auth/calendar.calendarlist.readonly";
  }
  return "openid profile offline_access Calendars.ReadWrite";
}

// One counter serves a provider's event ids and etags alike: the first Google create takes "ev1"
// and then the number 2 for its etag.
std::string Provider::next(std::string_view prefix) { return fmt::format("{}{}", prefix, ++counter); }

// The names set here choose each provider's rules and form its path prefix. The lists use the
// shape each API answers, items for Google and value for Microsoft, because they are sent to the
// client as they stand and also searched by known_calendar.
Standin::Standin() {
  google.name = "google";
  microsoft.name = "microsoft";
  google.calendars = Json{{"items", Json::array({Json{{"id", "primary"}, {"summary", "Main"}, {"primary", true}}})}};
  microsoft.calendars =
      Json{{"value", Json::array({Json{{"id", "AAMkCal=="}, {"name", "Calendar"}, {"isDefaultCalendar", true}}})}};
}

Provider* Standin::provider_named(std::string_view name) {
  if (name == "google") return &google;
  if (name == "microsoft") return &microsoft;
  return nullptr;
}

// Control requests return before the recording and the scripts, so a test's own calls neither show
// up in received nor use up a script.
Reply Standin::handle(const Request& r) {
  if (r.path.starts_with("/__control/")) return control(r);
  Json headers = Json::object();
  for (const auto& [n, v] : r.headers) headers[n] = v;
  received.push_back(Json{{"method", r.method}, {"target", r.target}, {"path", r.path}, {"headers", headers},
                          {"body", r.body}});
  for (auto it = scripts.begin(); it != scripts.end(); ++it) {
    if (!it->matches(r)) continue;
    // A script that is still skipping counts the request and ends the search, so the provider
    // answers and later scripts are not tried. With skip 1 and times 2, the first match reaches
    // the provider, the next two get the canned reply, and the script is then gone.
    if (it->skip > 0) {
      --it->skip;
      break;
    }
    // Copied first, because the erase destroys the script and its reply.
    Reply reply = it->reply;
    if (--it->times <= 0) scripts.erase(it);
    return reply;
  }
  return answer(r);
}

// The prefix is tested with its slash, so "/googlex" is not Google, and rest keeps a leading slash
// that api relies on. Anything but a sign-in or token route goes to api, where an unknown route
// without a live token answers 401, not 404.
Reply Standin::answer(const Request& r) {
  for (Provider* p : {&google, &microsoft}) {
    const std::string prefix = "/" + p->name;
    if (!r.path.starts_with(prefix + "/")) continue;
    const std::string_view rest = std::string_view(r.path).substr(prefix.size());
    if (p == &google && rest == "/o/oauth2/v2/auth") return sign_in_page(*p, r);
    if (p == &microsoft && rest == "/common/oauth2/v2.0/authorize") return sign_in_page(*p, r);
    if ((p == &google && rest == "/token") || (p == &microsoft && rest == "/common/oauth2/v2.0/token")) return token(*p, r);
    return api(*p, r, rest);
  }
  return text_reply("no such route", 404);
}

Reply Standin::sign_in_page(Provider& p, const Request& r) {
  const auto q = r.target.find('?');
  // With plus off, "+" stays a plus sign, so the spaces in the scope must arrive as "%20". The
  // token endpoint reads a form body and takes either.
  const auto params = split_pairs(q == std::string::npos ? "" : std::string_view(r.target).substr(q + 1), false);
  std::vector<std::string> problems;
  std::vector<std::string> names;
  for (const auto& [n, v] : params) names.push_back(n);
  std::vector<std::string> want{"client_id", "response_type", "redirect_uri", "scope", "code_challenge",
                                "code_challenge_method", "state"};
  if (p.name == "google") {
    want.push_back("access_type");
    want.push_back("prompt");
  }
  // Compares the whole list, so an extra, repeated, missing or misplaced parameter fails here. In
  // the map built next, a repeated name keeps its first value and a missing one reads as empty,
  // which the checks below then report too.
  if (names != want) problems.push_back("parameters out of order or missing");
  std::map<std::string, std::string> v(params.begin(), params.end());
  if (v["client_id"].empty() || (p.client_id && v["client_id"] != *p.client_id)) problems.push_back("client_id");
  if (v["response_type"] != "code") problems.push_back("response_type");
  // Each provider expects its own loopback host. Neither pattern allows a path or trailing slash,
  // which is why the Location below adds "/?" itself.
  static const std::regex google_redirect(R"(^http://127\.0\.0\.1:[0-9]{1,5}$)");
  static const std::regex ms_redirect(R"(^http://localhost:[0-9]{1,5}$)");
  if (!std::regex_match(v["redirect_uri"], p.name == "google" ? google_redirect : ms_redirect)) problems.push_back("redirect_uri");
  if (v["scope"] != p.scope()) problems.push_back("scope");
  static const std::regex challenge(R"(^[A-Za-z0-9_-]{43}$)");
  if (!std::regex_match(v["code_challenge"], challenge)) problems.push_back("code_challenge");
  if (v["code_challenge_method"] != "S256") problems.push_back("code_challenge_method");
  static const std::regex uuid(R"(^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$)");
  if (!std::regex_match(v["state"], uuid)) problems.push_back("state");
  if (p.name == "google" && (v["access_type"] != "offline" || v["prompt"] != "consent")) problems.push_back("offline");
  if (!problems.empty()) {
    for (auto& pr : problems) p.problems.push_back("authorize: " + pr);
    return text_reply("refused: " + fmt::format("{}", fmt::join(problems, ", ")), 400);
  }
  const AuthorizeMode& m = p.authorize;
  // Returns before a code is created, so the browser stays on this page and no redirect follows.
  if (m.mode == "stall") return text_reply("<html><body>Signing in...</body></html>", 200, "text/html");
  const std::string code = random_text("code-");
  p.codes[code] = Grant{v["client_id"], v["code_challenge"], v["redirect_uri"], v["scope"]};
  const std::string state = v["state"];
  std::string query;
  // The code is already stored, so it can be redeemed even in the error and bad-state modes, and a
  // client that carries on shows up as a token request. state_twice puts a wrong value before the
  // real one. An unknown mode acts like ok.
  if (m.mode == "error") query = "code=" + code + "&error=" + m.error + "&state=" + state;
  else if (m.mode == "no_code") query = "state=" + state;
  else if (m.mode == "state_upper") query = "code=" + code + "&state=" + upper(state);
  else if (m.mode == "state_missing") query = "code=" + code;
  else if (m.mode == "state_twice") query = "state=nope&code=" + code + "&state=" + state;
  else query = "code=" + code + "&state=" + state;
  Reply reply = text_reply("", 302);
  reply.headers.emplace_back("Location", v["redirect_uri"] + "/?" + query);
  return reply;
}

// The checks shared by both grant types only collect problems, so one refusal can name several.
// Each branch adds its own and then decides whether to refuse.
Reply Standin::token(Provider& p, const Request& r) {
  std::vector<std::string> problems;
  if (r.method != "POST") problems.push_back("method");
  if (r.header("content-type") != "application/x-www-form-urlencoded") problems.push_back("content type");
  if (r.header("authorization")) problems.push_back("an authorization header");
  const auto fields = split_pairs(r.body, true);
  std::vector<std::string> names;
  for (const auto& [n, v] : fields) names.push_back(n);
  std::map<std::string, std::string> v(fields.begin(), fields.end());
  if (v.contains("client_secret")) problems.push_back("a client secret");
  if (v["scope"] != p.scope()) problems.push_back("scope");
  if (p.client_id && v["client_id"] != *p.client_id) problems.push_back("client_id");
  const auto refuse = [&](std::string_view code) {
    for (auto& pr : problems) p.problems.push_back("token: " + pr);
    return error_json(400, code, fmt::format("{}", fmt::join(problems, ", ")));
  };
  if (v["grant_type"] == "authorization_code") {
    const std::vector<std::string> want{"client_id", "grant_type", "code", "redirect_uri", "code_verifier", "scope"};
    if (names != want) problems.push_back("field order");
    auto grant = p.codes.find(v["code"]);
    if (grant == p.codes.end()) {
      problems.push_back("unknown code");
      return refuse("invalid_grant");
    }
    if (grant->second.client_id != v["client_id"]) problems.push_back("client_id differs from the authorization");
    if (grant->second.redirect_uri != v["redirect_uri"]) problems.push_back("redirect_uri differs from the authorization");
    if (s256(v["code_verifier"]) != grant->second.challenge) problems.push_back("S256(verifier) is not the challenge");
    if (v["code_verifier"].size() != 86) problems.push_back("verifier length");
    // Erased before the problems are looked at, so a refused exchange spends the code too, and a
    // second try gets invalid_grant. Checks that read grant must stay above this line, as the
    // iterator is invalid afterwards.
    p.codes.erase(grant);
    if (!problems.empty()) return refuse("invalid_request");
    // expires_in is only what the client is told. No clock runs here: the token stays live until
    // /__control/expire marks it dead.
    Json out{{"access_token", random_text("at-")}, {"token_type", "Bearer"}, {"expires_in", 3600}};
    p.access_tokens[out["access_token"].get<std::string>()] = true;
    if (p.authorize.refresh_token) {
      out["refresh_token"] = random_text("rt-");
      p.refresh_tokens[out["refresh_token"].get<std::string>()] = true;
    }
    // Three parts joined by dots, the layout of a JWT; the last is a constant, not a computed
    // signature. Null claims leave the ID token out.
    if (!p.authorize.claims.is_null()) {
      out["id_token"] = base64url(R"({"alg":"none"})") + "." + base64url(p.authorize.claims.dump()) + ".c2ln";
    }
    return json_reply(out);
  }
  if (v["grant_type"] == "refresh_token") {
    const std::vector<std::string> want{"client_id", "grant_type", "refresh_token", "scope"};
    if (names != want) problems.push_back("field order");
    if (!problems.empty()) return refuse("invalid_request");
    auto live = p.refresh_tokens.find(v["refresh_token"]);
    // A revoked token is answered like an unknown one. Nothing goes into p.problems, since the
    // request itself was well formed.
    if (live == p.refresh_tokens.end() || !live->second) return error_json(400, "invalid_grant", "Token has been revoked.");
    Json out{{"access_token", random_text("at-")}, {"token_type", "Bearer"}, {"expires_in", 3600}};
    p.access_tokens[out["access_token"].get<std::string>()] = true;
    if (p.rotate) {
      // Marked dead, not erased, so using the old token again gives invalid_grant and
      // /__control/tokens still lists it.
      live->second = false;
      out["refresh_token"] = random_text("rt-");
      p.refresh_tokens[out["refresh_token"].get<std::string>()] = true;
    }
    return json_reply(out);
  }
  problems.push_back("grant_type");
  return refuse("unsupported_grant_type");
}

// Reduces the event routes of both providers to a collection flag, a calendar and an event id, so
// create, read, change and delete share one piece of code. What fits none of them, such as a GET
// on the events collection, ends in the 404 at the bottom.
Reply Standin::api(Provider& p, const Request& r, std::string_view rest) {
  const auto auth = r.header("authorization");
  if (!auth || !auth->starts_with("Bearer ") || !p.access_tokens[auth->substr(7)]) return api_error(401, "Unauthorized");
  // Path segments after the prefix, decoded.
  std::vector<std::string> seg;
  // Splits before decoding, so "%2F" stays inside its segment. Microsoft event ids need this
  // because they contain a slash: "AAMkEv/1==" has to arrive as "AAMkEv%2F1==". A trailing slash
  // adds no segment.
  for (std::string_view s = rest.substr(1); !s.empty();) {
    auto slash = s.find('/');
    seg.push_back(url_decode(s.substr(0, slash), false));
    if (slash == std::string_view::npos) break;
    s.remove_prefix(slash + 1);
  }
  const bool google = p.name == "google";
  // For Google, "primary" works whatever the list holds. Other ids must be in the list, so
  // replacing it through /__control/calendars changes which calendars accept new events.
  auto known_calendar = [&](const std::string& id) {
    const Json& list = google ? p.calendars["items"] : p.calendars["value"];
    if (google && id == "primary") return true;
    return std::any_of(list.begin(), list.end(), [&](const Json& c) { return c.value("id", "") == id; });
  };
  auto new_etag = [&] { return google ? fmt::format("\"{}\"", p.next("")) : fmt::format("W/\"{}\"", p.next("")); };
  auto event_json = [&](const Event& e) {
    Json out = e.body;
    out["id"] = e.id;
    out[google ? "etag" : "@odata.etag"] = e.etag;
    return out;
  };
  // The type must be exactly application/json; a charset suffix gives nullopt just as invalid JSON
  // does, and the callers answer 400.
  auto parsed_body = [&]() -> std::optional<Json> {
    if (r.header("content-type") != "application/json") return std::nullopt;
    try {
      return Json::parse(r.body);
    } catch (const Json::exception&) {
      return std::nullopt;
    }
  };
  // The calendar list.
  if (r.method == "GET" && ((google && seg == std::vector<std::string>{"calendar", "v3", "users", "me", "calendarList"}) ||
                            (!google && seg == std::vector<std::string>{"v1.0", "me", "calendars"}))) {
    return json_reply(p.calendars);
  }
  // Where the event is: the calendar (Google, or a Graph create into a calendar) and the event id.
  std::optional<std::string> calendar, event_id;
  bool events_collection = false;
  if (google && seg.size() >= 5 && seg[0] == "calendar" && seg[1] == "v3" && seg[2] == "calendars" && seg[4] == "events") {
    calendar = seg[3];
    if (seg.size() == 5) events_collection = true;
    else if (seg.size() == 6) event_id = seg[5];
  } else if (!google && seg.size() >= 3 && seg[0] == "v1.0" && seg[1] == "me") {
    if (seg.size() == 3 && seg[2] == "events") {
      events_collection = true;
      // A create that names no calendar goes to this one. It is still looked up, so a replaced
      // list without this id makes the create answer 404.
      calendar = "AAMkCal==";
    } else if (seg.size() == 5 && seg[2] == "calendars" && seg[4] == "events") {
      events_collection = true;
      calendar = seg[3];
    } else if (seg.size() == 4 && seg[2] == "events") {
      // No calendar is set here, as the event is addressed by its id alone; the lookup below
      // therefore compares calendars for Google only.
      event_id = seg[3];
    }
  }
  if (events_collection && r.method == "POST") {
    if (!known_calendar(*calendar)) return api_error(404, "calendar not found");
    auto body = parsed_body();
    if (!body || !body->is_object()) return api_error(400, "body is not a JSON object");
    // Members are initialised in order, so the id takes the counter before the etag does: a first
    // Microsoft event is "AAMkEv/1==" with etag W/"2".
    Event e{google ? p.next("ev") : p.next("AAMkEv/") + "==", *calendar, new_etag(), *body};
    p.events[e.id] = e;
    return json_reply(event_json(e), 201);
  }
  if (event_id) {
    auto it = p.events.find(*event_id);
    if (it == p.events.end() || (google && it->second.calendar != *calendar)) return api_error(404, "event not found");
    Event& e = it->second;
    if (r.method == "GET") return json_reply(event_json(e));
    if (r.method == "DELETE") {
      p.events.erase(it);
      return text_reply("", 204, "");
    }
    if (r.method == "PATCH") {
      // Without If-Match the change applies unconditionally. A stale etag is refused before the
      // body is parsed, and the event stays as it was.
      if (auto match = r.header("if-match"); match && *match != e.etag) return api_error(412, "precondition failed");
      auto body = parsed_body();
      if (!body || !body->is_object()) return api_error(400, "body is not a JSON object");
      // Merges top-level keys only: a nested object is replaced whole, keys not sent stay, and a
      // null is stored as null, not taken as a removal.
      e.body.update(*body);
      e.etag = new_etag();
      return json_reply(event_json(e));
    }
  }
  return api_error(404, "no such route");
}

// Two routes use GET; the others need POST, even those that only read. Reset, release and script
// work without a provider, while routes that use p must stay below its null check.
Reply Standin::control(const Request& r) {
  Json body = Json::object();
  try {
    if (!r.body.empty()) body = Json::parse(r.body);
  } catch (const Json::exception&) {
    return text_reply("body is not JSON", 400);
  }
  if (r.method == "GET" && r.path == "/__control/requests") return json_reply(Json(received));
  if (r.method == "GET" && r.path == "/__control/held") {
    Json list = Json::array();
    for (const auto& h : held) {
      if (!h.released) list.push_back(Json{{"id", h.id}, {"method", h.method}, {"path", h.path}});
    }
    return json_reply(list);
  }
  if (r.method != "POST") return text_reply("no such control route", 404);
  Provider* p = provider_named(text_of(body, "provider"));
  // Tokens, events, problems, sign-in settings and held requests carry over a reset.
  if (r.path == "/__control/reset") {
    scripts.clear();
    received.clear();
    return json_reply(Json::object());
  }
  if (r.path == "/__control/release") {
    // A missing or negative id releases everything in held at that moment.
    const int id = int_of(body, "id", -1);
    for (auto& h : held) {
      if (id < 0 || static_cast<int>(h.id) == id) h.released = true;
    }
    return json_reply(Json::object());
  }
  if (r.path == "/__control/script") {
    Script s;
    s.method = text_of(body, "method");
    s.path = text_of(body, "path");
    s.skip = int_of(body, "skip", 0);
    s.times = int_of(body, "times", 1);
    s.reply.status = int_of(body, "status", 200);
    // A json key, even one holding null, wins over body and keeps the default application/json
    // type.
    if (auto j = body.find("json"); j != body.end()) {
      s.reply.body = j->dump();
    } else {
      s.reply.body = text_of(body, "body");
      s.reply.content_type = text_of(body, "contentType", "text/plain");
    }
    if (auto h = body.find("headers"); h != body.end() && h->is_object()) {
      for (const auto& [name, value] : h->items()) s.reply.headers.emplace_back(name, value.get<std::string>());
    }
    s.reply.delay_ms = int_of(body, "delayMs", 0);
    s.reply.hang = body.value("hang", false);
    s.reply.drop = body.value("drop", false);
    s.reply.hold = body.value("hold", false);
    if (s.path.empty() || s.times < 1) return text_reply("path and a positive times are required", 400);
    scripts.push_back(std::move(s));
    return json_reply(Json::object());
  }
  if (!p) return text_reply("provider must be google or microsoft", 400);
  if (r.path == "/__control/authorize") {
    // Fields left out go back to their defaults, apart from claims, which keep their last value;
    // an explicit null turns the ID token off.
    p->authorize.mode = text_of(body, "mode", "ok");
    p->authorize.error = text_of(body, "error", "access_denied");
    if (auto c = body.find("claims"); c != body.end()) p->authorize.claims = *c;
    p->authorize.refresh_token = body.value("refreshToken", true);
    return json_reply(Json::object());
  }
  if (r.path == "/__control/client") {
    if (auto id = body.find("clientId"); id != body.end() && id->is_string()) p->client_id = id->get<std::string>();
    else p->client_id.reset();
    return json_reply(Json::object());
  }
  if (r.path == "/__control/calendars") {
    p->calendars = body.value("answer", Json::object());
    return json_reply(Json::object());
  }
  if (r.path == "/__control/rotate") {
    p->rotate = body.value("on", true);
    return json_reply(Json::object());
  }
  if (r.path == "/__control/refresh-token") {
    // A sign-in made earlier: the token is known as live.
    p->refresh_tokens[text_of(body, "token")] = true;
    return json_reply(Json::object());
  }
  if (r.path == "/__control/revoke") {
    // Access tokens keep working after this; expire does the reverse.
    for (auto& [t, live] : p->refresh_tokens) live = false;
    return json_reply(Json::object());
  }
  if (r.path == "/__control/expire") {
    for (auto& [t, live] : p->access_tokens) live = false;
    return json_reply(Json::object());
  }
  if (r.path == "/__control/events") {
    Json list = Json::array();
    for (const auto& [id, e] : p->events) list.push_back(Json{{"id", id}, {"calendar", e.calendar}, {"etag", e.etag}, {"body", e.body}});
    return json_reply(list);
  }
  if (r.path == "/__control/put-event") {
    // An event as if pushed before (by this device or another).
    Event e{text_of(body, "id"), text_of(body, "calendar", p->name == "google" ? "primary" : "AAMkCal=="),
            text_of(body, "etag", "\"e0\""), body.value("body", Json::object())};
    p->events[e.id] = e;
    return json_reply(Json::object());
  }
  if (r.path == "/__control/tokens") {
    Json out{{"refresh", Json::array()}, {"access", Json::array()}};
    for (const auto& [t, live] : p->refresh_tokens) out["refresh"].push_back(t);
    for (const auto& [t, live] : p->access_tokens) out["access"].push_back(t);
    return json_reply(out);
  }
  // Reading does not clear the list, so it covers everything found so far.
  if (r.path == "/__control/problems") return json_reply(Json(p->problems));
  return text_reply("no such control route", 404);
}

}  // namespace calstandin
