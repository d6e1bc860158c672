// One GET through the HTTP layer, for tests that must run it where the system's CA store is
// replaced: http_trust_probe SERVER CONNECT_TO CA_FILE (CA_FILE may be empty). Prints the outcome;
// exit 0 when the call went through.
#include <cstdio>

#include "platform/http/Http.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: http_trust_probe SERVER CONNECT_TO CA_FILE\n");
    return 2;
  }
  http::TRequest r;
  r.Server = argv[1];
  r.ConnectTo = argv[2];
  r.CaFile = argv[3];
  r.ConnectTimeoutMs = r.SendTimeoutMs = r.ReceiveTimeoutMs = 5000;
  const http::TResponse response = http::Perform(r);
  if (response.Ok()) {
    std::printf("ok %ld\n", response.Status);
    return 0;
  }
  std::printf("failed %d %s\n", static_cast<int>(response.Failure), response.Error.c_str());
  return 1;
}
