#pragma once
// The interface's built files, compressed with Brotli and compiled into the executable, and the rules
// by which the window's own URI scheme serves them.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace kalvoro::main {

struct AssetFile {
  std::string_view path;                       // "/index.html", "/assets/index-AbC12_-x.js"
  std::span<const std::uint8_t> compressed;    // Brotli
};

// The inline-script and inline-style hashes of one HTML page.
struct PageHashes {
  std::string_view path;
  std::span<const std::string_view> hashes;
};

struct AssetTable {
  std::span<const AssetFile> files;
  std::span<const std::string_view> script_hashes;  // "'sha256-<base64>'" per script file
  std::span<const PageHashes> page_hashes;

  // The decompressed bytes of `path` ("/..."), or nothing when absent or undecodable.
  std::optional<std::string> get(std::string_view path) const;
  // The script hashes followed by the page's own hashes.
  std::vector<std::string> csp_hashes(std::string_view html_path) const;
};

// Tokens a page may carry in the nonce attribute of an inline script or style; each occurrence is
// replaced by a fresh random number per response.
inline constexpr std::string_view kScriptNoncePlaceholder = "__KALVORO_SCRIPT_NONCE__";
inline constexpr std::string_view kStyleNoncePlaceholder = "__KALVORO_STYLE_NONCE__";

struct ServedAsset {
  std::string body;
  std::string content_type;
  std::optional<std::string> content_security_policy;  // HTML only
  std::string found_path;                              // the table entry that answered
};

using NonceSource = std::function<std::uint64_t()>;

// Answers a request for a URL path of the scheme (query and fragment may still be attached):
// client-side routes and unknown paths fall back to the entry page, which is always present.
Result<ServedAsset> serve_asset(const AssetTable& table, std::string_view url_path, std::string_view csp_policy,
                                const NonceSource& nonce = {});

// The header value: the configured policy with nonces and hashes added to script-src and style-src.
std::string build_csp_header(std::string_view policy, std::span<const std::uint64_t> script_nonces,
                             std::span<const std::string> script_hashes, std::span<const std::uint64_t> style_nonces,
                             std::span<const std::string> style_hashes);

// The content type for a requested path and its bytes (signature first, then the extension).
std::string content_type_for(std::string_view requested_path, std::string_view bytes);

// Brotli helpers, shared with the build-time generator and the tests.
std::optional<std::string> brotli_decompress(std::span<const std::uint8_t> compressed);
std::vector<std::uint8_t> brotli_compress(std::string_view data, int quality = 11);

// "%2D" → "-"; invalid escapes stay as written, invalid UTF-8 becomes U+FFFD.
std::string percent_decode_path(std::string_view path);

}  // namespace kalvoro::main
