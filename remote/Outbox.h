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
  // No usable answer, and it could not be kept (no configuration folder, a folder or disk that
  // cannot be written, the outbox held by another host too long): nothing will send it again.
  bool Lost = false;
};

// Whether an answer leaves its push at risk of being lost, so that it is kept: it is not JSON (the
// host's post hands back no HTTP status; an error status comes with a page or a cause text, never
// with the service's JSON). A JSON answer is the service's word, OK or not.
bool Unanswered(const TAnswer& answer);

// Sends this push through the remote pattern; kept pushes are left to the retry timer, so the
// doctor waits for this one alone. A push without a usable answer is kept; any answer to a newer
// push of the same endpoint and transaction removes a kept one, so a stale document is never sent
// after a newer. The outbox is read and written under its lock (see Flush).
// validPart: as for Call.
TDelivery Deliver(const TEndpoint& endpoint, const json::TDocument& request, const std::string& token,
                  const json::TDocument* validPart = nullptr);

// Sends the kept pushes again, oldest first, and stops at the first one without a usable answer
// (the service is still down; the rest wait too); one the service answered leaves the outbox, OK
// or refused, and the next is tried. Drops pushes past the age bound or their last try. Returns how
// many are left.
// Several hosts of one user share the outbox: each read-modify-write holds the lock of its lock
// file, and a push is marked as being sent by one host before it goes out (the lock is not held
// during the call), so no other host sends it meanwhile and none is lost. A host that finds the
// lock taken leaves the kept pushes to the one that holds it. A push is sent only from a file that
// could be rewritten, so a delivered push is always removed.
std::size_t Flush();

// The same, from the message loop, once the caller's code has returned, one push per pass of the
// loop (the retry timer's ticks), so no window waits for more than one call. Nothing while the
// timer is not started.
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
