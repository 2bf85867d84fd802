/*
 * Assembles the application's fixed configuration and supplies the version, policy and
 * update-address helpers it rests on. generate_context starts from the compiled-in constants,
 * applies overrides in test builds, parses the version, and then derives the window, security
 * policy, updater and capability values from the results. The API address chosen there feeds both
 * the content security policy and the capability, so the two name the same host. The update
 * endpoint stays a template in the context until fill_update_endpoint is given a version, target
 * and architecture.
 */
#include "app/app_config.hpp"

#include <cstdlib>
#include <mutex>

#include "core/version.hpp"
#include "app/trace_log.hpp"

namespace kalvoro::main {
namespace {

// The public half of the update signing key: "untrusted comment: ..." and the key line
// (base64 of "Ed", the 8-byte key id and the 32-byte Ed25519 key), the whole text base64 again.
constexpr std::string_view kUpdatePubkey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IGthbHZvcm8gdXBkYXRlcyBrZXk6IDhGMzI0QTVERUEyNDQyRkUKUldUK1FpVHFYVW95ai9jdk8yL00rWHBORldN"
    "c0ZxZkVVVmV1RG5peU5UWWRnaVB5d242aVplL1QK";
constexpr std::string_view kUpdatePath = "/downloads/updates/{{target}}-{{arch}}/{{current_version}}?app=kalvoro";
constexpr std::string_view kDevUrl = "http://localhost:1420/";

// "(((mailto:\w+)|(tel:\w+)|(sms:.+)|(https?://\w+)).+)|([A-Za-z]:.*kalvoro-attachments.*)" was the
// historical "open" pattern; the shell now applies the safe allow-list in open_rule.hpp instead, and
// the setting records which rule is in force.
constexpr std::string_view kOpenRule = "allow-list: http(s), mailto, tel, sms, received attachments";

// Empty text is not a number; SemVer::parse relies on this to reject "1..2".
bool is_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

#ifdef KALVORO_TEST_OVERRIDES
// Guards g_overrides, which set_test_overrides writes and generate_context reads.
std::mutex g_overrides_mutex;
TestOverrides g_overrides;
#endif

std::string host_of(std::string_view base_url) {
  auto p = base_url.find("://");
  auto rest = p == std::string_view::npos ? base_url : base_url.substr(p + 3);
  return std::string(rest.substr(0, rest.find_first_of("/?#")));
}

}  // namespace

Result<SemVer> SemVer::parse(std::string_view text) {
  auto bad = [&] { return fail("invalid semantic version: " + std::string(text)); };
  // Build metadata goes first, so a hyphen inside it is not taken for the start of a pre-release:
  // "1.2.3+a-b" is a plain release. "1.2.3-rc.1+5" leaves the core "1.2.3" and the pre-release
  // "rc.1".
  auto plus = text.find('+');
  auto core = text.substr(0, plus);
  SemVer v;
  auto dash = core.find('-');
  if (dash != std::string_view::npos) {
    v.pre = std::string(core.substr(dash + 1));
    if (v.pre.empty()) return bad();
    core = core.substr(0, dash);
  }
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    auto dot = core.find('.');
    auto piece = core.substr(0, i < 2 ? dot : std::string_view::npos);
    if ((i < 2 && dot == std::string_view::npos) || !is_digits(piece) || (piece.size() > 1 && piece[0] == '0') ||
        piece.size() > 18) {
      return bad();
    }
    *parts[i] = std::stoull(std::string(piece));
    core = i < 2 ? core.substr(dot + 1) : std::string_view{};
  }
  return v;
}

std::string SemVer::to_string() const {
  auto s = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre.empty()) s += "-" + pre;
  return s;
}

// Returns -1, 0 or 1. The header's operators < and == both go through it, so they agree with each
// other.
int compare(const SemVer& a, const SemVer& b) {
  if (a.major != b.major) return a.major < b.major ? -1 : 1;
  if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
  if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
  if (a.pre == b.pre) return 0;
  if (a.pre.empty()) return 1;  // a release outranks its pre-releases
  if (b.pre.empty()) return -1;
  // Dot-separated identifiers: numeric ones compare as numbers and rank below alphanumeric ones.
  std::string_view x = a.pre, y = b.pre;
  for (;;) {
    auto xd = x.find('.'), yd = y.find('.');
    auto xi = x.substr(0, xd), yi = y.substr(0, yd);
    bool xn = is_digits(xi), yn = is_digits(yi);
    int c = 0;
    if (xn && yn) {
      // For numbers without leading zeros the longer one is larger, and equal lengths order like
      // text. "beta.2" therefore ranks below "beta.11", and no length of digits can overflow an
      // integer.
      c = xi.size() != yi.size() ? (xi.size() < yi.size() ? -1 : 1) : xi.compare(yi);
    } else if (xn != yn) {
      c = xn ? -1 : 1;
    } else {
      c = xi.compare(yi);
    }
    if (c != 0) return c < 0 ? -1 : 1;
    bool xe = xd == std::string_view::npos, ye = yd == std::string_view::npos;
    // When the shared identifiers are equal, the list that ends first ranks lower: "alpha" comes
    // before "alpha.1".
    if (xe || ye) return xe == ye ? 0 : (xe ? -1 : 1);
    x = x.substr(xd + 1);
    y = y.substr(yd + 1);
  }
}

// The API host is listed separately because it may lie outside the maker domain, as with a test
// override, and because "*." matches subdomains but not the bare domain. The wss entry admits
// secure WebSocket connections to those subdomains.
std::string content_security_policy(std::string_view api_base_url, std::string_view maker_domain) {
  std::string api_host = host_of(api_base_url);
  std::string d(maker_domain);
  return "default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline'; "
         "img-src 'self' data: blob:; font-src 'self' data:; connect-src 'self' https://" +
         api_host + " https://*." + d + " wss://*." + d + "; form-action 'self'";
}

// With version 1.4.0, target linux and architecture x86_64,
// "/{{target}}-{{arch}}/{{current_version}}" becomes "/linux-x86_64/1.4.0". The percent-encoded
// forms match with uppercase hex digits only.
std::string fill_update_endpoint(std::string_view endpoint, std::string_view version, std::string_view target,
                                 std::string_view arch) {
  std::string out(endpoint);
  const std::pair<std::string_view, std::string_view> subs[] = {
      {"{{current_version}}", version}, {"%7B%7Bcurrent_version%7D%7D", version},
      {"{{target}}", target},           {"%7B%7Btarget%7D%7D", target},
      {"{{arch}}", arch},               {"%7B%7Barch%7D%7D", arch},
  };
  for (auto [from, to] : subs) {
    // The search resumes after the inserted text, so a value that contains its own placeholder
    // cannot make the loop run forever.
    for (std::size_t pos = 0; (pos = out.find(from, pos)) != std::string::npos; pos += to.size()) {
      out.replace(pos, from.size(), to);
    }
  }
  return out;
}

std::string_view update_target() { return "linux"; }

// Chosen by the compiler's target, not by the running machine: a 32-bit x86 build reports "i686"
// on a 64-bit processor too.
std::string_view update_arch() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#elif defined(__i386__)
  return "i686";
#elif defined(__arm__)
  return "armv7";
#else
  return "unknown";
#endif
}

#ifdef KALVORO_TEST_OVERRIDES
void set_test_overrides(TestOverrides overrides) {
  std::lock_guard lock(g_overrides_mutex);
  // Replaces the whole struct, so a field left unset returns to its compiled-in value even if an
  // earlier call had set it.
  g_overrides = std::move(overrides);
}

// Only reads the variables; the result takes effect once it is passed to set_test_overrides. A
// variable that is set but empty counts as unset.
TestOverrides overrides_from_environment() {
  TestOverrides o;
  auto env = [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (v && *v) return std::string(v);
    return std::nullopt;
  };
  o.cloud_api_base_url = env("KALVORO_TEST_CLOUD_BASE_URL");
  o.update_endpoint = env("KALVORO_TEST_UPDATE_ENDPOINT");
  o.update_pubkey = env("KALVORO_TEST_UPDATE_PUBKEY");
  o.version = env("KALVORO_TEST_APP_VERSION");
  return o;
}
#endif

ApplicationContext generate_context(AssetTable assets) {
  ApplicationContext c;
  std::string version(app_version());
  std::string api = std::string(kCloudApiBaseUrl);
  // Built before the overrides are applied, so overriding the cloud address alone leaves the
  // update endpoint on the compiled-in host. A test that moves both must set both.
  std::string endpoint = api + std::string(kUpdatePath);
  std::string pubkey(kUpdatePubkey);
#ifdef KALVORO_TEST_OVERRIDES
  {
    std::lock_guard lock(g_overrides_mutex);
    if (g_overrides.cloud_api_base_url) api = *g_overrides.cloud_api_base_url;
    if (g_overrides.update_endpoint) endpoint = *g_overrides.update_endpoint;
    if (g_overrides.update_pubkey) pubkey = *g_overrides.update_pubkey;
    if (g_overrides.version) version = *g_overrides.version;
  }
#endif
  // Parsed after the overrides, so a malformed test version ends in a Panic here. Identity keeps
  // the original text beside the parsed form, because parsing discards build metadata.
  auto semver = SemVer::parse(version);
  if (!semver) throw Panic("invalid application version: " + semver.error());
  if (kDevUrl.substr(0, 7) != "http://") throw Panic("invalid development server address");

  c.identity = Identity{std::string(kAppIdentifier), std::string(kProductName), version, *semver, "kalvoro",
                        "Talmerin", "Kalvoro - Healthcare Management by Talmerin"};
  c.main_window = WindowConfig{.label = std::string(kMainWindowLabel),
                               .url = "index.html",
                               .title = "Kalvoro",
                               .width = 1280,
                               .height = 800,
                               .min_width = 1024,
                               .min_height = 700,
                               .maximized = true,
                               .center = true,
                               .resizable = true,
                               .closable = true,
                               .decorations = true,
                               .visible = true,
                               .focusable = true,
                               .fullscreen = false};
  c.cloud_api_base_url = api;
  c.maker_domain = std::string(kMakerDomain);
  c.content_security_policy = content_security_policy(api, kMakerDomain);
  c.dev_url = std::string(kDevUrl);
  c.updater = UpdaterConfig{{endpoint}, pubkey};
  // The updater entry repeats the endpoint and key held in c.updater; change them together so that
  // both readers see the same values.
  c.plugin_settings = nlohmann::ordered_json{
      {"deep-link", {{"desktop", {{"schemes", {std::string(kDeepLinkScheme)}}}}, {"mobile", nlohmann::json::array()}}},
      {"shell", {{"open", std::string(kOpenRule)}}},
      {"updater", {{"endpoints", c.updater.endpoints}, {"pubkey", pubkey}}},
  };
  c.capability = Capability::for_main_window(host_of(api), kMakerDomain);
  // An AssetTable holds spans, so this copies no file data. The arrays behind it must outlive the
  // context.
  c.assets = assets;
  return c;
}

}  // namespace kalvoro::main
