// The services the platform runs on, installed by the host (or a test) when it starts the
// platform: nothing is made up when one is missing; asking for it is an error.
#pragma once

#include <cstdint>
#include <memory>

namespace wv {
class TBrowserBackend;
}
namespace settings {
class TSettingsSource;
}

namespace vcl {

class TBackend;

// The time the module's waits and deadlines count in, in milliseconds from any fixed start.
class TClock {
public:
  virtual ~TClock() = default;
  virtual std::int64_t NowMs() = 0;
};

// The operating system's monotonic clock.
class TSteadyClock : public TClock {
public:
  std::int64_t NowMs() override;
};

struct TPlatformServices {
  std::unique_ptr<TBackend> UI;                         // forms, message loop, timers, dialogs, waits
  std::unique_ptr<wv::TBrowserBackend> Browser;         // the embedded browser's runtime
  std::unique_ptr<settings::TSettingsSource> Settings;  // where the module's settings come from
  std::shared_ptr<TClock> Clock;                        // what NowMs() reads

  TPlatformServices();
  TPlatformServices(TPlatformServices&&) noexcept;
  TPlatformServices& operator=(TPlatformServices&&) noexcept;
  ~TPlatformServices();
};

// Starts the platform on the calling thread (it becomes the main thread) with these services.
// Stopping destroys every remaining form, then the services.
void InitPlatform(TPlatformServices services);
void ShutdownPlatform();

// The installed services; each throws std::logic_error naming the one that is not installed.
TBackend& Backend();
TClock& Clock();
settings::TSettingsSource& Settings();
std::int64_t NowMs();

}  // namespace vcl

namespace wv {
TBrowserBackend& BrowserBackend();
}
