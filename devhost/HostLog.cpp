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
  std::size_t plain = 0;  // where the run of characters written as they are begins
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto u = static_cast<unsigned char>(text[i]);
    if (u >= 0x20 && u != 0x7F && u != '\\') continue;
    out.append(text.substr(plain, i - plain));
    plain = i + 1;
    if (u == '\\') out += "\\\\";
    else if (u == '\n') out += "\\n";
    else if (u == '\r') out += "\\r";
    else if (u == '\t') out += "\\t";
    else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", u);
      out += hex;
    }
  }
  out.append(text.substr(plain));
  return out;
}

// "2025-01-31T09:15:02" and "+0700" of a second, made once per second: the calendar and the
// time zone cost more than the rest of a line.
const std::string& THostLog::Stamp(std::time_t seconds) {
  if (seconds != FStampSecond || FStamp.empty()) {
    std::tm local{};
    localtime_r(&seconds, &local);
    char stamp[48], zone[8];
    const std::size_t n = std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &local);
    const std::size_t z = std::strftime(zone, sizeof zone, "%z", &local);
    FStamp.assign(stamp, n);
    FZone.assign(zone, z);
    FStampSecond = seconds;
  }
  return FStamp;
}

void THostLog::Write(TLogLevel level, std::string_view text) {
  using namespace std::chrono;
  const std::string shown = Escape(redact::ForLog(text, FMaxLineBytes));
  const auto now = system_clock::now();
  const auto millis = static_cast<int>(duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000);
  const char digits[4] = {static_cast<char>('0' + millis / 100), static_cast<char>('0' + millis / 10 % 10),
                          static_cast<char>('0' + millis % 10), '\0'};

  std::lock_guard lock(FLock);
  std::string line;
  line.reserve(shown.size() + 48);
  line.append(Stamp(system_clock::to_time_t(now))).append(".").append(digits, 3).append(FZone);
  line.append(" [").append(LevelName(level)).append("] ").append(shown).append("\n");
  // Each line goes to the system as it is written: a host that crashes loses none of its lines.
  FOut.write(line.data(), static_cast<std::streamsize>(line.size()));
  FOut.flush();
}

}  // namespace devhost
