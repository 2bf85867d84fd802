#include "main/commands/files.hpp"

#include <system_error>

#include "file_io.hpp"
#include "main/commands/common.hpp"
#include "main/picked_paths.hpp"

namespace kalvoro::main {
namespace {

namespace fs = std::filesystem;

std::vector<fs::path> program_folders(const AppHandle& app) {
  std::vector<fs::path> out;
  if (auto folders = app.try_state<FileAccessFolders>()) {
    for (const auto& source : {folders->acquisition_folder, folders->backups_folder}) {
      if (!source) continue;
      if (auto f = source(); f && !f->empty()) out.push_back(*f);
    }
  }
  return out;
}

bool same_folder(const fs::path& a, const fs::path& b) {
  std::error_code e1, e2;
  auto ca = fs::weakly_canonical(a, e1);
  auto cb = fs::weakly_canonical(b, e2);
  return !e1 && !e2 && ca == cb;
}

// Whether `file`, with every link resolved, still lies below `folder`.
bool lies_inside(const fs::path& file, const fs::path& folder) {
  std::error_code e1, e2;
  auto cf = fs::weakly_canonical(file, e1);
  auto cd = fs::weakly_canonical(folder, e2);
  if (e1 || e2) return false;
  auto rel = cf.lexically_relative(cd);
  return !rel.empty() && *rel.begin() != ".." && rel != ".";
}

// A folder the member picked in a dialog, or one of the program's own.
bool folder_allowed(const AppHandle& app, const PickedPaths* picked, const fs::path& folder) {
  if (picked && picked->contains(folder)) return true;
  for (const auto& f : program_folders(app)) {
    if (same_folder(f, folder)) return true;
  }
  return false;
}

bool read_allowed(const AppHandle& app, const PickedPaths* picked, const fs::path& path) {
  if (path.empty() || !path.is_absolute()) return false;
  if (picked && picked->contains(path)) return true;
  const fs::path normal = path.lexically_normal();
  for (fs::path up = normal.parent_path(); !up.empty(); up = up.parent_path()) {
    if (folder_allowed(app, picked, up) && lies_inside(normal, up)) return true;
    if (up == up.root_path()) break;
  }
  return false;
}

std::unexpected<std::string> refused() { return fail(std::string(kNotPickedMessage)); }

struct ReadArgs {
  std::string path;
  KALVORO_ARGS(ReadArgs, path)
};
struct WriteArgs {
  std::string path;
  std::string contents;
  KALVORO_ARGS(WriteArgs, path, contents)
};
struct ImagesArgs {
  std::string folder;
  std::optional<std::int64_t> since_ms;
  KALVORO_ARGS(ImagesArgs, folder, since_ms)
};

}  // namespace

void register_file_commands(CommandRegistry& registry) {
  registry.command("read_picked_file", [](AppHandle& app, ReadArgs a) -> Result<file_io::PickedFile> {
    auto picked = app.try_state<PickedPaths>();
    if (!read_allowed(app, picked.get(), a.path)) return refused();
    return file_io::read_picked_file(a.path);
  });

  registry.command("write_text_file_to_path", [](AppHandle& app, WriteArgs a) -> Status {
    auto picked = app.try_state<PickedPaths>();
    // Only where a save dialog pointed: exports never land anywhere the page alone chose.
    if (!picked || !fs::path(a.path).is_absolute() || !picked->contains(a.path)) return refused();
    return file_io::write_text_file_to_path(a.path, a.contents);
  });

  registry.command("list_acquisition_images",
                   [](AppHandle& app, ImagesArgs a) -> Result<std::vector<file_io::AcquisitionImage>> {
                     auto picked = app.try_state<PickedPaths>();
                     if (!fs::path(a.folder).is_absolute() || !folder_allowed(app, picked.get(), a.folder))
                       return refused();
                     return file_io::list_acquisition_images(a.folder, a.since_ms);
                   });
}

}  // namespace kalvoro::main
