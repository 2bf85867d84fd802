#include "main/commands/files.hpp"

#include <system_error>

#include "file_io.hpp"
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

CommandResult refused() { return fail(std::string(kNotPickedMessage)); }

}  // namespace

void register_file_commands(CommandRegistry& registry) {
  registry.add_task("read_picked_file", [](CommandContext& ctx) -> CommandResult {
    auto path = ctx.args().required<std::string>("path");
    if (!path) return fail(path.error());
    auto picked = ctx.app().try_state<PickedPaths>();
    if (!read_allowed(ctx.app(), picked.get(), *path)) return refused();
    auto file = file_io::read_picked_file(*path);
    if (!file) return fail(file.error());
    return json::encode(*file);
  });

  registry.add_task("write_text_file_to_path", [](CommandContext& ctx) -> CommandResult {
    auto args = ctx.args().decode<std::string, std::string>({"path", "contents"});
    if (!args) return fail(args.error());
    auto& [path, contents] = *args;
    auto picked = ctx.app().try_state<PickedPaths>();
    // Only where a save dialog pointed: exports never land anywhere the page alone chose.
    if (!picked || !fs::path(path).is_absolute() || !picked->contains(path)) return refused();
    if (auto s = file_io::write_text_file_to_path(path, contents); !s) return fail(s.error());
    return Json(nullptr);
  });

  registry.add_task("list_acquisition_images", [](CommandContext& ctx) -> CommandResult {
    auto args = ctx.args().decode<std::string, std::optional<std::int64_t>>({"folder", "sinceMs"});
    if (!args) return fail(args.error());
    auto& [folder, since] = *args;
    auto picked = ctx.app().try_state<PickedPaths>();
    if (!fs::path(folder).is_absolute() || !folder_allowed(ctx.app(), picked.get(), folder)) return refused();
    auto images = file_io::list_acquisition_images(folder, since);
    if (!images) return fail(images.error());
    return json::encode(*images);
  });
}

}  // namespace kalvoro::main
