// Every quoted include of the tree against the table of who may include whom in
// docs/architecture.md: a folder includes its own files, those its row names and what those may
// include in turn. The platform's rows are also kept by the build (each part sees only the headers
// of the parts it uses); this check covers the rest of the tree and keeps the table true.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/CaseNames.h"

namespace {

using testcases::PrintTo;

namespace fs = std::filesystem;
const fs::path Root = VORNAL_SOURCE_DIR;

struct TRow {
  std::vector<std::string> Uses;
  bool Any = false;  // tests and benchmarks: any layer
};
using TTable = std::map<std::string, TRow>;  // by folder ("remote/") or file ("package/PackageInfo.h")

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The rows of the section "Who may include whom": | `folder/` (a note) | `other/`, `another/` |
TTable ReadTable() {
  const std::string doc = ReadFile(Root / "docs/architecture.md");
  const auto start = doc.find("\n## Who may include whom");
  if (start == std::string::npos) return {};
  const auto end = doc.find("\n## ", start + 1);
  std::istringstream section(doc.substr(start, end == std::string::npos ? std::string::npos : end - start));
  const std::regex row(R"(^\| `([^`]+)`[^|]*\|([^|]*)\|)"), name("`([^`]+)`");
  TTable table;
  for (std::string line; std::getline(section, line);) {
    std::smatch m;
    if (!std::regex_search(line, m, row)) continue;
    TRow& r = table[m[1]];
    const std::string uses = m[2];
    r.Any = uses.find("any layer") != std::string::npos;
    for (std::sregex_iterator it(uses.begin(), uses.end(), name), last; it != last; ++it) r.Uses.push_back((*it)[1]);
  }
  return table;
}

// The row a file of the tree belongs to: the longest folder or file named that holds it.
std::string RowOf(const TTable& table, const std::string& file) {
  std::string best;
  for (const auto& [key, row] : table)
    if (file.starts_with(key) && key.size() > best.size()) best = key;
  return best;
}

std::set<std::string> Reach(const TTable& table, const std::string& key) {
  std::set<std::string> reach;
  std::vector<std::string> todo{key};
  while (!todo.empty()) {
    const std::string next = todo.back();
    todo.pop_back();
    const auto row = table.find(next);
    if (row == table.end()) continue;
    for (const auto& used : row->second.Uses)
      if (reach.insert(used).second) todo.push_back(used);
  }
  return reach;
}

// Empty when `from` may include `to` (both paths from the top of the tree), else why not.
std::string Refusal(const TTable& table, const std::string& from, const std::string& to) {
  const std::string source = RowOf(table, from), target = RowOf(table, to);
  if (source.empty()) return from + " is in no row of the table";
  if (target.empty()) return to + " is in no row of the table";
  if (source == target || table.at(source).Any || Reach(table, source).contains(target)) return {};
  return from + " includes " + to + ", but " + source + " may not include " + target;
}

// Where the compiler finds a quoted include: beside the file, from the top of the tree, or in the
// sandbox's folder, which its users have on their include path.
std::string Resolve(const fs::path& file, const std::string& include) {
  for (const fs::path& base : {file.parent_path(), Root, Root / "sandbox"})
    if (fs::is_regular_file(base / include))
      return fs::relative(fs::weakly_canonical(base / include), Root).generic_string();
  return {};
}

TEST(Layers, TheTableNamesEveryLayer) {
  const TTable table = ReadTable();
  for (const char* key :
       {"platform/", "platform/ui/", "platform/headless/", "host/", "utils/", "remote/", "consultation/", "recording/",
        "summary/", "package/", "devhost/", "sandbox/", "tests/", "bench/"})
    EXPECT_TRUE(table.contains(key)) << key;
  for (const auto& [key, row] : table)
    for (const auto& used : row.Uses) EXPECT_TRUE(table.contains(used)) << key << " names " << used << ", not a row";
}

TEST(Layers, EveryIncludeIsOneTheTableAllows) {
  const TTable table = ReadTable();
  const std::regex include(R"re(^\s*#\s*include\s*"([^"]+)")re");
  std::vector<std::string> refused;
  int checked = 0;
  for (const auto& top : fs::directory_iterator(Root)) {
    const std::string name = top.path().filename().string();
    if (!top.is_directory() || name.starts_with(".") || name.starts_with("build"))
      continue;  // hidden folders, build trees
    for (const auto& entry : fs::recursive_directory_iterator(top.path())) {
      const std::string ext = entry.path().extension().string();
      if (!entry.is_regular_file() || (ext != ".h" && ext != ".cpp" && ext != ".c")) continue;
      const std::string from = fs::relative(entry.path(), Root).generic_string();
      std::istringstream lines(ReadFile(entry.path()));
      for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        if (!std::regex_search(line, m, include)) continue;
        ++checked;
        const std::string to = Resolve(entry.path(), m[1]);
        const std::string why =
            to.empty() ? from + " includes \"" + m[1].str() + "\", which is not in the tree" : Refusal(table, from, to);
        if (!why.empty()) refused.push_back(why);
      }
    }
  }
  EXPECT_GT(checked, 400);  // the walk found the tree
  std::string all;
  for (const auto& why : refused) all += "\n  " + why;
  EXPECT_TRUE(refused.empty()) << refused.size() << " includes the layers do not allow:" << all;
}

struct TCase {
  const char* Name;
  const char* From;
  const char* To;
  bool Allowed;
};

class LayersRuleTest : public ::testing::TestWithParam<TCase> {};

TEST_P(LayersRuleTest, DecidesAsTheTableSays) {
  const std::string why = Refusal(ReadTable(), GetParam().From, GetParam().To);
  EXPECT_EQ(why.empty(), GetParam().Allowed) << why;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LayersRuleTest,
    ::testing::Values(
        TCase{"BrowserUsesTheForms", "platform/browser/WebView.h", "platform/ui/Controls.h", true},
        TCase{"FormsNeverTheBrowser", "platform/ui/Application.cpp", "platform/browser/WebView.h", false},
        TCase{"BrowserThroughTheFormsToRtti", "platform/browser/WebView.cpp", "platform/rtti/Rtti.h", true},
        TCase{"ProductNeverHeadless", "platform/ui/Controls.cpp", "platform/headless/Headless.h", false},
        TCase{"FormsNeverTheirQtBackend", "platform/ui/Controls.cpp", "platform/ui/qt/QtBackend.h", false},
        TCase{"ServicesInstalledAboveTheForms", "platform/Services.cpp", "platform/ui/Backend.h", true},
        TCase{"ServicesDeclaredBelowThem", "platform/Services.h", "platform/ui/Backend.h", false},
        TCase{"RecordingNeverSummary", "recording/VornalTalvoxSpeech2TextViewFormUnit.cpp",
              "summary/VornalTalvoxSpeech2TextSummarizeFormUnit.h", false},
        TCase{"UtilsNeverRemote", "utils/VornalTalvoxUtilsUnit.cpp", "remote/Remote.h", false},
        TCase{"HostNeverTheForms", "host/ApplicationDBPackage.h", "platform/ui/Controls.h", false},
        TCase{"ReferenceHostOnlyThePackageHeader", "devhost/main.cpp", "package/PackageInfo.h", true},
        TCase{"ReferenceHostNeverTheUnits", "devhost/main.cpp", "recording/VornalTalvoxSpeech2TextViewFormUnit.h",
              false},
        TCase{"SandboxNeverTheModule", "sandbox/Sandbox.cpp", "remote/Remote.h", false},
        TCase{"TestsAnyLayer", "tests/summary/FetchTest.cpp", "platform/headless/Headless.h", true}),
    [](const auto& info) { return std::string(info.param.Name); });

}  // namespace
