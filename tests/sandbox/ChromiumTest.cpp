// The recording page in a real browser: headless Chromium with a fake microphone opens the page over
// HTTPS, trusting the sandbox's CA, records for two seconds and uploads the audio.

#include "SandboxTestSupport.h"

#include "Certificates.h"

#include <algorithm>

namespace sandbox::test {
namespace {

class ChromiumTest : public SandboxTest {};

TEST_F(ChromiumTest, RecordsTwoSecondsAndUploadsTheAudio) {
  const auto chromium = findChromium();
  if (!chromium) GTEST_SKIP() << "no chromium binary found on PATH (nor VORNAL_CHROMIUM); scripts/setup.sh installs it";

  const Txn t = issueTxn();
  const std::string url = webUrl(t);
  const fs::path home = dir_.path() / "home";
  std::vector<std::string> argv = {chromium->string()};
  for (std::string& flag : headlessChromiumFlags(dir_.path() / "profile")) argv.push_back(std::move(flag));
  if (!trustCaForChromium(home, sandbox_->certificates().caFile)) {
    // Without certutil the server's own key is pinned instead: still HTTPS, still verified.
    std::cout << "certutil not found: pinning the sandbox's server key instead of trusting its CA\n";
    argv.push_back("--ignore-certificate-errors-spki-list=" + publicKeyPin(sandbox_->certificates().certFile));
  }
  argv.push_back(url);
  // Its temporary files (the profile's lock socket, the sound server's folder) go in the test's own
  // folder: it ends killed, and would leave them behind.
  const fs::path tmp = dir_.path() / "tmp";
  fs::create_directories(tmp);
  Process browser(argv, dir_.path() / "chromium.out", dir_.path() / "chromium.err",
                  {"HOME=" + home.string(), "TMPDIR=" + tmp.string()});

  const auto audio = [&] { return txnInfo(t.id)["audio"]; };
  // The page sends a chunk a second: two chunks are two seconds of recording.
  const bool recorded = eventually([&] { return audio()["chunks"].get<int>() >= 2; }, 40s);
  ASSERT_TRUE(recorded) << "no audio arrived; chromium said:\n" << readFile(dir_.path() / "chromium.err");
  const Json journal = control("GET", "/_sandbox/journal")["entries"];
  const auto painted =
      std::find_if(journal.begin(), journal.end(), [](const Json& e) { return e["endpoint"] == "recorder painted"; });
  ASSERT_NE(painted, journal.end()) << "the page did not report its first paint";
  const Json note = Json::parse((*painted)["body"].get<std::string>());
  EXPECT_GT(note["first_paint_ms"].get<double>(), 0);

  ASSERT_EQ(transcription("stop-recorder", pair(t)).status, 200);
  ASSERT_TRUE(eventually([&] { return audio()["final"].get<bool>(); }, 15s))
      << "the page did not send its last chunk after the stop";
  browser.killGroup();

  const Json a = audio();
  EXPECT_GT(a["bytes"].get<int>(), 0);
  EXPECT_TRUE(a["mime"].get<std::string>().starts_with("audio/")) << a.dump();
  const std::string stored = client_->control("GET", "/_sandbox/transactions/" + t.id + "/audio").body;
  EXPECT_EQ(stored.size(), a["bytes"].get<std::size_t>());
  if (a["mime"].get<std::string>().starts_with("audio/webm")) {
    EXPECT_EQ(stored.substr(0, 4), std::string("\x1a\x45\xdf\xa3", 4)) << "a WebM file starts with the EBML magic";
  }
  RecordProperty("audio_bytes", static_cast<int>(stored.size()));
  std::cout << "stored " << stored.size() << " bytes of " << a["mime"].get<std::string>() << " in " << a["chunks"]
            << " chunks\n";
}

}  // namespace
}  // namespace sandbox::test
