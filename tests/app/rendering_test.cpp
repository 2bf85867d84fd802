// The window draws on the CPU where the machine offers no GPU render node it may open.
#include "app/rendering.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "support/temp_dir.hpp"

namespace kalvoro::main {
namespace {

namespace fs = std::filesystem;

TEST(Rendering, OnlyARenderNodeThisProcessMayOpenCountsAsAGpu) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, fs::perms>> nodes;  // created in the folder
    bool folder = true;
    bool lacks;
  };
  const auto rw = fs::perms::owner_read | fs::perms::owner_write;
  const Case cases[] = {
      {"no folder (a virtual machine, a container)", {}, false, true},
      {"an empty folder", {}, true, true},
      {"a display card without a render node", {{"card0", rw}}, true, true},
      {"a render node", {{"card0", rw}, {"renderD128", rw}}, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir tmp;
    const fs::path dri = tmp.path() / "dri";
    if (c.folder) fs::create_directories(dri);
    for (const auto& [name, perms] : c.nodes) {
      std::ofstream(dri / name).put('\0');
      fs::permissions(dri / name, perms);
    }
    EXPECT_EQ(lacks_render_node(dri), c.lacks);
  }
}

}  // namespace
}  // namespace kalvoro::main
