/*
 * Collects what each domain brings and hands it out again once registration is done. begin() sets
 * the current domain, and the registrations after it are filed under that name, so it must come
 * first. Conflicts do not stop registration; they gather as texts that problems() returns.
 */
#include "gateway/module.hpp"

#include "sync/registry.hpp"

namespace kalvoro::main {

void ModuleRegistry::begin(std::string_view domain) {
  current_ = domain;
  domains_.emplace_back(domain);
}

void ModuleRegistry::owns(std::string_view table, db::EntityBridge bridge) {
  // The bridge registry decides first; when it refuses the table, no owner is recorded.
  if (auto added = bridges_.add(current_, table, std::move(bridge)); !added) {
    problems_.push_back(added.error());
    return;
  }
  owners_.emplace(std::string(table), current_);
}

void ModuleRegistry::after_import(db::ImportHooks hooks) {
  if (auto added = bridges_.add_import_hooks(current_, std::move(hooks)); !added) problems_.push_back(added.error());
}

void ModuleRegistry::owns_local(std::string_view table) {
  if (db::find_synced_entity_by_table(table)) {
    problems_.push_back("table " + std::string(table) + " replicates: " + current_ + " must give it a bridge");
    return;
  }
  // emplace keeps an existing owner, so `it` names the domain that came first.
  if (auto [it, added] = owners_.emplace(std::string(table), current_); !added)
    problems_.push_back("table " + std::string(table) + " already belongs to " + it->second + ", not " + current_);
}

void ModuleRegistry::derived(std::string_view name, DerivedInstaller install) {
  derived_.push_back(Derived{current_, std::string(name), std::move(install)});
}

void ModuleRegistry::sample_rows(db::SampleStep insert) { samples_.push_back(Sample{current_, std::move(insert)}); }

std::vector<std::string> ModuleRegistry::problems() const {
  auto out = problems_;
  for (const auto& p : commands_.problems()) out.push_back(p);
  // Worked out at call time: until the last domain has registered, tables still to come are listed
  // too.
  for (auto table : bridges_.unclaimed()) out.push_back("no domain owns the replicated table " + std::string(table));
  for (auto part : bridges_.missing_import_hooks())
    out.push_back("no domain fills the snapshot import's " + std::string(part));
  return out;
}

Status ModuleRegistry::install_derived(const db::PoolHandle& pool,
                                       const std::function<void(std::size_t, std::size_t, std::string_view)>& progress) const {
  Status result = ok();
  for (std::size_t i = 0; i < derived_.size(); ++i) {
    const auto& d = derived_[i];
    if (progress) progress(i + 1, derived_.size(), d.name);
    // Only the first failure is kept: if the second and third of three installers fail, the
    // second's error is returned, and all three have run.
    if (auto installed = d.install(pool); !installed && result) result = installed;
  }
  return result;
}

std::vector<db::SampleStep> ModuleRegistry::sample_inserts() const {
  std::vector<db::SampleStep> out;
  for (const auto& s : samples_) out.push_back(s.insert);
  return out;
}

}  // namespace kalvoro::main
