#pragma once
// The program's domains, lowest first, and the registry they fill: their commands, the owners and
// bridges of the tables, the derived structures and the sample rows.
#include "gateway/module.hpp"

namespace kalvoro::main {

// A fresh registry of every module.
ModuleRegistry build_program_modules();

// The one registry of the running program, built on first use; it never changes afterwards.
const ModuleRegistry& program_modules();

}  // namespace kalvoro::main
