// The reference host's last words: a crash (a fatal signal, an exception nothing caught) or an
// exit that did not come through the end of main writes the stack of the thread it happened on to
// the end of the host's log, so a start that ended without a word on screen leaves its cause.
#pragma once

#include <filesystem>

namespace devhost {

// Appends to the log file from now on; once per process.
void InstallCrashLog(const std::filesystem::path& logFile);
// The program ends through main: an exit from now on is the expected one.
void EndingNormally();

}  // namespace devhost
