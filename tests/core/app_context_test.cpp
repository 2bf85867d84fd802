#include "core/app_context.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>

#include "core/device_id.hpp"
#include "core/ids.hpp"
#include "crypto/keyring.hpp"

namespace kalvoro {
namespace {

namespace fs = std::filesystem;

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

// Sets environment variables for one test and puts the old values back.
class ScopedEnv {
 public:
  void set(const char* name, const char* value) {
    if (!saved_.contains(name)) {
      const char* old = std::getenv(name);
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) setenv(name, value, 1); else unsetenv(name);
  }
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) {
      if (value) setenv(name.c_str(), value->c_str(), 1); else unsetenv(name.c_str());
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST(AppContext, PathsFollowXdgVariablesWithHomeFallbacks) {
  ScopedEnv env;
  env.set("HOME", "/home/ana");
  struct Case {
    const char* data_home;
    const char* state_home;
    const char* tmpdir;
    const char* data, *logs, *tmp;
  };
  const Case cases[] = {
      {"/x/data", "/x/state", "/x/tmp", "/x/data/kalvoro", "/x/state/kalvoro/logs", "/x/tmp"},
      {nullptr, nullptr, nullptr, "/home/ana/.local/share/kalvoro", "/home/ana/.local/state/kalvoro/logs", "/tmp"},
      {"", "", "", "/home/ana/.local/share/kalvoro", "/home/ana/.local/state/kalvoro/logs", "/tmp"},
      // Relative values are not valid XDG directories.
      {"rel/data", "rel/state", "rel", "/home/ana/.local/share/kalvoro", "/home/ana/.local/state/kalvoro/logs",
       "/tmp"},
  };
  for (const auto& c : cases) {
    env.set("XDG_DATA_HOME", c.data_home);
    env.set("XDG_STATE_HOME", c.state_home);
    env.set("TMPDIR", c.tmpdir);
    const AppPaths p = app_paths_from_environment();
    EXPECT_EQ(p.data_dir, c.data);
    EXPECT_EQ(p.log_dir, c.logs);
    EXPECT_EQ(p.temp_dir, c.tmp);
  }
}

TEST(AppContext, FromEnvironmentCreatesPrivateFoldersAndFillsEverything) {
  ScopedEnv env;
  const fs::path root = fs::path(::testing::TempDir()) / ("ctx-env-" + new_uuid_v4());
  env.set("XDG_DATA_HOME", (root / "data").c_str());
  env.set("XDG_STATE_HOME", (root / "state").c_str());
  env.set("TMPDIR", (root / "tmp").c_str());
  env.set("KALVORO_KEYRING_MEMORY", "1");
  auto ctx = AppContext::from_environment();
  ASSERT_TRUE(ctx) << ctx.error();
  const auto& c = **ctx;
  EXPECT_EQ(mode_of(c.paths.data_dir), 0700u);
  EXPECT_EQ(mode_of(c.paths.log_dir), 0700u);
  EXPECT_EQ(c.paths.temp_dir, root / "tmp");
  EXPECT_TRUE(is_device_id(c.device_id)) << c.device_id;
  EXPECT_EQ(c.keyring, crypto::process_keyring());
  ASSERT_TRUE(c.clock && c.write_clock && c.events);
  EXPECT_EQ(c.manual_clock(), nullptr);
  EXPECT_EQ(next_write_stamp(c).size(), 30u);
  c.emit("ignored", {{"a", 1}});
  fs::remove_all(root);
}

TEST(AppContext, FromEnvironmentReportsAFolderThatCannotBeMade) {
  ScopedEnv env;
  const fs::path root = fs::path(::testing::TempDir()) / ("ctx-bad-" + new_uuid_v4());
  fs::create_directories(root);
  std::ofstream(root / "file") << "x";
  env.set("XDG_DATA_HOME", (root / "file").c_str());
  auto ctx = AppContext::from_environment();
  ASSERT_FALSE(ctx);
  EXPECT_TRUE(ctx.error().starts_with("Failed to create directory ")) << ctx.error();
  fs::remove_all(root);
}

TEST(AppContext, TestContextsAreIndependentDevices) {
  const fs::path root = fs::path(::testing::TempDir()) / ("ctx-tests-" + new_uuid_v4());
  auto a = AppContext::for_tests(root / "a", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa");
  auto b = AppContext::for_tests(root / "b");
  EXPECT_EQ(b->device_id, "0123456789abcdef0123456789abcdef");
  for (const auto& dir : {a->paths.data_dir, a->paths.temp_dir, a->paths.log_dir}) {
    EXPECT_EQ(mode_of(dir), 0700u) << dir;
    EXPECT_TRUE(dir.string().starts_with((root / "a").string()));
  }
  // Keyrings are separate.
  ASSERT_TRUE(crypto::keyring_set(*a->keyring, crypto::kAppService, "x", "secret-a"));
  EXPECT_FALSE(crypto::keyring_get(*b->keyring, crypto::kAppService, "x"));
  // Clocks are separate and manual.
  ASSERT_NE(a->manual_clock(), nullptr);
  a->manual_clock()->advance(std::chrono::hours(1));
  EXPECT_EQ(b->clock->wall_millis() + 3'600'000, a->clock->wall_millis());
  // Events are recorded per device.
  a->emit("sync://local-change", {{"id", "1"}});
  ASSERT_NE(a->recorded_events(), nullptr);
  ASSERT_EQ(a->recorded_events()->events().size(), 1u);
  EXPECT_EQ(a->recorded_events()->events()[0].name, "sync://local-change");
  EXPECT_TRUE(b->recorded_events()->events().empty());
  fs::remove_all(root);
}

}  // namespace
}  // namespace kalvoro
