// Process-level services of the platform: thread identity, the blocking sleep, the busy cursor.
#pragma once

#include <functional>
#include <string>
#include <thread>

namespace vcl {

// The thread that started the platform (the user-interface thread).
std::thread::id MainThreadID();
std::thread::id GetCurrentThreadId();
inline bool IsMainThread() { return GetCurrentThreadId() == MainThreadID(); }

// The full path of the running program's executable file (the host's).
std::string ExeName();

// Blocks the calling thread. Headless: advances the virtual clock without running any message.
void Sleep(int milliseconds);

// Runs a blocking call (a remote call) and returns once it has: on a desktop on a worker thread
// while the windows stay painted, with the rule of Sleep (no timer tick, posted message, window
// request or input reaches the module meanwhile, so the module's steps keep their order).
// Headless, and without a platform, it runs right here. An exception of the call passes on.
void RunAside(const std::function<void()>& work);

// Shows the busy cursor while the user-interface thread is blocked (a remote call, a wait).
class TBusyCursor {
public:
  TBusyCursor();
  ~TBusyCursor();
  TBusyCursor(const TBusyCursor&) = delete;
  TBusyCursor& operator=(const TBusyCursor&) = delete;
};

}  // namespace vcl
