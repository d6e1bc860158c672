// Two hosts of one user (two sessions on one profile, two windows of the host) share one outbox:
// both keep pushes and deliver what is kept at the same time. Every kept push reaches the service
// exactly once, and none is lost.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/json/Json.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

pid_t Spawn(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  EXPECT_EQ(::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);
  return pid;
}

int Wait(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(OutboxSharedTest, TwoHostsKeepingAndDeliveringAtOnceSendEachKeptPushExactlyOnce) {
  constexpr int Rounds = 20, PushesEach = 12;
  std::string pattern = (fs::temp_directory_path() / "vornal-shared-outbox-XXXXXX").string();
  const fs::path dir = ::mkdtemp(pattern.data());
  for (int round = 0; round < Rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const fs::path config = dir / std::to_string(round), journal = config / "journal.txt";
    fs::create_directories(config);
    ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    const pid_t a = Spawn({OUTBOX_HOST, "A", std::to_string(PushesEach), journal.string()});
    const pid_t b = Spawn({OUTBOX_HOST, "B", std::to_string(PushesEach), journal.string()});
    ASSERT_EQ(Wait(a), 0);
    ASSERT_EQ(Wait(b), 0);

    std::map<std::string, int> delivered;
    std::ifstream in(journal);
    for (std::string line; std::getline(in, line);) {
      const auto doc = json::Parse(line);
      ASSERT_TRUE(doc) << line;
      ++delivered[(*doc)["txnID"].AsText()];
    }
    for (const char* host : {"A", "B"})
      for (int i = 0; i < PushesEach; ++i) {
        const std::string push = std::string(host) + "-" + std::to_string(i);
        EXPECT_EQ(delivered[push], 1) << push << (delivered[push] == 0 ? " was lost" : " was sent twice");
      }
    EXPECT_EQ(delivered.size(), 2u * PushesEach);
    EXPECT_FALSE(fs::exists(config / "Vornal" / "VornalTalvoxOutbox.json")) << "nothing is left behind";
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
