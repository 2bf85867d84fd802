#include "domains/documents/module.hpp"

#include "domains/documents/documents.hpp"
#include "domains/documents/documents_commands.hpp"

namespace kalvoro::main {

void register_documents_module(ModuleRegistry& registry) {
  registry.begin("documents");
  register_document_commands(registry.commands());
  registry.owns("documents");
  registry.derived("document indexes", db::documents::install_document_indexes);
}

}  // namespace kalvoro::main
