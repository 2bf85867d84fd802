// Writes the interface's command types (ui/src/shell/generated/commands.ts) from the command table
// and the registered handlers: `kalvoro-bridge-types [output file]` (standard output without one).
#include <cstdio>
#include <filesystem>
#include <iostream>

#include "core/atomic_file.hpp"
#include "gateway/command_types.hpp"
#include "app/commands/register_all.hpp"

int main(int argc, char** argv) {
  using namespace kalvoro;
  const auto registry = main::make_command_registry();
  const auto types = main::generate_bridge_types(registry);
  for (const auto& p : registry.problems()) std::cerr << "kalvoro-bridge-types: " << p << "\n";
  for (const auto& p : types.problems) std::cerr << "kalvoro-bridge-types: " << p << "\n";
  if (!registry.problems().empty() || !types.problems.empty()) return 1;
  if (argc < 2) {
    std::cout << types.text;
    return 0;
  }
  if (auto written = write_file_atomically(std::filesystem::path(argv[1]), types.text); !written) {
    std::cerr << "kalvoro-bridge-types: " << written.error() << "\n";
    return 1;
  }
  return 0;
}
