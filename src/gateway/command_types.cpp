#include "gateway/command_types.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "gateway/command_table.hpp"

namespace kalvoro::main {

BridgeTypes generate_bridge_types(const CommandRegistry& registry) {
  BridgeTypes out;
  ts::Types types;

  std::vector<std::string_view> names;
  for (const auto& row : COMMAND_PERMISSIONS) names.push_back(row.command);
  std::sort(names.begin(), names.end());

  std::string map;
  std::vector<std::string_view> planned;
  for (auto name : names) {
    const auto* entry = registry.find(name);
    if (!entry) {
      planned.push_back(name);
      continue;
    }
    if (!entry->types) {
      out.problems.push_back(fmt::format("{}: the handler has no declared argument and answer types", name));
      continue;
    }
    const std::string forms = entry->types.forms ? entry->types.forms(types) : std::string();
    map += fmt::format("  {}: {{ args: {}; result: {}{} }};\n", name, entry->types.args(types),
                       entry->types.result(types), forms.empty() ? "" : "; forms: " + forms);
  }

  std::vector<std::string_view> permissions;
  for (const auto& row : COMMAND_PERMISSIONS)
    if (row.permission) permissions.push_back(*row.permission);
  std::sort(permissions.begin(), permissions.end());
  permissions.erase(std::unique(permissions.begin(), permissions.end()), permissions.end());

  std::string text =
      "// Written by kalvoro-bridge-types from the command table and the commands' handlers; do not edit.\n"
      "// After changing a command: build/<preset>/kalvoro-bridge-types > ui/src/shell/generated/commands.ts\n\n";
  text += "/** Every permission a role can hold. */\nexport type Permission =\n";
  for (std::size_t i = 0; i < permissions.size(); ++i)
    text += fmt::format("  | {}{}\n", ts::quote(permissions[i]), i + 1 == permissions.size() ? ";" : "");
  text += "\n/** The commands the program answers, with their arguments and answers; `forms`: the answer a `page`\n"
          " * argument gives, and a `query` one where it differs from the whole list. */\n";
  text += "export interface CommandMap {\n" + map + "}\n\n";
  text += "export type CommandName = keyof CommandMap;\n\n";
  text += "/** Commands of the table that the program does not answer yet. */\nexport type PlannedCommandName =\n";
  if (planned.empty()) text += "  never;\n";
  for (std::size_t i = 0; i < planned.size(); ++i)
    text += fmt::format("  | {}{}\n", ts::quote(planned[i]), i + 1 == planned.size() ? ";" : "");
  text += "\n/** The permission a restricted member needs for each command (null: none). */\n";
  text += "export const COMMAND_PERMISSIONS: { readonly [K in CommandName | PlannedCommandName]: Permission | null } = {\n";
  for (auto name : names) {
    auto row = find_command(name);
    text += fmt::format("  {}: {},\n", name, *row ? ts::quote(**row) : std::string("null"));
  }
  text += "};\n";
  text += types.declarations();
  out.text = std::move(text);
  for (const auto& p : types.problems()) out.problems.push_back(p);
  return out;
}

}  // namespace kalvoro::main
