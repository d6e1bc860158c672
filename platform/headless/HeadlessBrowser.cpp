#include "platform/headless/HeadlessBrowser.h"

#include <algorithm>
#include <stdexcept>

namespace wv {

THeadlessBrowser& HeadlessBrowser() {
  auto* headless = dynamic_cast<THeadlessBrowser*>(&BrowserBackend());
  if (!headless) throw std::logic_error("the headless browser is not running");
  return *headless;
}

THeadlessBrowser::TRecord* THeadlessBrowser::Find(const TWVBrowser& browser) {
  auto it = std::find(FLive.begin(), FLive.end(), &browser);
  return it == FLive.end() ? nullptr : &Browsers[static_cast<std::size_t>(it - FLive.begin())];
}

void THeadlessBrowser::StartLoader(TWVLoader& loader) {
  ++LoaderStarts;
  if (LoaderStart == TStart::Ready) loader.LoadingFinished();
  if (LoaderStart == TStart::Fail) loader.LoadingFailed(LoaderFailure);
}

void THeadlessBrowser::CreateBrowser(TWVBrowser& browser, vcl::TWinControl&) {
  if (NextCreateFails) {
    NextCreateFails = false;
    Browsers.push_back({});
    FLive.push_back(&browser);
    browser.BrowserFailed(CreateErrorCode, CreateErrorMessage);
    return;
  }
  Browsers.push_back({browser.DefaultURL});
  FLive.push_back(&browser);
  browser.BrowserCreated();
}

void THeadlessBrowser::PositionChanged(TWVBrowser& browser) {
  if (auto* r = Find(browser)) ++r->PositionNotices;
}

void THeadlessBrowser::UpdateSize(TWVWindowParent& parent) {
  if (parent.Browser)
    if (auto* r = Find(*parent.Browser)) ++r->SizeUpdates;
}

void THeadlessBrowser::Destroying(TWVBrowser& browser) {
  if (auto* r = Find(browser)) r->Destroyed = true;
  auto it = std::find(FLive.begin(), FLive.end(), &browser);
  if (it != FLive.end()) *it = nullptr;
}
}  // namespace wv
