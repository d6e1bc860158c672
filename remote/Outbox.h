// The outbox of the exchange pushes: a summaryOrig or addSummary push that got no usable answer
// (not sent, no answer, not in time, the connection closed, an error page or any other text that is
// not JSON) is kept in a file of the user's configuration folder and sent again later (at the
// module's start, when a recording window opens, and then after a pause that grows), oldest first.
// A kept push leaves the outbox once the service has answered it in JSON: OK, or a refusal, which
// sending the same document again would not change. It is tried at most OutboxMaxTries times and
// kept at most OutboxMaxAgeHours; every try is logged. The file holds the session token inside
// each kept request, so it is readable by its owner only and no log line shows a token.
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
  bool Kept = false;  // no usable answer: the push waits in the outbox
};

// Whether an answer leaves its push at risk of being lost, so that it is kept: it is not JSON (the
// host's post hands back no HTTP status; an error status comes with a page or a cause text, never
// with the service's JSON). A JSON answer is the service's word, OK or not.
bool Unanswered(const TAnswer& answer);

// Sends kept pushes first (so the service gets them in order), then this one through the remote
// pattern. A push without a usable answer is kept; any answer to a newer push of the same endpoint
// and transaction removes a kept one, so a stale document is never sent after a newer.
// After a try that failed (a kept push or a live one), the kept pushes are not sent first again
// until the retry timer's next tick: this push goes out alone, and those wait their turn.
// validPart: as for Call.
TDelivery Deliver(const TEndpoint& endpoint, const json::TDocument& request, const std::string& token,
                  const json::TDocument* validPart = nullptr);

// Sends the kept pushes again, oldest first, and stops at the first one without a usable answer
// (the service is still down; the rest wait too); one the service answered leaves the outbox, OK
// or refused, and the next is tried. Drops pushes past the age bound or their last try. Returns how
// many are left.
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
