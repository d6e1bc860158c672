/*
 * Keeps the state of the embedded browser and leaves the work to the backend that BrowserBackend()
 * returns. The global loader must reach Initialized before CreateBrowser accepts a window. The
 * backend then answers through BrowserCreated or BrowserFailed, which post the events to the
 * message loop instead of running them inside the call.
 */
#include "platform/browser/WebView.h"

#include <algorithm>
#include <stdexcept>

#include "platform/Services.h"
#include "platform/ui/Application.h"

namespace wv {

TWVLoader* GlobalWebView2Loader = nullptr;

// --- TWVLoader ----------------------------------------------------------------------------------

TWVLoader::TWVLoader(vcl::TComponent*) {}
TWVLoader::~TWVLoader() {
  if (GlobalWebView2Loader == this) GlobalWebView2Loader = nullptr;
}

// The state becomes Loading before the backend runs, because a backend may report failure from
// inside StartLoader; the last line then returns false. A later call starts nothing: it returns
// true while Loading or Initialized, false once Failed.
bool TWVLoader::StartWebView2() {
  if (FState != TLoaderState::Created) return FState != TLoaderState::Failed;
  FState = TLoaderState::Loading;
  BrowserBackend().StartLoader(*this);
  return FState != TLoaderState::Failed;
}

void TWVLoader::LoadingFinished() {
  FState = TLoaderState::Initialized;
  FErrorMessage.clear();
}

void TWVLoader::LoadingFailed(const std::string& message) {
  FState = TLoaderState::Failed;
  FErrorMessage = message;
}

// --- TWVWindowParent / TWVBrowser ---------------------------------------------------------------

void TWVWindowParent::UpdateSize() { BrowserBackend().UpdateSize(*this); }

TWVBrowser::TWVBrowser(vcl::TComponent* AOwner) : vcl::TComponent(AOwner) {}

TWVBrowser::~TWVBrowser() {
  if (FParent) BrowserBackend().Destroying(*this);
}

bool TWVBrowser::CreateBrowser(vcl::TWinControl* aHandle, bool) {
  // A repeated call keeps the first window and returns true; a null window on a browser without
  // one returns false.
  if (FParent || !aHandle) return FParent != nullptr;
  if (!GlobalWebView2Loader || !GlobalWebView2Loader->Initialized()) return false;
  FParent = aHandle;
  if (auto* host = dynamic_cast<TWVWindowParent*>(aHandle)) host->Browser = this;
  BrowserBackend().CreateBrowser(*this, *aHandle);
  return true;
}

void TWVBrowser::NotifyParentWindowPositionChanged() {
  if (FParent) BrowserBackend().PositionChanged(*this);
}

void TWVBrowser::BrowserCreated() {
  vcl::Application->Post(
      [this] {
        FCreated = true;
        if (OnAfterCreated) OnAfterCreated(this);
      },
      this);
}

void TWVBrowser::BrowserFailed(std::int32_t code, const std::string& message) {
  vcl::Application->Post(
      [this, code, message] {
        if (OnInitializationError) OnInitializationError(this, code, message);
      },
      this);
}

// --- the loader units ---------------------------------------------------------------------------

namespace WVLoaderUnit {
namespace {
int counter = 0;
}
// The count runs below zero: two initialization calls give -2, the first Finalization -1, and the
// second reaches 0 and frees the loader.
void initialization() { --counter; }
void Finalization() {
  if (++counter == 0) {
    delete GlobalWebView2Loader;
    GlobalWebView2Loader = nullptr;
  }
}
}  // namespace WVLoaderUnit

namespace WVLibFunctionsUnit {
namespace {
int counter = 0;
}
void initialization() { --counter; }
void Finalization() { ++counter; }
}  // namespace WVLibFunctionsUnit

}  // namespace wv
