// The host's log session: one timestamped line per call, with its level, appended to a file.
#pragma once

#include <cstddef>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <string_view>

namespace devhost {

enum class TLogLevel { Message, Debug, Error };
std::string_view LevelName(TLogLevel level);

class THostLog {
public:
  // Opens (appending) the file, owner-only, creating its folder owner-only. Throws std::runtime_error when it cannot.
  explicit THostLog(std::filesystem::path file, std::size_t maxLineBytes = 1u << 20);
  // "2025-01-31T09:15:02.123+0700 [message] text": line breaks and other control characters in
  // the text are written escaped, so one call is always one line. Known secrets are masked by
  // value. A text longer than the bound keeps its first part and ends with its size and digest;
  // the bound leaves room for that ending, so a line the module bounded already passes whole.
  void Write(TLogLevel level, std::string_view text);
  const std::filesystem::path& File() const { return FFile; }

  // The text as it is written on a line: control characters and backslashes escaped.
  static std::string Escape(std::string_view text);

private:
  const std::string& Stamp(std::time_t seconds);

  std::filesystem::path FFile;
  std::size_t FMaxLineBytes;
  std::ofstream FOut;
  std::mutex FLock;
  std::time_t FStampSecond = 0;  // the second FStamp and FZone were made for
  std::string FStamp, FZone;
};

}  // namespace devhost
