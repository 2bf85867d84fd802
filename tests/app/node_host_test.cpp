// The headless host as a real process on a fresh data folder: requests in, replies and events out,
// the start-up task run before the first command.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/scoped_keyring.hpp"
#include "support/temp_dir.hpp"

namespace kalvoro::main {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// kalvoro-node is built beside the test program.
fs::path node_binary() { return fs::read_symlink("/proc/self/exe").parent_path() / "kalvoro-node"; }

struct NodeRun {
  int status = -1;
  std::vector<Json> lines;
  std::string raw;
};

// Which keyring a host gets: the in-memory one (a try-out: its data in a throw-away folder of its
// own), or the session's Secret Service (the real data folder; hold a RealKeyTurn).
enum class Keys { Memory, Session };

// Feeds `input` to a fresh host and collects everything it printed until it ended.
NodeRun run_node(const fs::path& root, const std::string& input, Keys keys = Keys::Memory) {
  int in[2], out[2];
  EXPECT_EQ(::pipe(in), 0);
  EXPECT_EQ(::pipe(out), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, in[1]);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::vector<std::string> env = {
      "HOME=" + root.string(),
      "XDG_DATA_HOME=" + (root / "data").string(),
      "XDG_STATE_HOME=" + (root / "state").string(),
      "TMPDIR=" + (root / "tmp").string(),
      "PATH=/usr/bin:/bin",
  };
  if (keys == Keys::Memory) env.push_back("KALVORO_KEYRING_MEMORY=1");
  for (const char* keep : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"}) {
    if (const char* v = std::getenv(keep)) env.push_back(std::string(keep) + "=" + v);
  }
  if (keys == Keys::Session) {
    for (const char* keep : {"DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR"}) {
      if (const char* v = std::getenv(keep)) env.push_back(std::string(keep) + "=" + v);
    }
  }
  fs::create_directories(root / "tmp");
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string program = node_binary().string();
  char* argv[] = {program.data(), nullptr};
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  NodeRun run;
  if (rc != 0) {
    ADD_FAILURE() << "cannot start " << program << ": " << std::strerror(rc);
    return run;
  }
  EXPECT_EQ(::write(in[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  ::close(in[1]);
  char buf[4096];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) run.raw.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  ::waitpid(pid, &run.status, 0);
  std::size_t start = 0;
  for (std::size_t nl; (nl = run.raw.find('\n', start)) != std::string::npos; start = nl + 1) {
    run.lines.push_back(Json::parse(run.raw.substr(start, nl - start), nullptr, false));
  }
  return run;
}

const Json* reply(const NodeRun& run, const Json& id) {
  for (const auto& l : run.lines) {
    if (l.is_object() && l.contains("id") && l["id"] == id) return &l;
  }
  return nullptr;
}

// A try-out (the keyring in memory, lost when the program ends) keeps its data in a throw-away
// folder of its own in the temporary folder, says so on standard error, and removes it as it ends;
// the data folder, and an earlier version's beside it, are never touched. The page asks where.
TEST(NodeHost, ATryOutKeepsItsDataInAThrowAwayFolderOfItsOwn) {
  kalvoro::testing::TempDir tmp;
  kalvoro::testing::TempDir::write((fs::create_directories(tmp.path() / "data" / "kalvoro"),
                                    tmp.path() / "data" / "kalvoro" / "personal.db"),
                                   "an earlier version's");
  NodeRun run = run_node(tmp.path(), R"({"id": 1, "cmd": "get_current_database_info", "args": {}})" "\n"
                                     R"({"id": 2, "cmd": "get_tryout_folder", "args": {}})" "\n");
  ASSERT_TRUE(WIFEXITED(run.status)) << run.raw;
  EXPECT_EQ(WEXITSTATUS(run.status), 0);
  ASSERT_NE(reply(run, 1), nullptr) << run.raw;
  ASSERT_NE(reply(run, 2), nullptr) << run.raw;
  ASSERT_TRUE((*reply(run, 2)).contains("result") && (*reply(run, 2))["result"].is_string()) << run.raw;
  const fs::path folder = (*reply(run, 2))["result"].get<std::string>();
  EXPECT_EQ(folder.parent_path(), tmp.path() / "tmp");
  EXPECT_TRUE(folder.filename().string().starts_with("kalvoro-tryout-")) << folder;
  EXPECT_EQ((*reply(run, 1))["result"]["db_path"], (folder / "personal.db").string());
  EXPECT_FALSE(fs::exists(folder)) << "removed as the program ended";
  EXPECT_FALSE(fs::exists(tmp.path() / "data" / "com.talmerin.kalvoro"));
  EXPECT_EQ(kalvoro::testing::TempDir::read(tmp.path() / "data" / "kalvoro" / "personal.db"), "an earlier version's");
}

// A try-out that was killed leaves its folder; the next start of the program removes it, and leaves
// a running try-out's (its lock held) and everything else in the temporary folder alone.
TEST(NodeHost, AStartSweepsTheFoldersOfKilledTryOuts) {
  kalvoro::testing::TempDir tmp;
  const fs::path temp = tmp.path() / "tmp";
  const fs::path killed = temp / "kalvoro-tryout-Killed", running = temp / "kalvoro-tryout-Runnin",
                 other = temp / "kalvoro-other";
  for (const auto& dir : {killed, running, other}) {
    fs::create_directories(dir);
    kalvoro::testing::TempDir::write(dir / ".in-use", "");
    kalvoro::testing::TempDir::write(dir / "personal.db", "kept?");
  }
  const int held = ::open((running / ".in-use").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  NodeRun run = run_node(tmp.path(), R"({"id": 1, "cmd": "get_tryout_folder", "args": {}})" "\n");
  ::close(held);
  ASSERT_TRUE(WIFEXITED(run.status)) << run.raw;
  EXPECT_FALSE(fs::exists(killed));
  EXPECT_TRUE(fs::exists(running / "personal.db"));
  EXPECT_TRUE(fs::exists(other / "personal.db"));
}

TEST(NodeHost, AnswersOnAFreshDataFolder) {
  if (!kalvoro::testing::secret_service_available())
    GTEST_SKIP() << "needs a Secret Service: run under tests/support/with-keyring.sh";
  kalvoro::testing::RealKeyTurn turn;  // a first start on a fresh folder puts a new key in place
  kalvoro::testing::TempDir tmp;
  const std::string input =
      R"({"id": 1, "cmd": "get_current_database_info", "args": {}})" "\n"
      R"({"id": 2, "cmd": "get_startup_error"})" "\n"
      R"({"id": "logs", "cmd": "save_app_logs", "args": {"entries": [{"timestamp": "2999-01-01T00:00:00Z", "level": "info", "message": "hi"}]}})" "\n"
      "not json\n"
      R"({"id": 3, "cmd": "no_such_command", "args": {}})" "\n"
      R"({"id": 4, "cmd": "get_my_permissions", "args": null})" "\n"
      R"({"id": 5, "cmd": "switch_organization_database", "args": {"organizationId": "../x"}})" "\n";
  // An earlier version's data folder is moved in; the note about it goes to standard error only.
  kalvoro::testing::TempDir::write((fs::create_directories(tmp.path() / "data" / "kalvoro" / "backups"),
                                    tmp.path() / "data" / "kalvoro" / "backups" / "old.db"),
                                   "old");
  NodeRun run = run_node(tmp.path(), input, Keys::Session);
  EXPECT_TRUE(fs::exists(tmp.path() / "data" / "com.talmerin.kalvoro" / "backups" / "old.db"));
  EXPECT_FALSE(fs::exists(tmp.path() / "data" / "kalvoro"));
  ASSERT_TRUE(WIFEXITED(run.status)) << run.raw;
  EXPECT_EQ(WEXITSTATUS(run.status), 0);
  for (const auto& l : run.lines) ASSERT_FALSE(l.is_discarded()) << run.raw;

  const Json* info = reply(run, 1);
  ASSERT_NE(info, nullptr) << run.raw;
  ASSERT_TRUE(info->contains("result")) << info->dump();
  EXPECT_EQ((*info)["result"], (Json{{"organization_id", nullptr},
                                     {"db_path", (tmp.path() / "data" / "com.talmerin.kalvoro" / "personal.db").string()}}));
  EXPECT_TRUE(fs::exists(tmp.path() / "data" / "com.talmerin.kalvoro" / "personal.db"));
  ASSERT_NE(reply(run, 2), nullptr);
  EXPECT_EQ((*reply(run, 2))["result"], nullptr);
  ASSERT_NE(reply(run, "logs"), nullptr);
  EXPECT_EQ((*reply(run, "logs"))["result"], nullptr);
  // A failure's line carries its kind beside its text, also through the wraps on the way.
  EXPECT_EQ(*reply(run, 3), (Json{{"id", 3}, {"error", "Command no_such_command not found"}, {"kind", "not_found"}}));
  EXPECT_EQ((*reply(run, 4))["result"], Json::array());
  ASSERT_NE(reply(run, 5), nullptr) << run.raw;
  EXPECT_EQ(*reply(run, 5), (Json{{"id", 5},
                                  {"error", "Failed to switch database: Invalid organization id: only letters, digits, "
                                            "'-' and '_' are allowed."},
                                  {"kind", "invalid"}}));
  ASSERT_NE(reply(run, nullptr), nullptr);
  EXPECT_EQ((*reply(run, nullptr))["error"],
            "invalid request: expected {\"id\", \"cmd\", \"args\"}: expected an object at line 1 column 1");
  EXPECT_EQ((*reply(run, nullptr))["kind"], "invalid");
  // The start-up task ended before the first command ran, and said so.
  std::size_t ready = 0;
  for (std::size_t i = 0; i < run.lines.size(); ++i) {
    if (run.lines[i].contains("ready")) ready = i + 1;
  }
  EXPECT_GT(ready, 0u) << run.raw;
}

// What a killed backup leaves in the backups folder (its temporary copies, no longer held by any
// run) goes at the next start, and the folder an earlier version made open is the member's alone.
TEST(NodeHost, AStartSweepsTheTemporaryFilesOfKilledBackups) {
  if (!kalvoro::testing::secret_service_available())
    GTEST_SKIP() << "needs a Secret Service: run under tests/support/with-keyring.sh";
  kalvoro::testing::RealKeyTurn turn;
  kalvoro::testing::TempDir tmp;
  const fs::path backups = tmp.path() / "data" / "com.talmerin.kalvoro" / "backups";
  fs::create_directories(backups);
  fs::permissions(backups, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
  const std::vector<std::string> left = {"kalvoro_backup_20260101_000000.db.0a1b.tmp",
                                         "kalvoro_backup_20260101_000000.db.manifest.json.0a1b.tmp",
                                         "kalvoro_backup_20260101_000000.db.attachments.0a1b.tmp"};
  for (const auto& name : left) kalvoro::testing::TempDir::write(backups / name, std::string(4096, 'x'));
  kalvoro::testing::TempDir::write(backups / "notes.tmp", "not the program's");
  NodeRun run = run_node(tmp.path(), R"({"id": 1, "cmd": "get_startup_error", "args": {}})" "\n", Keys::Session);
  ASSERT_TRUE(WIFEXITED(run.status)) << run.raw;
  EXPECT_EQ(WEXITSTATUS(run.status), 0);
  for (const auto& name : left) EXPECT_FALSE(fs::exists(backups / name)) << name;
  EXPECT_TRUE(fs::exists(backups / "notes.tmp"));
  EXPECT_EQ(fs::status(backups).permissions() & fs::perms::all, fs::perms::owner_all);
}

// Hostile lines: arguments nested far deeper than any reader allows, repeated keys in the arguments
// and in the request itself, arguments that are no object. Each gets a clear error on its own line,
// and the host goes on answering.
TEST(NodeHost, RefusesDeepAndAmbiguousRequestsAndStaysUp) {
  kalvoro::testing::TempDir tmp;
  const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
  const std::string input =
      R"({"id": "deep", "cmd": "trace_frontend", "args": {"event": )" + deep + R"(, "detail": "d"}})" "\n"
      R"({"id": )" + deep + R"(, "cmd": "get_my_permissions"})" "\n"
      R"({"id": "dup", "cmd": "trace_frontend", "args": {"event": "a", "event": "b", "detail": "d"}})" "\n"
      R"({"id": "envelope", "cmd": "trace_frontend", "cmd": "get_my_permissions"})" "\n"
      R"({"id": "list", "cmd": "get_my_permissions", "args": [1]})" "\n"
      R"({"id": "alive", "cmd": "get_my_permissions", "args": {}})" "\n";
  NodeRun run = run_node(tmp.path(), input);
  ASSERT_TRUE(WIFEXITED(run.status)) << run.raw.substr(0, 2000);
  EXPECT_EQ(WEXITSTATUS(run.status), 0);
  for (const auto& l : run.lines) ASSERT_FALSE(l.is_discarded()) << run.raw.substr(0, 2000);

  const Json* deep_reply = reply(run, "deep");
  ASSERT_NE(deep_reply, nullptr) << run.raw.substr(0, 2000);
  EXPECT_EQ((*deep_reply)["error"],
            "invalid args `event` for command `trace_frontend`: recursion limit exceeded at line 1 column 137");
  const Json* dup = reply(run, "dup");
  ASSERT_NE(dup, nullptr);
  EXPECT_EQ((*dup)["error"], "invalid args `event` for command `trace_frontend`: duplicate field `event`");
  EXPECT_EQ((*reply(run, "list"))["error"], "args must be an object");
  ASSERT_NE(reply(run, "alive"), nullptr);
  EXPECT_EQ((*reply(run, "alive"))["result"], Json::array());
  // The two requests that cannot name themselves are answered without an id.
  std::vector<std::string> anonymous;
  for (const auto& l : run.lines) {
    if (l.contains("id") && l["id"].is_null()) anonymous.push_back(l["error"]);
  }
  const std::string prefix = "invalid request: expected {\"id\", \"cmd\", \"args\"}: ";
  EXPECT_EQ(anonymous, (std::vector<std::string>{prefix + "id: recursion limit exceeded at line 1 column 128",
                                                  prefix + "duplicate field `cmd` at line 1 column 49"}));
}

// Raw bodies travel as base64 beside the arguments and reach only the command that takes one.
TEST(NodeHost, HandsRawBodiesToTheUploadCommandOnly) {
  kalvoro::testing::TempDir tmp;
  const std::string input =
      R"({"id": 1, "cmd": "chat_attach_upload", "args": {}, "bodyBase64": "aGk=", "headers": {"X-Room-Id": "r", "x-mime": "text/plain"}})" "\n"
      R"({"id": 2, "cmd": "trace_frontend", "args": {"event": "e"}, "bodyBase64": "aG\u006b="})" "\n"
      R"({"id": 3, "cmd": "chat_attach_upload", "args": {}, "bodyBase64": "not base64!"})" "\n"
      R"({"id": 4, "cmd": "chat_attach_upload", "args": {}, "bodyBase64": 12})" "\n"
      R"({"id": 5, "cmd": "chat_attach_upload", "args": {}, "bodyBase64": "aGk=", "headers": {"x-mime": 1}})" "\n"
      R"({"id": 6, "cmd": "chat_attachment_data", "args": {"attachmentId": "a"}})" "\n";
  NodeRun run = run_node(tmp.path(), input);
  ASSERT_TRUE(WIFEXITED(run.status)) << run.raw;
  const std::vector<std::pair<int, std::string>> want = {
      {1, "AUTH_REQUIRED"},
      {2, "Command trace_frontend takes no raw body"},
      {3, "invalid call: bodyBase64 is not valid base64"},
      {4, "invalid call: bodyBase64 must be text"},
      {5, "invalid call: header x-mime must be text"},
      {6, "AUTH_REQUIRED"},
  };
  for (const auto& [id, text] : want) {
    const Json* r = reply(run, id);
    ASSERT_NE(r, nullptr) << id << run.raw;
    EXPECT_EQ((*r)["error"], text) << id;
  }
}

}  // namespace
}  // namespace kalvoro::main
