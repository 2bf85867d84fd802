// The keyring behaves the same over the in-memory store and the real Secret Service
// (gnome-keyring on a private session bus; see tests/support/with-keyring.sh).
#include "core/keyring.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <sstream>

#include "core/codec.hpp"
#include "core/ids.hpp"

// POSIX leaves the declaration of environ to the program. EveryOperationGivesBackendError walks it
// to build the environment of its child process.
extern char** environ;

namespace kalvoro::crypto {
namespace {

enum class Backend { Memory, SecretService };

// googletest appends this to each test's name, where only letters, digits and underscores are
// accepted, so a new backend needs a name of that form.
std::string backend_name(const ::testing::TestParamInfo<Backend>& info) {
  return info.param == Backend::Memory ? "Memory" : "SecretService";
}

class KeyringBackends : public ::testing::TestWithParam<Backend> {
 protected:
  // A skip raised here returns from SetUp with keyring still null. googletest then leaves out the
  // test body but still runs TearDown, which is why TearDown checks the pointer first.
  void SetUp() override {
    if (GetParam() == Backend::SecretService) {
      const char* enabled = std::getenv("KALVORO_TEST_SECRET_SERVICE");
      // Only the exact value "1" turns the Secret Service runs on; unset, empty or "true" all
      // skip.
      if (!enabled || std::string_view(enabled) != "1") {
        GTEST_SKIP() << "needs a Secret Service: run under tests/support/with-keyring.sh";
      }
      keyring = make_secret_service_keyring();
    } else {
      keyring = make_memory_keyring();
    }
    // A service of its own per test, so runs never see each other's entries.
    service = std::string(kAppService) + ".test-" + new_uuid_v4();
  }
  void TearDown() override {
    if (keyring) {
      // A test that writes under a new account must add it to this list, or its entry stays behind
      // in a real Secret Service. Most tests write only some of these accounts, which works
      // because deleting an absent entry counts as success.
      for (const char* account : {"a", "b", "bytes", "sync-master-key-v1", "text"}) {
        (void)keyring_delete(*keyring, service, account);
      }
    }
  }
  std::shared_ptr<Keyring> keyring;
  std::string service;
};

TEST_P(KeyringBackends, GetSetDeleteLifecycle) {
  Keyring& k = *keyring;
  auto missing = keyring_get(k, service, "a");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, KeyringErrorKind::NotFound);
  EXPECT_EQ(missing.error().text(), "keyring entry not found");

  ASSERT_TRUE(keyring_set(k, service, "a", "first"));
  EXPECT_EQ(keyring_get(k, service, "a").value(), "first");
  ASSERT_TRUE(keyring_set(k, service, "a", "second"));  // replaces
  EXPECT_EQ(keyring_get(k, service, "a").value(), "second");

  // Entries are told apart by both service and account.
  ASSERT_TRUE(keyring_set(k, service, "b", "other"));
  EXPECT_EQ(keyring_get(k, service, "a").value(), "second");
  // The account exists, but under another service name, so the lookup must miss.
  EXPECT_FALSE(keyring_get(k, service + ".x", "a"));

  ASSERT_TRUE(keyring_delete(k, service, "a"));
  EXPECT_EQ(keyring_get(k, service, "a").error().kind, KeyringErrorKind::NotFound);
  EXPECT_TRUE(keyring_delete(k, service, "a"));  // twice is fine
  EXPECT_EQ(keyring_get(k, service, "b").value(), "other");
}

TEST_P(KeyringBackends, TextValuesSurviveExactly) {
  // All values go to one account, so each write also replaces the one before. The empty string
  // must come back as a present entry, not as a missing one. The last value passes its length, 3 +
  // 1 + 6 = 10, because building a string from a plain literal would stop at the NUL.
  for (const std::string& value : {std::string(""), std::string("caf\xc3\xa9 \"q\" \\ \n\t"), std::string(4096, 'x'),
                                  std::string("nul\0inside", 10)}) {
    ASSERT_TRUE(keyring_set(*keyring, service, "text", value));
    EXPECT_EQ(keyring_get(*keyring, service, "text").value(), value);
  }
}

TEST_P(KeyringBackends, BytesTravelAsCanonicalBase64) {
  std::array<std::uint8_t, 32> key{};
  std::iota(key.begin(), key.end(), std::uint8_t{0});
  ASSERT_TRUE(keyring_set_bytes(*keyring, service, "bytes", key));
  const std::string stored = keyring_get(*keyring, service, "bytes").value();
  // 32 bytes fill ten groups of three and leave two over: 11 groups of 4 characters make 44, and
  // the short last group ends in one '='.
  EXPECT_EQ(stored.size(), 44u);
  EXPECT_EQ(stored.back(), '=');
  const auto back = keyring_get_bytes(*keyring, service, "bytes");
  ASSERT_TRUE(back);
  EXPECT_TRUE(std::equal(back->begin(), back->end(), key.begin(), key.end()));

  ASSERT_TRUE(store_sync_master_key(*keyring, service, key));
  // Reading the master key as text shows that it is stored in the same base64 form as any other
  // bytes value.
  EXPECT_EQ(keyring_get(*keyring, service, kSyncMasterKeyAccount).value(), stored);

  // Not base64 (or not canonical): bytes are refused, the text still reads.
  for (const char* text : {"not base64!", "AAECAw", "AAECAx=="}) {
    ASSERT_TRUE(keyring_set(*keyring, service, "bytes", text));
    auto bad = keyring_get_bytes(*keyring, service, "bytes");
    ASSERT_FALSE(bad) << text;
    EXPECT_EQ(bad.error().kind, KeyringErrorKind::InvalidFormat);
    EXPECT_EQ(bad.error().text(), "invalid stored value format");
    EXPECT_EQ(keyring_get(*keyring, service, "bytes").value(), text);
  }
  // A missing entry stays "not found", not a format error.
  EXPECT_EQ(keyring_get_bytes(*keyring, service, "a").error().kind, KeyringErrorKind::NotFound);
}

INSTANTIATE_TEST_SUITE_P(Keyring, KeyringBackends, ::testing::Values(Backend::Memory, Backend::SecretService),
                         backend_name);

TEST(KeyringErrors, Texts) {
  EXPECT_EQ((KeyringError{KeyringErrorKind::NotFound, {}}).text(), "keyring entry not found");
  EXPECT_EQ((KeyringError{KeyringErrorKind::Backend, "boom"}).text(), "keyring backend error: boom");
  EXPECT_EQ((KeyringError{KeyringErrorKind::InvalidFormat, {}}).text(), "invalid stored value format");
}

TEST(KeyringSelection, EnvironmentVariableChoosesMemoryStore) {
  const char* saved = std::getenv("KALVORO_KEYRING_MEMORY");
  // Copied because the setenv and unsetenv calls below may invalidate the pointer getenv returned.
  const std::string saved_value = saved ? saved : "";
  // Being set is what counts, not the value: "" and even "no" choose the memory store. The last
  // case is not valid UTF-8 and gives the same answer as an unset variable.
  const std::pair<const char*, bool> cases[] = {{nullptr, false}, {"", true}, {"1", true}, {"no", true},
                                                {"\xff\xfe", false}};
  for (auto [value, memory] : cases) {
    if (value) setenv("KALVORO_KEYRING_MEMORY", value, 1); else unsetenv("KALVORO_KEYRING_MEMORY");
    EXPECT_EQ(memory_keyring_requested(), memory) << (value ? value : "(unset)");
  }
  if (saved) setenv("KALVORO_KEYRING_MEMORY", saved_value.c_str(), 1); else unsetenv("KALVORO_KEYRING_MEMORY");
}

TEST(KeyringSelection, ProcessKeyringIsChosenOnce) {
  // The first call comes before the environment changes, so the choice has been made by the time
  // the variable flips.
  auto first = process_keyring();
  const char* saved = std::getenv("KALVORO_KEYRING_MEMORY");
  // Flips whether the variable is set, so that a second call which read the environment again
  // could come to a different choice.
  if (saved) unsetenv("KALVORO_KEYRING_MEMORY"); else setenv("KALVORO_KEYRING_MEMORY", "", 1);
  EXPECT_EQ(process_keyring(), first);
  if (saved) setenv("KALVORO_KEYRING_MEMORY", saved, 1); else unsetenv("KALVORO_KEYRING_MEMORY");
}

// Runs in a fresh process whose session bus address leads nowhere (the bus connection is cached
// per process, so the parent test starts this one with its own environment).
TEST(KeyringNoBus, Child) {
  // In an ordinary run this test skips itself; the parent test sets the variable for the process
  // it starts.
  if (!std::getenv("KALVORO_KEYRING_NO_BUS_CHILD")) GTEST_SKIP() << "started by KeyringNoBus.EveryOperation";
  auto k = make_secret_service_keyring();
  auto get = keyring_get(*k, kAppService, "a");
  auto set = keyring_set(*k, kAppService, "a", "v");
  auto del = keyring_delete(*k, kAppService, "a");
  auto bytes = keyring_get_bytes(*k, kAppService, "a");
  ASSERT_FALSE(get);
  ASSERT_FALSE(set);
  ASSERT_FALSE(del);
  ASSERT_FALSE(bytes);
  for (const auto& e : {get.error(), set.error(), del.error(), bytes.error()}) {
    EXPECT_EQ(e.kind, KeyringErrorKind::Backend);
    EXPECT_FALSE(e.detail.empty());
    EXPECT_EQ(e.text(), "keyring backend error: " + e.detail);
  }
  // The parent looks for "detail: " in the captured output as proof that this body ran to its end.
  std::printf("detail: %s\n", get.error().detail.c_str());
}

TEST(KeyringNoBus, EveryOperationGivesBackendError) {
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) {
    const std::string_view v(*e);
    // The bus address is dropped because a new one is added below, and two entries of one name
    // would leave it open which is read. The memory switch is dropped so it cannot influence the
    // child.
    if (v.starts_with("DBUS_SESSION_BUS_ADDRESS=") || v.starts_with("KALVORO_KEYRING_MEMORY=")) continue;
    env_text.emplace_back(v);
  }
  const auto nowhere = std::filesystem::path(::testing::TempDir()) / ("no-bus-" + new_uuid_v4());
  env_text.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + nowhere.string());
  env_text.push_back("KALVORO_KEYRING_NO_BUS_CHILD=1");
  env_text.push_back("DISPLAY=");
  std::vector<char*> envp;
  // Pointers are taken only once env_text is complete: a later push_back could move the strings
  // and leave these dangling. posix_spawn finds the end of the list by the null pointer added
  // after the loop.
  for (auto& s : env_text) envp.push_back(s.data());
  envp.push_back(nullptr);

  const auto out_file = std::filesystem::path(::testing::TempDir()) / ("no-bus-out-" + new_uuid_v4());
  // On Linux this link names the running executable, so the child is this same test binary,
  // narrowed by the filter to one test.
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=KeyringNoBus.Child";
  std::vector<char*> argv{self.data(), filter.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The actions run in the order added: stdout is opened on the file first, then stderr is made a
  // copy of it, so both streams land in one file.
  posix_spawn_file_actions_addopen(&actions, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, self.c_str(), &actions, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  // The output file is read only after the child has ended, when its text is complete.
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  std::stringstream output;
  output << std::ifstream(out_file).rdbuf();
  std::filesystem::remove(out_file);
  ASSERT_TRUE(WIFEXITED(status)) << output.str();
  EXPECT_EQ(WEXITSTATUS(status), 0) << output.str();
  // Exit status 0 is not enough, since a run whose only test was skipped also exits with 0. The
  // summary line must count one passed test.
  EXPECT_NE(output.str().find("[  PASSED  ] 1 test"), std::string::npos) << output.str();
  EXPECT_NE(output.str().find("detail: "), std::string::npos) << output.str();
}

}  // namespace
}  // namespace kalvoro::crypto
