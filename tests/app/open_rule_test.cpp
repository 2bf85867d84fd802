// What the page may hand to the desktop opener: web, mail, phone and message addresses, and only
// ordinary files inside this user's attachments folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "app/open_rule.hpp"

namespace kalvoro::main {
namespace {

namespace fs = std::filesystem;

// Builds a small attachments folder on disk and asks check_open_target about addresses and paths
// measured against it. SetUp writes plain documents next to files meant to be refused, and
// TearDown removes the whole tree, so the tests share a layout but no state. The table test
// compares whether a request is allowed, then looks closer at the kind, value and error text of
// single answers. The last test turns to the folder itself, given as a symbolic link or missing.
class OpenRule : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time out of one another's folder;
    // the removal below clears what an earlier process with the same id may have left.
    root_ = fs::temp_directory_path() / ("kalvoro-open-test-" + std::to_string(getpid()));
    fs::remove_all(root_);
    dir_ = root_ / "kalvoro-attachments-1000";
    fs::create_directories(dir_);
    fs::permissions(dir_, fs::perms::owner_all);
    write(dir_ / "scan.pdf", "%PDF-1.4");
    write(dir_ / "notes.txt", "hello");
    write(dir_ / "launcher.desktop", "[Desktop Entry]");
    write(dir_ / "tool.sh", "echo hi");
    write(dir_ / "hidden-script.pdf", "#!/bin/sh\necho");
    // The literal is in two parts because the E of ELF is a hexadecimal digit and would otherwise
    // be read into the \x7f escape.
    write(dir_ / "program.bin.pdf", std::string("\x7f" "ELF", 4));
    write(dir_ / "exec.pdf", "%PDF");
    fs::permissions(dir_ / "exec.pdf", fs::perms::owner_exec, fs::perm_options::add);
    write(root_ / "outside.pdf", "%PDF");
    // The target exists and is an ordinary PDF, so a refusal of link.pdf cannot come from a
    // missing file or a bad ending.
    fs::create_symlink(root_ / "outside.pdf", dir_ / "link.pdf");
  }
  void TearDown() override { fs::remove_all(root_); }
  static void write(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }

  fs::path root_, dir_;
};

TEST_F(OpenRule, AddressesAndFiles) {
  struct Case {
    std::string request;
    bool allowed;
  };
  const Case cases[] = {
      {"https://talmerin.com/help", true},
      {"http://example.org", true},
      {"HTTPS://Example.org/x", true},
      {"mailto:front-desk@clinic.mx", true},
      {"tel:+525512345678", true},
      {"sms:+525512345678", true},
      {"https://", false},
      {"http:///etc/passwd", false},
      {"mailto:", false},
      {"javascript:alert(1)//kalvoro-attachments", false},
      {"C:\\Users\\x\\kalvoro-attachments\\a.pdf", false},
      {"file:///etc/passwd", false},
      {"/etc/passwd", false},
      {"ftp://example.org/file", false},
      {"smb://server/share", false},
      {"https://ok.example\nInjected", false},
      {"", false},
      {"relative/path.pdf", false},
      {(dir_ / "scan.pdf").string(), true},
      {"file://" + (dir_ / "notes.txt").string(), true},
      {"file://localhost" + (dir_ / "notes.txt").string(), true},
      {"file://" + (dir_ / "sc%61n.pdf").string(), true},
      {(dir_ / ".." / "outside.pdf").string(), false},
      {(dir_ / "link.pdf").string(), false},
      {(dir_ / "launcher.desktop").string(), false},
      {(dir_ / "tool.sh").string(), false},
      {(dir_ / "hidden-script.pdf").string(), false},
      {(dir_ / "program.bin.pdf").string(), false},
      {(dir_ / "exec.pdf").string(), false},
      {(dir_ / "missing.pdf").string(), false},
      {dir_.string(), false},
  };
  for (const auto& c : cases) {
    auto r = check_open_target(c.request, dir_);
    EXPECT_EQ(r.has_value(), c.allowed) << c.request << (r ? std::string() : " -> " + r.error());
  }
  auto file = check_open_target("file://" + (dir_ / "sc%61n.pdf").string(), dir_);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->kind, OpenTarget::Kind::File);
  // The escape %61 is the letter a, so sc%61n.pdf must come back as scan.pdf. The expected side is
  // canonical too, since the temporary folder may itself be reached through a link.
  EXPECT_EQ(file->value, fs::canonical(dir_ / "scan.pdf").string());
  EXPECT_NE(check_open_target((dir_ / "tool.sh").string(), dir_).error().find("save it"), std::string::npos);
}

TEST_F(OpenRule, AttachmentsFolderMustBeARealFolder) {
  auto fake = root_ / "fake-attachments";
  fs::create_symlink(dir_, fake);
  // The same scan.pdf is allowed through dir_ in the table above; here the folder handed in is a
  // link.
  EXPECT_FALSE(check_open_target((fake / "scan.pdf").string(), fake));
  EXPECT_FALSE(check_open_target((dir_ / "scan.pdf").string(), root_ / "missing"));
  EXPECT_EQ(attachments_open_dir().filename(), "kalvoro-attachments-" + std::to_string(geteuid()));
}

}  // namespace
}  // namespace kalvoro::main
