// The command table as data: names, permissions and the synchronous commands.
#include "gateway/command_table.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "access_gate/permissions.hpp"

namespace kalvoro::main {
namespace {

// Every permission the table names is one a role can hold; a permission no command needs only ever
// shows a page (a ":view" one).
TEST(CommandTable, PermissionsAreKnownAndEachOpensSomething) {
  std::set<std::string_view> used;
  std::size_t open_to_all = 0;
  for (const auto& row : COMMAND_PERMISSIONS) {
    // An empty permission marks a command open to everyone; it is counted and adds nothing to
    // `used`.
    if (!row.permission) {
      ++open_to_all;
      continue;
    }
    EXPECT_TRUE(access_gate::is_known_permission(*row.permission)) << row.command;
    used.insert(*row.permission);
  }
  // The reverse direction: a known permission that gates no row must end in `:view`, or a role
  // could hold something without effect.
  for (auto p : access_gate::KNOWN_PERMISSIONS)
    if (!used.contains(p)) {
      EXPECT_TRUE(p.ends_with(":view")) << p << " opens no command";
    }
  // These two bounds keep the table from being all open or all gated, either of which would leave
  // one kind of row untested.
  EXPECT_GT(open_to_all, 0u);
  EXPECT_LT(open_to_all, kCommandCount);
  EXPECT_EQ(find_command("sign_in_with_password"), std::nullopt) << "not a command of the table";
}

TEST(CommandTable, NamesAreSnakeCaseAndUnique) {
  std::set<std::string_view> names;
  for (const auto& row : COMMAND_PERMISSIONS) {
    // `insert` reports false in `second` when the name is already there, which is how a duplicate
    // row is caught.
    EXPECT_TRUE(names.insert(row.command).second) << row.command;
    for (char c : row.command) EXPECT_TRUE((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_') << row.command;
  }
  EXPECT_EQ(load_command_permissions().size(), kCommandCount);
}

// The two optionals mean different things: an empty outer one is a name outside the table, while
// an empty inner one is a listed command that needs no permission.
TEST(CommandTable, SampleRows) {
  using P = std::optional<std::optional<std::string_view>>;
  EXPECT_EQ(find_command("get_invoice"), P(std::optional<std::string_view>("billing:view")));
  EXPECT_EQ(find_command("void_payment"), P(std::optional<std::string_view>("billing:edit")));
  EXPECT_EQ(find_command("get_users"), P(std::optional<std::string_view>()));
  EXPECT_EQ(find_command("update_user"), P(std::optional<std::string_view>("users:manage")));
  EXPECT_EQ(find_command("delete_prescription_template"), P(std::optional<std::string_view>("prescriptions:edit")));
  EXPECT_EQ(find_command("restore_backup"), P(std::optional<std::string_view>("settings:manage")));
  EXPECT_EQ(find_command("restore_database_backup"), P(std::optional<std::string_view>()));
  // Lookup is exact: neither a capital letter nor a trailing space is forgiven.
  EXPECT_EQ(find_command("Get_roles"), std::nullopt);
  EXPECT_EQ(find_command("get_roles "), std::nullopt);
}

TEST(CommandTable, SynchronousCommandsNeedNoPermission) {
  for (auto name : kSynchronousCommands) {
    auto row = find_command(name);
    // This has to stop the test, since the next line dereferences `row`.
    ASSERT_TRUE(row.has_value()) << name;
    EXPECT_FALSE(row->has_value()) << name;
    EXPECT_TRUE(is_synchronous_command(name));
  }
  EXPECT_FALSE(is_synchronous_command("get_my_permissions"));
}

}  // namespace
}  // namespace kalvoro::main
