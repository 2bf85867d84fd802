// The program's modules: every replicated table has exactly one owning domain and one bridge, every
// domain folder registers itself, and the registry finds a bridge by table, entity type or alias.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "app/commands/register_all.hpp"
#include "app/modules.hpp"
#include "sync/registry.hpp"

namespace kalvoro::main {
namespace {

TEST(Modules, EveryReplicatedTableHasExactlyOneOwnerAndOneBridge) {
  const auto& modules = program_modules();
  EXPECT_EQ(modules.problems(), std::vector<std::string>{});
  const auto& bridges = modules.bridges();
  for (const auto& entity : db::synced_entities()) {
    const auto* entry = bridges.find(entity.table_name);
    ASSERT_NE(entry, nullptr) << entity.table_name;
    EXPECT_EQ(entry->entity, &entity);
    EXPECT_EQ(bridges.find(entity.entity_type), entry) << entity.entity_type;
    EXPECT_EQ(modules.owners().at(std::string(entity.table_name)), entry->owner) << entity.table_name;
  }
  EXPECT_EQ(bridges.entries().size(), db::synced_entities().size());
  EXPECT_EQ(bridges.find("sqlite_master"), nullptr);
}

TEST(Modules, EveryDomainFolderIsRegisteredOnceAndOwnsOnlyUnderItsName) {
  const auto& modules = program_modules();
  std::set<std::string> folders;
  for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(KALVORO_SOURCE_DIR) / "src/domains"))
    if (entry.is_directory()) folders.insert(entry.path().filename().string());
  const std::set<std::string> registered(modules.domains().begin(), modules.domains().end());
  EXPECT_EQ(registered.size(), modules.domains().size()) << "a domain registered twice";
  EXPECT_EQ(registered, folders);
  for (const auto& [table, owner] : modules.owners()) EXPECT_TRUE(folders.contains(owner)) << table << ": " << owner;
}

TEST(Modules, ASecondClaimOnATableOrALocalClaimOnAReplicatedOneIsAProblem) {
  ModuleRegistry registry;
  registry.begin("billing");
  registry.owns("invoices");
  registry.begin("dental");
  registry.owns("invoices");
  registry.owns_local("payments");
  registry.owns("no_such_table");
  registry.owns_local("notifications");
  registry.begin("reports");
  registry.owns_local("notifications");
  auto problems = registry.problems();
  problems.resize(4);
  EXPECT_EQ(problems, (std::vector<std::string>{
                          "table invoices already belongs to billing, not dental",
                          "table payments replicates: dental must give it a bridge",
                          "no replicated table is called no_such_table",
                          "table notifications already belongs to dental, not reports"}));
}

TEST(Modules, EachPartOfTheSnapshotImportBelongsToOneDomain) {
  ModuleRegistry registry;
  registry.begin("billing");
  db::ImportHooks invoices;
  invoices.invoices = [](db::ImportScope&) { return ok(); };
  registry.after_import(invoices);
  registry.begin("dental");
  db::ImportHooks both;
  both.invoices = invoices.invoices;
  both.visits = invoices.invoices;
  registry.after_import(both);
  EXPECT_TRUE(registry.bridges().import_hooks().invoices);
  EXPECT_FALSE(registry.bridges().import_hooks().visits) << "a refused claim keeps none of its parts";
  auto problems = registry.problems();
  ASSERT_FALSE(problems.empty());
  EXPECT_EQ(problems.front(), "the snapshot import's invoices already belongs to billing, not dental");
  EXPECT_NE(std::find(problems.begin(), problems.end(), "no domain fills the snapshot import's visits"), problems.end());
  EXPECT_EQ(std::find(problems.begin(), problems.end(), "no domain fills the snapshot import's invoices"), problems.end());
}

TEST(Modules, HookTablesAreSharedBetweenTheModulesThatAskForThem) {
  struct LineHooks {
    int calls = 0;
  };
  ModuleRegistry registry;
  auto low = registry.hooks<LineHooks>();
  auto high = registry.hooks<LineHooks>();
  high->calls = 3;
  EXPECT_EQ(low->calls, 3);
}

TEST(Modules, TheCommandRegistryHoldsTheProgramsAndEveryDomainsCommands) {
  const auto registry = make_command_registry();
  EXPECT_EQ(registry.problems(), std::vector<std::string>{});
  for (auto name : {"get_current_database_info", "create_invoice", "get_all_patients", "create_appointment"})
    EXPECT_NE(registry.find(name), nullptr) << name;
}

}  // namespace
}  // namespace kalvoro::main
