/*
 * Exercises the way from environment variables to a usable AppContext: choosing folders, adopting
 * an earlier folder layout, creating private folders, and building separate contexts for tests.
 * Tests that change the process environment do it through ScopedEnv, which has to stay alive until
 * the code under test has read the variables. The adoption test states disk contents as Tree
 * values, writes them with plant and compares the outcome through read_tree. Folders on disk sit
 * under a root with a fresh UUID in its name, so one run does not see another's leftovers.
 */
#include "core/app_context.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>

#include "core/device_id.hpp"
#include "core/ids.hpp"
#include "core/keyring.hpp"

namespace kalvoro {
namespace {

namespace fs = std::filesystem;

// Gives 0 when stat fails, so a missing folder shows up as a mismatch with 0700.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  // The mask drops the file type bits: a folder's 040700 becomes 0700.
  return st.st_mode & 0777;
}

// Sets environment variables for one test and puts the old values back.
class ScopedEnv {
 public:
  // A null value unsets the variable, which is not the same as setting it to an empty string; the
  // path test uses both.
  void set(const char* name, const char* value) {
    // Only the first change of a name is recorded. Recording again on a later call would save a
    // value the test itself had set, and the destructor would restore that one.
    if (!saved_.contains(name)) {
      const char* old = std::getenv(name);
      // The text is copied because a later setenv may invalidate the pointer from getenv. An empty
      // optional records that the variable did not exist.
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) setenv(name, value, 1); else unsetenv(name);
  }
  // Also runs when a failed ASSERT returns early from the test, so later tests in the process
  // still see the old values. Variables that were absent are unset, not left empty.
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) {
      if (value) setenv(name.c_str(), value->c_str(), 1); else unsetenv(name.c_str());
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// The log folder follows the data folder: XDG_STATE_HOME varies between the cases, yet no expected
// path contains it.
TEST(AppContext, PathsFollowXdgVariablesWithHomeFallbacks) {
  ScopedEnv env;
  env.set("HOME", "/home/ana");
  // The first three members are inputs, with null meaning unset; the last three are the expected
  // paths.
  struct Case {
    const char* data_home;
    const char* state_home;
    const char* tmpdir;
    const char* data, *logs, *tmp;
  };
  const Case cases[] = {
      {"/x/data", "/x/state", "/x/tmp", "/x/data/com.talmerin.kalvoro", "/x/data/com.talmerin.kalvoro/logs",
       "/x/tmp"},
      {nullptr, nullptr, nullptr, "/home/ana/.local/share/com.talmerin.kalvoro",
       "/home/ana/.local/share/com.talmerin.kalvoro/logs", "/tmp"},
      {"", "", "", "/home/ana/.local/share/com.talmerin.kalvoro", "/home/ana/.local/share/com.talmerin.kalvoro/logs",
       "/tmp"},
      // Relative values are not valid XDG directories.
      {"rel/data", "rel/state", "rel", "/home/ana/.local/share/com.talmerin.kalvoro",
       "/home/ana/.local/share/com.talmerin.kalvoro/logs", "/tmp"},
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
  // The earlier layout does use XDG_STATE_HOME. With it unset, the logs fall back to .local/state
  // under HOME while the data still follows XDG_DATA_HOME.
  env.set("XDG_DATA_HOME", "/x/data");
  env.set("XDG_STATE_HOME", nullptr);
  const EarlierFolders earlier = earlier_folders_from_environment();
  EXPECT_EQ(earlier.data_dir, "/x/data/kalvoro");
  EXPECT_EQ(earlier.log_dir, "/home/ana/.local/state/kalvoro/logs");
}

// A file tree as {relative path: contents}; folders end in "/".
using Tree = std::map<std::string, std::string>;

// Parent folders are made as needed, so an entry "backups/b.db" works without "backups/". An empty
// tree creates nothing, not even the root.
void plant(const fs::path& root, const Tree& tree) {
  for (const auto& [rel, text] : tree) {
    const fs::path p = root / rel;
    if (rel.ends_with('/')) {
      fs::create_directories(p);
    } else {
      fs::create_directories(p.parent_path());
      std::ofstream(p) << text;
    }
  }
}

// Lists each folder it meets, so expected trees must name "backups/" as well as "backups/b.db". A
// missing root and an empty one both give an empty tree; comparing with {} does not tell them
// apart.
Tree read_tree(const fs::path& root) {
  Tree out;
  std::error_code ec;
  if (!fs::exists(root, ec)) return out;
  // With the error_code overloads, a failure while walking ends the loop instead of throwing, and
  // the entries read so far are returned.
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string rel = fs::relative(it->path(), root).string();
    if (it->is_directory()) {
      out[rel + "/"] = "";
    } else {
      std::ifstream in(it->path());
      out[rel] = std::string(std::istreambuf_iterator<char>(in), {});
    }
  }
  return out;
}

// An upgrade from the version that kept its data in $XDG_DATA_HOME/kalvoro: the data is found in the
// new folder, nothing is lost or overwritten, and an interrupted move is finished next time.
TEST(AppContext, EarlierFoldersAreAdoptedWithoutLosingAnything) {
  const Tree old_data{{"personal.db", "db"}, {"session.json", "{}"}, {"backups/", ""}, {"backups/b.db", "b"}};
  const Tree webview{{"webview/", ""}, {"webview/localstorage/", ""}, {"webview/localstorage/x", "ls"}};
  // The before trees are planted, the after trees are what must be on disk once adoption has run,
  // and notes is the number of messages it returns.
  struct Case {
    std::string name;
    Tree before_old, before_new, before_old_logs;
    Tree after_old, after_new, after_old_logs;
    std::size_t notes;
  };
  Tree both_data = old_data;
  both_data.insert(webview.begin(), webview.end());
  Tree new_with_db{{"personal.db", "new"}};
  // The earlier log folder held app-logs.json directly; after the move it is expected as
  // logs/app-logs.json inside the data folder.
  Tree both_logs = both_data;
  both_logs["logs/"] = "";
  both_logs["logs/app-logs.json"] = "[1]";
  // A new folder holding only webview storage still receives the old files, whereas one with its
  // own personal.db leaves both data folders as they were.
  const Case cases[] = {
      {"a first start after the upgrade", old_data, {}, {}, {}, old_data, {}, 1},
      {"the window's storage already in the new folder", old_data, webview, {}, {}, both_data, {}, 1},
      {"interrupted after the window's storage moved", both_data, {}, {}, {}, both_data, {}, 1},
      {"both hold data", old_data, new_with_db, {}, old_data, new_with_db, {}, 1},
      {"the page's log moves too", old_data, webview, {{"app-logs.json", "[1]"}}, {}, both_logs, {}, 2},
      {"a log already in the new folder stays", {}, {{"logs/", ""}, {"logs/app-logs.json", "[2]"}},
       {{"app-logs.json", "[1]"}}, {}, {{"logs/", ""}, {"logs/app-logs.json", "[2]"}}, {{"app-logs.json", "[1]"}}, 1},
      {"nothing earlier", {}, {}, {}, {}, {}, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path root = fs::path(::testing::TempDir()) / ("ctx-adopt-" + new_uuid_v4());
    const AppPaths paths{root / "data" / "com.talmerin.kalvoro", root / "tmp", root / "data" / "com.talmerin.kalvoro" / "logs"};
    const EarlierFolders earlier{root / "data" / "kalvoro", root / "state" / "kalvoro" / "logs"};
    if (!c.before_old.empty()) plant(earlier.data_dir, c.before_old);
    if (!c.before_new.empty()) plant(paths.data_dir, c.before_new);
    if (!c.before_old_logs.empty()) plant(earlier.log_dir, c.before_old_logs);
    auto notes = adopt_earlier_folders(paths, earlier);
    // The first note is printed when the count differs; the check for an empty list keeps notes[0]
    // from being read out of range.
    EXPECT_EQ(notes.size(), c.notes) << (notes.empty() ? "" : notes[0]);
    EXPECT_EQ(read_tree(earlier.data_dir), c.after_old);
    EXPECT_EQ(read_tree(paths.data_dir), c.after_new);
    EXPECT_EQ(read_tree(earlier.log_dir), c.after_old_logs);
    // Running again changes nothing further.
    adopt_earlier_folders(paths, earlier);
    EXPECT_EQ(read_tree(paths.data_dir), c.after_new);
    fs::remove_all(root);
  }
}

TEST(AppContext, FromEnvironmentCreatesPrivateFoldersAndFillsEverything) {
  ScopedEnv env;
  const fs::path root = fs::path(::testing::TempDir()) / ("ctx-env-" + new_uuid_v4());
  env.set("XDG_DATA_HOME", (root / "data").c_str());
  env.set("XDG_STATE_HOME", (root / "state").c_str());
  env.set("TMPDIR", (root / "tmp").c_str());
  env.set("KALVORO_KEYRING_MEMORY", "1");
  // Only the temporary folder is made beforehand. The data and log folders are left to
  // from_environment, so the mode checks below test what it created.
  fs::create_directories(root / "tmp");
  auto ctx = AppContext::from_environment();
  ASSERT_TRUE(ctx) << ctx.error();
  const auto& c = **ctx;
  // With the keyring in memory, a try-out: its data in a throw-away folder of its own, the data
  // folder never made.
  if (c.keyring->is_process_local()) {
    EXPECT_TRUE(c.paths.tryout);
    EXPECT_TRUE(c.paths.data_dir.filename().string().starts_with("kalvoro-tryout-")) << c.paths.data_dir;
    EXPECT_FALSE(fs::exists(root / "data" / std::string(kAppFolderName)));
  }
  EXPECT_EQ(mode_of(c.paths.data_dir), 0700u);
  EXPECT_EQ(mode_of(c.paths.log_dir), 0700u);
  EXPECT_EQ(c.paths.temp_dir, root / "tmp");
  EXPECT_TRUE(is_device_id(c.device_id)) << c.device_id;
  // The context must hold the very keyring that process_keyring returns, unlike test contexts,
  // which have one each.
  EXPECT_EQ(c.keyring, crypto::process_keyring());
  ASSERT_TRUE(c.clock && c.write_clock && c.events);
  EXPECT_EQ(c.manual_clock(), nullptr);
  // The clock is not a manual one, so only the length is predictable:
  // 2024-03-05T14:30:00.123000000Z has 30 characters.
  EXPECT_EQ(next_write_stamp(c).size(), 30u);
  c.emit("ignored", {{"a", 1}});
  fs::remove_all(root);
}

TEST(AppContext, FromEnvironmentReportsAFolderThatCannotBeMade) {
  ScopedEnv env;
  const fs::path root = fs::path(::testing::TempDir()) / ("ctx-bad-" + new_uuid_v4());
  fs::create_directories(root);
  // XDG_DATA_HOME will name this regular file, and no folder can be created beneath a file.
  std::ofstream(root / "file") << "x";
  env.set("XDG_DATA_HOME", (root / "file").c_str());
  auto ctx = AppContext::from_environment();
  if (crypto::process_keyring()->is_process_local()) {
    // A try-out (this process's keyring is in memory) never makes the data folder.
    ASSERT_TRUE(ctx) << ctx.error();
    EXPECT_TRUE((*ctx)->paths.tryout);
    // The file must still be a plain file, not replaced by a folder.
    EXPECT_TRUE(fs::is_regular_file(root / "file"));
  } else {
    ASSERT_FALSE(ctx);
    EXPECT_TRUE(ctx.error().starts_with("Failed to create directory ")) << ctx.error();
  }
  fs::remove_all(root);
}

TEST(AppContext, TestContextsAreIndependentDevices) {
  const fs::path root = fs::path(::testing::TempDir()) / ("ctx-tests-" + new_uuid_v4());
  auto a = AppContext::for_tests(root / "a", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa");
  auto b = AppContext::for_tests(root / "b");
  // This is the id for_tests uses when none is passed, so a test that needs two distinct devices
  // has to pass at least one id itself.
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
  // Both clocks start at the same wall time, so one hour on the first gives a difference of
  // exactly 3,600,000 ms. The check would also fail if the second clock had moved along.
  EXPECT_EQ(b->clock->wall_millis() + 3'600'000, a->clock->wall_millis());
  // Events are recorded per device.
  a->emit("sync://local-change", {{"id", "1"}});
  ASSERT_NE(a->recorded_events(), nullptr);
  // Has to stop the test on a mismatch, because the next line reads the first event.
  ASSERT_EQ(a->recorded_events()->events().size(), 1u);
  EXPECT_EQ(a->recorded_events()->events()[0].name, "sync://local-change");
  EXPECT_TRUE(b->recorded_events()->events().empty());
  fs::remove_all(root);
}

}  // namespace
}  // namespace kalvoro
