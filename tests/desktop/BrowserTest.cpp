// The web engine browser against local HTTPS servers: the loader's states, certificates trusted
// only from the system's store plus the CA file, the microphone for the page's own origin only, and
// no navigation away from that origin.
#include <QTemporaryDir>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineView>

#include <httplib.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <memory>
#include <optional>

#include "platform/browser/qt/CertificateCheck.h"
#include "platform/browser/qt/EngineLog.h"
#include "platform/browser/qt/QtBrowser.h"
#include "sandbox/Certificates.h"
#include "tests/desktop/QtTestSupport.h"
#include "tests/support/TestHttps.h"

namespace {

using desktoptest::WaitUntil;
namespace fs = std::filesystem;

// A page that asks for the microphone and keeps the answer in window.result.
constexpr const char* MicPage = R"(<!doctype html><title>mic</title><script>
navigator.mediaDevices.getUserMedia({audio: true})
  .then(() => { window.result = "granted"; parent.postMessage("granted", "*"); })
  .catch((e) => { window.result = e.name; parent.postMessage(e.name, "*"); });
</script>)";

// A local HTTPS server with a few fixed pages. The address in framedOrigin is the second origin
// that the frame and leave pages point to; tests that open neither of them leave it empty.
class THttpsServer {
public:
  THttpsServer(const sandbox::CertificateFiles& certs, std::string framedOrigin = {})
      : FServer(certs.certFile.c_str(), certs.keyFile.c_str()) {
    FServer.Get("/page", [](const httplib::Request&, httplib::Response& r) {
      r.set_content("<!doctype html><title>page</title><p>ข้อความ</p>", "text/html; charset=utf-8");
    });
    FServer.Get("/mic", [](const httplib::Request&, httplib::Response& r) { r.set_content(MicPage, "text/html"); });
    // The framed page posts its microphone answer to its parent, and the script here keeps it in
    // window.result, so Result() can read it from the top document. The iframe's allow attribute
    // passes the microphone on to the other origin; without it the page's own policy would refuse
    // before the browser is asked.
    FServer.Get("/frame", [framedOrigin](const httplib::Request&, httplib::Response& r) {
      r.set_content(
          "<!doctype html><title>frame</title><script>window.addEventListener('message', "
          "(e) => { window.result = e.data; });</script><iframe allow=\"microphone\" src=\"" +
              framedOrigin + "/mic\"></iframe>",
          "text/html");
    });
    // The script waits 50 ms before it sets the new address, which lets this page finish loading
    // first, as Open() needs.
    FServer.Get("/leave", [framedOrigin](const httplib::Request&, httplib::Response& r) {
      r.set_content("<!doctype html><title>leave</title><script>setTimeout(() => { location.href = '" + framedOrigin +
                        "/page'; }, 50);</script>",
                    "text/html");
    });
    FServer.set_keep_alive_max_count(1);  // no idle connection holds up the server's stop
    // Listening starts last, when the routes are in place; the port is known only from here on.
    Port = FListener.emplace(FServer).Port();
  }
  std::string Origin() const { return "https://127.0.0.1:" + std::to_string(Port); }
  int Port = 0;

private:
  httplib::SSLServer FServer;
  // Declared after FServer and so destroyed before it: the listener works on that server.
  std::optional<testhttps::TLoopbackListener> FListener;
};

// Two CAs: the services' own (named in the CA file setting) and one the browser does not know.
struct TWorld {
  // Must stay the first member: members are initialised in the order of their declaration, and
  // both certificate sets are made inside this folder.
  QTemporaryDir Folder;
  sandbox::CertificateFiles Ours, Unknown;
  TWorld()
      : Ours(sandbox::ensureCertificates(fs::path(Folder.path().toStdString()) / "ours", {"localhost"})),
        Unknown(sandbox::ensureCertificates(fs::path(Folder.path().toStdString()) / "unknown", {"localhost"})) {}
};

// Made at the first call and shared by the tests of this program, so the certificates are created
// once in a run.
TWorld& World() {
  static TWorld world;
  return world;
}

// The folder of this run, which holds each test's browser data folder. The web engine writes its
// profile's last files (network state, preferences) some time after the profile is deleted, often
// after the test's own folder has gone, and so made that folder again; this one is removed at the
// program's end, once the engine has shut down with the application.
const QTemporaryDir& RunFolder() {
  static const QTemporaryDir folder;
  return folder;
}

// The first certificate of a PEM file in its binary DER form, which is what VerifyServerChain
// takes. The result is empty when the file cannot be opened or holds no certificate.
std::string Der(const fs::path& pem) {
  std::FILE* f = std::fopen(pem.c_str(), "r");
  if (!f) return {};
  X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  unsigned char* out = nullptr;
  // With out null, i2d_X509 allocates the buffer itself and returns its length, or a negative
  // number on failure; the line below turns that into an empty string.
  const int n = cert ? i2d_X509(cert, &out) : 0;
  std::string der(reinterpret_cast<char*>(out), n > 0 ? static_cast<std::size_t>(n) : 0);
  // Both calls accept null, so a file that could not be parsed needs no branch of its own.
  OPENSSL_free(out);
  X509_free(cert);
  return der;
}

struct TChainCase {
  const char* Name;
  bool OurCert;  // the server's certificate is from our CA (else from the unknown one)
  bool OurCa;    // the CA file setting names our CA (else no CA file)
  // Written as in an address, so an IPv6 host keeps its brackets.
  const char* Host;
  bool Trusted;
  // Found by GoogleTest when it prints a parameter; a failure then shows the case's name instead
  // of the struct's bytes.
  friend void PrintTo(const TChainCase& c, std::ostream* os) { *os << c.Name; }
};

class ChainTest : public ::testing::TestWithParam<TChainCase> {};

TEST_P(ChainTest, OnlyAChainToTheSystemStoreOrTheCaFileForTheRightHostIsTrusted) {
  const TChainCase& c = GetParam();
  const auto& certs = c.OurCert ? World().Ours : World().Unknown;
  const auto check = wv::VerifyServerChain({Der(certs.certFile)}, c.Host, c.OurCa ? World().Ours.caFile.string() : "");
  EXPECT_EQ(check.Trusted, c.Trusted) << check.Error;
  // A refusal has to come with a reason.
  if (!c.Trusted) {
    EXPECT_FALSE(check.Error.empty());
  }
}

// The first three cases vary the host and must pass. Each of the other four changes one thing
// against the first: the CA file, the certificate's issuer, the address or the name. The names
// become part of the test names, so they may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Chains, ChainTest,
                         ::testing::Values(TChainCase{"OursForItsAddress", true, true, "127.0.0.1", true},
                                           TChainCase{"OursForItsName", true, true, "localhost", true},
                                           TChainCase{"OursForIPv6", true, true, "[::1]", true},
                                           TChainCase{"OursWithoutTheCaFile", true, false, "127.0.0.1", false},
                                           TChainCase{"UnknownCa", false, true, "127.0.0.1", false},
                                           TChainCase{"OtherAddress", true, true, "127.0.0.2", false},
                                           TChainCase{"OtherName", true, true, "api.talvox.test", false}),
                         [](const auto& info) { return std::string(info.param.Name); });

// The engine's lines as they come, one after the other, and where each goes.
TEST(EngineLog, TheEnginesNoiseGoesToTheFileItsErrorsAndTheProgramsLinesToTheConsole) {
  using wv::TEngineLine;
  struct TLine {
    const char* Name;
    std::string Text;
    TEngineLine Where;
  };
  // The order matters. The empty text appears twice: right after the verifier's details it belongs
  // to them and goes to the file, and the next one is the program's own. The two handshake lines
  // differ only in net_error: -202 stays in the file, -107 reaches the console too.
  const TLine lines[] = {
      {"the program's own line", "vornal-devhost: no display for the desktop", TEngineLine::Own},
      {"the verifier's refusal of the private CA",
       "[11413:30033:1218/212032.004852:ERROR:cert_verify_proc_builtin.cc(681)] CertVerifyProcBuiltin for 127.0.0.1 "
       "failed:",
       TEngineLine::FileOnly},
      {"its details", "----- Certificate i=0 (CN=api.carivo.test,O=Vornal sandbox) -----", TEngineLine::FileOnly},
      {"more details", "ERROR: No matching issuer found", TEngineLine::FileOnly},
      {"the blank line that ends them", "", TEngineLine::FileOnly},
      {"a blank line of the program's", "", TEngineLine::Own},
      {"the handshake the browser then checks itself",
       "[11413:30027:1218/212032.005318:ERROR:ssl_client_socket_impl.cc(999)] handshake failed; returned -1, SSL error "
       "code 1, net_error -202",
       TEngineLine::FileOnly},
      {"another handshake failure",
       "[11413:30027:1218/212032.005318:ERROR:ssl_client_socket_impl.cc(999)] handshake failed; returned -1, SSL error "
       "code 1, net_error -107",
       TEngineLine::FileAndConsole},
      {"a warning", "[30145:30145:1218/212032.222500:WARNING:audio_manager_linux.cc(60)] Falling back to ALSA",
       TEngineLine::FileOnly},
      {"a real error",
       "[30145:30145:1218/212032.222500:ERROR:render_process_host_impl.cc(5162)] Terminating render process",
       TEngineLine::FileAndConsole},
      {"the program's line after it", "unhandled error: boom", TEngineLine::Own},
  };
  // One sorter takes all the lines, because the answer for a line can depend on those before it; a
  // fresh one for each line could not tell the two empty lines apart.
  wv::TEngineLogSorter sorter;
  for (const TLine& l : lines) EXPECT_EQ(sorter.Sort(l.Text), l.Where) << l.Name;
}

// Three inputs that must end in a refusal and not in a crash: no certificate at all, bytes that
// are not DER, and a good certificate with a CA file that does not exist.
TEST(ChainCheck, RefusesGarbageAndMissingFiles) {
  EXPECT_FALSE(wv::VerifyServerChain({}, "127.0.0.1", "").Trusted);
  EXPECT_FALSE(wv::VerifyServerChain({"not a certificate"}, "127.0.0.1", "").Trusted);
  EXPECT_FALSE(wv::VerifyServerChain({Der(World().Ours.certFile)}, "127.0.0.1", "/nonexistent/ca.pem").Trusted);
}

// The trust store is kept between checks: a CA file changed, removed or put back at the same path is
// read again at the next check, however soon.
TEST(ChainCheck, ACaFileChangedAtTheSamePathCountsFromTheNextCheck) {
  QTemporaryDir folder;
  const fs::path caFile = fs::path(folder.path().toStdString()) / "ca.pem";
  struct TStep {
    const char* Name;
    const fs::path* Ca;  // written at the path before the check; null: the file removed
    bool Trusted;
  };
  // The steps go through both directions, trusted to refused and back, and write the same CA twice
  // in a row. There is no pause between them, so two writes may carry nearly the same file time.
  const TStep steps[] = {
      {"another CA", &World().Unknown.caFile, false},
      {"our CA", &World().Ours.caFile, true},
      {"our CA again", &World().Ours.caFile, true},
      {"another CA again", &World().Unknown.caFile, false},
      {"no file", nullptr, false},
      {"our CA put back", &World().Ours.caFile, true},
  };
  for (const TStep& step : steps) {
    // From the second step on the file is already there, and copy_file would throw without
    // overwrite_existing.
    if (step.Ca) fs::copy_file(*step.Ca, caFile, fs::copy_options::overwrite_existing);
    else fs::remove(caFile);
    // The server's certificate stays the same throughout, so only the CA file's present content
    // can change the answer.
    const auto check = wv::VerifyServerChain({Der(World().Ours.certFile)}, "127.0.0.1", caFile.string());
    EXPECT_EQ(check.Trusted, step.Trusted) << step.Name << ": " << check.Error;
  }
}

// Fixture for tests with a live engine. A test calls Start() first, then Open(), and only then
// Result(), which needs the view that Open() made.
class BrowserTest : public desktoptest::TQtTest {
protected:
  void Start(const std::string& caFile, const std::string& dataFolder = {}) {
    StartPlatform(std::make_unique<wv::TQtBrowser>(caFile));
    wv::GlobalWebView2Loader = new wv::TWVLoader;
    // Set before StartWebView2(), which starts the loader with this folder. An empty argument
    // means the test's own folder.
    wv::GlobalWebView2Loader->UserDataFolder =
        dataFolder.empty() ? Data.filePath("CustomCache").toStdString() : dataFolder;
    wv::GlobalWebView2Loader->StartWebView2();
  }
  // Left empty on purpose of order: the CA file and data folder differ between tests, so each test
  // calls Start() itself.
  void SetUp() override {}
  void TearDown() override {
    // Without an application there is nothing to take down, for instance when a test ended before
    // Start().
    if (!vcl::Application) return;
    TQtTest::TearDown();
    // Start() made the loader with new, so the fixture deletes it, after the base class has done
    // its own teardown.
    delete wv::GlobalWebView2Loader;
  }
  wv::TQtBrowser& Engine() { return wv::QtBrowser(); }

  // Opens the address in a browser hosted by a shown form; true when the page loaded.
  bool Open(const std::string& url) {
    if (!WaitUntil([] { return wv::GlobalWebView2Loader->Initialized(); }, 5000)) return false;
    Form = vcl::CreateForm<vcl::TForm>(vcl::Application);
    Form->SetClientSize(400, 300);
    Host = new wv::TWVWindowParent(Form);
    Host->Align = vcl::TAlign::alClient;
    Host->SetParent(Form);
    Web = new wv::TWVBrowser(Form);
    Web->DefaultURL = url;
    // Set before CreateBrowser(), so the event cannot come before its handler.
    Web->OnAfterCreated = [this](rtti::TObject*) { Created = true; };
    Form->Show();
    if (!Web->CreateBrowser(Host->Handle(), true)) return false;
    QWebEngineView* view = Engine().ViewOf(*Web);
    if (!view) return false;
    // Connected before the wait below runs the event loop. Loaded is 0 while nothing has come, 1
    // after a good load and -1 after a failed one, so a refused certificate also ends the wait
    // instead of using up the 15 s.
    QObject::connect(view, &QWebEngineView::loadFinished, view, [this](bool ok) { Loaded = ok ? 1 : -1; });
    WaitUntil([this] { return Loaded != 0 && Created; }, 15000);
    return Loaded == 1;
  }
  // window.result of the page, once it has one.
  std::string Result(int timeoutMs = 10000) {
    std::string result;
    WaitUntil(
        [&] {
          bool answered = false;
          // The script's answer arrives later through the event loop, hence the inner wait. A page
          // without a result yet gives an empty string, and the outer wait then asks again; when
          // time runs out, Result() returns the empty string.
          Engine().ViewOf(*Web)->page()->runJavaScript(QStringLiteral("window.result || ''"), [&](const QVariant& v) {
            result = v.toString().toStdString();
            answered = true;
          });
          WaitUntil([&] { return answered; }, 2000);
          return !result.empty();
        },
        timeoutMs);
    return result;
  }

  // The X's are replaced by a unique ending, and GoogleTest builds a new fixture for each test, so
  // no two tests share browser data.
  QTemporaryDir Data{RunFolder().filePath(QStringLiteral("test-XXXXXX"))};
  vcl::TForm* Form = nullptr;
  wv::TWVWindowParent* Host = nullptr;
  wv::TWVBrowser* Web = nullptr;
  bool Created = false;
  int Loaded = 0;
};

TEST_F(BrowserTest, LoaderIsLoadingThenInitialisedAndKeepsItsDataFolder) {
  Start(World().Ours.caFile.string());
  // Checked before anything waits: the loader reports success only once the event loop has run.
  EXPECT_EQ(wv::GlobalWebView2Loader->State(), wv::TLoaderState::Loading);
  EXPECT_TRUE(WaitUntil([] { return wv::GlobalWebView2Loader->Initialized(); }, 5000));
  EXPECT_EQ(Engine().Profile()->persistentStoragePath(), Data.filePath("CustomCache"));
  // An off-the-record profile would keep its data in memory and not in the folder.
  EXPECT_FALSE(Engine().Profile()->isOffTheRecord());
}

TEST_F(BrowserTest, LoaderFailsWithAMessageWhenItsDataFolderCannotBeMade) {
  const QString file = Data.filePath("a-file");
  // A plain file now stands where a parent folder is needed, so making CustomCache below it must
  // fail whatever rights the user has.
  QFile(file).open(QIODevice::WriteOnly);
  Start("", (file + "/CustomCache").toStdString());
  // No wait here: the failure is already known when Start() returns.
  EXPECT_TRUE(wv::GlobalWebView2Loader->InitializationError());
  EXPECT_NE(wv::GlobalWebView2Loader->ErrorMessage().find("data folder"), std::string::npos);
}

struct TPageCase {
  const char* Name;
  bool OurServer;  // served with our CA's certificate (else the unknown CA's)
  bool CaFile;     // the CA file setting names our CA
  bool Loads;
  friend void PrintTo(const TPageCase& c, std::ostream* os) { *os << c.Name; }
};

// WithParamInterface adds GetParam() to a fixture that already derives from Test.
class CertificatePageTest : public BrowserTest, public ::testing::WithParamInterface<TPageCase> {};

TEST_P(CertificatePageTest, ThePageLoadsOnlyWithACertificateFromATrustedCa) {
  const TPageCase& c = GetParam();
  THttpsServer server(c.OurServer ? World().Ours : World().Unknown);
  Start(c.CaFile ? World().Ours.caFile.string() : "");
  EXPECT_EQ(Open(server.Origin() + "/page"), c.Loads);
  // An assertion that stops the test, as back() on an empty list is undefined. An accepted
  // certificate must leave an entry too, not only a refused one.
  ASSERT_FALSE(Engine().Certificates.empty());
  EXPECT_EQ(Engine().Certificates.back().Accepted, c.Loads) << Engine().Certificates.back().Reason;
}

INSTANTIATE_TEST_SUITE_P(Pages, CertificatePageTest,
                         ::testing::Values(TPageCase{"OurCaWithTheCaFile", true, true, true},
                                           TPageCase{"OurCaWithoutTheCaFile", true, false, false},
                                           TPageCase{"UnknownCa", false, true, false}),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST_F(BrowserTest, TheRecordingPagesOwnOriginGetsTheMicrophone) {
  THttpsServer server(World().Ours);
  Start(World().Ours.caFile.string());
  ASSERT_TRUE(Open(server.Origin() + "/mic"));
  // The page writes this only when getUserMedia delivers a stream, so the run needs a real or fake
  // audio input as well as the permission.
  EXPECT_EQ(Result(), "granted");
  ASSERT_EQ(Engine().Permissions.size(), 1u);
  EXPECT_EQ(Engine().Permissions[0].Origin, server.Origin());
  EXPECT_EQ(Engine().Permissions[0].Feature, "microphone");
  EXPECT_TRUE(Engine().Permissions[0].Granted);
}

TEST_F(BrowserTest, AnotherOriginsMicrophoneRequestIsRefused) {
  // Made first, because its port must be known when the other server's frame page is built.
  THttpsServer other(World().Ours);
  THttpsServer server(World().Ours, other.Origin());
  Start(World().Ours.caFile.string());
  ASSERT_TRUE(Open(server.Origin() + "/frame"));
  // The error name with which getUserMedia reports a refused permission.
  EXPECT_EQ(Result(), "NotAllowedError");
  ASSERT_FALSE(Engine().Permissions.empty());
  for (const auto& p : Engine().Permissions) {
    // The request is recorded under the frame's origin, not under that of the page around it.
    EXPECT_EQ(p.Origin, other.Origin());
    EXPECT_FALSE(p.Granted);
  }
}

TEST_F(BrowserTest, NavigationAwayFromThePagesOriginIsNotFollowed) {
  THttpsServer other(World().Ours);
  THttpsServer server(World().Ours, other.Origin());
  Start(World().Ours.caFile.string());
  ASSERT_TRUE(Open(server.Origin() + "/leave"));
  EXPECT_TRUE(WaitUntil([&] { return !Engine().RefusedNavigations.empty(); }, 5000));
  // If the wait above failed, at() throws on the empty list and the test ends with an error.
  EXPECT_EQ(Engine().RefusedNavigations.at(0), other.Origin() + "/page");
  // Gives a navigation that was followed after all the time to show in the view's address.
  desktoptest::Spin(200);
  EXPECT_EQ(Engine().ViewOf(*Web)->url().toString().toStdString(), server.Origin() + "/leave");
}

TEST_F(BrowserTest, ThePageFillsItsHostControl) {
  THttpsServer server(World().Ours);
  Start(World().Ours.caFile.string());
  ASSERT_TRUE(Open(server.Origin() + "/page"));
  Host->UpdateSize();
  // The view's geometry is relative to its host, so it must start at 0,0 and have the host's full
  // size.
  EXPECT_EQ(Engine().ViewOf(*Web)->geometry(), W(Host)->rect());
  Form->SetClientSize(500, 320);
  Host->UpdateSize();
  // Both sides differ from the 400 by 300 that Open() set, so a view that kept its old size fails
  // here.
  EXPECT_EQ(Engine().ViewOf(*Web)->size(), QSize(500, 320));
}

}  // namespace
