// Typed command handlers: what they decode and inject, what they answer, and the interface types
// written from them — including the checked-in file the page compiles against.
#include "gateway/command_types.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "gateway/command_binding.hpp"
#include "app/commands/register_all.hpp"
#include "support/gateway_call.hpp"

namespace kalvoro::main {

enum class Tint { Red, Blue };

}  // namespace kalvoro::main

// A template can be specialised only in a namespace that encloses it, which `kalvoro::main` does
// not do for `kalvoro::json`. That is why the namespace block closes after `Tint` and opens again
// below.
template <>
struct kalvoro::json::EnumTexts<kalvoro::main::Tint> {
  static constexpr std::string_view name = "Tint";
  // These texts stand in for the enumerators in both outputs: `Tint::Red` is answered as `"red"`,
  // and the interface type becomes `'red' | 'blue'`, in this order.
  static constexpr std::array<std::pair<kalvoro::main::Tint, std::string_view>, 2> values{
      {{kalvoro::main::Tint::Red, "red"}, {kalvoro::main::Tint::Blue, "blue"}}};
};

namespace kalvoro::main {
namespace {

using kalvoro::testing::call;

// The optional members differ in how they show a missing value, so one record covers the ways a
// key can be optional in an answer and in an argument.
struct Leaf {
  std::string name;
  // A plain optional keeps its key in an answer, typed `number | null`; as an argument the key may
  // also be left out.
  std::optional<std::int64_t> size;
  // With `kOmitIfNone` the key disappears from an answer when there is no value, as the `get_role`
  // answer below shows.
  std::optional<std::string> hidden_when_none;
  // A `Field` can hold an explicit null, which is written as `"note":null`; its key is optional in
  // both generated directions.
  json::Field<std::string> note;
  static constexpr std::string_view json_name = "Leaf";
  // The fields are listed by hand because one of them carries an option. Keys are written as
  // spelled here, so `hidden_when_none` keeps its underscores, unlike the argument keys of
  // `ShapeArgs`.
  static constexpr auto json_fields() {
    return std::tuple{json::field("name", &Leaf::name), json::field("size", &Leaf::size),
                      json::field("hidden_when_none", &Leaf::hidden_when_none, json::kOmitIfNone),
                      json::field("note", &Leaf::note)};
  }
};

struct Tree {
  std::vector<Leaf> leaves;
  std::map<std::string, double> weights;
  Tint tint = Tint::Red;
  // The variant is written as its bare value with no tag: the integer 7 gives `"label":7`, and the
  // interface type is `string | number`.
  std::variant<std::string, std::int64_t> label;
  KALVORO_JSON_RECORD(Tree, leaves, weights, tint, label)
};

// Argument keys are the member names in camel case, so `tree_id` is read from `treeId`. A failure
// is reported against the key being decoded, and a text that is not JSON at all is reported
// against `treeId`, the first one.
struct ShapeArgs {
  std::string tree_id;
  std::optional<Leaf> leaf;
  json::Partial<Tree> patch;
  KALVORO_ARGS(ShapeArgs, tree_id, leaf, patch)
};

struct Counter {
  int value = 0;
};

struct LeafPage {
  std::vector<Leaf> leaves;
  std::int64_t total = 0;
  KALVORO_JSON_RECORD(LeafPage, leaves, total)
};

// The handler keeps its own share of `ran`, so the list stays alive as long as the registry does,
// even when a caller passes a temporary and keeps nothing.
CommandRegistry typed_registry(std::shared_ptr<std::vector<std::string>> ran) {
  CommandRegistry r;
  r.command("get_role", [ran](ShapeArgs a) -> Result<Tree> {
    ran->push_back(a.tree_id);
    Tree t;
    t.leaves.push_back(Leaf{"a", 1, std::nullopt, json::Field<std::string>::null()});
    t.label = std::int64_t{7};
    return t;
  });
  // A `shared_ptr` parameter is taken from the app's managed state and not from the call's
  // arguments, so the generated argument type is empty. A successful `Status` is answered as
  // `null`.
  r.command("get_roles", [](std::shared_ptr<Counter> c) -> Status {
    if (c->value < 0) return fail("negative");
    return ok();
  });
  // Answers whose form the arguments choose: a list or one page of it, and a search's matches too.
  r.command("get_all_roles", [] { return std::variant<std::vector<Leaf>, LeafPage>{}; });
  // A third alternative, a list of another record, adds the form `matches` to `list` and `page`.
  r.command("get_appointments", [] { return std::variant<std::vector<Leaf>, LeafPage, std::vector<Tree>>{}; });
  // A plain union has no forms.
  r.command("get_patient", [] { return std::variant<std::string, std::int64_t>{}; });
  // Synchronous in the table: answered on the caller's thread.
  r.command("set_active_actor", [](CommandContext& ctx) { return std::string(ctx.command()); });
  return r;
}

// Members are initialised in the order they are declared, so `gateway` must stay last: its
// initialiser reads the three above it. No access is stored here, so the commands called through
// this fixture have to be ones that run without a permission.
struct Fixture {
  std::shared_ptr<std::vector<std::string>> ran = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<AppHandle> app = std::make_shared<AppHandle>();
  std::shared_ptr<Runtime> runtime = std::make_shared<Runtime>(RuntimeOptions{2, 1});
  CommandGateway gateway{app, runtime, typed_registry(ran)};
};

TEST(TypedHandlers, ArgumentsAreDecodedPerKeyBeforeAnythingRuns) {
  Fixture f;
  struct Case {
    std::string args;
    Result<std::string> answer;
  };
  // The cases fail at different keys on purpose. With `t2` and `t3` the first key is good and a
  // later one is bad, and the duplicate `a` inside `patch` is refused although `Tree` has no such
  // field. `not json` fails at column 2, where the `n` is not followed by the rest of `null`.
  const std::vector<Case> cases = {
      {R"({"treeId":"t1","patch":{}})",
       R"({"leaves":[{"name":"a","size":1,"note":null}],"weights":{},"tint":"red","label":7})"},
      {R"({"patch":{}})", fail("invalid args `treeId` for command `get_role`: command get_role missing required key "
                               "treeId")},
      {R"({"treeId":5,"patch":{}})",
       fail("invalid args `treeId` for command `get_role`: invalid type: integer `5`, expected a string")},
      {R"({"treeId":"a","treeId":"b","patch":{}})",
       fail("invalid args `treeId` for command `get_role`: duplicate field `treeId`")},
      {R"({"treeId":"t2","leaf":{"size":1},"patch":{}})",
       fail("invalid args `leaf` for command `get_role`: missing field `name`")},
      {R"({"treeId":"t3","patch":{"a":1,"a":2}})", fail("invalid args `patch` for command `get_role`: duplicate field `a`")},
      {R"(not json)", fail("invalid args `treeId` for command `get_role`: expected ident at line 1 column 2")},
  };
  for (const auto& c : cases) EXPECT_EQ(call(f.gateway, "get_role", c.args), c.answer) << c.args;
  // Just the first case may reach the handler. An entry for `t2` or `t3` would mean it ran before
  // all its arguments were decoded.
  EXPECT_EQ(*f.ran, std::vector<std::string>{"t1"});
}

TEST(TypedHandlers, InjectedStateAndAnswers) {
  Fixture f;
  // Nothing has been managed yet, so the lookup fails with an error answer and the handler does
  // not run. The parameter has no name of its own, hence the general word `state` in the message.
  EXPECT_EQ(call(f.gateway, "get_roles").error(), "state `state` of command `get_roles` is not available yet");
  auto counter = std::make_shared<Counter>();
  f.app->manage(counter);
  EXPECT_EQ(call(f.gateway, "get_roles"), Result<std::string>("null"));
  // The app shares this very object, so the change is seen by the next call without managing it
  // again.
  counter->value = -1;
  EXPECT_EQ(call(f.gateway, "get_roles").error(), "negative");
  EXPECT_EQ(call(f.gateway, "set_active_actor"), Result<std::string>(R"("set_active_actor")"));
  EXPECT_TRUE(typed_registry(f.ran).problems().empty());
}

TEST(BridgeTypes, TypesFollowTheHandlersInBothDirections) {
  auto types = generate_bridge_types(typed_registry(std::make_shared<std::vector<std::string>>()));
  EXPECT_TRUE(types.problems.empty());
  // The checks below look for fragments, so they fix the wording of each entry but not where it
  // stands in the text. `Leaf` is expected twice: as `Leaf` for answers and as `LeafInput`, with
  // more optional keys, for arguments.
  const std::string& text = types.text;
  // Arguments may leave optional keys out; answers write every key but those they omit when none.
  for (const std::string want : {
           "  get_role: { args: { treeId: string; leaf?: LeafInput | null; patch: Partial<Tree> }; result: Tree };\n",
           "  get_roles: { args: Record<string, never>; result: null };\n",
           "  set_active_actor: { args: Record<string, never>; result: string };\n",
           "export interface Leaf {\n  name: string;\n  size: number | null;\n  hidden_when_none?: string;\n"
           "  note?: string | null;\n}\n",
           "export interface LeafInput {\n  name: string;\n  size?: number | null;\n  hidden_when_none?: string | null;\n"
           "  note?: string | null;\n}\n",
           "export interface Tree {\n  leaves: Leaf[];\n  weights: Record<string, number>;\n  tint: 'red' | 'blue';\n"
           "  label: string | number;\n}\n",
           "  get_all_roles: { args: Record<string, never>; result: Leaf[] | LeafPage; forms: { list: Leaf[]; page: "
           "LeafPage } };\n",
           "  get_appointments: { args: Record<string, never>; result: Leaf[] | LeafPage | Tree[]; forms: { list: "
           "Leaf[]; page: LeafPage; matches: Tree[] } };\n",
           "  get_patient: { args: Record<string, never>; result: string | number };\n",
           "export type PlannedCommandName =\n  | 'acquire_record_lock'\n",
           "  get_all_roles: 'users:manage',\n",
       })
    EXPECT_NE(text.find(want), std::string::npos) << want;
  // Commands without a handler are planned, never callable.
  EXPECT_EQ(text.find("  create_patient: {"), std::string::npos);
}

TEST(BridgeTypes, AnUntypedHandlerIsAProblem) {
  CommandRegistry r;
  // The registry accepts a handler that takes just the context, but its signature says nothing
  // about arguments or answer, so the generator has no types to write and reports it.
  r.add_task("get_roles", [](CommandContext&) -> CommandResult { return Json(nullptr); });
  EXPECT_EQ(generate_bridge_types(r).problems,
            std::vector<std::string>{"get_roles: the handler has no declared argument and answer types"});
}

// The page compiles against this file; it must be exactly what the program's handlers declare.
TEST(BridgeTypes, CheckedInFileIsWhatTheProgramDeclares) {
  const auto registry = make_command_registry();
  // This is checked first because a refused registration leaves its command out of the registry,
  // and the generated text would then lack it too.
  EXPECT_TRUE(registry.problems().empty());
  const auto types = generate_bridge_types(registry);
  EXPECT_EQ(types.problems, std::vector<std::string>{});
  const auto file = std::filesystem::path(KALVORO_SOURCE_DIR) / "ui/src/shell/generated/commands.ts";
  // With the variable set to any value, the file is rewritten before it is compared. The temporary
  // stream is closed at the end of this statement, so the read below sees the full text; a failed
  // write shows up there as a missing or differing file.
  if (std::getenv("KALVORO_UPDATE_GOLDEN")) std::ofstream(file, std::ios::binary) << types.text;
  // Binary mode on both sides keeps line endings untouched, so the comparison is byte for byte.
  std::ifstream in(file, std::ios::binary);
  ASSERT_TRUE(in.good()) << "missing " << file;
  std::stringstream have;
  have << in.rdbuf();
  EXPECT_EQ(have.str(), types.text)
      << "The interface's command types are stale: run build/<preset>/kalvoro-bridge-types " << file.string();
}

}  // namespace
}  // namespace kalvoro::main
