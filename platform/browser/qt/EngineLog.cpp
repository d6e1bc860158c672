#include "platform/browser/qt/EngineLog.h"

#include <QLoggingCategory>

#include <cstdio>
#include <regex>
#include <string_view>
#include <thread>

#if defined(__unix__)
#include <fcntl.h>
#include <unistd.h>
#endif

namespace wv {

namespace {

// "[pid:tid:MMDD/HHMMSS.micro:LEVEL:source.cc(line)] text"
const std::regex& EngineHeader() {
  static const std::regex header(R"(^\[\d+:\d+:\d{4}/\d{6}\.\d+:([A-Z]+\d*):([^\]\(]+)\(\d+\)\] ?(.*)$)");
  return header;
}

// Errors the engine reports for every connection to a service signed by a private CA, which the
// browser then verifies itself; and a GPU context it retries on a display without one.
bool KnownNoise(const std::string& source, const std::string& text) {
  if (source == "cert_verify_proc_builtin.cc") return true;
  if (source == "ssl_client_socket_impl.cc") return text.find("net_error -202") != std::string::npos;
  if (source == "command_buffer_proxy_impl.cc") return text.find("kTransientFailure") != std::string::npos;
  return false;
}

}  // namespace

TEngineLine TEngineLogSorter::Sort(const std::string& line) {
  std::smatch m;
  if (std::regex_match(line, m, EngineHeader())) {
    const std::string level = m[1], source = m[2], text = m[3];
    const bool error = level == "ERROR" || level == "FATAL";
    FMessage = error && !KnownNoise(source, text) ? TEngineLine::FileAndConsole : TEngineLine::FileOnly;
    FInMessage = !text.empty() && text.back() == ':';  // its details follow on lines of their own
    return FMessage;
  }
  if (FInMessage) {
    if (line.empty()) FInMessage = false;
    return FMessage;
  }
  return TEngineLine::Own;
}

bool RouteEngineLog(const std::string& file) {
  // The engine's start-up report of its graphics and switches is noise too.
  QLoggingCategory::setFilterRules(QStringLiteral("qt.webenginecontext.info=false\nqt.webenginecontext.debug=false"));
#if defined(__unix__)
  std::FILE* log = std::fopen(file.c_str(), "a");
  if (!log) return false;
  int ends[2];
  if (::pipe(ends) != 0) {
    std::fclose(log);
    return false;
  }
  const int console = ::dup(STDERR_FILENO);
  ::fcntl(console, F_SETFD, FD_CLOEXEC);
  ::fcntl(ends[0], F_SETFD, FD_CLOEXEC);
  std::fflush(stderr);
  ::dup2(ends[1], STDERR_FILENO);
  ::close(ends[1]);
  std::setvbuf(stderr, nullptr, _IONBF, 0);
  // Reads until every writer has gone, that is until the program and its engine processes end.
  std::thread([read = ends[0], console, log] {
    const auto show = [console](const std::string& text) {
      for (std::size_t done = 0; done < text.size();) {
        const ssize_t n = ::write(console, text.data() + done, text.size() - done);
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
      }
    };
    TEngineLogSorter sorter;
    std::string line;
    char buffer[4096];
    for (ssize_t n; (n = ::read(read, buffer, sizeof buffer)) > 0;) {
      for (const char c : std::string_view(buffer, static_cast<std::size_t>(n))) {
        if (c != '\n') {
          line += c;
          continue;
        }
        const TEngineLine where = sorter.Sort(line);
        line += '\n';
        if (where != TEngineLine::Own) {
          std::fputs(line.c_str(), log);
          std::fflush(log);
        }
        if (where != TEngineLine::FileOnly) show(line);
        line.clear();
      }
    }
    show(line);
    std::fclose(log);
  }).detach();
  return true;
#else
  (void)file;
  return false;
#endif
}

}  // namespace wv
