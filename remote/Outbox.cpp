#include "remote/Outbox.h"

#include "platform/os/Files.h"
#include "platform/os/Os.h"
#include "platform/settings/SettingsFile.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <random>
#include <tuple>
#include <vector>

#include "host/ApplicationSupportPackage.h"
#include "platform/ui/Application.h"
#include "utils/VornalTalvoxUtilsUnit.h"

namespace remote::outbox {

namespace {

namespace fs = std::filesystem;
namespace utils = VornalTalvoxUtilsUnit;

constexpr const char* FileName = "VornalTalvoxOutbox.json";
// The longest outbox read or written: as long as the JSON reader takes at all.
constexpr std::size_t MaxFileBytes = json::MaxDocumentBytes;
constexpr int FileVersion = 1;
constexpr int MaxPauseMs = 3600000;
constexpr int SoonMs = 1;  // the next pass of the message loop
// A retry is housekeeping, not the doctor's wait: it gives up long before the live push would.
constexpr int RetrySendMs = 30000, RetryReceiveMs = 30000;
// A push one host is sending is left alone by the others for the call's longest time and this
// margin; after that (the host ended in the middle) another sends it.
constexpr std::int64_t LeaseMarginMs = 60000;

struct TEntry {
  std::string Endpoint;
  json::TDocument Request;
  std::string Token;
  std::int64_t QueuedAtMs = 0;
  int Tries = 0;
  std::string SendingBy;            // the host sending it now (OwnerId), empty when none
  std::int64_t SendingUntilMs = 0;  // until when the others leave it alone

  std::string TxnID() const { return TxnIDOf(Request); }
  static std::string TxnIDOf(const json::TDocument& request) {
    const auto it = request.find("txnID");
    std::string id = it != request.end() && it->is_string() ? it->get<std::string>() : std::string();
    if (id.size() > 64) id = id.substr(0, 64) + "...";
    return id;
  }
  bool SamePush(std::string_view endpoint, const std::string& txnID) const {
    return Endpoint == endpoint && TxnID() == txnID;
  }
};

std::int64_t SystemNowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}
TClock clock = SystemNowMs;
bool flushing = false;
int pauseMs = 0;
vcl::TTimer* retryTimer = nullptr;

const TEndpoint* EndpointNamed(std::string_view name) {
  for (const TEndpoint* e : {&SummaryOrigEndpoint, &AddSummaryEndpoint})
    if (e->Name == name) return e;
  return nullptr;
}

// The settings that decide whether kept pushes are handled at all; none when they cannot be read.
const utils::TModuleSettings* Settings() {
  try {
    const auto& s = utils::ModuleSettings();
    return s.Outbox ? &s : nullptr;
  } catch (const std::exception&) {
    return nullptr;  // the settings error has been logged where they were read
  }
}

std::string Age(std::int64_t ms) {
  const std::int64_t minutes = std::max<std::int64_t>(0, ms / 60000);
  if (minutes < 120) return std::to_string(minutes) + " min";
  return std::to_string(minutes / 60) + " h";
}

// --- the file ------------------------------------------------------------------------------------

json::TDocument ToDocument(const std::vector<TEntry>& entries) {
  json::TDocument list = json::TDocument::array();
  for (const TEntry& e : entries) {
    json::TDocument item = json::TDocument::object();
    item["endpoint"] = e.Endpoint;
    item["queued_at_ms"] = e.QueuedAtMs;
    item["tries"] = e.Tries;
    item["token"] = e.Token;
    item["request"] = e.Request;
    if (!e.SendingBy.empty()) {
      item["sending_by"] = e.SendingBy;
      item["sending_until_ms"] = e.SendingUntilMs;
    }
    list.push_back(std::move(item));
  }
  json::TDocument doc = json::TDocument::object();
  doc["version"] = FileVersion;
  doc["entries"] = std::move(list);
  return doc;
}

// The entries of a file's text; throws std::runtime_error saying what is wrong (never quoting it).
// Read as the answers are: of two fields named alike the first one counts.
std::vector<TEntry> FromText(const std::string& text) {
  // Only depth is bounded: the file holds whole summaries, but a tampered file nested deeper than
  // the module ever writes must not reach the recursive writer and copier of the parsed document.
  constexpr json::TLimits fileLimits{.MaxBytes = MaxFileBytes, .MaxValues = std::string::npos};
  const std::optional<json::TNode> parsed = json::Parse(text, fileLimits);
  if (!parsed || !parsed->IsObject())
    throw std::runtime_error("it is not a JSON object (not well-formed, or nested too deep)");
  const json::TNode& doc = *parsed;
  const json::TDocument& version = doc["version"].Value();
  if (!version.is_number_integer() || version.get<std::int64_t>() != FileVersion)
    throw std::runtime_error("its version is not " + std::to_string(FileVersion));
  const json::TNode list = doc["entries"];
  if (!list.IsArray()) throw std::runtime_error("it has no list of entries");
  std::vector<TEntry> entries;
  for (std::size_t i = 0; i < list.Count(); ++i) {
    const json::TNode item = list[i];
    const auto bad = [i](const char* what) { return std::runtime_error("entry " + std::to_string(i) + " " + what); };
    if (!item.IsObject()) throw bad("is not an object");
    const json::TNode endpoint = item["endpoint"], request = item["request"], token = item["token"];
    const json::TDocument &at = item["queued_at_ms"].Value(), &tries = item["tries"].Value();
    if (!endpoint.IsString() || !EndpointNamed(endpoint.AsText())) throw bad("names no exchange push");
    if (!at.is_number_integer()) throw bad("has no time");
    if (!request.IsObject()) throw bad("has no request");
    if (!token.IsNull() && !token.IsString()) throw bad("has a token that is not text");
    TEntry e;
    e.Endpoint = endpoint.AsText();
    e.QueuedAtMs = at.get<std::int64_t>();
    e.Request = request.Value();
    e.Token = token.AsText();
    e.Tries = tries.is_number_integer() ? tries.get<int>() : 0;
    const json::TNode by = item["sending_by"];
    const json::TDocument& until = item["sending_until_ms"].Value();
    if (by.IsString() && until.is_number_integer())
      e.SendingBy = by.AsText(), e.SendingUntilMs = until.get<std::int64_t>();
    entries.push_back(std::move(e));
  }
  return entries;
}

// A line for the log once for each new trouble with the file, not at every try of the retry timer.
void LogTrouble(const std::string& line) {
  static std::string last;
  if (line == last) return;
  last = line;
  VornalTalvoxUtilsUnit::LogError(line);
}

// This process among the hosts of the user that share the outbox: a push it is sending is marked
// with it, so another host leaves that push alone meanwhile.
const std::string& OwnerId() {
  static const std::string id = [] {
    std::random_device random;
    char text[32];
    std::snprintf(text, sizeof text, "%08x%08x", random(), random());
    return std::string(text);
  }();
  return id;
}

// The outbox held by this process for one read-modify-write, under the lock of its lock file: two
// hosts of one user never read it half-changed, nor write over each other's change.
class TOutboxFile {
public:
  // `folder`: the configuration folder, made when needed (only inside an existing home).
  explicit TOutboxFile(std::chrono::milliseconds wait) : FFile(PathOf(FError)) {
    if (FFile.empty()) return;
    FLocked.emplace(os::Utf8(FFile), MaxFileBytes, wait);
    if (!FLocked->Held()) FError = FLocked->Error();
  }
  bool Held() const { return FLocked && FLocked->Held(); }
  bool Busy() const { return FLocked && FLocked->Busy(); }
  // Why the outbox cannot be used now.
  const std::string& Error() const { return FError; }

  // The kept entries; nullopt when a file that cannot be read cannot be moved aside either (it is
  // not written over, so that it is not lost, and nothing is sent from it).
  std::optional<std::vector<TEntry>> Load() {
    const os::TFileText text = FLocked->Read();
    if (text.Status == os::TReadStatus::Missing) return std::vector<TEntry>();
    std::string why = text.Error;
    if (text.Ok()) {
      try {
        return FromText(text.Text);
      } catch (const std::exception& e) {
        why = e.what();
      }
    }
    fs::path aside = FFile;
    aside += ".corrupt-" + std::to_string(clock());
    std::error_code ec;
    fs::rename(FFile, aside, ec);
    if (ec) {
      FError = os::Utf8(FFile) + " cannot be read (" + why + ") nor moved aside (" + ec.message() + ")";
      LogTrouble("outbox:" + FError + "; nothing is kept in it or sent from it");
      return std::nullopt;
    }
    VornalTalvoxUtilsUnit::LogError("outbox:" + os::Utf8(FFile) + " cannot be read (" + why + "); moved aside to " +
                                    os::Utf8(aside.filename()));
    return std::vector<TEntry>();
  }

  // Writes the entries (an empty outbox is no file); false, with Error() saying why, when the
  // file keeps what it held before.
  bool Save(const std::vector<TEntry>& entries) {
    const bool saved =
        entries.empty() ? FLocked->Remove(FError) : FLocked->Write(json::Write(ToDocument(entries)), FError);
    if (!saved) LogTrouble("outbox:" + FError);
    return saved;
  }

private:
  static fs::path PathOf(std::string& error) {
    const fs::path folder = settings::MakeUserConfigFolder(error);
    return folder.empty() ? fs::path() : folder / FileName;
  }
  std::string FError;
  fs::path FFile;
  std::optional<os::TLockedFile> FLocked;
};

// How long a keep or a removal waits for another host's read-modify-write (which reads and writes
// one file, never a call): long enough for a large outbox on a slow disk.
constexpr auto LockWait = std::chrono::milliseconds(2000);

// Pushes this process delivered but could not remove from the file: never sent again by it.
std::vector<std::tuple<std::string, std::string, std::int64_t>> delivered;
bool Delivered(const TEntry& e) {
  return std::find(delivered.begin(), delivered.end(), std::tuple(e.Endpoint, e.TxnID(), e.QueuedAtMs)) !=
         delivered.end();
}

// Drops what is past the age bound, with a line for each.
void DropOld(std::vector<TEntry>& entries, const utils::TModuleSettings& settings) {
  const std::int64_t now = clock(), bound = std::int64_t(settings.OutboxMaxAgeHours) * 3600000;
  std::erase_if(entries, [&](const TEntry& e) {
    if (now - e.QueuedAtMs <= bound) return false;
    VornalTalvoxUtilsUnit::LogMessage("outbox:dropped " + e.Endpoint + " txnID:" + e.TxnID() + " after " +
                                      Age(now - e.QueuedAtMs) + ", older than " +
                                      std::to_string(settings.OutboxMaxAgeHours) + " h");
    return true;
  });
}

// What the service said to a push it refused, for the log.
std::string Refusal(const TAnswer& answer) {
  if (answer.Outcome == TOutcome::NoStatus) return "answered without a status";
  return "refused it with status \"" + answer.Field("status") + "\"";
}

// --- the retry timer --------------------------------------------------------------------------------

// Forgets itself when the application frees it first.
class TRetryTimer : public vcl::TTimer {
public:
  using vcl::TTimer::TTimer;
  ~TRetryTimer() override {
    if (retryTimer == this) retryTimer = nullptr;
  }
};

// After a flush: wait longer each time something is left, stop when nothing is.
void Arm(std::size_t left, bool failed) {
  if (!retryTimer) return;
  const utils::TModuleSettings* settings = Settings();
  if (!settings || left == 0) {
    pauseMs = 0;
    retryTimer->SetEnabled(false);
    return;
  }
  pauseMs = pauseMs == 0 ? settings->OutboxRetryPauseMs : failed ? std::min(pauseMs * 2, MaxPauseMs) : pauseMs;
  retryTimer->SetInterval(std::max(pauseMs, settings->OutboxRetryPauseMs));
  retryTimer->SetEnabled(true);
}

}  // namespace

bool Unanswered(const TAnswer& answer) { return !answer.Valid; }

fs::path File() {
  const fs::path folder = utils::UserConfigFolder();
  return folder.empty() ? fs::path() : folder / FileName;
}

void SetClock(TClock c) { clock = c ? std::move(c) : TClock(SystemNowMs); }

namespace {

enum class TSlice {
  Sent,     // one push went out and was answered (it has left the outbox)
  Failed,   // one went out without a usable answer, or the file cannot be used: wait the pause
  Nothing,  // nothing this host may send now
  Busy,     // another host holds the outbox: it sends what is kept
};

// One step of the retries: the oldest kept push that no other host is sending is marked as being
// sent by this one (so the file must be writable before it goes out: a delivered push that could
// not be removed afterwards would be sent again), sent without the lock held, then removed or
// counted. At most one call. `left`: how many are kept after it, as far as this host knows.
TSlice SendOne(const utils::TModuleSettings& settings, std::size_t& left) {
  TEntry sending;
  const fs::path kept = File();
  std::error_code ec;
  if (kept.empty() || !fs::exists(fs::symlink_status(kept, ec))) {
    left = 0;  // nothing kept: no folder or lock file is made for it
    return TSlice::Nothing;
  }
  {
    // No wait: a host that holds the lock is working on the outbox and leaves nothing undone.
    TOutboxFile file(std::chrono::milliseconds(0));
    if (!file.Held()) {
      if (!file.Busy()) LogTrouble("outbox:" + file.Error() + "; kept pushes are not sent from it");
      return file.Busy() ? TSlice::Busy : TSlice::Failed;
    }
    std::optional<std::vector<TEntry>> loaded = file.Load();
    if (!loaded) return TSlice::Failed;
    std::vector<TEntry>& entries = *loaded;
    const std::size_t before = entries.size();
    DropOld(entries, settings);
    std::erase_if(entries, Delivered);
    if (entries.size() != before && file.Save(entries)) delivered.clear();
    left = entries.size();
    const std::int64_t now = clock();
    const auto next = std::find_if(entries.begin(), entries.end(), [&](const TEntry& e) {
      return e.SendingBy.empty() || e.SendingBy == OwnerId() || e.SendingUntilMs <= now;
    });
    if (next == entries.end()) return TSlice::Nothing;
    next->SendingBy = OwnerId();
    next->SendingUntilMs = now + settings.CallDeadlineMs + LeaseMarginMs;
    if (!file.Save(entries)) return TSlice::Failed;  // refused to deliver from a file that cannot be rewritten
    sending = *next;
  }

  // The exchange host is read with the module's settings, also before any window has read them.
  if (utils::carivoUrl.empty()) utils::Initvariables();
  VornalTalvoxUtilsUnit::LogMessage("outbox:retry " + sending.Endpoint + " txnID:" + sending.TxnID() + " kept " +
                                    Age(clock() - sending.QueuedAtMs) + ", try " + std::to_string(sending.Tries + 1) +
                                    " of " + std::to_string(settings.OutboxMaxTries));
  TEndpoint retry = *EndpointNamed(sending.Endpoint);
  retry.SendTimeout = std::chrono::milliseconds(RetrySendMs);
  retry.ReceiveTimeout = std::chrono::milliseconds(RetryReceiveMs);
  const TAnswer answer = Call(retry, &sending.Request, sending.Token);
  const bool answered = !Unanswered(answer);
  const int tries = sending.Tries + 1;
  if (answered && !answer.Good())
    VornalTalvoxUtilsUnit::LogError("outbox:removed " + sending.Endpoint + " txnID:" + sending.TxnID() +
                                    ", the service " + Refusal(answer) + " at try " + std::to_string(tries) +
                                    "; it is not sent again");
  const bool last = !answered && tries >= settings.OutboxMaxTries;
  if (last)
    VornalTalvoxUtilsUnit::LogError("outbox:dropped " + sending.Endpoint + " txnID:" + sending.TxnID() + " after " +
                                    std::to_string(tries) + " tries without an answer in " +
                                    Age(clock() - sending.QueuedAtMs));

  // Answered: delivered, or refused, which the same document sent again would not change.
  const auto forget = [&] {
    if (answered) delivered.emplace_back(sending.Endpoint, sending.TxnID(), sending.QueuedAtMs);
  };
  TOutboxFile file(LockWait);
  std::optional<std::vector<TEntry>> loaded = file.Held() ? file.Load() : std::nullopt;
  if (!loaded) {
    forget();
    if (!file.Held())
      LogTrouble("outbox:" + file.Error() + "; " + sending.Endpoint + " txnID:" + sending.TxnID() +
                 " stays marked as being sent");
    return answered ? TSlice::Sent : TSlice::Failed;
  }
  std::vector<TEntry>& entries = *loaded;
  const auto it = std::find_if(entries.begin(), entries.end(), [&](const TEntry& e) {
    return e.SendingBy == OwnerId() && e.SamePush(sending.Endpoint, sending.TxnID()) &&
           e.QueuedAtMs == sending.QueuedAtMs;
  });
  if (it != entries.end()) {  // else a newer push of the same transaction replaced it meanwhile
    if (answered || last) {
      entries.erase(it);
    } else {
      it->Tries = tries;
      it->SendingBy.clear();
      it->SendingUntilMs = 0;
    }
    if (!file.Save(entries)) forget();  // never sent again by this host, at least
  }
  left = entries.size();
  return answered ? TSlice::Sent : TSlice::Failed;
}

// The retry timer's tick: one push, then the next at the next pass of the message loop while the
// service answers, so the doctor's windows never wait for more than one call.
void Tick() {
  const utils::TModuleSettings* settings = Settings();
  if (!settings) {
    Arm(0, false);  // switched off, or settings that cannot be read: nothing is tried until they mend
    return;
  }
  std::size_t left = 0;
  const TSlice slice = SendOne(*settings, left);
  if (slice == TSlice::Sent && left > 0) {
    retryTimer->SetEnabled(false);
    retryTimer->SetInterval(SoonMs);
    retryTimer->SetEnabled(true);
    return;
  }
  if (slice == TSlice::Busy || (slice == TSlice::Nothing && left > 0)) {
    Arm(std::max<std::size_t>(left, 1), false);  // another host is sending them: look again after the pause
    return;
  }
  Arm(left, slice == TSlice::Failed);
}

}  // namespace

std::size_t Flush() {
  if (flushing) return 0;
  const utils::TModuleSettings* settings = Settings();
  if (!settings) {
    Arm(0, false);
    return 0;
  }
  flushing = true;
  struct TDone {
    ~TDone() { flushing = false; }
  } done;
  std::size_t left = 0;
  TSlice slice = TSlice::Sent;
  while (slice == TSlice::Sent && (slice = SendOne(*settings, left)) == TSlice::Sent && left > 0) {
  }
  // Held by another host: what it holds is its to send, and this one looks again after the pause.
  Arm(slice == TSlice::Busy ? std::max<std::size_t>(left, 1) : left, slice == TSlice::Failed);
  return left;
}

void FlushSoon() {
  // The settings are read at the tick, not here: the module's start-up reads no file.
  if (!retryTimer) return;
  // The timer, not a posted message: it goes with the module when the module is unloaded first.
  retryTimer->SetEnabled(false);
  retryTimer->SetInterval(SoonMs);
  retryTimer->SetEnabled(true);
}

TDelivery Deliver(const TEndpoint& endpoint, const json::TDocument& request, const std::string& token,
                  const json::TDocument* validPart) {
  // Kept pushes are the retry timer's, one per pass of the message loop: the doctor's push goes out
  // alone. A newer push replaces a kept one of the same transaction, so none goes out of order.
  TDelivery delivery{Call(endpoint, &request, token, validPart)};
  const utils::TModuleSettings* settings = Settings();
  if (!settings) return delivery;

  const std::string txnID = TEntry::TxnIDOf(request);
  const std::string push = std::string(endpoint.Name) + " txnID:" + txnID;
  const bool keep = Unanswered(delivery.Answer) && settings->OutboxMaxTries > 1;
  if (!keep && !delivery.Answer.Good())
    VornalTalvoxUtilsUnit::LogMessage(Unanswered(delivery.Answer)
                                          ? "outbox:dropped " + push + " after 1 try without an answer"
                                          : "outbox:not kept " + push + ", the service " + Refusal(delivery.Answer));
  const fs::path file = File();
  std::error_code ec;
  if (!keep && (file.empty() || !fs::exists(fs::symlink_status(file, ec)))) return delivery;

  TOutboxFile outbox(LockWait);
  std::optional<std::vector<TEntry>> loaded = outbox.Held() ? outbox.Load() : std::nullopt;
  if (!loaded) {
    if (keep) {
      delivery.Lost = true;
      VornalTalvoxUtilsUnit::LogError("outbox:not kept " + push + ": " + outbox.Error());
    }
    return delivery;
  }
  std::vector<TEntry>& entries = *loaded;
  const std::size_t before = entries.size();
  // Whatever became of this push, an older document of the same push must not follow it.
  std::erase_if(entries, [&](const TEntry& e) { return e.SamePush(endpoint.Name, txnID); });
  if (!keep) {
    if (entries.size() != before) outbox.Save(entries);
    return delivery;
  }
  entries.push_back({std::string(endpoint.Name), request, token, clock(), 1});  // copied only to be kept
  if (!outbox.Save(entries)) {
    delivery.Lost = true;
    VornalTalvoxUtilsUnit::LogError("outbox:not kept " + push + ": " + outbox.Error());
    return delivery;
  }
  delivery.Kept = true;
  VornalTalvoxUtilsUnit::LogMessage("outbox:kept " + push + " without an answer, try 1 of " +
                                    std::to_string(settings->OutboxMaxTries) + ", " + std::to_string(entries.size()) +
                                    " waiting");
  Arm(entries.size(), false);
  return delivery;
}

void Start() {
  if (!vcl::Application) return;
  if (!retryTimer) {
    retryTimer = new TRetryTimer(vcl::Application);
    retryTimer->Name = "OutboxRetryTimer";
    retryTimer->SetEnabled(false);
    retryTimer->OnTimer = [](vcl::TObject*) {
      try {
        Tick();
      } catch (const std::exception& e) {
        VornalTalvoxUtilsUnit::LogError(std::string("outbox:") + e.what());
      }
    };
  }
  FlushSoon();
}

void Stop() {
  delete retryTimer;
  retryTimer = nullptr;
  pauseMs = 0;
  delivered.clear();
}

}  // namespace remote::outbox
