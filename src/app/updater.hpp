#pragma once
// Application updates. The update server publishes a manifest (JSON) naming the newest version and,
// per platform, the package's address, its SHA-256 and an Ed25519 signature over
// "kalvoro-update-v1\n<version>\n<platform>\n<sha256 hex>\n". Nothing is installed unless the signature
// verifies under the compiled-in key (same key id), the version is newer than the running one and the
// downloaded bytes match the signed digest. The bearer token only ever goes to the cloud API's own origin.
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "app/app_config.hpp"

namespace kalvoro::main {

struct UpdateKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> public_key{};
  // The two-line key text, itself base64 (as compiled in).
  static Result<UpdateKey> parse(std::string_view pubkey_base64);
};

struct UpdateSignature {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  static Result<UpdateSignature> parse(std::string_view signature_base64);
};

struct UpdateInfo {
  std::string version;
  std::string current_version;
  std::string notes;
  std::string date;
  std::string url;
  std::string sha256;  // lower-case hex
};

// The text the signature covers.
std::string update_signed_text(std::string_view version, std::string_view platform, std::string_view sha256_hex);

// Parses and checks a manifest: signature and key id, version newer than `current`. Nothing (no error)
// when the manifest offers no newer version.
Result<std::optional<UpdateInfo>> verify_update_manifest(std::string_view manifest_json, const UpdateKey& key,
                                                         const SemVer& current, std::string_view platform);

// True when a request to `url` may carry the member's bearer token: same scheme, host (any case) and
// port as the cloud API base URL.
bool same_origin_as_api(std::string_view url, std::string_view api_base_url);

struct HttpResponse {
  long status = 0;
  std::string body;
};

class HttpGetter {
 public:
  virtual ~HttpGetter() = default;
  // One GET without following redirects; `authorization` is sent as is when present.
  virtual Result<HttpResponse> get(const std::string& url, const std::optional<std::string>& authorization,
                                   std::size_t max_bytes) = 0;
};
std::unique_ptr<HttpGetter> make_curl_getter();

class Updater {
 public:
  Updater(const ApplicationContext& ctx, std::unique_ptr<HttpGetter> http);

  // Asks every endpoint in turn; the first usable answer wins.
  Result<std::optional<UpdateInfo>> check(const std::optional<std::string>& bearer);
  // Downloads the package of a checked update, verifies its digest and replaces `target` (the running
  // executable by default) through a temporary file and a rename.
  Status download_and_install(const UpdateInfo& info, const std::optional<std::string>& bearer,
                              const std::filesystem::path& target);

 private:
  Result<HttpResponse> fetch(const std::string& url, const std::optional<std::string>& bearer, std::size_t max_bytes);

  std::vector<std::string> endpoints_;
  std::string pubkey_;
  std::string api_base_url_;
  SemVer current_;
  std::unique_ptr<HttpGetter> http_;
};

}  // namespace kalvoro::main
