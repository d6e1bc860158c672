// The embedded browser: the process-wide runtime loader, the browser component and the control that
// hosts it. A browser backend does the work: the desktop's web engine, or a fake whose readiness
// tests control (platform/headless/HeadlessBrowser.h).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/ui/Controls.h"

namespace wv {

using rtti::TObject;

enum class TLoaderState { Created, Loading, Initialized, Failed };

class TWVLoader : public TObject {
public:
  explicit TWVLoader(vcl::TComponent* AOwner = nullptr);
  ~TWVLoader() override;

  std::string LoaderDllPath;   // the runtime's loader library
  std::string UserDataFolder;  // where the runtime keeps its profile: cache, cookies, permissions

  // Starts loading the runtime; it reports later whether it is initialised or has failed.
  bool StartWebView2();
  bool Initialized() const { return FState == TLoaderState::Initialized; }
  bool InitializationError() const { return FState == TLoaderState::Failed; }
  const std::string& ErrorMessage() const { return FErrorMessage; }
  TLoaderState State() const { return FState; }

  // Reported by the backend.
  void LoadingFinished();
  void LoadingFailed(const std::string& message);

private:
  TLoaderState FState = TLoaderState::Created;
  std::string FErrorMessage;
};

// Created and started by the module when it starts; freed by the loader unit's shut-down.
extern TWVLoader* GlobalWebView2Loader;

class TWVBrowser;

// The control the browser's page is shown in.
class TWVWindowParent : public vcl::TWinControl {
public:
  using vcl::TWinControl::TWinControl;
  TWVBrowser* Browser = nullptr;
  // Fits the browser's page to the control.
  void UpdateSize();
};

using TInitializationErrorEvent =
    std::function<void(TObject* Sender, std::int32_t aErrorCode, const std::string& aErrorMessage)>;

class TWVBrowser : public vcl::TComponent {
public:
  explicit TWVBrowser(vcl::TComponent* AOwner);
  ~TWVBrowser() override;

  std::string DefaultURL;  // opened once the browser has been created
  std::string TargetCompatibleBrowserVersion;
  bool AllowSingleSignOnUsingOSPrimaryAccount = true;

  vcl::TNotifyEvent OnAfterCreated;
  TInitializationErrorEvent OnInitializationError;

  // Creates the browser inside the window; it reports after-created (or an initialisation error)
  // later, through the message loop. False when the loader is not initialised.
  bool CreateBrowser(vcl::TWinControl* aHandle, bool aUseDefaultEnvironment = true);
  void NotifyParentWindowPositionChanged();
  bool Created() const { return FCreated; }
  vcl::TWinControl* ParentWindow() const { return FParent; }

  // Reported by the backend; each runs the matching event from the message loop.
  void BrowserCreated();
  void BrowserFailed(std::int32_t code, const std::string& message);

private:
  bool FCreated = false;
  vcl::TWinControl* FParent = nullptr;
};

class TBrowserBackend {
public:
  virtual ~TBrowserBackend() = default;
  virtual void StartLoader(TWVLoader& loader) = 0;
  virtual void CreateBrowser(TWVBrowser& browser, vcl::TWinControl& parent) = 0;
  virtual void PositionChanged(TWVBrowser& browser) = 0;
  virtual void UpdateSize(TWVWindowParent& parent) = 0;
  virtual void Destroying(TWVBrowser& browser) = 0;
};

// The browser backend in use is the one installed with the platform (platform/Services.h).
TBrowserBackend& BrowserBackend();

// The browser pack's two loader units, started before and stopped after the units that use them.
namespace WVLoaderUnit {
void initialization();
void Finalization();  // frees GlobalWebView2Loader at the last shut-down
}  // namespace WVLoaderUnit
namespace WVLibFunctionsUnit {
void initialization();
void Finalization();
}  // namespace WVLibFunctionsUnit

}  // namespace wv
