// Pending summaries: consultations stopped at the transcription service whose summary was neither
// applied nor discarded (the fetch failed, the host closed during the wait or with the summary
// open, an apply wrote only part of it, a crash). They are kept in a file of the user's
// configuration folder, owner-only, changed under a lock and written atomically as the outbox is
// (os::TLockedFile), with what is needed to fetch the summary again, whose visit it is and what of
// it reached the host. The file holds the session token of each, so no log line shows one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "consultation/Consultation.h"

namespace consultation::pending {

struct TEntry {
  std::string VN, TranID, Token, CRVToken;
  std::int64_t StoppedAtMs = 0;  // wall clock, when it was first kept
  TWritten Written;
};

// Adds the consultation, or replaces the entry of its transaction (keeping when it was first kept).
void Keep(const TConsultation& c);
// Removes the entry of the transaction, if any.
void Forget(const std::string& tranID);
// The kept entries, oldest first; those past the age bound are dropped first, with a log line each.
std::vector<TEntry> List();
std::optional<TEntry> OfTransaction(const std::string& tranID);

// <user configuration folder>/VornalTalvoxPendingSummaries.json; empty when there is no such folder.
std::filesystem::path File();

// How long a pending summary is offered: the service does not keep a summary for ever.
constexpr int MaxAgeHours = 72;

// Wall-clock time in milliseconds since 1970; tests may replace it (empty: the system clock).
using TClock = std::function<std::int64_t()>;
void SetClock(TClock clock);
std::int64_t NowMs();

}  // namespace consultation::pending
