// The embedded browser on the desktop's web engine. The loader's data folder becomes the browser's
// persistent profile; each browser shows its page inside its host control. Only the page's own
// origin may use the microphone; certificates are trusted from the system's store plus one CA file.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <QPointer>
#include <QWebEngineView>

#include "platform/browser/WebView.h"

class QWebEngineProfile;

namespace wv {

// Call at the very start of main(), before the QApplication exists: shares the GL contexts, draws
// the pages into their windows by software, keeps the browser's own background traffic off, and
// switches the browser's sandbox off when (and only when) the process runs as root, which the
// browser refuses to do with it on.
void PrepareBrowserProcess();

// The origin of an address as "scheme://host:port" (the port always given), or empty.
std::string OriginOf(const std::string& url);

class TQtBrowser : public TBrowserBackend {
public:
  // `caFile`: a PEM file of the CA that the module's services are signed by, trusted besides the
  // system's store; empty for none.
  explicit TQtBrowser(std::string caFile = {});
  ~TQtBrowser() override;

  std::string CaFile;

  // What the browsers did, for the host's log and for tests.
  struct TPermission {
    std::string Origin;
    std::string Feature;
    bool Granted;
  };
  std::vector<TPermission> Permissions;
  struct TCertificate {
    std::string Url;
    std::string Problem;  // the engine's description
    bool Accepted;
    std::string Reason;  // why our own check refused it
  };
  std::vector<TCertificate> Certificates;
  std::vector<std::string> RefusedNavigations;
  int PositionNotices = 0;

  QWebEngineView* ViewOf(const TWVBrowser& browser) const;
  QWebEngineProfile* Profile() const { return FProfile; }

  void StartLoader(TWVLoader& loader) override;
  void CreateBrowser(TWVBrowser& browser, vcl::TWinControl& parent) override;
  void PositionChanged(TWVBrowser& browser) override;
  void UpdateSize(TWVWindowParent& parent) override;
  void Destroying(TWVBrowser& browser) override;

private:
  class TPage;
  std::unique_ptr<QObject> FContext;
  QWebEngineProfile* FProfile = nullptr;
  std::unordered_map<const TWVBrowser*, QPointer<QWebEngineView>> FViews;
};

// The desktop browser in use; throws std::logic_error when another backend runs.
TQtBrowser& QtBrowser();

}  // namespace wv
