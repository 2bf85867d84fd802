#pragma once
// The application's own configuration: fixed when the program is built and compiled in as one
// immutable value. Nothing here is read from a file or the environment at run time; the trust
// anchors (cloud address, update key and endpoint) can be replaced only in builds made with
// KALVORO_TEST_OVERRIDES, through set_test_overrides before generate_context runs.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.hpp"
#include "app/assets.hpp"
#include "app/capability.hpp"

namespace kalvoro::main {

inline constexpr std::string_view kAppIdentifier = "com.talmerin.kalvoro";
inline constexpr std::string_view kProductName = "Kalvoro";
inline constexpr std::string_view kMainWindowLabel = "main";
inline constexpr std::string_view kDeepLinkScheme = "kalvoro";
// Public trust anchors of this program.
inline constexpr std::string_view kCloudApiBaseUrl = "https://api.talmerin.com";
inline constexpr std::string_view kMakerDomain = "talmerin.com";

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::string pre;  // empty for a release
  static Result<SemVer> parse(std::string_view text);
  std::string to_string() const;
  // Semantic-version precedence (build metadata ignored).
  friend int compare(const SemVer& a, const SemVer& b);
  friend bool operator<(const SemVer& a, const SemVer& b) { return compare(a, b) < 0; }
  friend bool operator==(const SemVer& a, const SemVer& b) { return compare(a, b) == 0; }
};

struct Identity {
  std::string identifier;
  std::string product_name;
  std::string version;
  SemVer semver;
  std::string package_name;
  std::string authors;
  std::string description;
};

struct WindowConfig {
  std::string label;
  std::string url;  // entry of the embedded assets
  std::string title;
  int width = 0, height = 0;
  int min_width = 0, min_height = 0;
  bool maximized = false, center = false, resizable = false, closable = false, decorations = false,
       visible = false, focusable = false, fullscreen = false;
};

struct UpdaterConfig {
  std::vector<std::string> endpoints;  // templates with {{target}}, {{arch}}, {{current_version}}
  std::string pubkey;                  // base64 of the two-line public key text
};

struct ApplicationContext {
  Identity identity;
  WindowConfig main_window;
  std::string content_security_policy;
  nlohmann::ordered_json plugin_settings;  // "deep-link", "shell", "updater"
  std::string dev_url;                     // development server; never used by a built program
  std::string cloud_api_base_url;
  std::string maker_domain;
  UpdaterConfig updater;
  Capability capability;
  AssetTable assets;
};

// Builds the context once per process (on its own thread with a large stack, by the program entry).
// Throws Panic when a fixed value does not parse, which cannot happen in a built program.
ApplicationContext generate_context(AssetTable assets);

// The content security policy for the given API base URL and maker domain.
std::string content_security_policy(std::string_view api_base_url, std::string_view maker_domain);

// Fills the endpoint template: {{current_version}}, {{target}}, {{arch}} and their percent-encoded forms.
std::string fill_update_endpoint(std::string_view endpoint, std::string_view version, std::string_view target,
                                 std::string_view arch);

// "linux" and the processor architecture of this build ("x86_64", "aarch64", ...).
std::string_view update_target();
std::string_view update_arch();

#ifdef KALVORO_TEST_OVERRIDES
struct TestOverrides {
  std::optional<std::string> cloud_api_base_url = std::nullopt;
  std::optional<std::string> update_endpoint = std::nullopt;
  std::optional<std::string> update_pubkey = std::nullopt;
  std::optional<std::string> version = std::nullopt;
};
// Test builds only: replaces trust anchors for the next generate_context. Also read from the
// environment (KALVORO_TEST_CLOUD_BASE_URL, KALVORO_TEST_UPDATE_ENDPOINT, KALVORO_TEST_UPDATE_PUBKEY,
// KALVORO_TEST_APP_VERSION) by overrides_from_environment, which the test binary's entry calls.
void set_test_overrides(TestOverrides overrides);
TestOverrides overrides_from_environment();
#endif

}  // namespace kalvoro::main
