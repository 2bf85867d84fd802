// The file commands through the gateway: picked files read as base64 with their MIME type, the size
// limits, exports replacing files whole, acquisition folders listed newest first, and every path
// checked against what a file dialog handed the page.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <sstream>

#include "core/app_context.hpp"
#include "core/codec.hpp"
#include "file_io.hpp"
#include "gateway/file_access.hpp"
#include "domains/practice/branding.hpp"
#include "database/active_database.hpp"
#include "app/commands/register_all.hpp"
#include "app/host.hpp"
#include "gateway/picked_paths.hpp"
#include "support/gateway_call.hpp"
#include "support/temp_dir.hpp"

namespace kalvoro::main {
namespace {

namespace fs = std::filesystem;
using kalvoro::testing::call;
using kalvoro::testing::TempDir;
using Json = nlohmann::ordered_json;

// Sends file commands as JSON text through a real CommandGateway and checks both the answer and
// what is left on disk. The fixture shares one PickedPaths with the app handle, so a test grants
// access by recording a path there, or by registering a program folder on the app, before it
// invokes a command. Files are created under a temporary directory, and creating one grants
// nothing by itself. The restart test works without the fixture: it builds two hosts in turn over
// the same data directory to see what carries over.
class FileCommands : public ::testing::Test {
 protected:
  // The context and the picked paths are handed to the app before the gateway is built on it. The
  // test keeps its own pointer to the same PickedPaths, so paths recorded later are seen by the
  // commands.
  void SetUp() override {
    app->manage(AppContext::for_tests(tmp.path() / "app"));
    app->manage(picked);
    gateway = std::make_unique<CommandGateway>(app, runtime, make_command_registry());
  }

  // Creates missing parent folders and returns the full path. It does not record the path, so a
  // test can make files that must be refused.
  fs::path make(const std::string& name, const std::string& text) {
    auto p = tmp.path() / name;
    fs::create_directories(p.parent_path());
    TempDir::write(p, text);
    return p;
  }
  // Parses a successful answer back into JSON, so a command with nothing to return yields a JSON
  // null. Errors are passed on unparsed, and tests can compare them with fail(...).
  Result<Json> invoke(const std::string& cmd, const Json& args) {
    auto r = call(*gateway, cmd, args.dump());
    if (!r) return fail(r.error());
    return Json::parse(*r);
  }
  static void set_mtime(const fs::path& p, std::int64_t ms) {
    // Splits milliseconds into seconds and nanoseconds for both access and modification time. The
    // extra 123 ns lie below a millisecond, so a listing must cut them off: 1'700'000'500'250
    // becomes 1'700'000'500 s and 250'000'123 ns, and has to read back as the same milliseconds.
    timespec times[2] = {{ms / 1000, (ms % 1000) * 1'000'000 + 123}, {ms / 1000, (ms % 1000) * 1'000'000 + 123}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  }

  // Declared first and so destroyed last: the directory outlives the fixture's gateway, runtime
  // and app handle, whose files lie in it.
  TempDir tmp;
  std::shared_ptr<PickedPaths> picked = std::make_shared<PickedPaths>();
  std::shared_ptr<AppHandle> app = std::make_shared<AppHandle>();
  std::shared_ptr<Runtime> runtime = std::make_shared<Runtime>(RuntimeOptions{2, 1});
  std::unique_ptr<CommandGateway> gateway;
};

TEST_F(FileCommands, ReadsAPickedFileWithItsMimeType) {
  struct Case {
    std::string name;
    std::string mime;
  };
  // The type follows the last extension, whatever its case. "archive.tar.gz" is judged by .gz,
  // which has no entry and falls back to the general type; ".hidden" is a name without an
  // extension, while "..png" does end in one.
  const Case cases[] = {
      {"scan.png", "image/png"},      {"Photo.JPEG", "image/jpeg"},   {"a.jpg", "image/jpeg"},
      {"x.GIF", "image/gif"},         {"w.webp", "image/webp"},       {"v.svg", "image/svg+xml"},
      {"b.bmp", "image/bmp"},         {"t.tif", "image/tiff"},        {"t.TIFF", "image/tiff"},
      {"r.pdf", "application/pdf"},   {"n.txt", "text/plain"},        {"l.csv", "text/csv"},
      {"d.doc", "application/msword"},
      {"d.docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"s.xls", "application/vnd.ms-excel"},
      {"s.xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {"archive.tar.gz", "application/octet-stream"},
      {".hidden", "application/octet-stream"},
      {"README", "application/octet-stream"},
      {"..png", "image/png"},
  };
  for (const auto& c : cases) {
    auto p = make("picked/" + c.name, "hi\x00\xff" + c.name);
    // Without this record the command would answer with the dialog refusal instead of reading the
    // file.
    picked->record(p);
    auto r = invoke("read_picked_file", {{"path", p.string()}});
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error();
    std::string bytes = "hi\x00\xff" + c.name;
    Json want{{"file_name", c.name}, {"mime", c.mime}, {"base64", base64_encode(bytes)}, {"byte_len", bytes.size()}};
    // The whole object is compared, so an extra or missing field fails too. Json is the ordered
    // variant, which makes the order of the keys part of the comparison.
    EXPECT_EQ(*r, want) << c.name;
  }
}

TEST_F(FileCommands, RefusesWhatCannotBeStored) {
  auto empty = make("in/empty.txt", "");
  auto folder = tmp.path() / "in" / "folder.png";
  fs::create_directories(folder);
  auto exact = tmp.path() / "in" / "exact.bin";
  auto over = tmp.path() / "in" / "over.bin";
  // Two files on either side of the limit: exactly 104857600 bytes, and one byte more. Resizing an
  // empty file sets its length without the test having to write that much data.
  for (auto [p, size] : {std::pair{exact, file_io::kPickedFileLimit}, std::pair{over, file_io::kPickedFileLimit + 1}}) {
    TempDir::write(p, "");
    fs::resize_file(p, size);
  }
  auto missing = tmp.path() / "in" / "missing.png";
  // All five are recorded, so each refusal below comes from reading the file and not from the path
  // check.
  for (const auto& p : {empty, folder, exact, over, missing}) picked->record(p);

  struct Case {
    fs::path path;
    std::string error;
    // Failed unless a case says otherwise; of these refusals, only the over-size one has a kind of
    // its own.
    ErrorKind kind = ErrorKind::Failed;  // the page tells an over-size file by it
  };
  const Case cases[] = {
      {empty, "The selected file is empty, so there is nothing to store."},
      {folder, "Could not read file: not a regular file"},
      {over, "File is too large: 104857601 bytes (limit 104857600 bytes)", ErrorKind::TooLarge},
      {missing, "Could not read file: No such file or directory"},
  };
  for (const auto& c : cases) {
    auto r = invoke("read_picked_file", {{"path", c.path.string()}});
    EXPECT_EQ(r, Result<Json>(fail(c.error))) << c.path;
    // The kind is checked besides the message, because the page acts on it rather than on the
    // text.
    if (!r) EXPECT_EQ(kind_name(r.error().kind()), kind_name(c.kind)) << c.path;
  }
  // The largest file accepted, read directly (its 140 MB answer text would only slow the test).
  auto r = file_io::read_picked_file(exact);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->byte_len, file_io::kPickedFileLimit);
  // Base64 turns each started group of 3 bytes into 4 characters: (104857600 + 2) / 3 is 34952534
  // groups, which gives 139810136 characters with padding.
  EXPECT_EQ(r->base64.size(), (file_io::kPickedFileLimit + 2) / 3 * 4);
}

TEST_F(FileCommands, AcceptsOnlyPathsFromADialogOrTheProgramsFolders) {
  auto chosen = make("docs/chosen.txt", "chosen");
  auto other = make("docs/other.txt", "other");
  auto acquisition = tmp.path() / "xray";
  auto in_acq = make("xray/img.png", "png");
  auto nested = make("xray/sub/deep.png", "deep");
  auto outside = make("secret/key.txt", "secret");
  fs::create_symlink(outside, acquisition / "escape.png");
  auto backups = tmp.path() / "backups";
  auto backup = make("backups/kalvoro_backup_1.db", "db");
  // The one file recorded here. Its neighbour other.txt and the docs folder around it must stay
  // refused, so picking a file opens neither its siblings nor its parent.
  picked->record(chosen);
  register_acquisition_folder(*app, acquisition.string());
  register_backups_folder(*app, backups);
  struct Case {
    fs::path path;
    bool allowed;
  };
  // The "." case shows that a different spelling of a picked path still matches. Registered
  // folders cover files at any depth, but a path has to be inside them after ".." and links are
  // followed, and it has to be absolute.
  const Case cases[] = {
      {chosen, true},
      {tmp.path() / "docs" / "." / "chosen.txt", true},
      {other, false},
      {tmp.path() / "docs", false},
      {in_acq, true},
      {nested, true},
      {backup, true},
      {acquisition / ".." / "secret" / "key.txt", false},
      {acquisition / "escape.png", false},  // a link out of the folder
      {outside, false},
      {"docs/chosen.txt", false},           // relative
      {"/etc/passwd", false},
  };
  for (const auto& c : cases) {
    auto r = invoke("read_picked_file", {{"path", c.path.string()}});
    if (c.allowed) {
      EXPECT_TRUE(r.has_value()) << c.path << ": " << r.error();
    } else {
      // Every refusal gives the same text, whether the path is relative, a folder, a link leading
      // out or a file nobody picked.
      EXPECT_EQ(r, Result<Json>(fail("This file was not chosen in a file dialog."))) << c.path;
    }
  }
  // A picked folder lets its files be read and listed.
  auto picked_folder = tmp.path() / "picked-folder";
  make("picked-folder/p.jpg", "jpg");
  picked->record(picked_folder);
  EXPECT_TRUE(invoke("read_picked_file", {{"path", (picked_folder / "p.jpg").string()}}).has_value());
  EXPECT_TRUE(invoke("list_acquisition_images", {{"folder", picked_folder.string()}, {"sinceMs", nullptr}}).has_value());
  EXPECT_TRUE(invoke("list_acquisition_images", {{"folder", acquisition.string()}, {"sinceMs", nullptr}}).has_value());
  // Listing goes through the same check as reading, so an unregistered folder is refused with the
  // same sentence.
  EXPECT_EQ(invoke("list_acquisition_images", {{"folder", (tmp.path() / "secret").string()}, {"sinceMs", nullptr}}),
            Result<Json>(fail("This file was not chosen in a file dialog.")));
}

TEST_F(FileCommands, WritesExportsWholeToASavePath) {
  auto target = tmp.path() / "exports" / "report.csv";
  fs::create_directories(target.parent_path());
  // The target does not exist yet. A path for saving is recorded before there is a file, and it is
  // recorded for writing, which is kept apart from the permission to read.
  picked->record(target, PickedFor::Writing);
  EXPECT_EQ(invoke("write_text_file_to_path", {{"path", target.string()}, {"contents", "a,b\n1,ñ\n"}}), Result<Json>(nullptr));
  EXPECT_EQ(TempDir::read(target), "a,b\n1,ñ\n");
  // A second export replaces the first whole and keeps the file's mode.
  fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read, fs::perm_options::replace);
  EXPECT_EQ(invoke("write_text_file_to_path", {{"path", target.string()}, {"contents", "x"}}), Result<Json>(nullptr));
  EXPECT_EQ(TempDir::read(target), "x");
  // Mode 0640 was set between the two exports. An export that put a new file in place without
  // carrying the mode over would fail here.
  EXPECT_EQ(fs::status(target).permissions(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  // One entry in the folder means that writing left no temporary file beside the report.
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(target.parent_path())) ++files;
  EXPECT_EQ(files, 1u);

  auto nowhere = tmp.path() / "no-such-folder" / "out.txt";
  // Recorded on purpose, so the path check passes and the error comes from the write itself. The
  // missing parent folder is not created.
  picked->record(nowhere, PickedFor::Writing);
  EXPECT_EQ(invoke("write_text_file_to_path", {{"path", nowhere.string()}, {"contents", "x"}}),
            Result<Json>(fail("Could not write file: No such file or directory")));
  auto unpicked = tmp.path() / "exports" / "other.csv";
  EXPECT_EQ(invoke("write_text_file_to_path", {{"path", unpicked.string()}, {"contents", "x"}}),
            Result<Json>(fail("This file was not chosen in a file dialog.")));
  // A refused write must not leave even an empty file behind.
  EXPECT_FALSE(fs::exists(unpicked));
  // The contents argument is left out altogether. The error has to name both the argument and the
  // command, and just that fragment is matched.
  auto bad = call(*gateway, "write_text_file_to_path", Json{{"path", target.string()}}.dump());
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().find("invalid args `contents` for command `write_text_file_to_path`"), std::string::npos) << bad.error();
}

TEST_F(FileCommands, ListsAcquisitionImagesNewestFirst) {
  auto folder = tmp.path() / "acq";
  // The folder is recorded before it exists; the files made below create it.
  picked->record(folder);
  struct File {
    std::string name;
    std::int64_t ms;
  };
  // a.png and b.PNG share a time, so their order must come from the name. The .tif, .gif and .txt
  // files carry the newest time of all and would head the list if their types were accepted.
  const File files[] = {{"b.PNG", 1'700'000'000'000}, {"a.png", 1'700'000'000'000}, {"c.jpg", 1'700'000'500'250},
                        {"d.jpeg", 1'600'000'000'000}, {"scan.tif", 1'800'000'000'000}, {"scan.gif", 1'800'000'000'000},
                        {"notes.txt", 1'800'000'000'000}};
  for (const auto& f : files) set_mtime(make("acq/" + f.name, f.name), f.ms);
  // A directory and a link, both with image names: neither may be listed, and the file inside the
  // directory must not show up through it.
  fs::create_directories(folder / "sub.png");
  fs::create_symlink(folder / "a.png", folder / "link.png");
  make("acq/sub.png/inner.png", "x");

  // Each file holds its own name as its contents, so its expected size is the length of the name:
  // 5 for c.jpg.
  auto entry = [&](const std::string& name, std::int64_t ms) {
    return Json{{"path", (folder / name).string()}, {"file_name", name}, {"modified_ms", ms}, {"size_bytes", name.size()}};
  };
  auto all = invoke("list_acquisition_images", {{"folder", folder.string()}, {"sinceMs", nullptr}});
  ASSERT_TRUE(all.has_value()) << all.error();
  EXPECT_EQ(*all, Json::array({entry("c.jpg", 1'700'000'500'250), entry("a.png", 1'700'000'000'000),
                               entry("b.PNG", 1'700'000'000'000), entry("d.jpeg", 1'600'000'000'000)}));
  // The bound is inclusive: a.png and b.PNG lie exactly on it and stay, c.jpg is newer, and d.jpeg
  // drops out, which leaves 3.
  auto since = invoke("list_acquisition_images", {{"folder", folder.string()}, {"sinceMs", 1'700'000'000'000}});
  ASSERT_TRUE(since.has_value());
  EXPECT_EQ(since->size(), 3u);
  // Leaving sinceMs out means the same as passing null.
  auto absent = invoke("list_acquisition_images", {{"folder", folder.string()}});
  EXPECT_EQ(absent, all);

  auto empty = tmp.path() / "empty";
  fs::create_directories(empty);
  auto gone = tmp.path() / "gone";
  picked->record(empty);
  // Recorded but not created, so the answer is a read error; the empty folder beside it is a
  // success with an empty list.
  picked->record(gone);
  EXPECT_EQ(invoke("list_acquisition_images", {{"folder", empty.string()}, {"sinceMs", nullptr}}), Result<Json>(Json::array()));
  EXPECT_EQ(invoke("list_acquisition_images", {{"folder", gone.string()}, {"sinceMs", nullptr}}),
            Result<Json>(fail("Could not read acquisition folder: No such file or directory")));
  // A value of the wrong type is refused by argument name, not treated as if no bound had been
  // given.
  auto bad = call(*gateway, "list_acquisition_images", Json{{"folder", folder.string()}, {"sinceMs", "soon"}}.dump());
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().find("invalid args `sinceMs`"), std::string::npos) << bad.error();
}

// Paths that try to leave the folders the rules allow, through links and "..": each is judged where
// the system would really go, and nothing outside is read, listed or written.
TEST_F(FileCommands, HostilePathsStayInsideTheAllowedFolders) {
  const fs::path t = tmp.path();
  make("outside/secret.txt", "secret");
  make("outside/secret.png", "secret-png");
  make("outside/sub/x.png", "x");
  make("outside/out.csv", "untouched");
  const fs::path picked_dir = t / "picked";
  make("picked/ok.png", "ok");
  make("picked/sub/in.png", "in");
  // This link makes ".." ambiguous. As text, picked/dirlink/../secret.txt shortens to
  // picked/secret.txt, but the system follows the link first and ends at outside/secret.txt.
  // Judging the text alone would let it through.
  fs::create_directory_symlink(t / "outside" / "sub", picked_dir / "dirlink");
  fs::create_symlink(t / "outside" / "secret.png", picked_dir / "filelink.png");
  fs::create_directory_symlink(picked_dir / "dirlink", picked_dir / "nested");  // a link to a link
  fs::create_directory_symlink(picked_dir / "sub", picked_dir / "inner");       // stays inside
  // Recorded without a purpose, which covers reading and listing but not writing: the table
  // expects a write to ok.png in this folder to be refused.
  picked->record(picked_dir);
  const fs::path acq = t / "acq";
  make("acq/a.png", "a");
  fs::create_directory_symlink(t / "outside" / "sub", acq / "dirlink");
  register_acquisition_folder(*app, acq.string());
  const fs::path save = t / "save";
  fs::create_directories(save);
  fs::create_directory_symlink(t / "outside" / "sub", save / "dirlink");
  fs::create_symlink(t / "outside" / "secret.txt", save / "linked.csv");
  // Just two files are recorded for writing, not the save folder, so save/dirlink/../out.csv must
  // not pass for the recorded save/out.csv that it resembles as text.
  picked->record(save / "out.csv", PickedFor::Writing);
  picked->record(save / "linked.csv", PickedFor::Writing);  // the save dialog handed back a link

  struct Case {
    std::string cmd;
    fs::path path;
    bool allowed;
  };
  // Every refused path is built to reach something that exists outside or was allowed for another
  // purpose, so a check that slipped would show up as a successful answer. The cases run in order:
  // reading linked.csv is tried while it is still a link, before the write replaces it.
  const Case cases[] = {
      {"read_picked_file", picked_dir / "ok.png", true},
      {"read_picked_file", picked_dir / "inner" / "in.png", true},
      {"read_picked_file", picked_dir / "dirlink" / ".." / "secret.txt", false},
      {"read_picked_file", picked_dir / "nested" / ".." / "secret.txt", false},
      {"read_picked_file", picked_dir / "nested" / "x.png", false},
      {"read_picked_file", picked_dir / "filelink.png", false},
      {"read_picked_file", picked_dir / ".." / "outside" / "secret.txt", false},
      {"read_picked_file", acq / "a.png", true},
      {"read_picked_file", acq / "dirlink" / ".." / "secret.png", false},
      {"read_picked_file", acq / "dirlink" / "x.png", false},
      {"read_picked_file", save / "linked.csv", false},  // picked for writing only
      {"list_acquisition_images", picked_dir, true},
      {"list_acquisition_images", acq, true},
      {"list_acquisition_images", picked_dir / "dirlink" / "..", false},
      {"list_acquisition_images", picked_dir / "nested", false},
      {"list_acquisition_images", picked_dir / "inner", false},  // only the picked folder itself
      {"list_acquisition_images", acq / "dirlink", false},
      {"write_text_file_to_path", save / "out.csv", true},
      {"write_text_file_to_path", save / "dirlink" / ".." / "out.csv", false},
      {"write_text_file_to_path", save / "linked.csv", true},  // replaces the link, not its target
      {"write_text_file_to_path", picked_dir / "ok.png", false},
      {"write_text_file_to_path", picked_dir / "dirlink" / ".." / "out.csv", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmd + " " + c.path.string());
    // Each command gets its own argument shape; whatever is neither a read nor a listing is taken
    // to be a write.
    Json args = c.cmd == "read_picked_file"          ? Json{{"path", c.path.string()}}
                : c.cmd == "list_acquisition_images" ? Json{{"folder", c.path.string()}, {"sinceMs", nullptr}}
                                                     : Json{{"path", c.path.string()}, {"contents", "written"}};
    auto r = invoke(c.cmd, args);
    if (!c.allowed) {
      EXPECT_EQ(r, Result<Json>(fail("This file was not chosen in a file dialog.")));
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error();
    if (c.cmd == "list_acquisition_images") {
      for (const auto& image : *r) EXPECT_NE(image["file_name"], "filelink.png");
      // Both allowed folders hold exactly one plain image at their top level, ok.png and a.png.
      // Links and subfolders add nothing to the list.
      EXPECT_EQ(r->size(), 1u);
    }
  }
  // What lies outside is as it was; the allowed writes landed where they were pointed.
  EXPECT_EQ(TempDir::read(t / "outside" / "secret.txt"), "secret");
  // This is the file that dirlink/../out.csv really leads to, both from the save folder and from
  // the picked one.
  EXPECT_EQ(TempDir::read(t / "outside" / "out.csv"), "untouched");
  EXPECT_FALSE(fs::exists(t / "outside" / "sub" / "out.csv"));
  EXPECT_EQ(TempDir::read(save / "out.csv"), "written");
  // The write put a regular file where the link was. Together with the unchanged secret.txt above,
  // this shows that it did not go through the link.
  EXPECT_FALSE(fs::is_symlink(save / "linked.csv"));
  EXPECT_EQ(TempDir::read(save / "linked.csv"), "written");
}

// The acquisition folder and the backups folder hold for a new run once registered again, as the
// program does at every start.
TEST_F(FileCommands, ProgramFoldersAreReadableWithoutADialog) {
  auto image = make("scans/today.png", "png");
  auto backup = make("data/backups/kalvoro_backup_1.db", "db");
  // Refused while no folder is registered, so the successes below are due to the registration
  // alone.
  EXPECT_EQ(invoke("read_picked_file", {{"path", image.string()}}),
            Result<Json>(fail("This file was not chosen in a file dialog.")));
  register_acquisition_folder(*app, (tmp.path() / "scans").string());
  register_backups_folder(*app, tmp.path() / "data" / "backups");
  EXPECT_TRUE(invoke("read_picked_file", {{"path", image.string()}}).has_value());
  EXPECT_TRUE(invoke("read_picked_file", {{"path", backup.string()}}).has_value());
  EXPECT_TRUE(invoke("list_acquisition_images", {{"folder", (tmp.path() / "scans").string()}, {"sinceMs", nullptr}}));
  // Changed, cleared, or set to something that is no folder path: the old one no longer counts.
  for (const std::optional<std::string>& next : {std::optional<std::string>("relative/scans"), std::optional<std::string>(""),
                                               std::optional<std::string>()}) {
    register_acquisition_folder(*app, next);
    EXPECT_EQ(invoke("read_picked_file", {{"path", image.string()}}),
              Result<Json>(fail("This file was not chosen in a file dialog.")));
  }
}

// The program registers its folders when it starts: after a restart, the acquisition folder saved
// in the workstation's branding and the backups folder are readable without a dialog again.
TEST(FileFolders, RegisteredAgainAtEveryStart) {
  TempDir tmp;
  // An empty optional marks a variable that was not set, as distinct from one set to an empty
  // text, so each can be put back exactly. The values are copied because a pointer from getenv may
  // not survive a later setenv.
  std::map<std::string, std::optional<std::string>> saved;
  for (const char* name : {"XDG_DATA_HOME", "XDG_STATE_HOME", "TMPDIR", "KALVORO_KEYRING_MEMORY"}) {
    const char* v = std::getenv(name);
    saved[name] = v ? std::optional<std::string>(v) : std::nullopt;
  }
  ::setenv("XDG_DATA_HOME", (tmp.path() / "data").c_str(), 1);
  ::setenv("XDG_STATE_HOME", (tmp.path() / "state").c_str(), 1);
  ::setenv("TMPDIR", tmp.path().c_str(), 1);
  ::setenv("KALVORO_KEYRING_MEMORY", "1", 1);
  const fs::path scans = tmp.path() / "scans";
  // The comma operator creates the folder first and then yields the file path to write to.
  TempDir::write((fs::create_directories(scans), scans / "today.png"), "png");

  // One program start: a host with its own app handle, followed by the startup task. It reads the
  // environment set above, so both starts work on the same data directory.
  const auto start = [](std::ostream& err) {
    Host host = make_host(std::make_shared<AppHandle>(), std::make_shared<NullEventSink>(), err);
    EXPECT_TRUE(startup_task_for(host).initialise());
    return host;
  };
  std::ostringstream err;
  {
    // The first run exists to save the acquisition folder in the branding. It never picks or
    // registers the folder itself, so the second run can learn of it from the stored data alone.
    Host first = start(err);
    auto pool = first.app->try_state<db::DatabasePool>()->take();
    ASSERT_TRUE(pool);
    auto conn = (*pool)->acquire();
    ASSERT_TRUE(conn);
    auto branding = db::branding::default_branding();
    branding.acquisition_folder = scans.string();
    ASSERT_TRUE(db::branding::upsert_branding(conn->get(), branding, "2026-01-01T00:00:00+00:00"));
    // The connection goes back to its pool and the runtime stops before the second host opens the
    // same database.
    conn->release();
    first.runtime->shutdown();
  }
  Host second = start(err);
  // The path is taken from the second host's own context, so the file lands in the backups folder
  // which that start is expected to have registered.
  const fs::path backup = second.context->paths.data_dir / "backups" / "kalvoro_backup_1.db";
  TempDir::write((fs::create_directories(backup.parent_path()), backup), "db");
  const auto answer = [&](const std::string& cmd, const Json& args) { return call(*second.gateway, cmd, args.dump()); };
  auto listed = answer("list_acquisition_images", {{"folder", scans.string()}, {"sinceMs", nullptr}});
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_NE(listed->find("today.png"), std::string::npos);
  EXPECT_TRUE(answer("read_picked_file", {{"path", (scans / "today.png").string()}})) << err.str();
  EXPECT_TRUE(answer("read_picked_file", {{"path", backup.string()}}));
  // A path outside both folders is still refused, so the restart did not simply open everything.
  EXPECT_EQ(answer("read_picked_file", {{"path", (tmp.path() / "elsewhere.png").string()}}),
            Result<std::string>(fail("This file was not chosen in a file dialog.")));
  second.runtime->shutdown();
  // The environment belongs to the whole process, so later tests would otherwise inherit these
  // directories. The runtime is shut down first.
  for (const auto& [name, value] : saved) {
    if (value) ::setenv(name.c_str(), value->c_str(), 1); else ::unsetenv(name.c_str());
  }
}

TEST_F(FileCommands, ReadsThroughALinkThatWasPicked) {
  auto target = make("real/photo.png", "png-bytes");
  auto link = tmp.path() / "link-to-photo.png";
  fs::create_symlink(target, link);
  // The link itself is what was picked, so following it to a file that was not recorded is
  // allowed, in contrast to a link lying inside a picked folder and leading out of it.
  picked->record(link);
  auto r = invoke("read_picked_file", {{"path", link.string()}});
  ASSERT_TRUE(r.has_value()) << r.error();
  // The name is the link's, as the user saw it, while the 9 bytes are those of "png-bytes" in the
  // target.
  EXPECT_EQ((*r)["file_name"], "link-to-photo.png");
  EXPECT_EQ((*r)["byte_len"], 9);
}

}  // namespace
}  // namespace kalvoro::main
