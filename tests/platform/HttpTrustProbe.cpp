// GETs through the HTTP layer, for tests that must run it where the system's CA store is
// replaced: http_trust_probe SERVER CONNECT_TO CA_FILE... (a CA_FILE may be empty: the system's
// CAs), one call for each CA_FILE, in order, on the layer's kept handle. Prints each call's outcome
// on a line; exit 0 when every call went through.
#include <cstdio>

#include "platform/http/Http.h"

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: http_trust_probe SERVER CONNECT_TO CA_FILE...\n");
    return 2;
  }
  int failed = 0;
  for (int i = 3; i < argc; ++i) {
    http::TRequest r;
    r.Server = argv[1];
    r.ConnectTo = argv[2];
    r.CaFile = argv[i];
    r.ConnectTimeoutMs = r.SendTimeoutMs = r.ReceiveTimeoutMs = 5000;
    const http::TResponse response = http::Perform(r);
    if (response.Ok()) {
      std::printf("ok %ld\n", response.Status);
    } else {
      std::printf("failed %d %s\n", static_cast<int>(response.Failure), response.Error.c_str());
      failed = 1;
    }
  }
  return failed;
}
