// The build's layers point one way: core <- db <- features <- commands <- shell (tools/layers.txt).
// Every file under src/ has a layer, and no file includes one of a higher layer.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace kalvoro {
namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 5> kLayers{"core", "db", "features", "commands", "shell"};

struct Rules {
  std::vector<std::pair<std::string, int>> paths;  // path prefix, layer
  std::vector<std::string> problems;
};

Rules read_rules(const fs::path& file) {
  Rules rules;
  std::ifstream in(file);
  if (!in) rules.problems.push_back("cannot read " + file.string());
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream words(line);
    std::string layer, path;
    words >> layer >> path;
    auto it = std::find(kLayers.begin(), kLayers.end(), layer);
    if (it == kLayers.end() || path.empty()) {
      rules.problems.push_back("not a rule: " + line);
      continue;
    }
    rules.paths.emplace_back(path, static_cast<int>(it - kLayers.begin()));
  }
  return rules;
}

std::optional<int> layer_of(const Rules& rules, const std::string& path) {
  std::optional<int> layer;
  std::size_t longest = 0;
  for (const auto& [prefix, l] : rules.paths) {
    if (path.starts_with(prefix) && prefix.size() >= longest) {
      longest = prefix.size();
      layer = l;
    }
  }
  return layer;
}

// Every upward include and every file without a layer, as "<file>: ..." lines.
std::vector<std::string> layer_violations(const fs::path& root, const Rules& rules) {
  std::vector<std::string> out = rules.problems;
  const std::regex include(R"re(^\s*#\s*include\s*"([^"]+)")re");
  std::vector<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(root / "src")) {
    const auto ext = entry.path().extension();
    if (entry.is_regular_file() && (ext == ".cpp" || ext == ".hpp" || ext == ".inc")) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  for (const auto& file : files) {
    const std::string name = fs::relative(file, root).generic_string();
    const auto from = layer_of(rules, name);
    if (!from) {
      out.push_back(name + ": has no layer");
      continue;
    }
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
      std::smatch m;
      if (!std::regex_search(line, m, include)) continue;
      const std::string target = "src/" + m[1].str();
      if (!fs::exists(root / target)) continue;  // a header beside the file or a generated one
      const auto to = layer_of(rules, target);
      if (to && *to > *from)
        out.push_back(name + ": includes " + target + " (" + std::string(kLayers[*to]) + ", above " +
                      std::string(kLayers[*from]) + ")");
    }
  }
  return out;
}

TEST(Layers, NoFileIncludesALayerAboveItsOwn) {
  const fs::path root = KALVORO_SOURCE_DIR;
  EXPECT_EQ(layer_violations(root, read_rules(root / "tools/layers.txt")), std::vector<std::string>{});
}

TEST(Layers, AnUpwardIncludeOrAnUnlistedFolderIsReported) {
  testing::TempDir dir;
  const fs::path root = dir.path();
  auto write = [&](const std::string& name, const std::string& text) {
    fs::create_directories((root / name).parent_path());
    std::ofstream(root / name) << text;
  };
  write("rules.txt", "core src/core/\ndb src/db/\nfeatures src/db/patients.\ncommands src/main/\n");
  write("src/core/ids.hpp", "#pragma once\n");
  write("src/db/sqlite.hpp", "#include \"core/ids.hpp\"\n");
  write("src/db/patients.hpp", "#include \"db/sqlite.hpp\"\n");
  write("src/db/pool.cpp", "#include <vector>\n  #  include \"db/patients.hpp\"  // upward\n");
  write("src/core/json.cpp", "#include \"main/gateway.hpp\"\n");
  write("src/main/gateway.hpp", "#include \"db/patients.hpp\"\n");
  write("src/chat/rooms.cpp", "#include \"core/ids.hpp\"\n");
  EXPECT_EQ(layer_violations(root, read_rules(root / "rules.txt")),
            (std::vector<std::string>{"src/chat/rooms.cpp: has no layer",
                                      "src/core/json.cpp: includes src/main/gateway.hpp (commands, above core)",
                                      "src/db/pool.cpp: includes src/db/patients.hpp (features, above db)"}));
}

}  // namespace
}  // namespace kalvoro
