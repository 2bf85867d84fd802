#pragma once
// Modules: each domain registers, in one function of its own (domains/<domain>/module.cpp), what it
// brings to the program: its commands, the tables it owns (replicated ones with their entity bridge),
// the derived structures it keeps (indexes, search tables) and its sample rows. The program builds
// one registry from every domain, lowest first (app/modules.cpp); nothing else keeps a central list
// of what the domains do.
//
// Cross-domain duties run the other way through hook tables: a domain that must let a higher one act
// inside its own transaction (billing removing a line a treatment item points at, say) defines a
// struct of callbacks and asks `hooks<T>()` for the shared instance; the higher domain asks for the
// same instance and fills it in. The lower domain's commands capture the instance, which is complete
// once every module has registered.
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "core/result.hpp"
#include "database/sample_data.hpp"
#include "gateway/gateway.hpp"
#include "store/pool.hpp"
#include "sync/entity_bridge.hpp"

namespace kalvoro::main {

class ModuleRegistry {
 public:
  using DerivedInstaller = std::function<Status(const db::PoolHandle&)>;
  struct Derived {
    std::string domain;
    std::string name;
    DerivedInstaller install;
  };
  struct Sample {
    std::string domain;
    db::SampleStep insert;
  };

  // Everything registered after this belongs to `domain`.
  void begin(std::string_view domain);

  CommandRegistry& commands() { return commands_; }
  // A replicated table the current domain owns, and how replication reaches it.
  void owns(std::string_view table, db::EntityBridge bridge = {});
  // What the current domain brings up to date after a snapshot import laid its rows in.
  void after_import(db::ImportHooks hooks);
  // A table that stays on this device, owned by the current domain.
  void owns_local(std::string_view table);
  // A derived structure created (or checked and rebuilt) each time a database is opened. Outside the
  // numbered schema: the schema version never changes for it.
  void derived(std::string_view name, DerivedInstaller install);
  // The domain's rows of the sample practice.
  void sample_rows(db::SampleStep insert);

  // The hook table of type H, one instance shared by every module that asks for it.
  template <class H>
  std::shared_ptr<H> hooks() {
    auto& slot = hooks_[std::type_index(typeid(H))];
    if (!slot) slot = std::make_shared<H>();
    return std::static_pointer_cast<H>(slot);
  }

  const CommandRegistry& command_registry() const { return commands_; }
  const db::BridgeRegistry& bridges() const { return bridges_; }
  // Every owned table, replicated or local, with its domain.
  const std::map<std::string, std::string, std::less<>>& owners() const { return owners_; }
  const std::vector<Derived>& derived_structures() const { return derived_; }
  const std::vector<Sample>& sample_steps() const { return samples_; }
  const std::vector<std::string>& domains() const { return domains_; }
  // What went wrong while registering: a table owned twice, a replicated table owned as local, a
  // command refused by the command registry.
  std::vector<std::string> problems() const;

  // Runs every derived installer; each stands alone, so one that fails does not keep the others
  // back. Answers the first failure. `progress` hears of each before it runs (its place from 1,
  // their number, its name).
  Status install_derived(const db::PoolHandle& pool,
                         const std::function<void(std::size_t, std::size_t, std::string_view)>& progress = {}) const;
  std::vector<db::SampleStep> sample_inserts() const;

 private:
  std::string current_;
  CommandRegistry commands_;
  db::BridgeRegistry bridges_;
  std::map<std::string, std::string, std::less<>> owners_;
  std::vector<Derived> derived_;
  std::vector<Sample> samples_;
  std::vector<std::string> domains_;
  std::map<std::type_index, std::shared_ptr<void>> hooks_;
  std::vector<std::string> problems_;
};

}  // namespace kalvoro::main
