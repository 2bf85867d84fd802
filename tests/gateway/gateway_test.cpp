// The gateway: the permission gate over the whole table, dispatch, argument errors and threads.
#include "gateway/gateway.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "core/app_context.hpp"
#include "gateway/command_table.hpp"
#include "gateway/text_bounds.hpp"
#include "session_state.hpp"
#include "app/commands/access.hpp"
#include "app/commands/gateway_commands.hpp"
#include "app/trace_log.hpp"
#include "support/gateway_call.hpp"

namespace kalvoro::main {
namespace {

using access_gate::AccessCache;
using access_gate::EffectiveAccess;
using access_gate::PermissionSet;
using kalvoro::testing::call;
using namespace std::chrono_literals;

// A registry where every command of the table answers "ran:<name>".
CommandRegistry echo_registry() {
  CommandRegistry r;
  for (const auto& row : COMMAND_PERMISSIONS) {
    // The text is built per row and copied into the handler, so each command keeps its own answer
    // after the loop moves on.
    std::string answer = "ran:" + std::string(row.command);
    auto h = [answer](CommandContext&) -> CommandResult { return Json(answer); };
    // The registry refuses a command registered as the wrong kind, so the kind is taken from the
    // table. The check after the loop catches a refusal here, before it could surface as a
    // puzzling "not found" in a test.
    if (is_synchronous_command(row.command)) {
      r.add_sync(row.command, h);
    } else {
      r.add_task(row.command, h);
    }
  }
  EXPECT_TRUE(r.problems().empty());
  return r;
}

// `app` and `runtime` are declared before `gateway` because its constructor uses them. Handlers
// may refer to locals of a test, so whatever they capture by reference should be declared before
// the fixture if a call can still be running when it is destroyed.
struct Fixture {
  std::shared_ptr<AppHandle> app = std::make_shared<AppHandle>();
  std::shared_ptr<Runtime> runtime = std::make_shared<Runtime>(RuntimeOptions{4, 2});
  CommandGateway gateway;
  explicit Fixture(CommandRegistry registry) : gateway(app, runtime, std::move(registry)) {}
  // Access goes in through the gateway's own cache, with a ticket drawn for this very store.
  // `std::nullopt` means unrestricted, while an empty set leaves just the commands that need no
  // permission.
  void set_access(EffectiveAccess a) { gateway.access()->store_result(gateway.access()->draw_ticket(), std::move(a), nullptr); }
};

TEST(CommandGate, EveryCommandUnderEveryAccess) {
  Fixture f(echo_registry());
  struct Access {
    std::string what;
    EffectiveAccess access;
  };
  // The two extremes come first, then one access per known permission holding nothing else, so a
  // row that asks for the wrong permission shows up as a wrong allow or a wrong refusal.
  std::vector<Access> accesses = {{"unrestricted", std::nullopt}, {"empty set", PermissionSet{}}};
  for (auto p : access_gate::KNOWN_PERMISSIONS) accesses.push_back({std::string(p), PermissionSet{std::string(p)}});

  for (const auto& a : accesses) {
    SCOPED_TRACE(a.what);
    f.set_access(a.access);
    for (const auto& row : COMMAND_PERMISSIONS) {
      auto got = call(f.gateway, std::string(row.command));
      // The order matters: the last test dereferences both optionals and is reached only when
      // neither is empty. With `billing:view` alone, `get_invoice` is allowed and `void_payment`,
      // which needs `billing:edit`, is not.
      bool allowed = !a.access || !row.permission || a.access->contains(*row.permission);
      if (allowed) {
        EXPECT_EQ(got, Result<std::string>("\"ran:" + std::string(row.command) + "\"")) << row.command;
      } else {
        // The refusal names the permission the row asks for, so the expected text is built from
        // the table and not from the access.
        EXPECT_EQ(got, Result<std::string>(fail("PERMISSION_DENIED: " + std::string(*row.permission))))
            << row.command;
      }
    }
  }
}

TEST(CommandGate, UnknownNamesPassTheGateAndAreNotFound) {
  Fixture f(echo_registry());
  // The first access is unrestricted and the second is empty. The answer is the same under both,
  // because a name without a row has no permission to be refused for.
  for (EffectiveAccess a : {EffectiveAccess{}, EffectiveAccess{PermissionSet{}}}) {
    f.set_access(a);
    EXPECT_EQ(call(f.gateway, "Get_roles").error(), "Command Get_roles not found");
    // The double space is intended: one belongs to the name and one to the message. The empty name
    // below gives two spaces for a like reason.
    EXPECT_EQ(call(f.gateway, "get_roles ").error(), "Command get_roles  not found");
    EXPECT_EQ(call(f.gateway, "").error(), "Command  not found");
    EXPECT_EQ(call(f.gateway, "plugin:dialog|open").error(), "Command plugin:dialog|open not found");
  }
}

// A name far longer than any command comes back as its first 64 characters, whole characters only,
// whichever way it was sent.
TEST(CommandGate, ALongUnknownNameIsQuotedAsAShortPrefix) {
  Fixture f(echo_registry());
  f.set_access(PermissionSet{});
  const std::string huge(10 * 1024 * 1024, 'x');
  const std::string prefix(64, 'x');
  EXPECT_EQ(call(f.gateway, huge).error(), "Command " + prefix + "… not found");
  std::optional<Result<std::string>> raw;
  // `raw` is checked right after this call without waiting, so the answer for an unknown name must
  // arrive before `invoke_with_body` returns.
  f.gateway.invoke_with_body(huge, "{}", {}, [&](Result<std::string> r) { raw = std::move(r); });
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->error(), "Command " + prefix + "… not found");
  // 63 letters and then two-byte characters: the cut never splits one.
  const std::string accented = std::string(63, 'a') + "ññññ";
  // The limit counts characters, not bytes: 63 letters and one `ñ` are 64 characters but 65 bytes.
  // A cut at 64 bytes would leave half of the `ñ`.
  EXPECT_EQ(call(f.gateway, accented).error(), "Command " + std::string(63, 'a') + "ñ… not found");
  // Exactly 64 characters are still quoted whole and without the ellipsis; the next line shows
  // that 65 are not.
  EXPECT_EQ(call(f.gateway, std::string(64, 'y')).error(), "Command " + std::string(64, 'y') + " not found");
  EXPECT_EQ(quoted_command_name(std::string(65, 'y')), std::string(64, 'y') + "…");
}

TEST(CommandGate, MixedPermissionSets) {
  Fixture f(echo_registry());
  f.set_access(PermissionSet{"billing:view"});
  EXPECT_TRUE(call(f.gateway, "get_invoice").has_value());
  EXPECT_EQ(call(f.gateway, "void_payment").error(), "PERMISSION_DENIED: billing:edit");
  f.set_access(PermissionSet{"prescriptions:view", "prescriptions:create"});
  // Holding `view` and `create` does not stand in for `edit`: the gate looks for the exact
  // permission of the row.
  EXPECT_EQ(call(f.gateway, "delete_prescription_template").error(), "PERMISSION_DENIED: prescriptions:edit");
  EXPECT_TRUE(call(f.gateway, "attach_prescription_to_appointment").has_value());
}

TEST(CommandGate, RefusedCallsAreNeverDecoded) {
  CommandRegistry r;
  bool reached = false;
  // The handler sets a flag declared outside the registry, so the test can tell a refusal from a
  // handler that ran and failed.
  r.add_task("update_user", [&](CommandContext&) -> CommandResult {
    reached = true;
    return Json(true);
  });
  Fixture f(std::move(r));
  // No access has been stored, so the gate starts from an empty one. The arguments are broken
  // JSON, yet the answer is the refusal, which shows that the gate comes before any decoding.
  EXPECT_EQ(call(f.gateway, "update_user", "{not json").error(), "PERMISSION_DENIED: users:manage");
  EXPECT_FALSE(reached);
}

// Arguments as the commands read them.
CommandRegistry decoding_registry() {
  CommandRegistry r;
  r.add_task("get_role", [](CommandContext& ctx) -> CommandResult {
    // `required` gives either the value or a finished error text naming the key and the command,
    // which the handler passes on unchanged.
    auto id = ctx.args().required<std::string>("id");
    if (!id) return fail(id.error());
    return Json(*id);
  });
  r.add_task("set_member_license", [](CommandContext& ctx) -> CommandResult {
    // There are two layers here: the outer result fails on a wrong type, and the inner optional is
    // empty when the key is missing or null. Hence the double dereference below.
    auto license = ctx.args().optional<std::string>("licenseNumber");
    if (!license) return fail(license.error());
    return *license ? Json(**license) : Json("none");
  });
  r.add_task("get_roles", [](CommandContext& ctx) -> CommandResult {
    // The type is local to this handler, so nothing can have managed a value of it and the lookup
    // has to fail. The name `pool` goes into the message.
    struct Pool {};
    auto pool = ctx.state<Pool>("pool");
    if (!pool) return fail(pool.error());
    return Json(true);
  });
  return r;
}

TEST(CommandDispatch, ArgumentErrors) {
  Fixture f(decoding_registry());
  // Unrestricted access takes the gate out of the picture, so what differs between the cases is
  // the arguments alone.
  f.set_access(std::nullopt);
  struct Case {
    const char* command;
    const char* args;
    Result<std::string> answer;
  };
  // An empty argument text counts as an object without keys, so it ends in the missing-key error.
  // A list, a string or a number is refused as a whole, without naming a key. The cut-off text
  // `{"id":` is six characters long, hence the end of input at column 6.
  const std::vector<Case> cases = {
      {"get_role", R"({"id":"role-admin"})", "\"role-admin\""},
      {"get_role", R"({})", fail("invalid args `id` for command `get_role`: command get_role missing required key id")},
      {"get_role", R"({"id":null})", fail("invalid args `id` for command `get_role`: invalid type: null, expected a string")},
      {"get_role", R"({"id":5})",
       fail("invalid args `id` for command `get_role`: invalid type: integer `5`, expected a string")},
      {"get_role", R"({"id":"a","id":"b"})", fail("invalid args `id` for command `get_role`: duplicate field `id`")},
      {"get_role", R"({"id":)", fail("invalid args `id` for command `get_role`: EOF while parsing a value at line 1 column 6")},
      {"get_role", R"([])", fail("args must be an object")},
      {"get_role", R"("id")", fail("args must be an object")},
      {"set_member_license", R"(7)", fail("args must be an object")},
      {"get_role", "", fail("invalid args `id` for command `get_role`: command get_role missing required key id")},
      {"set_member_license", R"({})", "\"none\""},
      {"set_member_license", R"({"licenseNumber":null})", "\"none\""},
      {"set_member_license", R"({"licenseNumber":"L-1"})", "\"L-1\""},
      {"set_member_license", R"({"licenseNumber":false})",
       fail("invalid args `licenseNumber` for command `set_member_license`: invalid type: boolean `false`, expected a string")},
      {"get_roles", "{}", fail("state `pool` of command `get_roles` is not available yet")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args);
    EXPECT_EQ(call(f.gateway, c.command, c.args), c.answer);
  }
}

TEST(CommandDispatch, RegistryRefusesNamesOutsideTheTable) {
  CommandRegistry r;
  auto h = [](CommandContext&) -> CommandResult { return Json(nullptr); };
  // Five registrations follow and four are refused: the repeated name, the unknown one, and one of
  // each kind registered the wrong way. Problems are listed in the order of the calls.
  r.add_task("get_roles", h);
  r.add_task("get_roles", h);
  r.add_task("no_such_command", h);
  r.add_task("trace_frontend", h);
  r.add_sync("get_users", h);
  EXPECT_EQ(r.problems(), (std::vector<std::string>{"get_roles: registered twice", "no_such_command: not a command of the table",
                                                    "trace_frontend: must be registered as synchronous",
                                                    "get_users: must be registered as a task"}));
  // The first `get_roles` survives its duplicate, and no refused name is left behind.
  EXPECT_EQ(r.names(), std::vector<std::string_view>{"get_roles"});
}

TEST(CommandDispatch, SynchronousCommandsAnswerOnTheCallingThread) {
  Fixture f(echo_registry());
  f.set_access(std::nullopt);
  for (auto name : kSynchronousCommands) {
    // Left empty, this compares unequal to any thread id, so a command that has not answered by
    // the time `invoke` returns fails the check as well.
    std::optional<std::thread::id> answered_on;
    f.gateway.invoke(std::string(name), "{}", [&](Result<std::string>) { answered_on = std::this_thread::get_id(); });
    EXPECT_EQ(answered_on, std::this_thread::get_id()) << name;
  }
}

TEST(CommandDispatch, TasksRunTogetherAndOutliveAccessChanges) {
  CommandRegistry r;
  // Two tasks meet: each answers only once the other runs at the same time, or says it waited alone.
  // Every wait has a limit, so a gate that lets only one through fails the test instead of hanging it.
  std::mutex m;
  std::condition_variable cv;
  int arrived = 0;
  // The handler captures the mutex, the condition variable and the counter by reference; they are
  // declared before the fixture and so outlive it.
  auto meet = [&](CommandContext& ctx) -> CommandResult {
    std::unique_lock lock(m);
    ++arrived;
    cv.notify_all();
    // Waiting releases the lock, which lets the second task in. It raises `arrived` from 1 to 2
    // and wakes the first, while its own condition is already true, so it does not wait at all.
    if (!cv.wait_for(lock, 10s, [&] { return arrived >= 2; })) return fail(std::string("ran alone"));
    return Json(std::string(ctx.command()));
  };
  r.add_task("get_invoice", meet);
  r.add_task("get_invoices", meet);
  // Made before the fixture, so a late answer still finds them while the fixture winds down.
  std::promise<Result<std::string>> first, second;
  auto first_answer = first.get_future(), second_answer = second.get_future();
  Fixture f(std::move(r));
  f.set_access(PermissionSet{"billing:view"});
  f.gateway.invoke("get_invoice", "{}", [&](Result<std::string> v) { first.set_value(v); });
  f.set_access(PermissionSet{});  // lands while the first call waits for a partner
  // The refused call does not reach `meet`, so `arrived` is not raised by it. The first call was
  // admitted earlier and keeps running although the access it came in with has been replaced.
  EXPECT_EQ(call(f.gateway, "get_invoices").error(), "PERMISSION_DENIED: billing:view");
  f.set_access(PermissionSet{"billing:view"});
  f.gateway.invoke("get_invoices", "{}", [&](Result<std::string> v) { second.set_value(v); });
  // The limit is longer than the 10 seconds inside the handler, so a lone task can still report
  // that it ran alone. Stopping here also keeps `get` below from blocking without end.
  ASSERT_EQ(first_answer.wait_for(20s), std::future_status::ready) << "the first call never answered";
  ASSERT_EQ(second_answer.wait_for(20s), std::future_status::ready) << "the second call never answered";
  EXPECT_EQ(first_answer.get(), Result<std::string>("\"get_invoice\""));
  EXPECT_EQ(second_answer.get(), Result<std::string>("\"get_invoices\""));
}

TEST(CommandDispatch, CoroutinesHandBlockingWorkToTheBlockingPool) {
  CommandRegistry r;
  r.add_coroutine("reset_password", [](CommandContext& ctx) -> boost::asio::awaitable<CommandResult> {
    // The thread is noted before the first suspension, because the coroutine need not resume on
    // the same one.
    auto worker = std::this_thread::get_id();
    auto blocking = co_await ctx.runtime().run_blocking([] { return std::this_thread::get_id(); });
    co_return Json(worker != blocking);
  });
  r.add_coroutine("delete_user", [](CommandContext& ctx) -> boost::asio::awaitable<CommandResult> {
    // The exception is thrown on the blocking pool, comes out of `co_await` in the coroutine and
    // leaves it from there, so the `co_return` is not reached. The gateway turns it into an error
    // answer that names the command.
    co_await ctx.runtime().run_blocking([]() -> int { throw std::runtime_error("disk gone"); });
    co_return Json(true);
  });
  // A plain task that throws ends the same way, with the same wording, so a throwing handler still
  // gets an answer to its caller.
  r.add_task("update_user", [](CommandContext&) -> CommandResult { throw std::runtime_error("boom"); });
  Fixture f(std::move(r));
  f.set_access(std::nullopt);
  EXPECT_EQ(call(f.gateway, "reset_password"), Result<std::string>("true"));
  EXPECT_EQ(call(f.gateway, "delete_user").error(), "command delete_user failed: disk gone");
  EXPECT_EQ(call(f.gateway, "update_user").error(), "command update_user failed: boom");
}

TEST(GatewayCommands, TraceFrontend) {
  CommandRegistry r;
  register_gateway_commands(r);
  Fixture f(std::move(r));
  std::vector<std::pair<std::string, std::string>> lines;
  // The sink collects the lines in memory, so the test sees exactly what the command hands to the
  // log.
  f.app->manage(std::make_shared<TraceLog>(TraceLog{[&](std::string_view tag, std::string_view msg) {
    lines.emplace_back(tag, msg);
  }}));
  // Permission-free: runs with the start's empty access.
  EXPECT_EQ(call(f.gateway, "trace_frontend", R"({"event":"boot","detail":"ready"})"), Result<std::string>("null"));
  EXPECT_EQ(call(f.gateway, "trace_frontend", R"({"event":"boot"})").error(),
            "invalid args `detail` for command `trace_frontend`: command trace_frontend missing required key detail");
  // One line and not two: the call without `detail` failed in decoding and logged nothing. The
  // command puts `fe:` in front of the event name.
  EXPECT_EQ(lines, (std::vector<std::pair<std::string, std::string>>{{"fe:boot", "ready"}}));
}

TEST(GatewayCommands, TraceFrontendWritesTheTraceLogLine) {
  // The process id in the name keeps test processes that run at the same time out of each other's
  // folder. The folder must exist before the log is written, and `TMPDIR` is pointed at it for the
  // length of the test.
  auto dir = std::filesystem::temp_directory_path() / ("kalvoro-trace-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  ::setenv("TMPDIR", dir.c_str(), 1);
  CommandRegistry r;
  register_gateway_commands(r);
  Fixture f(std::move(r));
  f.app->manage(std::make_shared<TraceLog>(TraceLog{[](std::string_view tag, std::string_view msg) { append_trace_log(tag, msg); }}));
  EXPECT_EQ(call(f.gateway, "trace_frontend", R"({"event":"boot","detail":"ready"})"), Result<std::string>("null"));
  std::ifstream in(dir / std::string(kTraceLogName));
  std::string line;
  std::getline(in, line);
  // Just the start and the end of the line are compared, since the part between them is not fixed
  // by this test.
  EXPECT_TRUE(line.starts_with("[")) << line;
  EXPECT_TRUE(line.ends_with(" pid=" + std::to_string(::getpid()) + " fe:boot :: ready")) << line;
  ::unsetenv("TMPDIR");
  std::filesystem::remove_all(dir);
}

TEST(GatewayCommands, CallsLeaveNoTraceOfTheirArguments) {
  // Sign-in, recovery and invite commands carry tokens, passwords and phrases.
  CommandRegistry r = echo_registry();
  Fixture f(std::move(r));
  std::vector<std::string> lines;
  // A leak could go to the trace log or to the error stream, so both are captured: the log by this
  // sink and the stream by the call below it.
  f.app->manage(std::make_shared<TraceLog>(TraceLog{[&](std::string_view tag, std::string_view msg) {
    lines.push_back(std::string(tag) + " " + std::string(msg));
  }}));
  ::testing::internal::CaptureStderr();
  for (const char* name : {"register", "auth_refresh", "exchange_desktop_code", "recover_database_key",
                           "crypto_restore_from_phrase", "local_sync_join_with_invite", "reset_password"}) {
    // Unrestricted access lets the commands run, and the empty set makes the gate refuse those
    // that need a permission, so both the answering and the refusing path are watched.
    for (EffectiveAccess a : {EffectiveAccess{}, EffectiveAccess{PermissionSet{}}}) {
      f.set_access(a);
      call(f.gateway, name, R"({"password":"S3cret-pw","refreshToken":"tok-123","recoveryPhrase":"abandon ability"})");
    }
  }
  // The not-found path is covered too, since its message quotes the name and must not bring the
  // arguments along.
  call(f.gateway, "no_such_command", R"({"refreshToken":"tok-123"})");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(lines.empty());
}

TEST(AccessCommands, ActiveActorComesFromTheSession) {
  CommandRegistry r;
  register_access_commands(r);
  Fixture f(std::move(r));
  auto app_ctx = std::make_shared<AppContext>();
  f.app->manage(app_ctx);
  auto session = f.app->try_state<session_state::SessionState>();
  // The loop below uses `session` in every case, so the test stops here if there is none.
  ASSERT_TRUE(session);
  struct Case {
    std::optional<std::string> signed_in;
    const char* args;
    Result<std::string> answer;
    std::optional<std::string> actor;
  };
  // The cases run in order on one app context, so each expected actor depends on the one before. A
  // mismatch leaves `u-1` in place, while a blank or missing id clears it. The fifth case sets it
  // again so that the sixth has something to clear, and the last one fails in decoding and leaves
  // it empty.
  const std::vector<Case> cases = {
      {std::nullopt, R"({"userId":"u-1"})", fail("actor does not match the signed-in member"), std::nullopt},
      {"u-1", R"({"userId":"u-1"})", "null", "u-1"},
      {"u-1", R"({"userId":"u-2"})", fail("actor does not match the signed-in member"), "u-1"},
      {"u-1", R"({"userId":"  "})", "null", std::nullopt},
      {"u-1", R"({"userId":"u-1"})", "null", "u-1"},
      {"u-1", R"({})", "null", std::nullopt},
      {"u-1", R"({"userId":7})",
       fail("invalid args `userId` for command `set_active_actor`: invalid type: integer `7`, expected a string"), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    // The session is set anew for each case; only the actor carries over from one to the next.
    if (c.signed_in) {
      session->set_session_value(*c.signed_in);
    } else {
      session->clear_session_value();
    }
    EXPECT_EQ(call(f.gateway, "set_active_actor", c.args), c.answer);
    EXPECT_EQ(app_ctx->active_actor->get(), c.actor);
  }
}

TEST(AccessCommands, GetMyPermissions) {
  CommandRegistry r;
  register_access_commands(r);
  Fixture f(std::move(r));
  // Before any access is stored the answer is an empty list, which means no permissions.
  // Unrestricted access is answered as `null` instead, so a caller must not treat the two alike.
  EXPECT_EQ(call(f.gateway, "get_my_permissions"), Result<std::string>("[]"));
  f.set_access(std::nullopt);
  EXPECT_EQ(call(f.gateway, "get_my_permissions"), Result<std::string>("null"));
  // The names are put in order first: case and outer spaces do not matter, and `Records:Read`
  // comes out as `records:view`. Two entries grow to four because further view permissions are
  // added, and the answer lists them sorted.
  f.set_access(access_gate::role_access(std::vector<std::string>{"Records:Read", " billing:create "}));
  EXPECT_EQ(call(f.gateway, "get_my_permissions"),
            Result<std::string>(R"(["billing:create","billing:view","prescriptions:view","records:view"])"));
  // The gateway shares its own cache through the app, so a command that looks it up there reads
  // the same access the gate checks.
  EXPECT_EQ(f.app->try_state<AccessCache>(), f.gateway.access());
}

}  // namespace
}  // namespace kalvoro::main
