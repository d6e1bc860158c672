// Fixtures of the reference host's tests: a fresh data folder, and a host on the headless platform.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "devhost/ReferenceHost.h"
#include "tests/support/ModuleFixture.h"

namespace devhosttest {

namespace fs = std::filesystem;

// A folder of its own for one test, removed afterwards.
class TTempDir {
public:
  TTempDir() : FPath(testposix::MakeTempFolder("devhost-", ::testing::TempDir())) {}
  ~TTempDir() {
    std::error_code ec;
    fs::remove_all(FPath, ec);
  }
  const fs::path& Path() const { return FPath; }

private:
  fs::path FPath;
};

inline std::string ReadFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// What under the folder (the folder too) others could read: a folder that is not 0700, a file
// that is not 0600, each with its mode.
inline std::vector<std::string> NotOwnerOnly(const fs::path& folder) {
  std::vector<std::string> found;
  const auto check = [&](const fs::path& p) {
    const auto status = fs::symlink_status(p);
    const auto mode = static_cast<unsigned>(status.permissions()) & 0777u;
    const unsigned wanted = fs::is_directory(status) ? 0700u : 0600u;
    if (mode != wanted) {
      char octal[8];
      std::snprintf(octal, sizeof octal, "%03o", mode);
      found.push_back(p.string() + " " + octal);
    }
  };
  check(folder);
  if (fs::is_directory(folder))
    for (const auto& entry : fs::recursive_directory_iterator(folder)) check(entry.path());
  return found;
}

// Visit numbers that try to break out of the visit lookup's string literal.
struct THostileVN {
  const char* Name;
  std::string VN;
};

inline void PrintTo(const THostileVN& vn, std::ostream* os) { *os << vn.Name; }

inline std::vector<THostileVN> HostileVNs() {
  return {
      {"quote", "681218080001'"},
      {"or_true", "' or '1'='1"},
      {"or_true_comment", "x' or 1=1 --"},
      {"stacked_delete", "'; delete from ovst; --"},
      {"backslash_quote", "\\' or 1=1 --"},
      {"backslash_end", "681218080001\\"},
      {"double_quote", "\" or \"\"=\""},
      {"nul_cut", std::string("681218080001\0' or '1'='1", 24)},
      {"union", "' union select hn, cid, cid from patient --"},
      {"like_wildcards", "%"},
      {"very_long", std::string(200000, '\'') + "x"},
      {"thai", "๖๘๑๒๑๘๐๘๐๐๐๑"},
      {"newline", "681218080001\n' or 1=1"},
  };
}

// The headless platform with a reference host on a fresh data folder.
class THostTest : public fakehost::THeadlessTest {
protected:
  void SetUp() override {
    THeadlessTest::SetUp();
    Options.DataDir = Dir.Path() / "host";
    Options.ComputerIP = "192.0.2.10";
  }
  void TearDown() override {
    Host.reset();
    THeadlessTest::TearDown();
  }
  devhost::TReferenceHost& StartHost() {
    Host = std::make_unique<devhost::TReferenceHost>(Options);
    return *Host;
  }
  std::string Log() const { return ReadFile(Host->LogFile()); }

  TTempDir Dir;
  devhost::THostOptions Options;
  std::unique_ptr<devhost::TReferenceHost> Host;
};

}  // namespace devhosttest
