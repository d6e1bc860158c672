/*
 * Shows web pages inside the application's windows with Qt WebEngine. PrepareBrowserProcess sets
 * the engine's environment, StartLoader checks that the engine can run and makes the profile, and
 * CreateBrowser puts a view with a TPage into the host widget. FViews finds that view again by the
 * browser's address until Destroying removes it. TPage decides on navigations, permissions and
 * certificates and writes to the lists of its TQtBrowser, which must therefore outlive the pages.
 */
#include "platform/browser/qt/QtBrowser.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QLibraryInfo>
#include <QSslCertificate>
#include <QTimer>
#include <QVBoxLayout>
#include <QWebEngineCertificateError>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineSettings>

#include <stdexcept>

#if defined(__unix__)
#include <unistd.h>
#endif

#include "platform/browser/qt/CertificateCheck.h"
#include "platform/ui/qt/QtBackend.h"

namespace wv {

namespace {

constexpr std::int32_t E_FAIL_CODE = -2147467259;

bool RunningAsRoot() {
#if defined(__unix__)
  return geteuid() == 0;
#else
  return false;
#endif
}

// Empty parts are dropped, so an unset variable or doubled blanks give no empty flags.
QStringList Tokens(const QByteArray& flags) { return QString::fromLocal8Bit(flags).split(' ', Qt::SkipEmptyParts); }

bool SandboxOff() {
  return qgetenv("QTWEBENGINE_DISABLE_SANDBOX") == "1" ||
         Tokens(qgetenv("QTWEBENGINE_CHROMIUM_FLAGS")).contains(QStringLiteral("--no-sandbox"));
}

const char* FeatureName(QWebEnginePage::Feature feature) {
  switch (feature) {
    case QWebEnginePage::MediaAudioCapture: return "microphone";
    case QWebEnginePage::MediaVideoCapture: return "camera";
    case QWebEnginePage::MediaAudioVideoCapture: return "microphone and camera";
    case QWebEnginePage::Geolocation: return "location";
    case QWebEnginePage::Notifications: return "notifications";
    case QWebEnginePage::DesktopVideoCapture: return "screen";
    case QWebEnginePage::DesktopAudioVideoCapture: return "screen and sound";
    default: return "other";
  }
}

std::string UrlOrigin(const QUrl& u) {
  if (!u.isValid() || u.scheme().isEmpty() || u.host().isEmpty()) return {};
  const int defaultPort = u.scheme() == QLatin1String("https") ? 443 : u.scheme() == QLatin1String("http") ? 80 : -1;
  const int port = u.port(defaultPort);
  QString host = u.host(QUrl::FullyEncoded);
  // QUrl gives an IPv6 host without brackets; they are put back to keep its colons apart from the
  // port's.
  if (host.contains(':')) host = '[' + host + ']';
  return (u.scheme() + "://" + host + ':' + QString::number(port)).toStdString();
}

}  // namespace

std::string OriginOf(const std::string& url) { return UrlOrigin(QUrl(QString::fromStdString(url))); }

void PrepareBrowserProcess() {
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  // Flags already in the environment are kept, and each quiet flag is added only if absent, so a
  // second call does not repeat them.
  QStringList flags = Tokens(qgetenv("QTWEBENGINE_CHROMIUM_FLAGS"));
  for (const char* quiet :
       {"--disable-background-networking", "--disable-component-update", "--disable-domain-reliability",
        "--disable-sync", "--no-pings", "--dns-prefetch-disable", "--no-first-run"})
    if (!flags.contains(QLatin1String(quiet))) flags << QLatin1String(quiet);
  if (RunningAsRoot()) {
    qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
  } else {
    // Undoes both settings that SandboxOff looks for, so an inherited environment cannot switch
    // the sandbox off for an ordinary user.
    qunsetenv("QTWEBENGINE_DISABLE_SANDBOX");
    flags.removeAll(QStringLiteral("--no-sandbox"));
  }
  qputenv("QTWEBENGINE_CHROMIUM_FLAGS", flags.join(' ').toLocal8Bit());
  // The page is drawn into its window by software: a small page needs no graphics card, and each new
  // window is then spared making OpenGL contexts and compiling shaders before its first frame (on a
  // desktop without a graphics driver, tens of milliseconds a window). QT_QUICK_BACKEND set, even
  // empty, is left to Qt.
  if (!qEnvironmentVariableIsSet("QT_QUICK_BACKEND")) qputenv("QT_QUICK_BACKEND", "software");
}

TQtBrowser& QtBrowser() {
  auto* qt = dynamic_cast<TQtBrowser*>(&BrowserBackend());
  if (!qt) throw std::logic_error("the desktop browser is not running");
  return *qt;
}

// One page: keeps to its own origin, lets only that origin use the microphone, and takes a
// certificate the engine refused only when it verifies against the system's store plus our CA.
class TQtBrowser::TPage : public QWebEnginePage {
public:
  // The origin is fixed for the page's life. If it is empty, main-frame navigations and permission
  // requests are all refused.
  TPage(TQtBrowser& owner, QWebEngineProfile* profile, std::string origin, QObject* parent)
      : QWebEnginePage(profile, parent), FOwner(owner), FOrigin(std::move(origin)) {
    connect(this, &QWebEnginePage::featurePermissionRequested, this,
            [this](const QUrl& securityOrigin, Feature feature) { Permission(securityOrigin, feature); });
    connect(this, &QWebEnginePage::certificateError, this,
            [this](const QWebEngineCertificateError& error) { Certificate(error); });
  }

protected:
  bool acceptNavigationRequest(const QUrl& url, NavigationType, bool isMainFrame) override {
    if (!isMainFrame || (!FOrigin.empty() && UrlOrigin(url) == FOrigin)) return true;
    FOwner.RefusedNavigations.push_back(url.toString().toStdString());
    return false;
  }

private:
  void Permission(const QUrl& securityOrigin, Feature feature) {
    // Only the microphone alone can be granted: a request for microphone and camera together is a
    // different feature and is denied, even for the page's own origin.
    const bool granted = feature == MediaAudioCapture && !FOrigin.empty() && UrlOrigin(securityOrigin) == FOrigin;
    setFeaturePermission(securityOrigin, feature, granted ? PermissionGrantedByUser : PermissionDeniedByUser);
    FOwner.Permissions.push_back({UrlOrigin(securityOrigin), FeatureName(feature), granted});
  }

  void Certificate(QWebEngineCertificateError error) {
    // This refusal stands unless the block below replaces it: an expired certificate, for example,
    // is of another error type and is rejected without its chain being verified here.
    TChainCheck check{false, "the engine's objection is not about an unknown issuer"};
    if (error.type() == QWebEngineCertificateError::CertificateAuthorityInvalid && error.isOverridable()) {
      std::vector<std::string> chain;
      for (const QSslCertificate& cert : error.certificateChain()) chain.push_back(cert.toDer().toStdString());
      check = VerifyServerChain(chain, error.url().host().toStdString(), FOwner.CaFile);
    }
    if (check.Trusted) error.acceptCertificate();
    else error.rejectCertificate();
    FOwner.Certificates.push_back(
        {error.url().toString().toStdString(), error.description().toStdString(), check.Trusted, check.Error});
  }

  TQtBrowser& FOwner;
  std::string FOrigin;
};

TQtBrowser::TQtBrowser(std::string caFile) : CaFile(std::move(caFile)), FContext(std::make_unique<QObject>()) {}

// A view that went with its host widget reads as null through its QPointer, and deleting null does
// nothing.
TQtBrowser::~TQtBrowser() {
  // Pages go before their profile.
  for (auto& [browser, view] : FViews) delete view.data();
  FViews.clear();
  // Deleting the profile also takes it off FContext's list of children, so FContext does not
  // delete it again.
  delete FProfile;
}

// Null both for a browser that has no entry and for one whose view Qt has already destroyed with
// its host.
QWebEngineView* TQtBrowser::ViewOf(const TWVBrowser& browser) const {
  auto it = FViews.find(&browser);
  return it == FViews.end() ? nullptr : it->second.data();
}

// The checks report failure at once, inside this call; success is reported later from the timer.
// No profile is made until the checks for the application, the sandbox and the helper program have
// passed.
void TQtBrowser::StartLoader(TWVLoader& loader) {
  if (!qobject_cast<QApplication*>(QCoreApplication::instance()))
    return loader.LoadingFailed("The browser needs the desktop application to be running");
  if (RunningAsRoot() && !SandboxOff())
    return loader.LoadingFailed(
        "The browser cannot run as root with its sandbox on (start the program through "
        "wv::PrepareBrowserProcess)");
  QString helper = QString::fromLocal8Bit(qgetenv("QTWEBENGINE_PROCESS_PATH"));
  if (helper.isEmpty()) helper = QLibraryInfo::path(QLibraryInfo::LibraryExecutablesPath) + "/QtWebEngineProcess";
  if (!QFileInfo(helper).isExecutable())
    return loader.LoadingFailed("The browser runtime is not installed: " + helper.toStdString() + " is missing");

  // Made once: a loader started later shares this profile, and its UserDataFolder is then not
  // looked at.
  if (!FProfile) {
    const QString folder = QString::fromStdString(loader.UserDataFolder);
    if (folder.isEmpty()) {
      FProfile = new QWebEngineProfile(FContext.get());  // nothing kept on disk
    } else {
      if (!QDir().mkpath(folder))
        return loader.LoadingFailed("The browser's data folder cannot be made: " + loader.UserDataFolder);
      // A profile with a name may keep data on disk; "/data/web" gives the name "web". The two
      // paths put its storage and cache under the given folder instead of Qt's default place.
      FProfile = new QWebEngineProfile(QFileInfo(folder).fileName(), FContext.get());
      FProfile->setPersistentStoragePath(folder);
      FProfile->setCachePath(folder + "/Cache");
    }
    // Keeps a page that loads from taking the keyboard focus from the control that has it.
    FProfile->settings()->setAttribute(QWebEngineSettings::FocusOnNavigationEnabled, false);
  }
  // Ready from the next pass of the message loop on, as a runtime that loads in the background; the
  // trust store for the pages' certificates is read then, before any window waits on a check.
  TWVLoader* started = &loader;
  QTimer::singleShot(0, FContext.get(), [started, caFile = CaFile] {
    ReadTrustStore(caFile);
    // The loader may have been deleted by now. Its destructor clears the global pointer, so the
    // comparison must come before State() is called on it. The Loading test keeps a failure
    // reported meanwhile from being overwritten.
    if (GlobalWebView2Loader == started && started->State() == TLoaderState::Loading) started->LoadingFinished();
  });
}

void TQtBrowser::CreateBrowser(TWVBrowser& browser, vcl::TWinControl& parent) {
  QWidget* host = vcl::QtBackend().WidgetOf(parent);
  if (!host || !FProfile) return browser.BrowserFailed(E_FAIL_CODE, "The browser's window could not be made");
  // The host widget owns the view and the view owns its page, so Qt may delete both with the
  // window; FViews therefore holds a QPointer.
  auto* view = new QWebEngineView(host);
  // The allowed origin is taken from DefaultURL here, so that must be set before the browser is
  // created; changing it later does not move the limit.
  view->setPage(new TPage(*this, FProfile, OriginOf(browser.DefaultURL), view));
  view->setAccessibleName(QStringLiteral("Recording page"));
  if (!host->layout()) {
    auto* fill = new QVBoxLayout(host);  // the page fills its host control, also when it is resized
    fill->setContentsMargins(0, 0, 0, 0);
  }
  host->layout()->addWidget(view);
  view->show();
  // Entered before the browser is told, so ViewOf already finds the view when the after-created
  // event runs.
  FViews[&browser] = view;
  browser.BrowserCreated();
  if (!browser.DefaultURL.empty()) view->load(QUrl(QString::fromStdString(browser.DefaultURL)));
}

void TQtBrowser::PositionChanged(TWVBrowser&) {
  // The page is a child of the window and moves with it; the notice is only counted.
  ++PositionNotices;
}

void TQtBrowser::UpdateSize(TWVWindowParent& parent) {
  if (!parent.Browser) return;
  if (QWebEngineView* view = ViewOf(*parent.Browser); view && view->parentWidget()) {
    // Applies a pending layout first; the geometry set next then makes the view cover the host at
    // once, for example from 0,0 at 800 by 600 in a host of that size.
    if (auto* fill = view->parentWidget()->layout()) fill->activate();
    view->setGeometry(view->parentWidget()->rect());
  }
}

// Called from the browser's destructor. The entry must go, as its key is the browser's address and
// a later browser could be given the same one. A browser whose creation failed has no entry, and
// nothing happens.
void TQtBrowser::Destroying(TWVBrowser& browser) {
  auto it = FViews.find(&browser);
  if (it == FViews.end()) return;
  delete it->second.data();
  FViews.erase(it);
}

}  // namespace wv
