#pragma once
// Stand-ins for the two calendar providers on one loopback TLS port: Google under /google and
// Microsoft under /microsoft, each with its sign-in page, token endpoint and calendar API, checking
// every parameter the program sends. Tests script them through /__control/ (canned replies, held
// and dropped requests, the sign-in's answer) and read back every request they received. Everything
// runs on one thread, so the state needs no locks.
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace calstandin {

using Json = nlohmann::ordered_json;

struct Request {
  std::string method;
  std::string target;  // path and query as received
  std::string path;    // without the query
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case, in order
  std::string body;

  std::optional<std::string> header(std::string_view name) const;
};

struct Reply {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  int delay_ms = 0;
  bool hang = false;  // never answer
  bool drop = false;  // close the connection without an answer
  bool hold = false;  // park until released, then answer as if it had just arrived
};

Reply json_reply(const Json& body, int status = 200);
Reply text_reply(std::string body, int status, std::string content_type = "text/plain");

struct Script {
  std::string method;  // empty: any
  std::string path;    // the full path, or a prefix ending in "*"
  int skip = 0;        // matching requests let through first
  int times = 1;
  Reply reply;
  bool matches(const Request& r) const;
};

// How the sign-in page answers a browser whose request passed the checks.
struct AuthorizeMode {
  std::string mode = "ok";  // ok, error, no_code, state_upper, state_missing, state_twice, stall
  std::string error = "access_denied";
  Json claims = Json{{"preferred_username", "pat@clinic.test"}};  // the ID token's payload; null: no ID token
  bool refresh_token = true;  // whether the code exchange answers one
};

struct Event {
  std::string id;
  std::string calendar;
  std::string etag;
  Json body;
};

struct Grant {
  std::string client_id;
  std::string challenge;
  std::string redirect_uri;
  std::string scope;
};

struct Provider {
  std::string name;  // "google" or "microsoft"
  std::optional<std::string> client_id;  // the one registered; none: any non-empty one
  AuthorizeMode authorize;
  bool rotate = false;  // a refresh answers a new refresh token too
  std::map<std::string, Grant> codes;
  std::map<std::string, bool> refresh_tokens;  // token -> live
  std::map<std::string, bool> access_tokens;
  std::map<std::string, Event> events;
  Json calendars;  // the calendar list's answer
  std::uint64_t counter = 0;
  std::vector<std::string> problems;  // what the checks found wrong

  std::string scope() const;
  std::string next(std::string_view prefix);
};

struct Held {
  std::uint64_t id;
  std::string method;
  std::string path;
  bool released = false;
};

class Standin {
 public:
  Standin();
  // The reply and whether it must first be held (then answered through `answer` once released).
  Reply handle(const Request& r);
  // The provider's own answer, scripts aside.
  Reply answer(const Request& r);

  Provider google, microsoft;
  std::deque<Script> scripts;
  std::vector<Json> received;
  std::vector<Held> held;
  std::uint64_t held_counter = 0;

 private:
  Reply control(const Request& r);
  Reply sign_in_page(Provider& p, const Request& r);
  Reply token(Provider& p, const Request& r);
  Reply api(Provider& p, const Request& r, std::string_view rest);
  Provider* provider_named(std::string_view name);
};

// "%XX" decoded; with `plus`, "+" is a space (form bodies).
std::string url_decode(std::string_view s, bool plus);
// name=value pairs in order, decoded.
std::vector<std::pair<std::string, std::string>> split_pairs(std::string_view text, bool plus);

}  // namespace calstandin
