// The sandbox on loopback with a reference host that reaches it: the module's settings (the
// environment the module and the host read) point at the sandbox's port and CA. Shared by the road
// tests and the benchmarks; it asserts nothing itself.
#pragma once

#include <cstdlib>
#include <filesystem>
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
  sandbox::Sandbox& Serve(const std::string& scenario, const std::filesystem::path& scenariosDir) {
    Host.reset();
    if (Sandbox) Sandbox->stop();
    sandbox::SandboxOptions o;
    o.port = 0;
    o.dataDir = FFolder / "sandbox";
    o.scenariosDir = scenariosDir;
    o.scenario = scenario;
    o.credentials = {FCredentials.Key, FCredentials.ClientId, FCredentials.Secret};
    Sandbox = std::make_unique<sandbox::Sandbox>(o);
    Sandbox->start();
    const std::string port = std::to_string(Sandbox->port());
    std::string connectTo;
    for (const auto& host : {"api.carivo.test", "api.talvox.test", "provider.vornal.test"})
      connectTo += (connectTo.empty() ? "" : ",") + std::string(host) + ":443:127.0.0.1:" + port;
    ::unsetenv("VORNAL_TALVOX_SETTINGS");
    ::setenv("XDG_CONFIG_HOME", (FFolder / "config").c_str(), 1);
    ::setenv("VORNAL_TALVOX_CA_FILE", Sandbox->certificates().caFile.c_str(), 1);
    ::setenv("VORNAL_TALVOX_CONNECT_TO", connectTo.c_str(), 1);
    ::setenv("VORNAL_TALVOX_PROVIDER_CLIENT_ID", FCredentials.ClientId.c_str(), 1);
    ::setenv("VORNAL_TALVOX_PROVIDER_SECRET_KEY", FCredentials.Secret.c_str(), 1);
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
