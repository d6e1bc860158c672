// A loopback HTTPS stand-in for the provider identity service: a certificate of its own made at
// start (trusted through the CA file it writes), answers that the test sets, and every request it
// received. The module reaches it through its settings (CA file and connect-to routing).
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class SSLServer;
}

namespace recordingtest {

class TProviderStandIn {
public:
  struct TRequest {
    std::string Method, Path;
    std::multimap<std::string, std::string> Headers;
    std::string Header(const std::string& name) const;
  };

  // Serves `hostName` on 127.0.0.1 at a free port; writes its certificate into `folder`.
  TProviderStandIn(const std::string& hostName, const std::filesystem::path& folder);
  ~TProviderStandIn();

  int Port() const { return FPort; }
  const std::filesystem::path& CaFile() const { return FCaFile; }
  // libcurl connect-to entry that routes hostName:443 here.
  std::string ConnectTo() const;

  void SetAnswer(int status, std::string body);
  std::vector<TRequest> Received() const;

private:
  std::string FHostName;
  std::filesystem::path FCaFile;
  std::unique_ptr<httplib::SSLServer> FServer;
  std::thread FThread;
  int FPort = 0;
  mutable std::mutex FLock;
  int FStatus = 200;
  std::string FBody;
  std::vector<TRequest> FReceived;
};

}  // namespace recordingtest
