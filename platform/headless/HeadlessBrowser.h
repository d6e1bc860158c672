// The fake browser runtime, for tests and headless runs. The loader starts ready unless told
// otherwise; the test finishes or fails it later through GlobalWebView2Loader.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/browser/WebView.h"

namespace wv {

class THeadlessBrowser : public TBrowserBackend {
public:
  enum class TStart { Ready, StayLoading, Fail };
  TStart LoaderStart = TStart::Ready;
  std::string LoaderFailure = "The browser runtime could not be loaded";
  // When set, the next browser reports this initialisation error instead of after-created.
  bool NextCreateFails = false;
  std::int32_t CreateErrorCode = -2147467259;
  std::string CreateErrorMessage = "The browser could not be created";

  struct TRecord {
    std::string Url;  // the page it opened
    int PositionNotices = 0;
    int SizeUpdates = 0;
    bool Destroyed = false;
  };
  std::vector<TRecord> Browsers;  // every browser created, in order
  int LoaderStarts = 0;
  TRecord* Find(const TWVBrowser& browser);

  void StartLoader(TWVLoader& loader) override;
  void CreateBrowser(TWVBrowser& browser, vcl::TWinControl& parent) override;
  void PositionChanged(TWVBrowser& browser) override;
  void UpdateSize(TWVWindowParent& parent) override;
  void Destroying(TWVBrowser& browser) override;

private:
  std::vector<const TWVBrowser*> FLive;  // index into Browsers for live ones
};

// The headless browser in use; throws std::logic_error when another backend runs.
THeadlessBrowser& HeadlessBrowser();

}  // namespace wv
