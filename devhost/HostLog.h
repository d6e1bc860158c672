// The host's log session: one timestamped line per call, with its level, appended to a file.
#pragma once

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
  explicit THostLog(std::filesystem::path file);
  // "2025-01-31T09:15:02.123+0700 [message] text": line breaks and other control characters in
  // the text are written escaped, so one call is always one line.
  void Write(TLogLevel level, std::string_view text);
  const std::filesystem::path& File() const { return FFile; }

  // The text as it is written on a line: control characters and backslashes escaped.
  static std::string Escape(std::string_view text);

private:
  std::filesystem::path FFile;
  std::ofstream FOut;
  std::mutex FLock;
};

}  // namespace devhost
