// Whether the desktop hands our links to this program, with stand-in "xdg-mime" scripts.
#include "app/sso_handoff.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

namespace kalvoro::main {
namespace {

namespace fs = std::filesystem;

// Runs sso_handoff_available against small shell scripts that answer in place of the desktop's
// query tool. The fixture gives each test a folder, script() writes an executable there, and the
// test puts its path in an SsoHandoffProbe.
class SsoHandoff : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("kalvoro-sso-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A stand-in program that checks its arguments and runs `body`.
  std::string script(const std::string& name, const std::string& body) {
    auto p = dir_ / name;
    // The temporary stream closes at the end of this statement, before the script can be run;
    // Linux refuses to execute a file still open for writing. Wrong arguments make the script exit
    // 3 without output, so the cases expecting true also check the query.
    std::ofstream(p) << "#!/bin/sh\n"
                     << "[ \"$1 $2 $3\" = \"query default x-scheme-handler/kalvoro\" ] || exit 3\n"
                     << body << "\n";
    fs::permissions(p, fs::perms::owner_all);
    return p.string();
  }

  fs::path dir_;
};

TEST_F(SsoHandoff, AnswersFromTheDesktopsHandler) {
  struct Case {
    const char* what;
    std::string body;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"our entry with a newline", "echo kalvoro-handler.desktop", true},
      {"our entry inside other text", "printf 'x;kalvoro-handler.desktop;y'", true},
      {"another program's entry", "echo other-handler.desktop", false},
      {"nothing", "true", false},
      {"nothing and a failure status", "echo oops >&2; exit 4", false},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SsoHandoffProbe probe{script("xdg-mime-" + std::to_string(i++), c.body), fs::path("/opt/app/kalvoro")};
    EXPECT_EQ(sso_handoff_available(probe), c.expected);
  }
}

TEST_F(SsoHandoff, MissingOrHungProgramAnswersTrue) {
  // A tool that cannot be started leaves the question open and counts as true, unlike one that
  // runs and fails, which gave false above.
  EXPECT_TRUE(sso_handoff_available({(dir_ / "absent").string(), fs::path("/opt/app/kalvoro")}));
  EXPECT_TRUE(sso_handoff_available({"kalvoro-no-such-program-on-path", fs::path("/opt/app/kalvoro")}));
  // With exec, sleep takes the shell's place, so the started process itself hangs, for 30 s
  // against a limit of 100 ms.
  SsoHandoffProbe hung{script("xdg-mime-hung", "exec sleep 30"), fs::path("/opt/app/kalvoro"),
                       std::chrono::milliseconds(100)};
  EXPECT_TRUE(sso_handoff_available(hung));
}

TEST_F(SsoHandoff, DefaultsToTheRunningExecutablesName) {
  auto self = fs::read_symlink("/proc/self/exe").filename().string();
  // Without a given path the expected entry is built from the running program's name, here that of
  // the test binary, which is why the kalvoro entry below does not match.
  SsoHandoffProbe probe{script("xdg-mime-self", "echo " + self + "-handler.desktop"), std::nullopt};
  EXPECT_TRUE(sso_handoff_available(probe));
  SsoHandoffProbe other{script("xdg-mime-other", "echo kalvoro-handler.desktop"), std::nullopt};
  EXPECT_FALSE(sso_handoff_available(other));
}

}  // namespace
}  // namespace kalvoro::main
