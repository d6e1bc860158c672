// The road through the reference host and the module's package when the outbox cannot be written:
// a full disk, a read-only configuration folder, no home. What the doctor is told matches what
// was kept, and across starts no kept report is delivered twice.
#include <sched.h>
#include <sys/mount.h>

#include "tests/devhost/RoadFixture.h"

namespace {

using namespace devhosttest::road;

// The report of the apply when addSummary got no answer and could not be kept.
const std::string NotKept =
    "บันทึกสำเร็จ!\r\nส่งรายงานสรุปไปยัง CRV Server ไม่สำเร็จ และระบบเก็บรายงานไว้ส่งภายหลังไม่ได้ "
    "กรุณากด \"นำข้อมูล ไปใช้\" อีกครั้งเพื่อส่งรายงาน (ส่วนที่บันทึกแล้วจะไม่ถูกบันทึกซ้ำ)";
const std::string Kept = "บันทึกสำเร็จ!\r\nยังส่งรายงานสรุปไปยัง CRV Server ไม่สำเร็จ ระบบเก็บรายงานไว้และจะส่งให้อีกครั้งโดยอัตโนมัติ";

class OutboxRoadTest : public RoadTest {
protected:
  void TearDown() override {
    if (Mounted) ::umount2(Config().c_str(), MNT_DETACH);
    if (Home) ::setenv("HOME", Home->c_str(), 1);
    RoadTest::TearDown();
  }
  fs::path Config() const { return Dir.Path() / "config"; }
  fs::path Outbox() const { return Config() / "Vornal" / "VornalTalvoxOutbox.json"; }

  // The configuration folder on a small file system of this test's own, in a mount namespace of
  // this thread (where the module runs), so nothing outside the test sees it.
  bool MountConfig(const std::string& options) {
    if (::geteuid() != 0 || ::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      return false;
    fs::create_directories(Config());
    Mounted = ::mount("tmpfs", Config().c_str(), "tmpfs", 0, options.c_str()) == 0;
    return Mounted;
  }
  bool Remount(unsigned long flags) {
    return ::mount(nullptr, Config().c_str(), nullptr, MS_REMOUNT | flags, "size=64k,mode=0700") == 0;
  }

  // The host ends and starts again with the module: the module's start sends what is kept.
  void RestartHost() {
    Host.reset();
    auto& host = StartHost();
    host.OnPostAnswered = [this](const devhost::TPostRecord&, const std::string&, const std::string& answer) {
      CollectTokens(json::parse(answer, nullptr, false), Tokens);
    };
    host.LoadModule(VORNAL_PACKAGE_PATH);
  }
  std::size_t AddSummariesReceived() {
    std::size_t n = 0;
    const json journal = Control("/_sandbox/journal");
    for (const auto& e : journal["entries"]) n += e["path"] == "/tlx/vornal/addSummary";
    return n;
  }

  bool Mounted = false;
  std::optional<std::string> Home;
};

TEST_F(OutboxRoadTest, AFullDiskKeepsNothingAndTheDoctorIsToldToSendTheReportAgain) {
  Start("addSummary-down-once");
  if (!MountConfig("size=16k,mode=0700")) GTEST_SKIP() << "no mount namespace here";
  fs::create_directories(Config() / "Vornal");
  {
    std::ofstream filler(Config() / "filler", std::ios::binary);
    const std::string block(4096, 'x');
    for (int i = 0; i < 64 && filler; ++i) filler.write(block.data(), block.size()), filler.flush();
  }

  // The window stays open after the first apply; the doctor applies again once the disk has room
  // (the service answers again too).
  ASSERT_TRUE(Run(VN1, std::string(FullRoad) + "apply\n")) << Account["failures"].dump();

  const auto dialogs = DialogTexts();
  ASSERT_EQ(dialogs.size(), 2u);
  EXPECT_EQ(dialogs[0], NotKept);
  EXPECT_EQ(dialogs[1], "บันทึกสำเร็จ!");
  EXPECT_FALSE(fs::exists(Outbox()));
  EXPECT_NE(Log().find("outbox:not kept addSummary txnID:"), std::string::npos) << Log();
  EXPECT_EQ(StoredEndpoints(), (std::vector<std::string>{"summaryOrig", "addSummary"}));
}

TEST_F(OutboxRoadTest, NoHomeKeepsNothingAndTheDoctorIsToldSo) {
  Start("addSummary-down-once");
  if (const char* home = std::getenv("HOME")) Home = home;
  ::unsetenv("XDG_CONFIG_HOME");
  ::unsetenv("HOME");

  ASSERT_TRUE(Run(VN1, FullRoad)) << Account["failures"].dump();
  EXPECT_EQ(DialogTexts(), std::vector<std::string>{NotKept});
  EXPECT_NE(Log().find("outbox:not kept addSummary txnID:"), std::string::npos);
  EXPECT_NE(Log().find("HOME is not set"), std::string::npos) << Log();
  EXPECT_EQ(StoredEndpoints(), std::vector<std::string>{"summaryOrig"});
}

TEST_F(OutboxRoadTest, AReadOnlyFolderThatHoldsAReportDeliversItOnlyOnceItCanBeRemoved) {
  Start("addSummary-down-once");
  if (!MountConfig("size=64k,mode=0700")) GTEST_SKIP() << "no mount namespace here";
  ASSERT_TRUE(Run(VN1, FullRoad)) << Account["failures"].dump();
  EXPECT_EQ(DialogTexts(), std::vector<std::string>{Kept});
  ASSERT_TRUE(fs::exists(Outbox()));
  ASSERT_TRUE(Remount(MS_RDONLY));

  // Three starts on the read-only folder: a report sent from it could not be removed, so it is not sent.
  for (int start = 0; start < 3; ++start) {
    RestartHost();
    ASSERT_TRUE(Run(ParseScript(std::string("open ") + VN2 + "\nwait 1000\n"))) << Account["failures"].dump();
    EXPECT_EQ(AddSummariesReceived(), 1u) << "start " << start << ": only the first, failed push";
  }
  EXPECT_NE(Log().find("kept pushes are not sent from it"), std::string::npos) << Log();
  EXPECT_TRUE(fs::exists(Outbox()));

  // Writable again: the next start delivers it, once.
  ASSERT_TRUE(Remount(0));
  for (int start = 0; start < 2; ++start) {
    RestartHost();
    ASSERT_TRUE(Run(ParseScript(std::string("open ") + VN2 + "\nwait 1000\n"))) << Account["failures"].dump();
  }
  EXPECT_EQ(AddSummariesReceived(), 2u);
  EXPECT_EQ(StoredEndpoints(), (std::vector<std::string>{"summaryOrig", "addSummary"}));
  EXPECT_FALSE(fs::exists(Outbox()));
}

}  // namespace
