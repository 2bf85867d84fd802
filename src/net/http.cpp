#include "net/http.hpp"

#include "core/blocking.hpp"

#include <curl/curl.h>
#include <unicode/ucnv.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>

#include <fmt/format.h>

namespace kalvoro::net {
namespace {

// Replies bigger than this are cut off rather than growing memory without end.
constexpr std::size_t kMaxBodyBytes = 64u << 20;

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool is_tchar(unsigned char c) {
  if (std::isalnum(c)) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

struct Transfer {
  std::string body;
  std::string content_type;
  std::vector<std::pair<std::string, std::string>> headers;
  bool head_done = false;
  bool too_large = false;
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // A new reply head (after 1xx): forget what the previous one said.
    t->head_done = false;
    t->content_type.clear();
    t->headers.clear();
  } else if (line == "\r\n" || line == "\n") {
    // The head ends here; an interim 1xx head is followed by the real one.
    t->head_done = true;
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    auto value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ' || value.back() == '\t'))
      value.remove_suffix(1);
    if (iequals(line.substr(0, colon), "content-type")) t->content_type = std::string(value);
    t->headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return size * count;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t n = size * count;
  if (t->body.size() + n > kMaxBodyBytes) {
    t->too_large = true;
    return 0;
  }
  t->body.append(data, n);
  return n;
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

bool origin_equal(const UrlParts& a, const UrlParts& b) {
  return a.scheme == b.scheme && a.host == b.host && a.port == b.port;
}

}  // namespace

std::optional<std::string> method_problem(std::string_view method) {
  if (method.empty()) return "invalid HTTP method: empty";
  for (unsigned char c : method) {
    if (!is_tchar(c)) return "invalid HTTP method: character not allowed in a token";
  }
  return std::nullopt;
}

std::optional<std::string> header_problem(std::string_view name, std::string_view value) {
  if (name.empty()) return "invalid HTTP header name: empty";
  for (unsigned char c : name) {
    if (!is_tchar(c)) return fmt::format("invalid HTTP header name '{}'", lossy_utf8(name));
  }
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return fmt::format("invalid HTTP header value for '{}'", name);
  }
  return std::nullopt;
}

std::expected<UrlParts, std::string> parse_url(std::string_view url) {
  global_init();
  std::unique_ptr<CURLU, UrlDeleter> h(curl_url());
  if (!h) return std::unexpected(std::string("out of memory"));
  std::string text(url);
  if (text.find('\0') != std::string::npos) return std::unexpected(std::string("URL contains a NUL character"));
  if (auto rc = curl_url_set(h.get(), CURLUPART_URL, text.c_str(), 0); rc != CURLUE_OK) {
    return std::unexpected(std::string(curl_url_strerror(rc)));
  }
  UrlParts parts;
  auto get = [&](CURLUPart part, unsigned flags, std::string& out) -> bool {
    char* value = nullptr;
    if (curl_url_get(h.get(), part, &value, flags) != CURLUE_OK || !value) return false;
    out = value;
    curl_free(value);
    return true;
  };
  std::string port;
  if (!get(CURLUPART_SCHEME, 0, parts.scheme) || !get(CURLUPART_HOST, 0, parts.host) ||
      !get(CURLUPART_PORT, CURLU_DEFAULT_PORT, port) || !get(CURLUPART_URL, 0, parts.normalized)) {
    return std::unexpected(std::string("URL has no scheme, host or port"));
  }
  if (parts.host.empty()) return std::unexpected(std::string("URL has no host"));
  parts.scheme = lower(parts.scheme);
  parts.host = lower(parts.host);
  parts.port = std::strtol(port.c_str(), nullptr, 10);
  return parts;
}

std::expected<HttpResponse, HttpError> send_http(const HttpRequest& request, const HttpOptions& options) {
  global_init();
  if (auto p = method_problem(request.method)) return std::unexpected(HttpError{HttpErrorKind::InvalidRequest, *p});
  for (const auto& [name, value] : request.headers) {
    if (auto p = header_problem(name, value)) return std::unexpected(HttpError{HttpErrorKind::InvalidRequest, *p});
  }

  const auto deadline = std::chrono::steady_clock::now() + options.total_limit;
  HttpRequest current = request;
  int redirects = 0;

  for (;;) {
    auto from = parse_url(current.url);
    if (!from) return std::unexpected(HttpError{HttpErrorKind::Transport, "invalid URL: " + from.error()});

    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    if (!easy) return std::unexpected(HttpError{HttpErrorKind::Init, "curl_easy_init failed"});
    CURL* c = easy.get();
    char errbuf[CURL_ERROR_SIZE] = {0};
    Transfer t;

    curl_slist* raw = nullptr;
    bool has_content_type = false;
    for (const auto& [name, value] : current.headers) {
      if (iequals(name, "content-type")) has_content_type = true;
      // "Name:" with nothing after it would make curl drop the header; "Name;" sends it empty.
      std::string line = value.empty() ? name + ";" : name + ": " + value;
      raw = curl_slist_append(raw, line.c_str());
    }
    // Only what the caller gave: no form content type for a body, no 100-continue round trip.
    if (current.body && !has_content_type) raw = curl_slist_append(raw, "Content-Type:");
    raw = curl_slist_append(raw, "Expect:");
    std::unique_ptr<curl_slist, ListDeleter> headers(raw);

    auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (remaining.count() < 1) remaining = std::chrono::milliseconds(1);

    curl_easy_setopt(c, CURLOPT_URL, from->normalized.c_str());
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(remaining.count()));
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
    if (!options.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, options.ca_file.c_str());
    if (current.body) {
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(current.body->size()));
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, current.body->data());
    }
    if (current.method == "HEAD") {
      curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    } else if (!(current.method == "GET" && !current.body) && !(current.method == "POST" && current.body)) {
      curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, current.method.c_str());
    }

    CURLcode rc = curl_easy_perform(c);
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    auto detail = [&] {
      if (t.too_large) return fmt::format("response body larger than {} bytes", kMaxBodyBytes);
      return errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    };

    if (rc != CURLE_OK) {
      auto kind = rc == CURLE_OPERATION_TIMEDOUT ? HttpErrorKind::Timeout : HttpErrorKind::Transport;
      if (t.head_done && status >= 200) {
        HttpResponse r{status, t.content_type, std::move(t.body), from->normalized, HttpError{kind, detail()},
                       std::move(t.headers)};
        return r;
      }
      if (rc == CURLE_FAILED_INIT || rc == CURLE_OUT_OF_MEMORY) kind = HttpErrorKind::Init;
      return std::unexpected(HttpError{kind, detail()});
    }

    char* location = nullptr;
    curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &location);
    bool redirect = location && (status == 301 || status == 302 || status == 303 || status == 307 || status == 308);
    if (!redirect || options.redirects.max_redirects <= 0) {
      return HttpResponse{status, t.content_type, std::move(t.body), from->normalized, std::nullopt, std::move(t.headers)};
    }

    std::string next_url = location;
    if (++redirects > options.redirects.max_redirects) {
      return std::unexpected(HttpError{HttpErrorKind::Transport, "too many redirects"});
    }
    auto to = parse_url(next_url);
    if (!to) return std::unexpected(HttpError{HttpErrorKind::Transport, "invalid redirect address: " + to.error()});
    if (to->scheme != "https") {
      return std::unexpected(HttpError{HttpErrorKind::Transport, "refused to follow a redirect to a non-https address"});
    }
    if (options.redirects.allow) {
      if (auto why = options.redirects.allow(to->normalized)) {
        return std::unexpected(HttpError{HttpErrorKind::Transport, "refused to follow a redirect: " + *why});
      }
    }
    if (!origin_equal(*from, *to)) {
      std::erase_if(current.headers, [](const auto& h) { return iequals(h.first, "authorization"); });
    }
    bool to_get = (status == 303 && current.method != "HEAD") ||
                  ((status == 301 || status == 302) && current.method == "POST");
    if (to_get) {
      current.method = "GET";
      current.body.reset();
      std::erase_if(current.headers, [](const auto& h) {
        return iequals(h.first, "content-type") || iequals(h.first, "content-length");
      });
    }
    current.url = to->normalized;
  }
}

boost::asio::awaitable<std::expected<HttpResponse, HttpError>> send_http_async(HttpRequest request, HttpOptions options) {
  // The transfer blocks its thread (curl's own limits bound it), so it runs on the blocking pool,
  // which the runtime joins at shutdown.
  auto executor = co_await boost::asio::this_coro::executor;
  auto pending = run_blocking_on(blocking_pool_for(executor), [request = std::move(request), options = std::move(options)] {
    return send_http(request, options);
  });
  co_return co_await std::move(pending);
}

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (iequals(n, name)) return v;
  }
  return std::nullopt;
}

std::string status_with_reason(long status) {
  static constexpr std::pair<long, std::string_view> kReasons[] = {
      {100, "Continue"}, {101, "Switching Protocols"}, {102, "Processing"}, {200, "OK"}, {201, "Created"},
      {202, "Accepted"}, {203, "Non Authoritative Information"}, {204, "No Content"}, {205, "Reset Content"},
      {206, "Partial Content"}, {207, "Multi-Status"}, {208, "Already Reported"}, {226, "IM Used"},
      {300, "Multiple Choices"}, {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"},
      {304, "Not Modified"}, {305, "Use Proxy"}, {307, "Temporary Redirect"}, {308, "Permanent Redirect"},
      {400, "Bad Request"}, {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"},
      {404, "Not Found"}, {405, "Method Not Allowed"}, {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"}, {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"},
      {411, "Length Required"}, {412, "Precondition Failed"}, {413, "Payload Too Large"}, {414, "URI Too Long"},
      {415, "Unsupported Media Type"}, {416, "Range Not Satisfiable"}, {417, "Expectation Failed"},
      {418, "I'm a teapot"}, {421, "Misdirected Request"}, {422, "Unprocessable Entity"}, {423, "Locked"},
      {424, "Failed Dependency"}, {426, "Upgrade Required"}, {428, "Precondition Required"},
      {429, "Too Many Requests"}, {431, "Request Header Fields Too Large"}, {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"}, {503, "Service Unavailable"},
      {504, "Gateway Timeout"}, {505, "HTTP Version Not Supported"}, {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"}, {508, "Loop Detected"}, {510, "Not Extended"},
      {511, "Network Authentication Required"}};
  for (const auto& [code, reason] : kReasons) {
    if (code == status) return fmt::format("{} {}", status, reason);
  }
  return fmt::format("{} <unknown status code>", status);
}

std::string lossy_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t n = s.size(), i = 0;
  constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  while (i < n) {
    unsigned char c = p[i];
    std::size_t len = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4, cp = c & 0x07;
    }
    bool good = len > 0 && i + len <= n;
    for (std::size_t k = 1; good && k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) good = false;
      else cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    if (good) {
      static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
      good = cp >= kMin[len] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    }
    if (good) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      out.append(kReplacement);
      // Skip the lead byte and any continuation bytes that belong to the broken sequence.
      ++i;
      while (i < n && (p[i] & 0xC0) == 0x80 && len > 1) {
        ++i;
        --len;
      }
    }
  }
  return out;
}

std::string decode_body_text(std::string_view body, std::string_view content_type) {
  std::string charset;
  std::string lowered = lower(content_type);
  if (auto at = lowered.find("charset="); at != std::string::npos) {
    charset = std::string(content_type.substr(at + 8));
    if (auto semi = charset.find(';'); semi != std::string::npos) charset.resize(semi);
    std::erase_if(charset, [](char c) { return c == '"' || c == '\'' || c == ' '; });
  }
  std::string lc = lower(charset);
  if (charset.empty() || lc == "utf-8" || lc == "utf8") return lossy_utf8(body);

  UErrorCode err = U_ZERO_ERROR;
  UConverter* from = ucnv_open(charset.c_str(), &err);
  if (U_FAILURE(err) || !from) return lossy_utf8(body);
  std::string out(body.size() * 4 + 4, '\0');
  err = U_ZERO_ERROR;
  int32_t written = ucnv_convert("UTF-8", charset.c_str(), out.data(), static_cast<int32_t>(out.size()), body.data(),
                                 static_cast<int32_t>(body.size()), &err);
  ucnv_close(from);
  if (U_FAILURE(err)) return lossy_utf8(body);
  out.resize(static_cast<std::size_t>(written));
  return lossy_utf8(out);
}

std::string redact_url(std::string_view url) {
  auto redacted = [](std::size_t n) { return fmt::format("<redacted:{}>", n); };
  std::string out;
  std::string_view rest = url;
  std::string_view fragment;
  bool has_fragment = false;
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    fragment = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
    has_fragment = true;
  }
  std::string_view query;
  bool has_query = false;
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
    has_query = true;
  }
  // User information in the authority.
  if (auto scheme = rest.find("://"); scheme != std::string_view::npos) {
    auto auth_start = scheme + 3;
    auto auth_end = rest.find('/', auth_start);
    if (auth_end == std::string_view::npos) auth_end = rest.size();
    auto authority = rest.substr(auth_start, auth_end - auth_start);
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      out.append(rest.substr(0, auth_start));
      out.append(redacted(at));
      out.append(rest.substr(auth_start + at));
    } else {
      out.append(rest);
    }
  } else {
    out.append(rest);
  }
  if (has_query) {
    out.push_back('?');
    bool first = true;
    while (true) {
      auto amp = query.find('&');
      auto pair = query.substr(0, amp);
      if (!first) out.push_back('&');
      first = false;
      if (auto eq = pair.find('='); eq != std::string_view::npos) {
        out.append(pair.substr(0, eq + 1));
        out.append(redacted(pair.size() - eq - 1));
      } else {
        out.append(pair);
      }
      if (amp == std::string_view::npos) break;
      query.remove_prefix(amp + 1);
    }
  }
  if (has_fragment) {
    out.push_back('#');
    out.append(redacted(fragment.size()));
  }
  return out;
}

}  // namespace kalvoro::net
