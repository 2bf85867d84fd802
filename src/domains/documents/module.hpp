#pragma once
// Patient documents: files kept in the attachment store with their records.
#include "gateway/module.hpp"

namespace kalvoro::main {

void register_documents_module(ModuleRegistry& registry);

}  // namespace kalvoro::main
