#pragma once
#include "app/assets.hpp"

namespace kalvoro::main {
// The interface compiled into this executable (generated at build time).
AssetTable embedded_assets();
}  // namespace kalvoro::main
