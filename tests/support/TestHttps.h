// Loopback HTTPS servers for tests, with certificates from a CA made for the test run.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include <httplib.h>

namespace testhttps {

// Waits until a server listening on a thread of its own takes connections; throws when it has not
// within the limit, so a server that never comes up fails the test instead of hanging it. A bound
// on a loopback start, not a timing of the module.
template <class TServerLike>
void AwaitRunning(const TServerLike& server, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!server.is_running()) {
    if (std::chrono::steady_clock::now() > until) throw std::runtime_error("test server: not listening in time");
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// Serves a server on 127.0.0.1 and a free port from a thread of its own while it lives: it returns
// once the server listens (within AwaitRunning's bound), and stops the server and joins the thread
// at the end. Handlers and settings go on the server before.
class TLoopbackListener {
public:
  explicit TLoopbackListener(httplib::Server& server) : FServer(server) {
    FPort = FServer.bind_to_any_port("127.0.0.1");
    if (FPort <= 0) throw std::runtime_error("test server: no port");
    FThread = std::thread([this] { FServer.listen_after_bind(); });
    try {
      AwaitRunning(FServer);
    } catch (...) {
      Stop();
      throw;
    }
  }
  ~TLoopbackListener() { Stop(); }
  TLoopbackListener(const TLoopbackListener&) = delete;
  TLoopbackListener& operator=(const TLoopbackListener&) = delete;
  int Port() const { return FPort; }

private:
  void Stop() {
    FServer.stop();
    FThread.join();
  }
  httplib::Server& FServer;
  int FPort = 0;
  std::thread FThread;
};

// Made once per test process, in a fresh temporary folder.
struct TPki {
  std::filesystem::path Folder;
  std::filesystem::path CaFile;                         // the CA that clients trust
  std::filesystem::path OtherCaFile;                    // a CA that signed none of the certificates here
  std::filesystem::path CertFile, KeyFile;              // for the three service names, localhost and 127.0.0.1
  std::filesystem::path WrongHostCertFile, WrongHostKeyFile;    // issued by the CA for "other.test" only
  std::filesystem::path SelfSignedCertFile, SelfSignedKeyFile;  // the right names, but signed by no trusted CA
};
const TPki& Pki();
// OpenSSL's subject-name hash of a PEM certificate, as CA folders name their entries ("1a2b3c4d").
std::string SubjectHash(const std::filesystem::path& certificate);

enum class TCertificate { Trusted, WrongHost, SelfSigned, PlainHttp };

// A server on 127.0.0.1 and a free port, started on its own thread, stopped and joined at the end.
class TServer {
public:
  explicit TServer(TCertificate certificate = TCertificate::Trusted);
  ~TServer();
  TServer(const TServer&) = delete;
  TServer& operator=(const TServer&) = delete;

  httplib::Server& Http() { return *FServer; }  // add handlers before Start
  void Start();
  int Port() const { return FListener ? FListener->Port() : 0; }
  // libcurl connect-to entry that sends host:443 to this server.
  std::string ConnectTo(const std::string& host) const;
  // The connections that brought requests so far (told apart by the client's port); a
  // connection is kept for up to 1000 requests.
  int Connections();
  int Requests();

  // For stalling handlers: waits until Release (called at the latest by the destructor), at most 10 s.
  void Stall();
  void Release();

private:
  std::unique_ptr<httplib::Server> FServer;
  std::mutex FLock;
  std::condition_variable FReleased;
  bool FRelease = false;
  std::set<int> FClientPorts;
  int FRequests = 0;
  std::optional<TLoopbackListener> FListener;  // last: stopped before what its handlers use
};

// A port on 127.0.0.1 where nothing listens (connections are refused).
int ClosedPort();

// A TCP listener that accepts connections but never answers: a TLS handshake with it stalls.
class TSilentListener {
public:
  TSilentListener();
  ~TSilentListener();
  int Port() const { return FPort; }

private:
  int FSocket = -1;
  int FPort = 0;
};

// A TCP relay on 127.0.0.1 in front of a server's port, to cut a kept connection at a chosen
// moment: after DropNextRequest, the next bytes a client sends on a connection that has already
// carried an answer are swallowed and the connection is closed, as by a server that went away
// just as the request arrived.
class TRelay {
public:
  explicit TRelay(int targetPort);
  ~TRelay();
  TRelay(const TRelay&) = delete;
  TRelay& operator=(const TRelay&) = delete;
  int Port() const { return FPort; }
  std::string ConnectTo(const std::string& host) const;
  void DropNextRequest() { FDrop = true; }
  int Connections() const { return FAccepted; }

private:
  void Pipe(int client);
  int FTarget, FPort = 0, FListener = -1;
  std::atomic<bool> FDrop{false}, FStop{false};
  std::atomic<int> FAccepted{0};
  std::thread FAcceptor;
  std::mutex FLock;
  std::vector<std::thread> FPipes;
};

}  // namespace testhttps
