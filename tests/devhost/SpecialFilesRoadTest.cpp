// The road through the reference host and the module's package when a file the module reads is
// not a file: a FIFO, a device that never ends, a folder, or a link to one of them, in each place
// the module reads (the settings file, the CA file, the outbox, the pending summaries). Each is refused at once with
// one log line naming it and why, and the process's memory does not grow with it.
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "tests/devhost/RoadFixture.h"

namespace {

using namespace devhosttest::road;

enum class TPlace { SettingsFile, CaFile, Outbox, PendingSummaries };

struct TSpecialRoad {
  const char* Name;
  TPlace Place;
  const char* Kind;  // fifo, folder, a device's path, or link: before one of these
  const char* Says;  // the refusal's reason
};
void PrintTo(const TSpecialRoad& c, std::ostream* os) { *os << c.Name; }

long MaxRssKiB() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Ends the test program with a message when the test has not ended in time: a read that blocks
// would otherwise hold it until the test runner's own limit.
class TWatchdog {
public:
  explicit TWatchdog(std::chrono::seconds limit)
      : FThread([this, limit] {
          std::unique_lock lock(FMutex);
          if (!FDone.wait_for(lock, limit, [this] { return FOver; })) {
            std::fprintf(stderr, "the run did not end within %lld s: a special file holds the host\n",
                         static_cast<long long>(limit.count()));
            std::abort();
          }
        }) {}
  ~TWatchdog() {
    {
      std::lock_guard lock(FMutex);
      FOver = true;
    }
    FDone.notify_all();
    FThread.join();
  }

private:
  std::mutex FMutex;
  std::condition_variable FDone;
  bool FOver = false;
  std::thread FThread;
};

class SpecialFilesRoadTest : public RoadTest, public ::testing::WithParamInterface<TSpecialRoad> {
protected:
  void TearDown() override {
    ::unsetenv("VORNAL_TALVOX_SETTINGS");
    RoadTest::TearDown();
  }
  // Makes the special file at `at`, or, for a device, gives the device's own path (a link to it
  // where the place has a fixed name).
  fs::path Make(std::string kind, const fs::path& at, bool fixedName) {
    const bool link = kind.starts_with("link:");
    if (link) kind = kind.substr(5);
    fs::path target = link ? fs::path(at) += ".target" : at;
    if (kind == "fifo") EXPECT_EQ(::mkfifo(target.c_str(), 0600), 0);
    else if (kind == "folder") fs::create_directories(target);
    else target = kind;  // a device
    if (!link && !(fixedName && target != at)) return target;
    fs::create_symlink(target, at);
    return at;
  }
};

TEST_P(SpecialFilesRoadTest, IsRefusedAtOnceWithOneLogLineAndBoundedMemory) {
  const TSpecialRoad& road = GetParam();
  Start();
  const fs::path outbox = Dir.Path() / "config" / "Vornal" / "VornalTalvoxOutbox.json";
  const fs::path pending = Dir.Path() / "config" / "Vornal" / "VornalTalvoxPendingSummaries.json";
  fs::path named;
  switch (road.Place) {
    case TPlace::SettingsFile:
      named = Make(road.Kind, Dir.Path() / "special.ini", false);
      ::setenv("VORNAL_TALVOX_SETTINGS", named.c_str(), 1);
      break;
    case TPlace::CaFile:
      named = Make(road.Kind, Dir.Path() / "special.pem", false);
      ::setenv("VORNAL_TALVOX_CA_FILE", named.c_str(), 1);
      break;
    case TPlace::Outbox:
      fs::create_directories(outbox.parent_path());
      named = Make(road.Kind, outbox, true);
      break;
    case TPlace::PendingSummaries:
      fs::create_directories(pending.parent_path());
      named = Make(road.Kind, pending, true);
      break;
  }
  const long rssBefore = MaxRssKiB();
  {
    TWatchdog watchdog(std::chrono::seconds(30));
    Run(VN1, "wait 1000\n");
  }
  EXPECT_LT(MaxRssKiB() - rssBefore, 64 * 1024) << "KiB more at the peak";

  // One line says it; a remote call refused for the settings error repeats that same line.
  std::set<std::string> lines;
  std::string said;
  std::istringstream log(Log());
  for (std::string line; std::getline(log, line);)
    if (line.find("\"" + named.string() + "\"") != std::string::npos)
      lines.insert(line.substr(line.find(']') + 1)), said += line + "\n";
  EXPECT_EQ(lines.size(), 1u) << said << "---\n" << Log();
  EXPECT_NE(said.find(road.Says), std::string::npos) << said;
  EXPECT_TRUE(Account["unhandled_errors"].empty()) << Account["unhandled_errors"].dump();
  if (road.Place == TPlace::SettingsFile || road.Place == TPlace::CaFile) {
    // A settings file or CA file that cannot be used is told as the settings it is, when the
    // recording window is created: nothing is sent, so the run receives no token.
    ASSERT_FALSE(Account["alerts"].empty()) << Account.dump(2);
    EXPECT_TRUE(std::string(Account["alerts"].back()["message"]).starts_with("ตั้งค่าโมดูล Talvox AI ไม่ถูกต้อง: "))
        << Account["alerts"].dump(2);
    EXPECT_TRUE(RequestPaths().empty()) << "nothing is sent";
    ReachedTheServices = false;
  }
  if (road.Place == TPlace::Outbox || road.Place == TPlace::PendingSummaries) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(named))) << "moved aside, so that the next one can be kept";
  }
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Table, SpecialFilesRoadTest,
    ::testing::Values(
        TSpecialRoad{"settings_fifo", TPlace::SettingsFile, "fifo", "is a FIFO"},
        TSpecialRoad{"settings_dev_zero", TPlace::SettingsFile, "/dev/zero", "is a device"},
        TSpecialRoad{"settings_dev_urandom", TPlace::SettingsFile, "/dev/urandom", "is a device"},
        TSpecialRoad{"settings_folder", TPlace::SettingsFile, "folder", "is a folder"},
        TSpecialRoad{"settings_link_to_fifo", TPlace::SettingsFile, "link:fifo", "is a FIFO"},
        TSpecialRoad{"settings_link_to_dev_zero", TPlace::SettingsFile, "link:/dev/zero", "is a device"},
        TSpecialRoad{"settings_link_to_dev_urandom", TPlace::SettingsFile, "link:/dev/urandom", "is a device"},
        TSpecialRoad{"settings_link_to_folder", TPlace::SettingsFile, "link:folder", "is a folder"},
        TSpecialRoad{"ca_file_fifo", TPlace::CaFile, "fifo", "is a FIFO"},
        TSpecialRoad{"ca_file_dev_zero", TPlace::CaFile, "/dev/zero", "is a device"},
        TSpecialRoad{"ca_file_dev_urandom", TPlace::CaFile, "/dev/urandom", "is a device"},
        TSpecialRoad{"ca_file_folder", TPlace::CaFile, "folder", "is a folder"},
        TSpecialRoad{"ca_file_link_to_fifo", TPlace::CaFile, "link:fifo", "is a FIFO"},
        TSpecialRoad{"ca_file_link_to_dev_zero", TPlace::CaFile, "link:/dev/zero", "is a device"},
        TSpecialRoad{"ca_file_link_to_dev_urandom", TPlace::CaFile, "link:/dev/urandom", "is a device"},
        TSpecialRoad{"ca_file_link_to_folder", TPlace::CaFile, "link:folder", "is a folder"},
        TSpecialRoad{"outbox_fifo", TPlace::Outbox, "fifo", "is a FIFO"},
        TSpecialRoad{"outbox_dev_zero", TPlace::Outbox, "/dev/zero", "is a device"},
        TSpecialRoad{"outbox_dev_urandom", TPlace::Outbox, "/dev/urandom", "is a device"},
        TSpecialRoad{"outbox_folder", TPlace::Outbox, "folder", "is a folder"},
        TSpecialRoad{"outbox_link_to_fifo", TPlace::Outbox, "link:fifo", "is a FIFO"},
        TSpecialRoad{"outbox_link_to_folder", TPlace::Outbox, "link:folder", "is a folder"},
        TSpecialRoad{"pending_fifo", TPlace::PendingSummaries, "fifo", "is a FIFO"},
        TSpecialRoad{"pending_dev_zero", TPlace::PendingSummaries, "/dev/zero", "is a device"},
        TSpecialRoad{"pending_dev_urandom", TPlace::PendingSummaries, "/dev/urandom", "is a device"},
        TSpecialRoad{"pending_folder", TPlace::PendingSummaries, "folder", "is a folder"},
        TSpecialRoad{"pending_link_to_fifo", TPlace::PendingSummaries, "link:fifo", "is a FIFO"},
        TSpecialRoad{"pending_link_to_folder", TPlace::PendingSummaries, "link:folder", "is a folder"}),
    [](const auto& info) { return std::string(info.param.Name); });
// clang-format on

}  // namespace
