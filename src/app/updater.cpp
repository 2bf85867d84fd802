#include "app/updater.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstring>

#include <nlohmann/json.hpp>

namespace kalvoro::main {
namespace {

std::optional<std::string> b64decode(std::string_view text) {
  std::string out(text.size(), '\0');
  std::size_t len = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
    return std::nullopt;
  }
  out.resize(len);
  return out;
}

// Both the key and signature texts are "untrusted comment: ...\n<base64 line>\n", base64-encoded again.
std::optional<std::string> second_line(std::string_view outer_base64) {
  auto text = b64decode(outer_base64);
  if (!text) return std::nullopt;
  auto nl = text->find('\n');
  if (nl == std::string::npos || !text->starts_with("untrusted comment:")) return std::nullopt;
  auto rest = std::string_view(*text).substr(nl + 1);
  auto end = rest.find('\n');
  return b64decode(rest.substr(0, end));
}

std::string to_hex(const unsigned char* p, std::size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out += kHex[p[i] >> 4];
    out += kHex[p[i] & 15];
  }
  return out;
}

struct Origin {
  std::string scheme, host, port;
};

std::optional<Origin> origin_of(std::string_view url) {
  auto p = url.find("://");
  if (p == std::string_view::npos) return std::nullopt;
  Origin o;
  for (char c : url.substr(0, p)) o.scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto rest = url.substr(p + 3);
  auto authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos) return std::nullopt;
  auto colon = authority.rfind(':');
  if (colon != std::string_view::npos && authority.find(']') == std::string_view::npos) {
    o.port = std::string(authority.substr(colon + 1));
    authority = authority.substr(0, colon);
  }
  if (authority.empty()) return std::nullopt;
  for (char c : authority) o.host += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (o.port.empty()) o.port = o.scheme == "https" ? "443" : o.scheme == "http" ? "80" : "";
  return o;
}

// A relative Location is resolved against the current URL's origin.
std::string resolve_location(const std::string& current, const std::string& location) {
  if (location.find("://") != std::string::npos) return location;
  auto p = current.find("://");
  auto slash = current.find('/', p + 3);
  std::string origin = current.substr(0, slash);
  if (location.starts_with("/")) return origin + location;
  auto last = current.rfind('/');
  return (last > p + 2 ? current.substr(0, last + 1) : origin + "/") + location;
}

class CurlGetter final : public HttpGetter {
 public:
  Result<HttpResponse> get(const std::string& url, const std::optional<std::string>& authorization,
                           std::size_t max_bytes) override {
    CURL* curl = curl_easy_init();
    if (!curl) return fail("could not start an HTTP request");
    struct Sink {
      std::string body;
      std::size_t max;
      bool too_big = false;
    } sink{{}, max_bytes};
    std::string location;
    curl_slist* headers = nullptr;
    if (authorization) headers = curl_slist_append(headers, ("Authorization: " + *authorization).c_str());
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 20L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, 60L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, "kalvoro-updater");
    if (headers) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char* p, std::size_t s, std::size_t n, void* ud) -> std::size_t {
      auto* k = static_cast<Sink*>(ud);
      if (k->body.size() + s * n > k->max) {
        k->too_big = true;
        return 0;
      }
      k->body.append(p, s * n);
      return s * n;
    });
    CURLcode rc = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    char* loc = nullptr;
    curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &loc);
    if (loc) location = loc;
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    if (sink.too_big) return fail("the update server sent more data than expected");
    if (rc != CURLE_OK) return fail(std::string("update request failed: ") + curl_easy_strerror(rc));
    HttpResponse r{status, std::move(sink.body)};
    if (status >= 300 && status < 400) r.body = location;  // the next hop, for the caller to judge
    return r;
  }
};

}  // namespace

std::unique_ptr<HttpGetter> make_curl_getter() { return std::make_unique<CurlGetter>(); }

Result<UpdateKey> UpdateKey::parse(std::string_view pubkey_base64) {
  auto raw = second_line(pubkey_base64);
  if (!raw || raw->size() != 42 || raw->substr(0, 2) != "Ed") return fail("invalid update public key");
  UpdateKey k;
  std::memcpy(k.key_id.data(), raw->data() + 2, 8);
  std::memcpy(k.public_key.data(), raw->data() + 10, 32);
  return k;
}

Result<UpdateSignature> UpdateSignature::parse(std::string_view signature_base64) {
  auto raw = second_line(signature_base64);
  if (!raw || raw->size() != 74 || raw->substr(0, 2) != "Ed") return fail("invalid update signature");
  UpdateSignature s;
  std::memcpy(s.key_id.data(), raw->data() + 2, 8);
  std::memcpy(s.signature.data(), raw->data() + 10, 64);
  return s;
}

std::string update_signed_text(std::string_view version, std::string_view platform, std::string_view sha256_hex) {
  return "kalvoro-update-v1\n" + std::string(version) + "\n" + std::string(platform) + "\n" + std::string(sha256_hex) +
         "\n";
}

Result<std::optional<UpdateInfo>> verify_update_manifest(std::string_view manifest_json, const UpdateKey& key,
                                                         const SemVer& current, std::string_view platform) {
  auto doc = nlohmann::json::parse(manifest_json, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return fail("the update manifest is not valid JSON");
  if (!doc.contains("version") || !doc["version"].is_string()) return fail("the update manifest has no version");
  std::string version = doc["version"];
  if (version.starts_with("v")) version.erase(0, 1);
  auto offered = SemVer::parse(version);
  if (!offered) return fail("the update manifest has an invalid version: " + version);
  if (!(current < *offered)) return std::optional<UpdateInfo>{};

  auto platforms = doc.find("platforms");
  if (platforms == doc.end() || !platforms->is_object() || !platforms->contains(platform)) {
    return fail("the update manifest offers nothing for " + std::string(platform));
  }
  const auto& entry = (*platforms)[std::string(platform)];
  if (!entry.is_object() || !entry.value("url", nlohmann::json()).is_string() ||
      !entry.value("sha256", nlohmann::json()).is_string() || !entry.value("signature", nlohmann::json()).is_string()) {
    return fail("the update manifest entry for " + std::string(platform) + " is incomplete");
  }
  std::string sha = entry["sha256"];
  if (sha.size() != 64 || sha.find_first_not_of("0123456789abcdef") != std::string::npos) {
    return fail("the update manifest has an invalid digest");
  }
  auto sig = UpdateSignature::parse(entry["signature"].get<std::string>());
  if (!sig) return fail(sig.error());
  if (sig->key_id != key.key_id) return fail("the update is signed with another key");
  auto text = update_signed_text(offered->to_string(), platform, sha);
  if (crypto_sign_verify_detached(sig->signature.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                  text.size(), key.public_key.data()) != 0) {
    return fail("the update signature does not verify");
  }
  UpdateInfo info;
  info.version = offered->to_string();
  info.current_version = current.to_string();
  info.notes = doc.value("notes", "");
  info.date = doc.value("pub_date", "");
  info.url = entry["url"];
  info.sha256 = sha;
  return std::optional<UpdateInfo>{std::move(info)};
}

bool same_origin_as_api(std::string_view url, std::string_view api_base_url) {
  auto a = origin_of(url);
  auto b = origin_of(api_base_url);
  return a && b && a->scheme == b->scheme && a->host == b->host && a->port == b->port;
}

Updater::Updater(const ApplicationContext& ctx, std::unique_ptr<HttpGetter> http)
    : endpoints_(ctx.updater.endpoints),
      pubkey_(ctx.updater.pubkey),
      api_base_url_(ctx.cloud_api_base_url),
      current_(ctx.identity.semver),
      http_(std::move(http)) {}

Result<HttpResponse> Updater::fetch(const std::string& start, const std::optional<std::string>& bearer,
                                    std::size_t max_bytes) {
  std::string url = start;
  auto first = origin_of(start);
  if (!first) return fail("invalid update address: " + start);
  for (int hop = 0; hop < 6; ++hop) {
    auto o = origin_of(url);
    // Never step down from https; a bearer only to the API's own origin, recomputed on every hop.
    if (!o || !(o->scheme == "https" || (o->scheme == "http" && first->scheme == "http"))) {
      return fail("refusing to follow the update server to " + url);
    }
    std::optional<std::string> auth;
    if (bearer && same_origin_as_api(url, api_base_url_)) auth = "Bearer " + *bearer;
    auto r = http_->get(url, auth, max_bytes);
    if (!r) return r;
    if (r->status >= 300 && r->status < 400) {
      if (r->body.empty()) return fail("the update server redirected nowhere");
      url = resolve_location(url, r->body);
      continue;
    }
    return r;
  }
  return fail("the update server redirected too often");
}

Result<std::optional<UpdateInfo>> Updater::check(const std::optional<std::string>& bearer) {
  auto key = UpdateKey::parse(pubkey_);
  if (!key) return fail(key.error());
  std::string platform = std::string(update_target()) + "-" + std::string(update_arch());
  std::string last_error = "no update endpoint is configured";
  for (const auto& e : endpoints_) {
    auto url = fill_update_endpoint(e, current_.to_string(), update_target(), update_arch());
    auto r = fetch(url, bearer, 1 << 20);
    if (!r) {
      last_error = r.error();
      continue;
    }
    if (r->status == 204) return std::optional<UpdateInfo>{};
    if (r->status != 200) {
      last_error = "the update server answered with status " + std::to_string(r->status);
      continue;
    }
    return verify_update_manifest(r->body, *key, current_, platform);
  }
  return fail(last_error);
}

Status Updater::download_and_install(const UpdateInfo& info, const std::optional<std::string>& bearer,
                                     const std::filesystem::path& target) {
  // The info must have come from a verified manifest: check its version again before any download.
  auto offered = SemVer::parse(info.version);
  if (!offered || !(current_ < *offered)) return fail("refusing an update that is not newer than " + current_.to_string());
  auto r = fetch(info.url, bearer, std::size_t{1} << 30);
  if (!r) return fail(r.error());
  if (r->status != 200) return fail("the update download answered with status " + std::to_string(r->status));
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(r->body.data()), r->body.size());
  if (to_hex(digest, sizeof digest) != info.sha256) return fail("the downloaded update does not match its signature");

  auto dir = target.parent_path().empty() ? std::filesystem::path(".") : target.parent_path();
  std::string tmpl = (dir / (target.filename().string() + ".update-XXXXXX")).string();
  int fd = mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return fail("could not write the update: " + std::string(std::strerror(errno)));
  const char* p = r->body.data();
  std::size_t left = r->body.size();
  bool good = true;
  while (left > 0 && good) {
    ssize_t n = write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    good = n > 0;
    if (good) p += n, left -= static_cast<std::size_t>(n);
  }
  good = good && fsync(fd) == 0 && fchmod(fd, 0755) == 0;
  close(fd);
  if (!good || std::rename(tmpl.c_str(), target.c_str()) != 0) {
    int err = errno;
    unlink(tmpl.c_str());
    return fail("could not write the update: " + std::string(std::strerror(err)));
  }
  int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    fsync(dfd);
    close(dfd);
  }
  return ok();
}

}  // namespace kalvoro::main
