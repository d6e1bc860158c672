#include "devhost/CrashLog.h"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <exception>

#if defined(__GLIBC__)
#include <execinfo.h>
#include <fcntl.h>
#include <unistd.h>
#define VORNAL_CRASH_LOG 1
#endif

namespace devhost {

#if VORNAL_CRASH_LOG

namespace {

int logFd = -1;
volatile std::sig_atomic_t endingNormally = 0;

// Only what may run in a signal handler: write(2) and the stack walk loaded beforehand.
void Say(const char* text) {
  if (logFd >= 0) (void)!write(logFd, text, std::strlen(text));
}

void SayStack() {
  void* frames[64];
  const int n = backtrace(frames, 64);
  if (logFd >= 0) backtrace_symbols_fd(frames, n, logFd);
}

void OnFatalSignal(int signal) {
  Say("[crash] fatal signal ");
  Say(strsignal(signal));
  Say("; the stack:\n");
  SayStack();
  Say("[crash] end of the stack\n");
  std::signal(signal, SIG_DFL);  // the usual end (a core, the exit status), now that it is said
  std::raise(signal);
}

void OnTerminate() {
  Say("[crash] an exception nothing caught");
  try {
    if (std::exception_ptr e = std::current_exception()) std::rethrow_exception(e);
  } catch (const std::exception& x) {
    Say(": ");
    Say(x.what());
  } catch (...) {
  }
  Say("; the stack:\n");
  SayStack();
  Say("[crash] end of the stack\n");
  std::signal(SIGABRT, SIG_DFL);
  std::abort();
}

void OnExit() {
  if (endingNormally) return;
  Say("[crash] the program ends by exit() outside the end of main; the stack:\n");
  SayStack();
  Say("[crash] end of the stack\n");
}

}  // namespace

void InstallCrashLog(const std::filesystem::path& logFile) {
  if (logFd >= 0) return;
  logFd = open(logFile.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (logFd < 0) return;
  void* warm[1];
  backtrace(warm, 1);  // loads the unwinder now, not inside a signal handler
  for (int s : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT}) std::signal(s, OnFatalSignal);
  std::set_terminate(OnTerminate);
  std::atexit(OnExit);
}

void EndingNormally() { endingNormally = 1; }

#else

// Elsewhere the system's own crash report stands.
void InstallCrashLog(const std::filesystem::path&) {}
void EndingNormally() {}

#endif

}  // namespace devhost
