#pragma once
// read_picked_file, write_text_file_to_path and list_acquisition_images. The page may name only
// paths that a file dialog handed it during this run, files inside a folder picked that way, and
// the program's own folders below; anything else is "This file was not chosen in a file dialog."
#include <filesystem>
#include <functional>
#include <optional>

#include "main/gateway.hpp"

namespace kalvoro::main {

// Folders the program itself knows: the workstation's configured acquisition folder and the
// backups folder. Their owners fill these in; empty functions mean none.
struct FileAccessFolders {
  std::function<std::optional<std::filesystem::path>()> acquisition_folder;
  std::function<std::optional<std::filesystem::path>()> backups_folder;
};

void register_file_commands(CommandRegistry& registry);

}  // namespace kalvoro::main
