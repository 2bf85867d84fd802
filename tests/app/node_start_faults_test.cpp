// The headless host's first start under faults, as real processes with the real keyring: killed at
// random moments, two started together on one empty folder, a read-only data folder, a locked
// keychain.
#include <gtest/gtest.h>

#include "database/migrations/runner.hpp"
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/app_context.hpp"
#include "core/keyring.hpp"
#include "database/encryption.hpp"
#include "database/active_database.hpp"
#include "database/open.hpp"
#include "support/open_support.hpp"
#include "app/commands/database.hpp"
#include "support/query_rows.hpp"
#include "support/scoped_keyring.hpp"
#include "support/temp_dir.hpp"

namespace kalvoro::main {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;

fs::path node_binary() { return fs::read_symlink("/proc/self/exe").parent_path() / "kalvoro-node"; }

bool secret_service_available() {
  const char* enabled = std::getenv("KALVORO_TEST_SECRET_SERVICE");
  return enabled && std::string_view(enabled) == "1";
}

using kalvoro::testing::RealKeyTurn;

struct Node {
  pid_t pid = -1;
  int in = -1, out = -1;
};

// How a host is started: with the test's standard error, and on the session bus (the real keyring).
struct NodeStart {
  bool standard_error = true;
  bool session_bus = true;
  // Started through this program and its arguments first (an X server of its own: xvfb-run -a).
  std::vector<std::string> launcher = {};
};

// A host on `root`'s folders with the session's real keyring. Its standard input stays open until
// finish() or kill.
Node start_node(const fs::path& root, const fs::path& data_home, NodeStart how = {}) {
  int in[2], out[2];
  EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  if (!how.standard_error) posix_spawn_file_actions_addclose(&actions, 2);
  std::vector<std::string> env = {
      "HOME=" + root.string(),
      "XDG_DATA_HOME=" + data_home.string(),
      "XDG_STATE_HOME=" + (root / "state").string(),
      "TMPDIR=" + (root / "tmp").string(),
      "PATH=/usr/bin:/bin",
  };
  for (const char* keep : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR"}) {
    if (!how.session_bus && std::string_view(keep) == "DBUS_SESSION_BUS_ADDRESS") continue;
    // Off the bus, nothing of the session's: a bus the host finds on its own is its own.
    if (!how.session_bus && std::string_view(keep) == "XDG_RUNTIME_DIR") {
      fs::create_directories(root / "run");
      fs::permissions(root / "run", fs::perms::owner_all);
      env.push_back("XDG_RUNTIME_DIR=" + (root / "run").string());
      continue;
    }
    if (const char* v = std::getenv(keep)) env.push_back(std::string(keep) + "=" + v);
  }
  fs::create_directories(root / "tmp");
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = how.launcher;
  args.push_back(node_binary().string());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  Node n;
  int rc = ::posix_spawnp(&n.pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  EXPECT_EQ(rc, 0) << std::strerror(rc);
  n.in = in[1];
  n.out = out[0];
  return n;
}

// Sends `input`, closes standard input and reads everything until the host ends.
std::vector<Json> finish(Node& n, const std::string& input, int* status = nullptr) {
  if (!input.empty()) (void)::write(n.in, input.data(), input.size());
  ::close(n.in);
  std::string raw;
  char buf[4096];
  for (ssize_t r; (r = ::read(n.out, buf, sizeof buf)) > 0;) raw.append(buf, static_cast<std::size_t>(r));
  ::close(n.out);
  int st = 0;
  ::waitpid(n.pid, &st, 0);
  if (status) *status = st;
  std::vector<Json> lines;
  std::size_t start = 0;
  for (std::size_t nl; (nl = raw.find('\n', start)) != std::string::npos; start = nl + 1)
    lines.push_back(Json::parse(raw.substr(start, nl - start), nullptr, false));
  return lines;
}

std::optional<Json> reply(const std::vector<Json>& lines, int id) {
  for (const auto& l : lines)
    if (l.is_object() && l.contains("id") && l["id"] == id) return l;
  return std::nullopt;
}

const std::string kAskStartupError = R"({"id": 1, "cmd": "get_startup_error"})" "\n";

fs::path data_dir_of(const fs::path& data_home) { return data_home / "com.talmerin.kalvoro"; }

// Opens the folder's personal database as the next start would, with the session's keyring.
Result<std::vector<std::string>> later_start(const fs::path& root, const fs::path& data_home) {
  auto ctx = AppContext::for_tests(root);
  ctx->paths.data_dir = data_dir_of(data_home);
  ctx->keyring = crypto::make_secret_service_keyring();
  db::ActiveDatabase active;
  db::DatabasePool pools;
  auto pool = db::open_and_initialize_database(*ctx, active, pools, std::nullopt, program_opening_services());
  if (!pool) return fail(pool.error());
  auto conn = (*pool)->acquire();
  if (!conn) return fail(conn.error());
  std::vector<std::string> out;
  // The program's own tables (not SQLite's, nor the search index's shadow tables) and the indexes
  // it declares.
  for (const char* q : {"SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' AND name "
                        "NOT IN (SELECT m.name || s.suffix FROM sqlite_master m, (SELECT '_data' AS suffix UNION SELECT "
                        "'_idx' UNION SELECT '_content' UNION SELECT '_docsize' UNION SELECT '_config') s WHERE m.sql "
                        "LIKE 'CREATE VIRTUAL TABLE%')",
                        "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL",
                        "PRAGMA integrity_check"}) {
    auto r = kalvoro::testing::query_rows(conn->get(), q);
    out.push_back(r.empty() ? "<none>" : r[0][0]);
  }
  conn = {};
  (*pool)->close();
  return out;
}

// Fifty kills in all, in five slices that run side by side.
class NodeKills : public ::testing::TestWithParam<int> {};

TEST_P(NodeKills, AFirstStartKilledAtRandomMomentsLeavesAFolderTheNextStartOpens) {
  if (!secret_service_available()) GTEST_SKIP() << "needs a Secret Service: run under tests/support/with-keyring.sh";
  // The slices run side by side, each on folders of its own, and share one keyring entry: the key
  // is put in place before any of them starts a host, as a first start on one folder would.
  RealKeyTurn turn;
  auto keyring = crypto::make_secret_service_keyring();
  if (!crypto::keyring_get_bytes(*keyring, crypto::kAppService, db::kDatabaseKeyAccount)) {
    std::vector<std::uint8_t> key(32);
    std::random_device random;
    for (auto& b : key) b = static_cast<std::uint8_t>(random());
    ASSERT_TRUE(crypto::keyring_set_bytes(*keyring, crypto::kAppService, db::kDatabaseKeyAccount, key).has_value());
  }
  turn.share();
  // How long an undisturbed first start takes to answer, and what the next start then finds.
  std::chrono::milliseconds whole{};
  std::vector<std::string> reference;
  {
    kalvoro::testing::TempDir tmp;
    const auto t0 = std::chrono::steady_clock::now();
    Node n = start_node(tmp.path(), tmp.path() / "data");
    auto lines = finish(n, kAskStartupError);
    whole = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    auto r = reply(lines, 1);
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ((*r)["result"], nullptr) << r->dump();
    auto next = later_start(tmp.path(), tmp.path() / "data");
    ASSERT_TRUE(next.has_value()) << next.error();
    reference = *next;
    // The schema's 73 tables, and made at every opening: the search indexes with their character
    // masks (patients, appointments, notes, invoices, stock items and services), the calendar queue's
    // table of links touched since its last pass, the newest write stamp, the ledger's kept totals (all
    // invoices', and the archived patients' apart) and rows, and the reports' visits and invoices per
    // day, services and materials per month, and patients per registration month.
    EXPECT_EQ(reference[0], "95");
    EXPECT_EQ(reference[2], "ok");
  }
  std::mt19937 rng(43 + GetParam());
  std::uniform_int_distribution<long> at(0, whole.count());
  for (int run = 0; run < 10; ++run) {
    kalvoro::testing::TempDir tmp;
    const auto delay = std::chrono::milliseconds(at(rng));
    SCOPED_TRACE("run " + std::to_string(run) + ", killed after " + std::to_string(delay.count()) + " ms");
    Node n = start_node(tmp.path(), tmp.path() / "data");
    std::this_thread::sleep_for(delay);
    ::kill(n.pid, SIGKILL);
    (void)finish(n, "");
    auto next = later_start(tmp.path(), tmp.path() / "data");
    ASSERT_TRUE(next.has_value()) << next.error();
    EXPECT_EQ(*next, reference);
  }
}

INSTANTIATE_TEST_SUITE_P(Slices, NodeKills, ::testing::Range(0, 5));

// Twenty runs in all, in four slices; the slices take turns with the real key.
class TwoHosts : public ::testing::TestWithParam<int> {};

TEST_P(TwoHosts, OnOneEmptyFolderAgreeOnTheKeyInTheKeyring) {
  if (!secret_service_available()) GTEST_SKIP() << "needs a Secret Service: run under tests/support/with-keyring.sh";
  RealKeyTurn turn;
  auto keyring = crypto::make_secret_service_keyring();
  for (int run = 0; run < 5; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    ASSERT_TRUE(crypto::keyring_delete(*keyring, crypto::kAppService, db::kDatabaseKeyAccount).has_value());
    kalvoro::testing::TempDir tmp;
    Node a = start_node(tmp.path() / "a", tmp.path() / "data");
    Node b = start_node(tmp.path() / "b", tmp.path() / "data");
    auto la = finish(a, kAskStartupError);
    auto lb = finish(b, kAskStartupError);
    for (const auto* lines : {&la, &lb}) {
      auto r = reply(*lines, 1);
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ((*r)["result"], nullptr) << r->dump();
    }
    auto stored = crypto::keyring_get_bytes(*keyring, crypto::kAppService, db::kDatabaseKeyAccount);
    ASSERT_TRUE(stored.has_value());
    ASSERT_EQ(stored->size(), 32u);
    db::DatabaseKey key;
    std::copy(stored->begin(), stored->end(), key.begin());
    auto c = db::open_connection(
        db::ConnectOptions{data_dir_of(tmp.path() / "data") / "personal.db", db::OpenMode::ReadOnly, db::key_text(key)});
    ASSERT_TRUE(c.has_value()) << c.error();
    auto version = kalvoro::testing::query_rows(*c, "PRAGMA user_version");
    ASSERT_FALSE(version.empty());
    EXPECT_EQ(version[0][0], std::to_string(db::migrations::kSchemaVersion));
  }
  (void)crypto::keyring_delete(*keyring, crypto::kAppService, db::kDatabaseKeyAccount);
}

INSTANTIATE_TEST_SUITE_P(Slices, TwoHosts, ::testing::Range(0, 4));

TEST(NodeStartFaults, AReadOnlyDataFolderIsNamedAsTheCause) {
  kalvoro::testing::TempDir tmp;
  const fs::path ro = tmp.path() / "ro";
  fs::create_directories(ro);
  if (::mount("tmpfs", ro.c_str(), "tmpfs", MS_RDONLY, "size=1m") != 0)
    GTEST_SKIP() << "cannot mount a read-only file system here: " << std::strerror(errno);
  struct Unmount {
    fs::path p;
    ~Unmount() { ::umount2(p.c_str(), MNT_DETACH); }
  } unmount{ro};
  Node n = start_node(tmp.path(), ro);
  auto lines = finish(n, kAskStartupError);
  auto r = reply(lines, 1);
  ASSERT_TRUE(r.has_value());
  ASSERT_TRUE((*r)["result"].is_object() && (*r)["result"]["error"].is_string()) << r->dump();
  const std::string message = (*r)["result"]["error"];
  EXPECT_NE(message.find("Read-only file system"), std::string::npos) << message;
  EXPECT_EQ(message.find("not ready"), std::string::npos) << message;
}

// A first start on a machine whose desktop gives no keyring: without a session bus but with a
// display, the bus is started on demand and with it a keyring daemon that has no keyring and would
// ask for one in a dialog nobody answers. The start ends within seconds with the keyring's own
// error, not the set-up's time-out, and leaves no database; the next start, with a keyring, opens
// the same folder.
TEST(NodeStartFaults, WithoutAKeyringTheStartSaysSoWithinSecondsAndLeavesNothing) {
  if (!secret_service_available()) GTEST_SKIP() << "needs a Secret Service: run under tests/support/with-keyring.sh";
  for (const char* tool : {"xvfb-run", "dbus-launch", "gnome-keyring-daemon"}) {
    if (std::system(("command -v " + std::string(tool) + " > /dev/null").c_str()) != 0)
      GTEST_SKIP() << tool << " is not installed";
  }
  kalvoro::testing::TempDir tmp;
  const fs::path data_home = tmp.path() / "data";
  const auto began = std::chrono::steady_clock::now();
  Node n = start_node(tmp.path(), data_home, {.session_bus = false, .launcher = {"xvfb-run", "-a", "timeout", "-s", "KILL", "100"}});
  auto lines = finish(n, kAskStartupError);
  const auto took = std::chrono::steady_clock::now() - began;
  auto r = reply(lines, 1);
  ASSERT_TRUE(r.has_value()) << lines.size() << " lines";
  ASSERT_TRUE((*r)["result"].is_object()) << r->dump();
  EXPECT_EQ((*r)["result"].value("kind", ""), "keyring_unavailable") << r->dump();
  const std::string message = (*r)["result"].value("error", "");
  EXPECT_NE(message.find("The system keyring is unavailable"), std::string::npos) << message;
  EXPECT_NE(message.find("KALVORO_KEYRING_MEMORY=1"), std::string::npos) << message;
  EXPECT_EQ(message.find("timed out"), std::string::npos) << message;
  // Well under the set-up's minute: the keyring's own limit and an X server's start.
  EXPECT_LT(took, 30s);
  EXPECT_FALSE(fs::exists(data_dir_of(data_home) / "personal.db"));

  RealKeyTurn turn;
  auto later = later_start(tmp.path(), data_home);
  ASSERT_TRUE(later.has_value()) << later.error();
  EXPECT_EQ(later->back(), "ok");
}

// Started by a launcher that closed its standard error, the host still answers (its log goes
// nowhere). Off the session bus, so that it leaves the shared keyring alone.
TEST(NodeStartFaults, AHostStartedWithoutStandardErrorStillAnswers) {
  kalvoro::testing::TempDir tmp;
  Node n = start_node(tmp.path(), tmp.path() / "data", {.standard_error = false, .session_bus = false});
  int status = 0;
  auto lines = finish(n, kAskStartupError, &status);
  EXPECT_TRUE(reply(lines, 1).has_value()) << lines.size() << " lines";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

}  // namespace
}  // namespace kalvoro::main
