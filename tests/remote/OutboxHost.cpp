// One host of a user whose outbox another host shares: it keeps COUNT pushes of its own (the
// service does not answer them) and, between them, delivers what is kept (the service answers OK),
// writing one line to JOURNAL for every push the service took. Ends once nothing is kept.
//   outbox-host NAME COUNT JOURNAL
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/ui/Application.h"
#include "platform/headless/Headless.h"
#include "remote/Outbox.h"
#include "tests/support/FakeHost.h"
#include "utils/VornalTalvoxUtilsUnit.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: outbox-host NAME COUNT JOURNAL\n");
    return 2;
  }
  const std::string name = argv[1], journal = argv[3];
  const int count = std::stoi(argv[2]);
  fakehost::TFakeHost host;
  vcl::InitPlatform(vcl::HeadlessServices());
  host.SystemSettings["CRV_TLX_APIKEY"] = "key";
  VornalTalvoxUtilsUnit::Initvariables();

  bool up = false;
  host.PostHandler = [&](const fakehost::TPost& post) -> text::TRawByteString {
    if (!up) return {"", text::CodePageUtf8};
    const std::string line = post.Body + "\n";
    const int fd = ::open(journal.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0600);
    const bool written = fd >= 0 && ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    if (fd >= 0) ::close(fd);
    if (!written) std::abort();
    return {R"({"status":"OK","message":"saved"})", text::CodePageUtf8};
  };

  json::TDocument summary = json::TDocument::object();
  summary["summary"] = json::TDocument::array();
  for (int i = 0; i < count; ++i) {
    up = false;
    const auto request = remote::SummaryPushRequest(name + "-" + std::to_string(i), "token", summary);
    if (!remote::outbox::Deliver(remote::AddSummaryEndpoint, request, "").Kept) {
      std::fprintf(stderr, "%s-%d was not kept\n", name.c_str(), i);
      return 1;
    }
    up = true;
    remote::outbox::Flush();
  }
  // What the other host holds the lock for meanwhile is left to it; this one looks again.
  for (int i = 0; i < 1000 && std::filesystem::exists(remote::outbox::File()); ++i) {
    remote::outbox::Flush();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  remote::outbox::Stop();
  vcl::ShutdownPlatform();
  return 0;
}
