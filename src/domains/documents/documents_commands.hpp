#pragma once
// The document commands: lists, details, the download, the upload and the delete with reclaiming.
#include "gateway/gateway.hpp"

namespace kalvoro::main {

void register_document_commands(CommandRegistry& registry);

}  // namespace kalvoro::main
