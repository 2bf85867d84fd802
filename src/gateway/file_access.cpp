/*
 * Decides which paths the page may read, write or list, and serves three file commands on top of
 * those decisions. Permission comes from two shared states: the paths picked in dialogs, and a
 * holder with the acquisition and backups folders. The register functions fill the holder and the
 * checks read it afresh on each call, so a changed folder counts from the next call on. Paths are
 * resolved before they are compared, so different spellings of one place meet. Reading reaches
 * everything below an allowed folder, listing needs the folder itself to be allowed, and writing
 * needs a picked target.
 */
#include "gateway/file_access.hpp"

#include <cstdlib>

#include "core/app_context.hpp"
#include "file_io.hpp"
#include "gateway/common.hpp"
#include "gateway/picked_paths.hpp"

namespace kalvoro::main {
namespace {

namespace fs = std::filesystem;

// A missing, empty or relative folder becomes nullopt, so setting one clears the earlier folder
// instead of keeping it.
std::optional<fs::path> absolute_only(std::optional<fs::path> folder) {
  if (!folder || folder->empty() || !folder->is_absolute()) return std::nullopt;
  return folder;
}

std::shared_ptr<FileAccessFolders> folders_of(AppHandle& app) {
  // Registration happens at start, before any command runs; a second holder made by a race would
  // only lose a registration that the next change repeats.
  auto holder = app.try_state<FileAccessFolders>();
  if (!holder) {
    holder = std::make_shared<FileAccessFolders>();
    app.manage(holder);
  }
  return holder;
}

// The program's folders, resolved as they are now.
std::vector<fs::path> program_folders(const AppHandle& app) {
  std::vector<fs::path> out;
  if (auto holder = app.try_state<FileAccessFolders>()) {
    for (const auto& f : holder->folders()) out.push_back(file_io::resolve_path(f));
  }
  return out;
}

// `folder` (resolved) is one the member picked in a dialog, or one of the program's own.
bool folder_allowed(const std::vector<fs::path>& own, const PickedPaths* picked, const fs::path& folder) {
  if (picked && picked->contains(folder)) return true;
  for (const auto& f : own) {
    // Exact match only: with /data/img allowed, /data/img/a does not match here. Callers that
    // accept deeper paths walk upwards and ask once per parent.
    if (f == folder) return true;
  }
  return false;
}

// `file` (resolved) was picked itself, or lies somewhere below an allowed folder.
bool read_allowed(const AppHandle& app, const PickedPaths* picked, const fs::path& file) {
  if (picked && picked->contains(file)) return true;
  const auto own = program_folders(app);
  // For /data/img/a/x.png this tries /data/img/a, /data/img, /data and then /.
  for (fs::path up = file.parent_path(); !up.empty(); up = up.parent_path()) {
    if (folder_allowed(own, picked, up)) return true;
    // The parent of a root path is the root itself, so without this break the loop would never
    // end.
    if (up == up.root_path()) break;
  }
  return false;
}

// The same text whichever test failed, so a caller cannot tell a relative path from one that was
// not picked.
std::unexpected<Error> refused() { return fail(std::string(kNotPickedMessage)); }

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

void FileAccessFolders::set_acquisition_folder(std::optional<fs::path> folder) {
  std::lock_guard lock(mutex_);
  acquisition_ = absolute_only(std::move(folder));
}

void FileAccessFolders::set_backups_folder(std::optional<fs::path> folder) {
  std::lock_guard lock(mutex_);
  backups_ = absolute_only(std::move(folder));
}

// Copies the folders out under the lock, so callers resolve and compare them after it is released.
// An unset folder is left out, and the list is empty before any registration.
std::vector<fs::path> FileAccessFolders::folders() const {
  std::lock_guard lock(mutex_);
  std::vector<fs::path> out;
  for (const auto& f : {acquisition_, backups_}) {
    if (f) out.push_back(*f);
  }
  return out;
}

namespace {

// Compares whole path components, so /usr/share lies within /usr but /usr2 does not, and a path
// lies within itself. It looks only at the names, so links have to be resolved beforehand.
bool within(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;  // a trailing "/"
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

fs::path data_dir_of(const AppHandle& app) {
  auto ctx = app.try_state<AppContext>();
  // An empty path stands for no context; forbidden_acquisition_folder then skips its data folder
  // comparison.
  return ctx ? file_io::resolve_path(ctx->paths.data_dir) : fs::path();
}

}  // namespace

// Expects both paths resolved, because the tests below compare them as they stand.
bool forbidden_acquisition_folder(const fs::path& folder, const fs::path& data_dir) {
  if (folder.empty() || !folder.is_absolute() || folder == folder.root_path()) return true;
  // Tested in both directions: with data in /home/u/app, the folder /home/u would expose it from
  // above and /home/u/app/x lies inside it.
  if (!data_dir.empty() && (within(data_dir, folder) || within(folder, data_dir))) return true;
  // Only the home folder itself is refused; a folder below it, such as /home/u/Pictures, passes
  // this test.
  if (const char* home = std::getenv("HOME"); home && *home && folder == file_io::resolve_path(home)) return true;
  static constexpr std::string_view kSystem[] = {"/etc", "/usr", "/bin", "/sbin", "/lib", "/lib32", "/lib64",
                                                 "/libx32", "/boot", "/dev", "/proc", "/sys", "/run", "/var",
                                                 "/root", "/snap"};
  for (auto root : kSystem) {
    if (within(folder, fs::path(root))) return true;
  }
  return false;
}

Status check_new_acquisition_folder(const AppHandle& app, const std::optional<std::string>& folder,
                                    const std::optional<std::string>& stored) {
  // Clearing the setting grants no access, so it needs no pick.
  if (!folder || folder->empty()) return ok();
  const fs::path resolved = file_io::resolve_path(*folder);
  // Comes before the comparison with the stored value, so a forbidden folder is refused even when
  // it is already stored.
  if (forbidden_acquisition_folder(resolved, data_dir_of(app))) return fail(std::string(kForbiddenAcquisitionFolder));
  // An unchanged folder needs no new pick, whether it matches as text or only after resolving;
  // otherwise saving it again would require the dialog.
  if (stored && (*stored == *folder || file_io::resolve_path(*stored) == resolved)) return ok();
  auto picked = app.try_state<PickedPaths>();
  if (!picked || !picked->contains(resolved)) return refused();
  return ok();
}

void register_acquisition_folder(AppHandle& app, const std::optional<std::string>& folder) {
  std::optional<fs::path> usable;
  // A forbidden folder stored by an earlier version widens nothing.
  if (folder && !folder->empty() && !forbidden_acquisition_folder(file_io::resolve_path(*folder), data_dir_of(app)))
    usable = fs::path(*folder);
  // Also runs with nullopt, which withdraws a folder registered earlier. The path is kept as
  // given, since program_folders resolves it at each use.
  folders_of(app)->set_acquisition_folder(usable);
}

void register_backups_folder(AppHandle& app, const std::optional<fs::path>& folder) {
  folders_of(app)->set_backups_folder(folder);
}

namespace {

// `extra` counts for this one call and is not stored in the holder; a relative one is ignored.
std::vector<fs::path> with_extra(const AppHandle& app, const std::optional<fs::path>& extra) {
  auto own = program_folders(app);
  if (extra && extra->is_absolute()) own.push_back(file_io::resolve_path(*extra));
  return own;
}

}  // namespace

// Answers the resolved path that was checked. Callers should open that one rather than their own
// text, which could resolve differently later.
Result<fs::path> readable_path(const AppHandle& app, std::string_view path, const std::optional<fs::path>& extra) {
  if (path.empty() || !fs::path(path).is_absolute()) return refused();
  const fs::path resolved = file_io::resolve_path(fs::path(path));
  auto picked = app.try_state<PickedPaths>();
  if (picked && picked->contains(resolved)) return resolved;
  const auto own = with_extra(app, extra);
  for (fs::path up = resolved.parent_path(); !up.empty(); up = up.parent_path()) {
    if (folder_allowed(own, picked.get(), up)) return resolved;
    if (up == up.root_path()) break;
  }
  return refused();
}

// Unlike readable_path this does not walk up, so a subfolder of an allowed folder does not pass on
// that ground alone.
Result<fs::path> usable_folder(const AppHandle& app, std::string_view path, const std::optional<fs::path>& extra) {
  if (path.empty() || !fs::path(path).is_absolute()) return refused();
  const fs::path resolved = file_io::resolve_path(fs::path(path));
  auto picked = app.try_state<PickedPaths>();
  if (folder_allowed(with_extra(app, extra), picked.get(), resolved)) return resolved;
  // The folder need not be picked itself when the picked paths report an entry in it.
  if (picked && picked->holds_entry_in(resolved)) return resolved;
  return refused();
}

void register_file_commands(CommandRegistry& registry) {
  registry.command("read_picked_file", [](AppHandle& app, ReadArgs a) -> Result<file_io::PickedFile> {
    if (!fs::path(a.path).is_absolute()) return refused();
    const fs::path resolved = file_io::resolve_path(a.path);
    // The temporary pointer lives until the whole condition is evaluated, so the raw pointer stays
    // valid throughout read_allowed.
    if (!read_allowed(app, app.try_state<PickedPaths>().get(), resolved)) return refused();
    return file_io::read_picked_file(a.path, resolved);
  });

  registry.command("write_text_file_to_path", [](AppHandle& app, WriteArgs a) -> Status {
    // Only where a save dialog pointed: exports never land anywhere the page alone chose.
    auto picked = app.try_state<PickedPaths>();
    if (!picked || !fs::path(a.path).is_absolute()) return refused();
    const fs::path target = file_io::resolve_write_target(a.path);
    // The program's own folders do not count here: even a file in the backups folder has to be
    // picked. An empty target is refused before the lookup.
    if (target.empty() || !picked->contains(target)) return refused();
    return file_io::write_text_file_to_path(target, a.contents);
  });

  registry.command("list_acquisition_images",
                   [](AppHandle& app, ImagesArgs a) -> Result<std::vector<file_io::AcquisitionImage>> {
                     if (!fs::path(a.folder).is_absolute()) return refused();
                     const fs::path resolved = file_io::resolve_path(a.folder);
                     auto picked = app.try_state<PickedPaths>();
                     // Tests the folder itself, not its parents, so an unpicked subfolder of the
                     // acquisition folder cannot be listed, although read_picked_file may read
                     // files in it.
                     if (!folder_allowed(program_folders(app), picked.get(), resolved)) return refused();
                     return file_io::list_acquisition_images(a.folder, resolved, a.since_ms);
                   });
}

}  // namespace kalvoro::main
