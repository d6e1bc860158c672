// The web engine's own log: its processes write their lines to the standard error, where they would
// bury the program's own. Routed, they go to a file, and only the engine's errors still reach the
// standard error, less the known noise of services signed by a private CA (the engine's verifier
// does not know that CA; the browser checks such certificates itself and accepts only those that
// verify against it).
#pragma once

#include <string>

namespace wv {

// Call once, before the browser starts (its processes inherit the standard error). Lines that are
// not the engine's pass through unchanged. False when the file cannot be opened or routing is not
// available on this system; the standard error is then left as it is.
bool RouteEngineLog(const std::string& file);

// Where a line of the engine's log goes: the file only, or the standard error as well. A line that
// is not the engine's is the program's own.
enum class TEngineLine { Own, FileOnly, FileAndConsole };
class TEngineLogSorter {
public:
  TEngineLine Sort(const std::string& line);

private:
  bool FInMessage = false;  // inside a message of several lines
  TEngineLine FMessage = TEngineLine::FileOnly;
};

}  // namespace wv
