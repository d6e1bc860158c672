// The tests' loopback servers for a Windows build under Wine: they run in the helper program
// vornal-test-servers on the build machine, whose control port VORNAL_TEST_SERVERS names; each
// object here stands for one there. The control requests go over a plain socket of their own, so
// the HTTP layer under test plays no part in them.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstdlib>
#include <mutex>
#include <stdexcept>

#include "platform/http/Http.h"
#include "tests/support/TestHttps.h"
#include "tests/support/TestServersWire.h"

namespace testhttps {

namespace {

using wire::TJson;

// Sends one control request and returns the answer; throws when the helper cannot be reached or
// says it failed.
TJson Ask(const TJson& request) {
  static std::once_flag started;
  std::call_once(started, [] {
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) throw std::runtime_error("test servers: no sockets");
  });
  const char* port = std::getenv("VORNAL_TEST_SERVERS");
  if (!port || !*port)
    throw std::runtime_error("test servers: VORNAL_TEST_SERVERS (the helper's control port) is not set");

  const SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<u_short>(std::atoi(port)));
  if (s == INVALID_SOCKET || ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (s != INVALID_SOCKET) ::closesocket(s);
    throw std::runtime_error("test servers: the helper does not answer on port " + std::string(port));
  }
  const std::string body = wire::Text(request);
  const std::string message =
      "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Type: application/json\r\n"
      "Content-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body;
  bool ok = true;
  for (std::size_t at = 0; ok && at < message.size();) {
    const int n =
        ::send(s, message.data() + at, static_cast<int>(std::min<std::size_t>(message.size() - at, 1 << 20)), 0);
    ok = n > 0;
    at += n > 0 ? static_cast<std::size_t>(n) : 0;
  }
  std::string answer;
  char buffer[16384];
  for (int n; ok && (n = ::recv(s, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, static_cast<std::size_t>(n));
  ::closesocket(s);
  const auto end = answer.find("\r\n\r\n");
  if (!ok || end == std::string::npos)
    throw std::runtime_error("test servers: no answer to " + request.at("op").get<std::string>());
  TJson j = TJson::parse(answer.substr(end + 4));
  if (j.contains("error")) throw std::runtime_error("test servers: " + j.at("error").get<std::string>());
  return j;
}

// The helper's files as Wine shows them: the build machine's root folder is drive Z:.
std::filesystem::path Windows(const TJson& unixPath) { return "Z:" + unixPath.get<std::string>(); }

}  // namespace

const TPki& Pki() {
  static const TPki pki = [] {
    const TJson j = Ask({{"op", "pki"}});
    TPki p;
    p.Folder = Windows(j.at("folder"));
    p.CaFile = Windows(j.at("caFile"));
    p.OtherCaFile = Windows(j.at("otherCaFile"));
    return p;
  }();
  return pki;
}

std::vector<std::string> TReceived::Values(const std::string& name) const {
  std::vector<std::string> values;
  for (const auto& [key, value] : Headers)
    if (_stricmp(key.c_str(), name.c_str()) == 0) values.push_back(value);
  return values;
}

std::string TReceived::Header(const std::string& name) const {
  const auto values = Values(name);
  return values.empty() ? std::string() : values.front();
}

struct TServer::TImpl {
  int Id = 0;
  int Port = 0;
  TJson Received() { return Ask({{"op", "received"}, {"id", Id}}); }
};

TServer::TServer(TCertificate certificate) : F(std::make_unique<TImpl>()) {
  F->Id = Ask({{"op", "server"}, {"certificate", static_cast<int>(certificate)}}).at("id").get<int>();
}

TServer::~TServer() {
  // The test's client lets go of its kept connections first, or the server would wait out its
  // keep-alive time on them.
  http::CloseConnections();
  try {
    Ask({{"op", "end"}, {"id", F->Id}});
  } catch (...) {
    // The helper ends them all when it ends.
  }
}

void TServer::On(const std::string& method, const std::string& path, const TReply& reply) {
  Ask({{"op", "on"}, {"id", F->Id}, {"method", method}, {"path", path}, {"reply", wire::ToJson(reply)}});
}

void TServer::KeepAliveSeconds(int seconds) { Ask({{"op", "keepAlive"}, {"id", F->Id}, {"seconds", seconds}}); }

void TServer::Start() { F->Port = Ask({{"op", "start"}, {"id", F->Id}}).at("port").get<int>(); }

int TServer::Port() const { return F->Port; }

std::string TServer::ConnectTo(const std::string& host) const {
  return host + ":443:127.0.0.1:" + std::to_string(Port());
}

int TServer::Connections() { return F->Received().at("connections").get<int>(); }

int TServer::Requests() { return F->Received().at("requests").get<int>(); }

std::vector<TReceived> TServer::Received() {
  const TJson answer = F->Received();
  std::vector<TReceived> all;
  for (const auto& r : answer.at("received")) all.push_back(wire::ReceivedFrom(r));
  return all;
}

int TServer::Hits(const std::string& path) {
  int hits = 0;
  for (const auto& r : Received()) hits += r.Path == path;
  return hits;
}

void TServer::Release() { Ask({{"op", "release"}, {"id", F->Id}}); }

int ClosedPort() { return Ask({{"op", "closedPort"}}).at("port").get<int>(); }

TSilentListener::TSilentListener() {
  const TJson j = Ask({{"op", "silent"}});
  FHandle = j.at("id").get<int>();
  FPort = j.at("port").get<int>();
}

TSilentListener::~TSilentListener() {
  try {
    Ask({{"op", "end"}, {"id", FHandle}});
  } catch (...) {
  }
}

struct TRelay::TImpl {
  int Id = 0;
  int Port = 0;
};

TRelay::TRelay(int targetPort) : F(std::make_unique<TImpl>()) {
  const TJson j = Ask({{"op", "relay"}, {"target", targetPort}});
  F->Id = j.at("id").get<int>();
  F->Port = j.at("port").get<int>();
}

TRelay::~TRelay() {
  try {
    Ask({{"op", "end"}, {"id", F->Id}});
  } catch (...) {
  }
}

int TRelay::Port() const { return F->Port; }
std::string TRelay::ConnectTo(const std::string& host) const {
  return host + ":443:127.0.0.1:" + std::to_string(F->Port);
}
void TRelay::DropNextRequest() { Ask({{"op", "drop"}, {"id", F->Id}}); }
int TRelay::Connections() const {
  return Ask({{"op", "relayConnections"}, {"id", F->Id}}).at("connections").get<int>();
}

}  // namespace testhttps
