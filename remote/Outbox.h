// The outbox of the exchange pushes: a summaryOrig or addSummary push that did not get an OK is
// kept in a file of the user's configuration folder and sent again later (at the module's start,
// when a recording window opens, and then after a pause that grows), oldest first, each removed
// only once the service has answered OK. The file holds the session token inside each kept
// request, so it is readable by its owner only and no log line shows a token.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "remote/Remote.h"

namespace remote::outbox {

// What became of a push.
struct TDelivery {
  TAnswer Answer;     // the live answer, as the caller reads it for its alerts
  bool Kept = false;  // not OK: the push waits in the outbox
};

// Sends kept pushes first (so the service gets them in order), then this one through the remote
// pattern. A push without an OK is kept; it replaces a kept push of the same endpoint and
// transaction, and an OK removes that older one, so a stale document is never sent after a newer.
// After a try that failed (a kept push or a live one), the kept pushes are not sent first again
// until the retry timer's next tick: this push goes out alone, and those wait their turn.
TDelivery Deliver(const TEndpoint& endpoint, const json::TDocument& request, const std::string& token);

// Sends the kept pushes again, oldest first, and stops at the first one without an answer (the
// service is still down; the rest wait too); one the service answered without an OK stays kept and
// the next is tried. Drops pushes past the age bound. Returns how many are left.
std::size_t Flush();

// The same, from the message loop, once the caller's code has returned (the retry timer's next
// tick comes at once). Nothing while the timer is not started.
void FlushSoon();

// <user configuration folder>/VornalTalvoxOutbox.json; empty when there is no such folder.
std::filesystem::path File();

// Wall-clock time in milliseconds since 1970, for the age of kept pushes; tests may replace it
// (an empty function puts the system clock back).
using TClock = std::function<std::int64_t()>;
void SetClock(TClock clock);

// The retry timer: started at the module's start-up (which also sends what is kept, soon), stopped
// at shut-down, before the module's code goes away.
void Start();
void Stop();

}  // namespace remote::outbox
