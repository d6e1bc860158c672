// The sandbox on loopback with a reference host that reaches it: the module's settings (the
// environment the module and the host read) point at the sandbox's port and CA. Shared by the road
// tests and the benchmarks; it asserts nothing itself.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "Sandbox.h"
#include "devhost/ReferenceHost.h"

namespace devhosttest {

struct TCredentials {
  std::string Key;       // the transcription service's key ("CRV_TLX_APIKEY")
  std::string ClientId;  // the provider client
  std::string Secret;
  std::string Password = "sandbox-doctor-1";  // the doctor's at the provider identity service
};

// Points the module's settings (the environment the module and the host read) at the sandbox: its
// CA, its port for the three service names, the provider client; the user's configuration folder
// (the module's settings file, its outbox) in `configFolder`, so nothing of the machine's is read.
inline void PointSettingsAt(const sandbox::Sandbox& sandbox, const std::filesystem::path& configFolder,
                            const std::string& clientId, const std::string& secret) {
  const std::string port = std::to_string(sandbox.port());
  std::string connectTo;
  for (const auto& host : {"api.carivo.test", "api.talvox.test", "provider.vornal.test"})
    connectTo += (connectTo.empty() ? "" : ",") + std::string(host) + ":443:127.0.0.1:" + port;
  ::unsetenv("VORNAL_TALVOX_SETTINGS");
  ::setenv("XDG_CONFIG_HOME", configFolder.c_str(), 1);
  ::setenv("VORNAL_TALVOX_CA_FILE", sandbox.certificates().caFile.c_str(), 1);
  ::setenv("VORNAL_TALVOX_CONNECT_TO", connectTo.c_str(), 1);
  ::setenv("VORNAL_TALVOX_PROVIDER_CLIENT_ID", clientId.c_str(), 1);
  ::setenv("VORNAL_TALVOX_PROVIDER_SECRET_KEY", secret.c_str(), 1);
}

class TSandboxHost {
public:
  // `folder` holds the sandbox's data ("sandbox") and the host's unless another is given.
  TSandboxHost(std::filesystem::path folder, TCredentials credentials)
      : FFolder(std::move(folder)), FCredentials(std::move(credentials)) {}
  ~TSandboxHost() {
    Host.reset();
    if (Sandbox) Sandbox->stop();
  }
  TSandboxHost(const TSandboxHost&) = delete;
  TSandboxHost& operator=(const TSandboxHost&) = delete;

  // A sandbox serving the scenario (a name or a file), and the module's settings pointed at it.
  // A running host is stopped first: it would keep the old routing.
  // onRequest: as the sandbox's option of that name.
  sandbox::Sandbox& Serve(const std::string& scenario, const std::filesystem::path& scenariosDir,
                          std::function<void(const sandbox::JournalEntry&)> onRequest = {}) {
    Host.reset();
    if (Sandbox) Sandbox->stop();
    sandbox::SandboxOptions o;
    o.port = 0;
    o.dataDir = FFolder / "sandbox";
    o.scenariosDir = scenariosDir;
    o.scenario = scenario;
    o.credentials = {FCredentials.Key, FCredentials.ClientId, FCredentials.Secret};
    o.onRequest = std::move(onRequest);
    Sandbox = std::make_unique<sandbox::Sandbox>(o);
    Sandbox->start();
    PointSettingsAt(*Sandbox, FFolder / "config", FCredentials.ClientId, FCredentials.Secret);
    return *Sandbox;
  }

  // The options of a host on the data folder (default: "host" in the folder) that reaches the
  // sandbox and signs the doctor in with the credentials.
  devhost::THostOptions HostOptions(std::filesystem::path dataDir = {}) const {
    devhost::THostOptions o = devhost::OptionsFromModuleSettings(dataDir.empty() ? FFolder / "host" : dataDir);
    o.Settings = {{"CRV_TLX_APIKEY", FCredentials.Key}};
    o.SignIn.UserName = "doctor";
    o.SignIn.Password = FCredentials.Password;
    return o;
  }
  devhost::TReferenceHost& StartHost(devhost::THostOptions options) {
    Host.reset();
    Host = std::make_unique<devhost::TReferenceHost>(std::move(options));
    return *Host;
  }

  const TCredentials& Credentials() const { return FCredentials; }
  const std::filesystem::path& Folder() const { return FFolder; }

  std::unique_ptr<sandbox::Sandbox> Sandbox;
  std::unique_ptr<devhost::TReferenceHost> Host;

private:
  std::filesystem::path FFolder;
  TCredentials FCredentials;
};

}  // namespace devhosttest
