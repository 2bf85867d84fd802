// The command table as data: its size, its permissions and its synchronous commands.
#include "main/command_table.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "access_gate/permissions.hpp"

namespace kalvoro::main {
namespace {

TEST(CommandTable, CountsPerPermission) {
  std::map<std::string, int> per;
  for (const auto& row : COMMAND_PERMISSIONS) {
    if (row.permission) {
      EXPECT_TRUE(access_gate::is_known_permission(*row.permission)) << row.command;
    }
    per[row.permission ? std::string(*row.permission) : ""]++;
  }
  const std::map<std::string, int> expected = {
      {"", 135},
      {"patients:view", 5},        {"patients:create", 1},      {"patients:edit", 2},
      {"patients:delete", 1},      {"appointments:view", 21},   {"appointments:create", 3},
      {"appointments:edit", 20},   {"appointments:delete", 3},  {"records:view", 24},
      {"records:create", 10},      {"records:edit", 10},        {"records:delete", 11},
      {"prescriptions:view", 4},   {"prescriptions:create", 3}, {"prescriptions:edit", 6},
      {"billing:view", 8},         {"billing:create", 4},       {"billing:edit", 18},
      {"inventory:view", 16},      {"inventory:manage", 19},    {"staff:manage", 3},
      {"settings:manage", 45},     {"reports:view", 12},        {"users:manage", 12},
  };
  EXPECT_EQ(per, expected);
  EXPECT_EQ(per.count("staff:view"), 0u);
  EXPECT_EQ(per.count("settings:view"), 0u);
}

TEST(CommandTable, NamesAreSnakeCaseAndUnique) {
  std::set<std::string_view> names;
  for (const auto& row : COMMAND_PERMISSIONS) {
    EXPECT_TRUE(names.insert(row.command).second) << row.command;
    for (char c : row.command) EXPECT_TRUE((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_') << row.command;
  }
  EXPECT_EQ(load_command_permissions().size(), kCommandCount);
}

TEST(CommandTable, SampleRows) {
  using P = std::optional<std::optional<std::string_view>>;
  EXPECT_EQ(find_command("get_invoice"), P(std::optional<std::string_view>("billing:view")));
  EXPECT_EQ(find_command("void_payment"), P(std::optional<std::string_view>("billing:edit")));
  EXPECT_EQ(find_command("get_users"), P(std::optional<std::string_view>()));
  EXPECT_EQ(find_command("update_user"), P(std::optional<std::string_view>("users:manage")));
  EXPECT_EQ(find_command("delete_prescription_template"), P(std::optional<std::string_view>("prescriptions:edit")));
  EXPECT_EQ(find_command("restore_backup"), P(std::optional<std::string_view>("settings:manage")));
  EXPECT_EQ(find_command("restore_database_backup"), P(std::optional<std::string_view>()));
  EXPECT_EQ(find_command("Get_roles"), std::nullopt);
  EXPECT_EQ(find_command("get_roles "), std::nullopt);
}

TEST(CommandTable, SynchronousCommandsNeedNoPermission) {
  for (auto name : kSynchronousCommands) {
    auto row = find_command(name);
    ASSERT_TRUE(row.has_value()) << name;
    EXPECT_FALSE(row->has_value()) << name;
    EXPECT_TRUE(is_synchronous_command(name));
  }
  EXPECT_FALSE(is_synchronous_command("get_my_permissions"));
}

}  // namespace
}  // namespace kalvoro::main
