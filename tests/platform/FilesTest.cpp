// Reading a file that may be anything but one, and the lock that makes one owner at a time.
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/http/Http.h"
#include "platform/os/Files.h"
#include "tests/support/Posix.h"

namespace {

namespace fs = std::filesystem;

class FilesTest : public ::testing::Test {
protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "vornal-files-XXXXXX").string();
    Dir = ::mkdtemp(pattern.data());
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(Dir, ec);
  }
  fs::path Dir;
};

// What stands where a file is expected, made in the test's folder.
struct TSpecial {
  const char* Name;
  const char* Says;  // part of the refusal
  void (*Make)(const fs::path& at);
};
void PrintTo(const TSpecial& c, std::ostream* os) { *os << c.Name; }

void Fifo(const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }
void Folder(const fs::path& at) { fs::create_directory(at); }
void LinkTo(const fs::path& at, const fs::path& target) { fs::create_symlink(target, at); }

const TSpecial Specials[] = {
    {"fifo", "is a FIFO", Fifo},
    {"folder", "is a folder", Folder},
    {"dev_zero", "is a device", [](const fs::path& at) { LinkTo(at, "/dev/zero"); }},
    {"dev_urandom", "is a device", [](const fs::path& at) { LinkTo(at, "/dev/urandom"); }},
    {"link_to_fifo", "is a FIFO",
     [](const fs::path& at) {
       Fifo(fs::path(at) += ".target");
       LinkTo(at, fs::path(at) += ".target");
     }},
    {"link_to_folder", "is a folder",
     [](const fs::path& at) {
       Folder(fs::path(at) += ".target");
       LinkTo(at, fs::path(at) += ".target");
     }},
};

class SpecialFileTest : public FilesTest, public ::testing::WithParamInterface<TSpecial> {};

TEST_P(SpecialFileTest, IsRefusedWithoutWaitingNamingTheFileAndWhy) {
  const fs::path file = Dir / "file";
  GetParam().Make(file);
  const os::TFileText read = os::ReadRegularFile(file.string(), 1024);
  EXPECT_EQ(read.Status, os::TReadStatus::Refused);
  EXPECT_TRUE(read.Text.empty());
  EXPECT_NE(read.Error.find("\"" + file.string() + "\""), std::string::npos) << read.Error;
  EXPECT_NE(read.Error.find(GetParam().Says), std::string::npos) << read.Error;
  EXPECT_EQ(read.Error.find('\n'), std::string::npos) << "one line";
}

TEST_P(SpecialFileTest, CannotCarryALock) {
  const fs::path file = Dir / "file";
  GetParam().Make(file);
  const os::TFileLock lock(file.string(), std::chrono::milliseconds(0));
  EXPECT_FALSE(lock.Held());
  EXPECT_FALSE(lock.Busy());
  EXPECT_NE(lock.Error().find(GetParam().Says), std::string::npos) << lock.Error();
}

INSTANTIATE_TEST_SUITE_P(Table, SpecialFileTest, ::testing::ValuesIn(Specials),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST_F(FilesTest, ARegularFileIsReadWholeUpToTheBound) {
  const fs::path file = Dir / "file";
  std::ofstream(file, std::ios::binary) << std::string(1024, 'x');
  const os::TFileText read = os::ReadRegularFile(file.string(), 1024);
  ASSERT_TRUE(read.Ok()) << read.Error;
  EXPECT_EQ(read.Text, std::string(1024, 'x'));

  const os::TFileText tooLong = os::ReadRegularFile(file.string(), 1023);
  EXPECT_EQ(tooLong.Status, os::TReadStatus::Refused);
  EXPECT_NE(tooLong.Error.find("is larger than 1023 bytes"), std::string::npos) << tooLong.Error;
}

TEST_F(FilesTest, AMissingFileOrADanglingLinkIsMissing) {
  EXPECT_EQ(os::ReadRegularFile((Dir / "none").string(), 10).Status, os::TReadStatus::Missing);
  fs::create_symlink(Dir / "nowhere", Dir / "dangling");
  EXPECT_EQ(os::ReadRegularFile((Dir / "dangling").string(), 10).Status, os::TReadStatus::Missing);
}

TEST_F(FilesTest, AnEmptyFileIsReadAsEmpty) {
  std::ofstream(Dir / "empty").flush();
  const os::TFileText read = os::ReadRegularFile((Dir / "empty").string(), 10);
  EXPECT_TRUE(read.Ok());
  EXPECT_EQ(read.Text, "");
}

TEST_F(FilesTest, ALockHasOneOwnerAtATime) {
  const std::string file = (Dir / "lock").string();
  {
    const os::TFileLock first(file, std::chrono::milliseconds(0));
    ASSERT_TRUE(first.Held()) << first.Error();
    const os::TFileLock second(file, std::chrono::milliseconds(20));
    EXPECT_FALSE(second.Held());
    EXPECT_TRUE(second.Busy()) << second.Error();
  }
  const os::TFileLock again(file, std::chrono::milliseconds(0));
  EXPECT_TRUE(again.Held()) << "released with its owner";
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(FilesTest, ACaFileThatIsAFifoFailsTheCallAtOnce) {
  const fs::path ca = Dir / "ca.pem";
  Fifo(ca);
  http::TRequest r;
  r.Server = "127.0.0.1";
  r.Port = "9";
  r.CaFile = ca.string();
  const http::TResponse response = http::Perform(r);
  EXPECT_EQ(response.Failure, http::TFailure::Certificate);
  EXPECT_NE(response.Error.find("is a FIFO"), std::string::npos) << response.Error;
}

}  // namespace
