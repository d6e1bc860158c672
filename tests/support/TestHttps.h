// Loopback HTTPS servers for tests, with certificates from a CA made for the test run.
//
// A test says what a server answers (TReply) and reads what it was sent (TReceived), so the same
// test runs on both systems: on the build machine the servers run in the test's own process; a
// Windows build's tests under Wine reach the same servers in a helper program of the build machine
// (vornal-test-servers) on 127.0.0.1, which serves them and is told what to do over a control
// connection.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#ifndef _WIN32
#include <httplib.h>
#endif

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

#ifndef _WIN32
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
#endif

// Made once per test process (per helper under Wine), in a fresh temporary folder.
struct TPki {
  std::filesystem::path Folder;
  std::filesystem::path CaFile;                                 // the CA that clients trust
  std::filesystem::path OtherCaFile;                            // a CA that signed none of the certificates here
  std::filesystem::path CertFile, KeyFile;                      // for the three service names, localhost and 127.0.0.1
  std::filesystem::path WrongHostCertFile, WrongHostKeyFile;    // issued by the CA for "other.test" only
  std::filesystem::path SelfSignedCertFile, SelfSignedKeyFile;  // the right names, but signed by no trusted CA
};
const TPki& Pki();
#ifndef _WIN32
// OpenSSL's subject-name hash of a PEM certificate, as CA folders name their entries ("1a2b3c4d").
std::string SubjectHash(const std::filesystem::path& certificate);
#endif

enum class TCertificate { Trusted, WrongHost, SelfSigned, PlainHttp };

// What a route answers, and how it is sent.
struct TReply {
  enum class TStall {
    None,
    BeforeAnswer,     // waits for Release (at most 10 s) before it answers
    AfterFirstPiece,  // sends the first piece, then waits for Release and ends the connection
    UnreadBody,       // waits for Release without reading the request's body
  };
  int Status = 200;
  std::string Body;
  std::string ContentType = "application/json";
  std::string Location;  // a redirect's target
  bool Echo = false;     // the answer's body is the request's
  TStall Stall = TStall::None;
  std::size_t PieceBytes = 0;  // > 0: chunked, in pieces of this many bytes; else with its length
  int PauseMs = 0;             // before each piece after the first
  bool Endless = false;        // the pieces repeat until the client goes
  // > 0: the request that comes as this many-th on its connection (a HEAD not counted) is read
  // whole, then the connection ends without a byte of an answer, as when a server dies or its idle
  // close crosses the request.
  int DropAt = 0;
};

// One request as the server read it.
struct TReceived {
  std::string Method, Path, Body;
  std::vector<std::pair<std::string, std::string>> Headers;        // in the order sent
  std::vector<std::string> Values(const std::string& name) const;  // of that header (any case)
  std::string Header(const std::string& name) const;               // its first value; empty: none
};

// A server on 127.0.0.1 and a free port, started on its own thread, stopped and joined at the end.
class TServer {
public:
  explicit TServer(TCertificate certificate = TCertificate::Trusted);
  ~TServer();
  TServer(const TServer&) = delete;
  TServer& operator=(const TServer&) = delete;

  // What requests by method ("GET", "POST") to path answer; path "*" is any path. Set before or
  // after Start; a later reply for the same route replaces the earlier one. A request no route
  // takes gets 404.
  void On(const std::string& method, const std::string& path, const TReply& reply);
  // How long an idle kept connection stays open (before Start); 0: closed after each answer.
  void KeepAliveSeconds(int seconds);
  void Start();
  int Port() const;
  // Routing entry that sends host:443 to this server.
  std::string ConnectTo(const std::string& host) const;
  // The connections that brought requests so far (told apart by the client's port); a
  // connection is kept for up to 1000 requests.
  int Connections();
  // The requests so far, in order. A HEAD is left out: it carries nothing of a call (the Windows
  // client checks a connection with one before a call goes out on it).
  int Requests();
  std::vector<TReceived> Received();
  int Hits(const std::string& path);  // the requests for this path
  // Ends the stalls of the replies (done at the latest by the destructor).
  void Release();

#ifndef _WIN32
  // For handlers of a test's own, on the build machine only, before Start; they answer then,
  // not the routes given by On.
  httplib::Server& Http();
#endif

  struct TImpl;

private:
  std::unique_ptr<TImpl> F;
};

// A port on 127.0.0.1 where nothing listens (connections are refused).
int ClosedPort();

// A TCP listener that accepts connections but never answers: a TLS handshake with it stalls.
class TSilentListener {
public:
  TSilentListener();
  ~TSilentListener();
  TSilentListener(const TSilentListener&) = delete;
  TSilentListener& operator=(const TSilentListener&) = delete;
  int Port() const { return FPort; }

private:
  int FHandle = -1;  // the socket, or the helper's number for it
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
  int Port() const;
  std::string ConnectTo(const std::string& host) const;
  void DropNextRequest();
  int Connections() const;

  struct TImpl;

private:
  std::unique_ptr<TImpl> F;
};

}  // namespace testhttps
