// The compiled-in configuration: identity, window, policy, update address, versions and the
// capability of the main window.
#include <gtest/gtest.h>

#include <string>

#include "app/app_config.hpp"
#include "app/capability.hpp"
#include "app/trace_log.hpp"

namespace kalvoro::main {
namespace {

// An empty asset table is enough, because none of the values checked here come from the assets.
TEST(AppConfig, ContextCarriesIdentityWindowAndPolicy) {
  auto c = generate_context(AssetTable{});
  EXPECT_EQ(c.identity.identifier, "com.talmerin.kalvoro");
  EXPECT_EQ(c.identity.product_name, "Kalvoro");
  EXPECT_EQ(c.identity.version, "1.0.22");
  EXPECT_EQ(c.identity.semver.to_string(), "1.0.22");
  EXPECT_EQ(c.identity.description, "Kalvoro - Healthcare Management by Talmerin");
  const auto& w = c.main_window;
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.title, "Kalvoro");
  EXPECT_EQ(std::make_pair(w.width, w.height), std::make_pair(1280, 800));
  EXPECT_EQ(std::make_pair(w.min_width, w.min_height), std::make_pair(1024, 700));
  // One combined check for seven flags; a failure does not tell which of them is off.
  EXPECT_TRUE(w.maximized && w.center && w.resizable && w.closable && w.decorations && w.visible && w.focusable);
  EXPECT_FALSE(w.fullscreen);
  // Compared as exact text, so the order of directives and sources matters as well as their
  // presence.
  EXPECT_EQ(c.content_security_policy,
            "default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline'; img-src 'self' "
            "data: blob:; font-src 'self' data:; connect-src 'self' https://api.talmerin.com https://*.talmerin.com "
            "wss://*.talmerin.com; form-action 'self'");
  EXPECT_EQ(c.plugin_settings["deep-link"]["desktop"]["schemes"], nlohmann::json::array({"kalvoro"}));
  EXPECT_EQ(c.plugin_settings["deep-link"]["mobile"], nlohmann::json::array());
  // A fatal check, since the next test reads endpoints[0] without testing the size.
  ASSERT_EQ(c.updater.endpoints.size(), 1u);
  EXPECT_EQ(c.updater.pubkey.size(), 152u);
  // The total is pinned, so adding or removing a grant has to be matched by a change here.
  EXPECT_EQ(c.capability.grant_count(), 134u);
}

TEST(AppConfig, UpdateAddressForThisBuild) {
  auto c = generate_context(AssetTable{});
  // Target and architecture are joined by a hyphen into one path segment, and the running version
  // follows as its own segment.
  EXPECT_EQ(fill_update_endpoint(c.updater.endpoints[0], "1.0.22", "linux", "x86_64"),
            "https://api.talmerin.com/downloads/updates/linux-x86_64/1.0.22?app=kalvoro");
  // Placeholders are filled both in plain form, {{arch}}, and with percent-encoded braces,
  // %7B%7Barch%7D%7D. A placeholder may occur more than once: "aarch64" lands in the second and
  // the last segment.
  EXPECT_EQ(fill_update_endpoint("https://h/%7B%7Btarget%7D%7D/%7B%7Barch%7D%7D/%7B%7Bcurrent_version%7D%7D/{{arch}}",
                                 "2.0.0", "linux", "aarch64"),
            "https://h/linux/aarch64/2.0.0/aarch64");
#if defined(__x86_64__)
  EXPECT_EQ(update_arch(), "x86_64");
#endif
  // Not guarded by a platform check, so this test passes only on Linux builds.
  EXPECT_EQ(update_target(), "linux");
}

TEST(AppConfig, SemanticVersionsParseAndOrder) {
  // Strictly ascending, so comparing neighbours covers the order. Pre-releases come before their
  // release, a longer identifier list follows its own prefix, a number ranks below a word (alpha.1
  // < alpha.beta), and numbers compare by value, which puts beta.2 before beta.11.
  const char* ordered[] = {"0.9.9",        "1.0.0-alpha",      "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                           "1.0.0-beta.2", "1.0.0-beta.11",    "1.0.0-rc.1",    "1.0.0",            "1.0.22",
                           "1.0.23",       "1.1.0",            "2.0.0"};
  // Thirteen versions make twelve pairs; testing i + 1 keeps the second index inside the array.
  for (std::size_t i = 0; i + 1 < std::size(ordered); ++i) {
    auto a = SemVer::parse(ordered[i]);
    auto b = SemVer::parse(ordered[i + 1]);
    ASSERT_TRUE(a && b) << ordered[i];
    EXPECT_TRUE(*a < *b) << ordered[i] << " < " << ordered[i + 1];
    // The reverse must be false too, or a comparison that answers true for everything would pass.
    EXPECT_FALSE(*b < *a) << ordered[i + 1] << " < " << ordered[i];
  }
  // Build metadata after "+" is accepted and plays no part in equality.
  EXPECT_TRUE(*SemVer::parse("1.0.22+build.5") == *SemVer::parse("1.0.22"));
  // Rejected are missing, empty or extra parts, a part that is no number, a leading zero, a
  // pre-release dash with nothing after it, and a "v" prefix.
  for (const char* bad : {"", "1", "1.0", "1.0.x", "01.0.0", "1.0.0-", "v1.0.0", "1..0", "1.0.0.0"}) {
    EXPECT_FALSE(SemVer::parse(bad)) << bad;
  }
}

#ifdef KALVORO_TEST_OVERRIDES
TEST(AppConfig, TestBuildsMayReplaceTrustAnchors) {
  // Overrides are state shared by the whole process and are read when a context is generated.
  set_test_overrides({.cloud_api_base_url = "http://127.0.0.1:9", .update_endpoint = "http://127.0.0.1:9/u",
                      .update_pubkey = "key", .version = "1.0.1"});
  auto c = generate_context(AssetTable{});
  // Cleared before the checks. The context built above keeps the replaced values, while one
  // generated from now on has the compiled-in version again.
  set_test_overrides({});
  EXPECT_EQ(c.cloud_api_base_url, "http://127.0.0.1:9");
  EXPECT_EQ(c.updater.endpoints.at(0), "http://127.0.0.1:9/u");
  EXPECT_EQ(c.identity.version, "1.0.1");
  EXPECT_EQ(generate_context(AssetTable{}).identity.version, "1.0.22");
  // The version is not checked when it is set; generate_context parses it and panics if that
  // fails.
  set_test_overrides({.version = "not-a-version"});
  EXPECT_THROW(generate_context(AssetTable{}), Panic);
  // Without this reset, later tests in the same process would panic as soon as they generate a
  // context.
  set_test_overrides({});
}
#endif

TEST(Capability, GrantsOnlyListedCommandsToWindowMain) {
  auto cap = Capability::for_main_window("api.talmerin.com", "talmerin.com");
  struct Case {
    const char* name;
    const char* window;
    bool own_origin;
    bool allowed;
  };
  // A call passes only if the command is listed, the window is "main" and the request comes from
  // the application's own origin. Each refused row breaks just one of these: plugin:dialog|open
  // appears three times, once allowed, once from another window and once from a foreign origin.
  const Case cases[] = {
      {"plugin:dialog|open", "main", true, true},
      {"plugin:dialog|save", "main", true, true},
      {"plugin:shell|open", "main", true, true},
      {"plugin:updater|download_and_install", "main", true, true},
      {"plugin:process|restart", "main", true, true},
      {"plugin:event|listen", "main", true, true},
      {"plugin:deep-link|get_current", "main", true, true},
      {"plugin:notification|notify", "main", true, true},
      {"plugin:fs|read_file", "main", true, true},
      {"plugin:dialog|open", "other", true, false},
      {"plugin:dialog|open", "main", false, false},
      {"plugin:window|set_title", "main", true, false},
      {"plugin:fs|remove", "main", true, false},
      {"plugin:shell|execute", "main", true, false},
      {"plugin:dialog", "main", true, false},
  };
  for (const auto& c : cases) {
    auto r = cap.authorize(c.name, c.window, c.own_origin);
    EXPECT_EQ(r.has_value(), c.allowed) << c.name << " in " << c.window;
    if (!c.allowed) {
      // The text is the same for all refusals, so the caller does not learn which condition
      // failed.
      EXPECT_EQ(r.error(), std::string("Command ") + c.name + " not allowed by ACL");
    }
  }
}

TEST(Capability, ALongRefusedNameIsQuotedAsAShortPrefix) {
  auto cap = Capability::for_main_window("api.talmerin.com", "talmerin.com");
  // A ten-mebibyte name, to show that the refusal does not copy its input in full. The message
  // quotes the first 64 characters, here the 7 of "plugin:" and 57 times 'z', and then an
  // ellipsis.
  const std::string huge = "plugin:" + std::string(10 * 1024 * 1024, 'z');
  auto r = cap.authorize(huge, "main", true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Command plugin:" + std::string(57, 'z') + "… not allowed by ACL");
}

TEST(Capability, HttpScopesAdmitOnlyTheMakersHttpsHosts) {
  auto cap = Capability::for_main_window("api.talmerin.com", "talmerin.com");
  // Permission comes in two steps: authorize admits the command and returns the scope that goes
  // with it, then check_url tests each address against that scope.
  auto call = cap.authorize("plugin:http|fetch", "main", true);
  ASSERT_TRUE(call);
  struct Case {
    const char* url;
    bool allowed;
  };
  // The host is compared ignoring case, and subdomains of any depth match. The bare domain does
  // not, nor does a name that merely ends in the same letters, because the wildcard needs a dot
  // before the domain. Another scheme, an explicit port 8443 or a user name in the address is
  // refused. That includes wss, although the content policy's connect-src lists it.
  const Case cases[] = {
      {"https://api.talmerin.com", true},
      {"https://api.talmerin.com/organizations/1/members?limit=500", true},
      {"https://API.talmerin.com/x", true},
      {"https://files.talmerin.com/a/b", true},
      {"https://a.b.talmerin.com/", true},
      {"http://api.talmerin.com/x", false},
      {"https://api.talmerin.com:8443/x", false},
      {"https://talmerin.com/", false},
      {"https://eviltalmerin.com/", false},
      {"https://api.talmerin.com.evil.net/", false},
      {"https://user@api.talmerin.com/", false},
      {"wss://chat.talmerin.com/", false},
      {"not a url", false},
  };
  for (const auto& c : cases) {
    auto r = Capability::check_url(*call, c.url);
    EXPECT_EQ(r.has_value(), c.allowed) << c.url;
    if (!c.allowed) {
      EXPECT_EQ(r.error(), std::string("url not allowed on the configured scope: ") + c.url);
    }
  }
  // The command itself is granted, yet the path is refused: being allowed to call a file command
  // opens no path outside its scope.
  auto fs_call = cap.authorize("plugin:fs|read_text_file", "main", true);
  ASSERT_TRUE(fs_call);
  EXPECT_EQ(Capability::check_path(*fs_call, "/home/a/notes.txt").error(), "forbidden path: /home/a/notes.txt");
}

}  // namespace
}  // namespace kalvoro::main
