#pragma once
// read_picked_file, write_text_file_to_path and list_acquisition_images. The page may name only
// paths that a file dialog handed it during this run, files inside a folder picked that way, and
// the program's own folders below; anything else is "This file was not chosen in a file dialog."
// Every path is judged where the system resolves it (links and ".." followed) and then used as
// resolved, so a link planted inside an allowed folder cannot lead out of it.
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "gateway/gateway.hpp"

namespace kalvoro::main {

// Folders the program itself knows, registered at start and whenever they change: the
// workstation's acquisition folder (from branding) and the backups folder. Files inside them may
// be listed and read without a dialog; nothing is written there through these commands.
class FileAccessFolders {
 public:
  void set_acquisition_folder(std::optional<std::filesystem::path> folder);
  void set_backups_folder(std::optional<std::filesystem::path> folder);
  std::vector<std::filesystem::path> folders() const;

 private:
  mutable std::mutex mutex_;
  std::optional<std::filesystem::path> acquisition_;
  std::optional<std::filesystem::path> backups_;
};

// Registers a folder on `app` (making the holder when there is none). Only an absolute path counts;
// none, an empty or a relative one leaves no folder of that kind.
void register_acquisition_folder(AppHandle& app, const std::optional<std::string>& folder);

// A folder that may never be the acquisition folder, whatever a dialog returned: one that holds the
// data folder or lies inside it (the home folder and "/" hold it), the home folder itself, or a
// system folder ("/etc", "/usr", "/proc", ...) or anything under one. `folder` and `data_dir` as the
// system resolves them.
bool forbidden_acquisition_folder(const std::filesystem::path& folder, const std::filesystem::path& data_dir);

inline constexpr std::string_view kForbiddenAcquisitionFolder =
    "This folder cannot be the acquisition folder: it is a system folder or holds the program's data. Choose the "
    "folder where the imaging device saves its files.";

// Checks a new acquisition folder from the page before it is saved: none, the one already stored, or
// a folder the folder dialog returned in this run ("This file was not chosen in a file dialog."),
// never a forbidden one.
Status check_new_acquisition_folder(const AppHandle& app, const std::optional<std::string>& folder,
                                    const std::optional<std::string>& stored);
void register_backups_folder(AppHandle& app, const std::optional<std::filesystem::path>& folder);

// Paths that other commands take from the page, resolved and checked by the same rules. `extra`
// names one more folder the caller trusts (a configured destination), or none. Each answers the
// resolved path or "This file was not chosen in a file dialog.".
// A file that was picked, or lies below a picked, program or `extra` folder.
Result<std::filesystem::path> readable_path(const AppHandle& app, std::string_view path,
                                            const std::optional<std::filesystem::path>& extra = std::nullopt);
// A folder that was picked, holds a file a dialog picked, or is a program or `extra` folder.
Result<std::filesystem::path> usable_folder(const AppHandle& app, std::string_view path,
                                            const std::optional<std::filesystem::path>& extra = std::nullopt);

void register_file_commands(CommandRegistry& registry);

}  // namespace kalvoro::main
