// The program's layers point one way (tools/layers.txt): every file under src/ has a layer, no file
// includes one of a higher layer, a domain includes another domain only where the layer file allows
// it, the allowed arrows between domains form no loop, and no two files include each other through
// a loop (a file and its header counted as one).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace kalvoro {
namespace {

namespace fs = std::filesystem;

struct Rules {
  std::vector<std::string> layers;                   // lowest first
  std::vector<std::pair<std::string, int>> paths;    // path prefix, layer
  std::set<std::pair<std::string, std::string>> allowed;  // domain -> domain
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
    std::string kind;
    words >> kind;
    if (kind == "layer") {
      std::string name, path;
      words >> name;
      rules.layers.push_back(name);
      bool any = false;
      while (words >> path) {
        rules.paths.emplace_back(path, static_cast<int>(rules.layers.size()) - 1);
        any = true;
      }
      if (!any) rules.problems.push_back("a layer without a path: " + line);
    } else if (kind == "allow") {
      std::string from, arrow, to, why;
      words >> from >> arrow >> to;
      std::getline(words, why);
      if (arrow != "->" || to.empty() || why.find_first_not_of(' ') == std::string::npos)
        rules.problems.push_back("an allow line names two domains and why: " + line);
      else
        rules.allowed.emplace(from, to);
    } else {
      rules.problems.push_back("not a rule: " + line);
    }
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

// "src/domains/billing/x.cpp" -> "billing"
std::optional<std::string> domain_of(const std::string& path) {
  static const std::string prefix = "src/domains/";
  if (!path.starts_with(prefix)) return std::nullopt;
  auto slash = path.find('/', prefix.size());
  if (slash == std::string::npos) return std::nullopt;
  return path.substr(prefix.size(), slash - prefix.size());
}

// "src/a/b.cpp" and "src/a/b.hpp" are one unit, "src/a/b".
std::string unit_of(const std::string& path) { return path.substr(0, path.rfind('.')); }

struct Includes {
  std::vector<std::string> files;                               // sorted, relative to the root
  std::map<std::string, std::vector<std::string>> includes;     // file -> files under src/ it includes
};

Includes read_includes(const fs::path& root) {
  Includes out;
  const std::regex include(R"re(^\s*#\s*include\s*"([^"]+)")re");
  for (const auto& entry : fs::recursive_directory_iterator(root / "src")) {
    const auto ext = entry.path().extension();
    if (entry.is_regular_file() && (ext == ".cpp" || ext == ".hpp" || ext == ".inc"))
      out.files.push_back(fs::relative(entry.path(), root).generic_string());
  }
  std::sort(out.files.begin(), out.files.end());
  for (const auto& name : out.files) {
    std::ifstream in(root / name);
    std::string line;
    auto& targets = out.includes[name];
    while (std::getline(in, line)) {
      std::smatch m;
      if (!std::regex_search(line, m, include)) continue;
      const std::string target = "src/" + m[1].str();
      if (fs::exists(root / target)) targets.push_back(target);  // else a system or generated header
    }
  }
  return out;
}

// Every arrow against the rules, as "<file>: ..." lines.
std::vector<std::string> layer_violations(const fs::path& root, const Rules& rules) {
  std::vector<std::string> out = rules.problems;
  const auto inc = read_includes(root);
  for (const auto& name : inc.files) {
    const auto from = layer_of(rules, name);
    if (!from) {
      out.push_back(name + ": has no layer");
      continue;
    }
    for (const auto& target : inc.includes.at(name)) {
      const auto to = layer_of(rules, target);
      if (!to) continue;  // reported as the target's own line
      if (*to > *from) {
        out.push_back(name + ": includes " + target + " (" + rules.layers[*to] + ", above " + rules.layers[*from] + ")");
        continue;
      }
      const auto a = domain_of(name), b = domain_of(target);
      if (a && b && *a != *b && !rules.allowed.contains({*a, *b}))
        out.push_back(name + ": includes " + target + " (domain " + *a + " may not include " + *b + ")");
    }
  }
  return out;
}

// Loops among units of the include graph, and among the allowed domain arrows, one line each.
std::vector<std::string> loops(const fs::path& root, const Rules& rules) {
  std::map<std::string, std::set<std::string>> graph;
  const auto inc = read_includes(root);
  for (const auto& [file, targets] : inc.includes)
    for (const auto& t : targets)
      if (unit_of(t) != unit_of(file)) graph[unit_of(file)].insert(unit_of(t));
  for (const auto& [a, b] : rules.allowed) graph["domain " + a].insert("domain " + b);

  // Tarjan's strongly connected components; a component of more than one node is a loop.
  std::map<std::string, int> index, low;
  std::set<std::string> on_stack;
  std::vector<std::string> stack, out;
  int next = 0;
  std::function<void(const std::string&)> visit = [&](const std::string& v) {
    index[v] = low[v] = next++;
    stack.push_back(v);
    on_stack.insert(v);
    for (const auto& w : graph[v]) {
      if (!index.contains(w)) {
        visit(w);
        low[v] = std::min(low[v], low[w]);
      } else if (on_stack.contains(w)) {
        low[v] = std::min(low[v], index[w]);
      }
    }
    if (low[v] != index[v]) return;
    std::vector<std::string> component;
    for (;;) {
      auto w = stack.back();
      stack.pop_back();
      on_stack.erase(w);
      component.push_back(w);
      if (w == v) break;
    }
    if (component.size() < 2) return;
    std::sort(component.begin(), component.end());
    std::string line = "loop:";
    for (const auto& c : component) line += " " + c;
    out.push_back(line);
  };
  std::vector<std::string> nodes;
  for (const auto& [v, _] : graph) nodes.push_back(v);
  for (const auto& v : nodes)
    if (!index.contains(v)) visit(v);
  std::sort(out.begin(), out.end());
  return out;
}

TEST(Layers, NoFileIncludesALayerAboveItsOwnOrADomainItMayNotUse) {
  const fs::path root = KALVORO_SOURCE_DIR;
  for (const auto& line : layer_violations(root, read_rules(root / "tools/layers.txt"))) ADD_FAILURE() << line;
}

TEST(Layers, NoFilesAndNoDomainsIncludeEachOtherInALoop) {
  const fs::path root = KALVORO_SOURCE_DIR;
  for (const auto& line : loops(root, read_rules(root / "tools/layers.txt"))) ADD_FAILURE() << line;
}

TEST(Layers, EveryDomainFolderHasAModule) {
  const fs::path root = KALVORO_SOURCE_DIR;
  std::vector<std::string> missing;
  for (const auto& entry : fs::directory_iterator(root / "src/domains"))
    if (entry.is_directory() && !fs::exists(entry.path() / "module.cpp"))
      missing.push_back(entry.path().filename().string());
  EXPECT_EQ(missing, std::vector<std::string>{});
}

struct Tree {
  testing::TempDir dir;
  fs::path root() const { return dir.path(); }
  void write(const std::string& name, const std::string& text) {
    fs::create_directories((root() / name).parent_path());
    std::ofstream(root() / name) << text;
  }
};

TEST(Layers, UpwardIncludesUnlistedFilesAndUnallowedDomainsAreReported) {
  Tree t;
  t.write("rules.txt",
          "layer core src/core/\nlayer store src/store/\nlayer replication src/replication/\n"
          "layer domains src/domains/\nlayer app src/app/\nallow billing -> patients  invoices name the patient\n");
  t.write("src/core/ids.hpp", "#pragma once\n");
  t.write("src/store/sqlite.hpp", "#include \"core/ids.hpp\"\n");
  t.write("src/store/pool.cpp", "#include <vector>\n  #  include \"domains/patients/patients.hpp\"  // upward\n");
  t.write("src/domains/patients/patients.hpp", "#include \"store/sqlite.hpp\"\n");
  t.write("src/domains/billing/billing.cpp", "#include \"domains/patients/patients.hpp\"\n");
  t.write("src/domains/patients/patients.cpp", "#include \"domains/billing/billing.hpp\"\n");
  t.write("src/domains/billing/billing.hpp", "#pragma once\n");
  t.write("src/replication/apply.cpp", "#include \"domains/billing/billing.hpp\"\n#include \"store/sqlite.hpp\"\n");
  t.write("src/app/main.cpp", "#include \"domains/billing/billing.hpp\"\n");
  t.write("src/chat/rooms.cpp", "#include \"core/ids.hpp\"\n");
  EXPECT_EQ(layer_violations(t.root(), read_rules(t.root() / "rules.txt")),
            (std::vector<std::string>{
                "src/chat/rooms.cpp: has no layer",
                "src/domains/patients/patients.cpp: includes src/domains/billing/billing.hpp (domain patients may "
                "not include billing)",
                "src/replication/apply.cpp: includes src/domains/billing/billing.hpp (domains, above replication)",
                "src/store/pool.cpp: includes src/domains/patients/patients.hpp (domains, above store)"}));
}

TEST(Layers, LoopsBetweenFilesAndBetweenAllowedDomainsAreReported) {
  Tree t;
  t.write("rules.txt",
          "layer domains src/domains/\nallow a -> b  one way\nallow b -> c  another\nallow c -> a  and back\n"
          "broken line\nallow a b\n");
  t.write("src/domains/a/x.hpp", "#pragma once\n");
  t.write("src/domains/a/x.cpp", "#include \"domains/a/x.hpp\"\n#include \"domains/a/y.hpp\"\n");
  t.write("src/domains/a/y.hpp", "#pragma once\n");
  t.write("src/domains/a/y.cpp", "#include \"domains/a/y.hpp\"\n#include \"domains/a/x.hpp\"\n");
  t.write("src/domains/a/z.cpp", "#include \"domains/a/x.hpp\"\n");
  const auto rules = read_rules(t.root() / "rules.txt");
  EXPECT_EQ(rules.problems, (std::vector<std::string>{"not a rule: broken line",
                                                      "an allow line names two domains and why: allow a b"}));
  EXPECT_EQ(loops(t.root(), rules),
            (std::vector<std::string>{"loop: domain a domain b domain c", "loop: src/domains/a/x src/domains/a/y"}));
}

}  // namespace
}  // namespace kalvoro
