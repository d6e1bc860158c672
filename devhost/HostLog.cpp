#include "devhost/HostLog.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <stdexcept>

#include "devhost/Files.h"
#include "platform/redact/Redact.h"

namespace devhost {

std::string_view LevelName(TLogLevel level) {
  switch (level) {
    case TLogLevel::Message: return "message";
    case TLogLevel::Debug: return "debug";
    case TLogLevel::Error: return "error";
  }
  return "message";
}

namespace {

// " ...[xxh128 <32 hex digits>, <size> bytes]" fits with room to spare
constexpr std::size_t EndingRoom = 128;

}  // namespace

THostLog::THostLog(std::filesystem::path file, std::size_t maxLineBytes)
    : FFile(std::move(file)), FMaxLineBytes(maxLineBytes == 0 ? 0 : maxLineBytes + EndingRoom) {
  MakePrivateFolder(FFile.parent_path());
  MakePrivateFile(FFile);
  FOut.open(FFile, std::ios::binary | std::ios::app);
  if (!FOut) throw std::runtime_error("cannot open the log file " + FFile.string());
}

std::string THostLog::Escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (c == '\t') out += "\\t";
    else if (u < 0x20 || u == 0x7F) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", u);
      out += hex;
    } else out += c;
  }
  return out;
}

void THostLog::Write(TLogLevel level, std::string_view text) {
  using namespace std::chrono;
  const auto now = system_clock::now();
  const std::time_t seconds = system_clock::to_time_t(now);
  const auto millis = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm local{};
  localtime_r(&seconds, &local);
  char stamp[48];
  const std::size_t n = std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &local);
  char zone[8];
  std::strftime(zone, sizeof zone, "%z", &local);
  char line[64];
  std::snprintf(line, sizeof line, "%.*s.%03d%s", static_cast<int>(n), stamp, static_cast<int>(millis), zone);

  std::lock_guard lock(FLock);
  FOut << line << " [" << LevelName(level) << "] " << Escape(redact::ForLog(text, FMaxLineBytes)) << '\n';
  FOut.flush();
}

}  // namespace devhost
