// vornal-test-servers: the tests' loopback HTTPS servers for test programs that cannot run them
// in their own process (a Windows build's tests under Wine). It listens for control requests on
// 127.0.0.1 and a free port, prints "listening on PORT" once it does, and makes, scripts, reads
// and ends servers, silent listeners and relays as told (TestServersWire.h). It ends on SIGTERM or
// SIGINT, or when the program that started it has gone; the certificates' folder goes with it.
// VORNAL_TEST_SERVERS_TRACE=1 prints each control request on stderr.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "tests/support/TestHttps.h"
#include "tests/support/TestServersWire.h"

namespace {

using testhttps::wire::TJson;

class TServers {
public:
  TJson Do(const TJson& q) {
    if (std::getenv("VORNAL_TEST_SERVERS_TRACE"))
      std::fprintf(stderr, "%s\n", testhttps::wire::Text(q).substr(0, 300).c_str());
    const std::string op = q.at("op").get<std::string>();
    if (op == "pki") {
      const auto& p = testhttps::Pki();
      return {{"folder", p.Folder.string()}, {"caFile", p.CaFile.string()}, {"otherCaFile", p.OtherCaFile.string()}};
    }
    if (op == "closedPort") return {{"port", testhttps::ClosedPort()}};
    if (op == "silent") {
      auto silent = std::make_shared<testhttps::TSilentListener>();
      const int port = silent->Port();
      return {{"id", Keep(FSilent, std::move(silent))}, {"port", port}};
    }
    if (op == "relay") {
      auto relay = std::make_shared<testhttps::TRelay>(q.at("target").get<int>());
      const int port = relay->Port();
      return {{"id", Keep(FRelays, std::move(relay))}, {"port", port}};
    }
    if (op == "server")
      return {{"id", Keep(FServers, std::make_shared<testhttps::TServer>(
                                        static_cast<testhttps::TCertificate>(q.at("certificate").get<int>())))}};
    const int id = q.at("id").get<int>();
    if (op == "end") {
      Drop(FServers, id), Drop(FSilent, id), Drop(FRelays, id);
      return TJson::object();
    }
    if (op == "drop") {
      Find(FRelays, id)->DropNextRequest();
      return TJson::object();
    }
    if (op == "relayConnections") return {{"connections", Find(FRelays, id)->Connections()}};

    const auto server = Find(FServers, id);
    if (op == "on") {
      server->On(q.at("method").get<std::string>(), q.at("path").get<std::string>(),
                 testhttps::wire::ReplyFrom(q.at("reply")));
    } else if (op == "keepAlive") {
      server->KeepAliveSeconds(q.at("seconds").get<int>());
    } else if (op == "start") {
      server->Start();
      return {{"port", server->Port()}};
    } else if (op == "received") {
      TJson all = TJson::array();
      for (const auto& r : server->Received()) all.push_back(testhttps::wire::ToJson(r));
      return {{"received", all}, {"connections", server->Connections()}, {"requests", server->Requests()}};
    } else if (op == "release") {
      server->Release();
    } else {
      throw std::runtime_error("unknown op " + op);
    }
    return TJson::object();
  }

private:
  template <class T> int Keep(std::map<int, std::shared_ptr<T>>& into, std::shared_ptr<T> what) {
    std::lock_guard lock(FLock);
    into[++FLast] = std::move(what);
    return FLast;
  }
  template <class T> std::shared_ptr<T> Find(std::map<int, std::shared_ptr<T>>& in, int id) {
    std::lock_guard lock(FLock);
    auto it = in.find(id);
    if (it == in.end()) throw std::runtime_error("no such id " + std::to_string(id));
    return it->second;
  }
  // Ended outside the lock: a server's end waits for its connections.
  template <class T> void Drop(std::map<int, std::shared_ptr<T>>& in, int id) {
    std::shared_ptr<T> gone;
    {
      std::lock_guard lock(FLock);
      if (auto it = in.find(id); it != in.end()) gone = std::move(it->second), in.erase(it);
    }
  }

  std::mutex FLock;
  int FLast = 0;
  std::map<int, std::shared_ptr<testhttps::TServer>> FServers;
  std::map<int, std::shared_ptr<testhttps::TSilentListener>> FSilent;
  std::map<int, std::shared_ptr<testhttps::TRelay>> FRelays;
};

}  // namespace

int main() {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // for every thread: only the watcher takes them

  testhttps::Pki();  // made before the first test asks
  auto servers = std::make_unique<TServers>();
  httplib::Server control;
  control.Post("/", [&](const httplib::Request& req, httplib::Response& res) {
    try {
      res.set_content(testhttps::wire::Text(servers->Do(TJson::parse(req.body))), "application/json");
    } catch (const std::exception& e) {
      res.status = 500;
      res.set_content(testhttps::wire::Text({{"error", e.what()}}), "application/json");
    }
  });
  const int port = control.bind_to_any_port("127.0.0.1");
  if (port <= 0) {
    std::fprintf(stderr, "vornal-test-servers: no port\n");
    return 1;
  }
  std::thread watcher([&] {
    const pid_t parent = ::getppid();
    const timespec tick{0, 200 * 1000 * 1000};
    siginfo_t info;
    while (::sigtimedwait(&stop, &info, &tick) < 0 && ::getppid() == parent) {
    }
    control.stop();
  });
  std::printf("listening on %d\n", port);
  std::fflush(stdout);
  control.listen_after_bind();
  watcher.join();
  servers.reset();  // every server stopped before the certificates' folder goes
  return 0;
}
