// The sandbox: one HTTPS server on loopback that answers as the exchange, transcription and
// provider identity services, by the host name each request names.
#pragma once

#include "Certificates.h"
#include "Journal.h"
#include "ServiceBehaviour.h"

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace httplib {
class SSLServer;
struct Request;
struct Response;
}  // namespace httplib

namespace sandbox {

class ScenarioLibrary;

struct ServiceHosts {
  std::string exchange = "api.carivo.test";
  std::string transcription = "api.talvox.test";
  std::string provider = "provider.vornal.test";
};

struct SandboxOptions {
  int port = 0;  // on 127.0.0.1; 0 picks a free one
  std::filesystem::path dataDir;
  std::filesystem::path scenariosDir;  // where scenarios are found by name
  std::string scenario = "default";    // a name or a file path
  std::string publicBase;              // base of the recording page addresses; empty: https://127.0.0.1:PORT
  ServiceHosts hosts;
  CredentialOverrides credentials;
  CertificateValidity certificate = CertificateValidity::Valid;  // of the server certificate
  JournalLimits journal;                                         // what the journal keeps in memory
  // Called on the serving thread with every request the journal records, as it is recorded: lets a
  // program in the same process time what a page does on its own clock.
  std::function<void(const JournalEntry&)> onRequest;
};

// The three services on one HTTPS port of the loopback address, told apart by the Host header,
// with the recording page and the control endpoints on 127.0.0.1 / localhost.
class Sandbox {
public:
  // Loads the scenario, opens the data folder, makes the certificates. Throws SandboxError.
  explicit Sandbox(SandboxOptions options);
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  // Binds the port and serves on a thread of its own. Throws SandboxError when the port is taken.
  void start();
  // Ends serving and waits for it to end; answers that are waiting out a scenario delay end at once.
  void stop();
  // Asks serving to end without waiting: safe from any thread, a signal handler's thread included.
  void requestStop();
  // Returns once serving has ended (after stop(), or a shutdown request).
  void wait();

  int port() const { return port_; }
  std::string baseUrl() const;  // https://127.0.0.1:PORT
  // libcurl connect-to entries that route the three service hosts here, comma separated.
  std::string connectTo() const;
  const CertificateFiles& certificates() const { return certs_; }
  std::filesystem::path journalFile() const;
  const ServiceHosts& hosts() const { return options_.hosts; }
  std::string scenarioName();
  // How many client connections brought requests for a host name so far (told apart by the
  // client's port): a client that keeps its connections uses one per service host.
  int connections(const std::string& host);

private:
  enum class HostKind { Exchange, Transcription, Provider, Local, Unknown };
  HostKind hostKind(const httplib::Request& req) const;
  void route(const httplib::Request& req, httplib::Response& res);
  Reply dispatch(const httplib::Request& req, std::string& service, std::string& endpoint);
  Reply control(const httplib::Request& req);
  Reply recorder(const httplib::Request& req, std::string& endpoint);
  void waitOut(int delayMs);
  bool stopRequested();

  SandboxOptions options_;
  std::unique_ptr<ScenarioLibrary> library_;
  CertificateFiles certs_;
  std::unique_ptr<Store> store_;
  std::unique_ptr<Journal> journal_;
  std::unique_ptr<Services> services_;
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  int port_ = 0;

  std::mutex stopMutex_;
  std::condition_variable stopCv_;
  bool stopping_ = false;
  std::mutex joinMutex_;
  std::mutex connectionsMutex_;
  std::map<std::string, std::set<int>> clientPorts_;  // by host name
};

}  // namespace sandbox
