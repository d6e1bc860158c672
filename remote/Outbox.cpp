#include "remote/Outbox.h"

#include "platform/os/Files.h"
#include "platform/os/Os.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <sys/stat.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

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

struct TEntry {
  std::string Endpoint;
  json::TDocument Request;
  std::string Token;
  std::int64_t QueuedAtMs = 0;
  int Tries = 0;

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
// A try failed since the last flush: the kept pushes wait for the retry timer's next tick (the next
// start, window opening or pause) instead of going out again before the next live push, which
// would make the doctor wait out a failing service twice in one opening.
bool heldBack = false;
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
    entries.push_back(std::move(e));
  }
  return entries;
}

// Whether the file can be written over: false after a file that could not be read could not be
// moved aside either, so that it is not lost.
bool writable = true;

void MoveAside(const fs::path& file, const std::string& why) {
  fs::path aside = file;
  aside += ".corrupt-" + std::to_string(clock());
  std::error_code ec;
  fs::rename(file, aside, ec);
  if (ec) {
    writable = false;
    VornalTalvoxUtilsUnit::LogError("outbox:" + os::Utf8(file) + " cannot be read (" + why + ") nor moved aside (" +
                                    ec.message() + "); kept pushes wait in memory only");
    return;
  }
  VornalTalvoxUtilsUnit::LogError("outbox:" + os::Utf8(file) + " cannot be read (" + why + "); moved aside to " +
                                  os::Utf8(aside.filename()));
}

std::vector<TEntry> Load() {
  const fs::path file = File();
  if (file.empty()) return {};
  // A FIFO, a device or a folder in its place is refused without being opened for long.
  const os::TFileText text = os::ReadRegularFile(os::Utf8(file), MaxFileBytes);
  if (text.Status == os::TReadStatus::Missing) return {};
  if (!text.Ok()) {
    MoveAside(file, text.Error);
    return {};
  }
  try {
    return FromText(text.Text);
  } catch (const std::exception& e) {
    MoveAside(file, e.what());
    return {};
  }
}

// Writes the whole outbox to a temporary file readable by its owner only, flushes it to the disk and
// renames it over the file, so the file is always either the old outbox or the new one.
bool WriteAtomically(const fs::path& file, const std::string& text) {
  fs::path temp = file;
  // Of this process: two hosts of the same user never write into one temporary file.
#ifdef _WIN32
  temp += ".tmp-" + std::to_string(_getpid());
#else
  temp += ".tmp-" + std::to_string(::getpid());
#endif
  std::error_code ec;
  fs::remove(temp, ec);
#ifdef _WIN32
  const int fd = _wopen(temp.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
#else
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, S_IRUSR | S_IWUSR);
#endif
  if (fd < 0) return false;
  bool ok = true;
  for (std::size_t done = 0; ok && done < text.size();) {
#ifdef _WIN32
    const int n =
        _write(fd, text.data() + done, static_cast<unsigned>(std::min<std::size_t>(text.size() - done, 1 << 20)));
#else
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
#endif
    if (n <= 0) ok = false;
    else done += static_cast<std::size_t>(n);
  }
#ifdef _WIN32
  ok = ok && _commit(fd) == 0;
  ok = _close(fd) == 0 && ok;
  ok = ok && MoveFileExW(temp.c_str(), file.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
#else
  ok = ok && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  ok = ok && ::rename(temp.c_str(), file.c_str()) == 0;
  if (ok) {
    // The rename itself must reach the disk too.
    const int dir = ::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) ::fsync(dir), ::close(dir);
  }
#endif
  if (!ok) fs::remove(temp, ec);
  return ok;
}

// Pushes kept only in memory while the file cannot be used.
std::vector<TEntry> memoryOnly;

bool Save(const std::vector<TEntry>& entries) {
  const fs::path file = File();
  if (file.empty()) return false;
  std::error_code ec;
  if (entries.empty()) {
    fs::remove(file, ec);
    return !fs::exists(file, ec);
  }
  if (!fs::exists(file.parent_path(), ec)) {
    fs::create_directories(file.parent_path(), ec);
    fs::permissions(file.parent_path(), fs::perms::owner_all, fs::perm_options::replace, ec);
  }
  return WriteAtomically(file, json::Write(ToDocument(entries)));
}

std::vector<TEntry> Entries() { return writable ? Load() : memoryOnly; }

void Store(const std::vector<TEntry>& entries) {
  if (writable && Save(entries)) return;
  if (writable)
    VornalTalvoxUtilsUnit::LogError("outbox:" + os::Utf8(File()) + " cannot be written; " +
                                    std::to_string(entries.size()) + " kept push(es) wait in memory only");
  writable = false;
  memoryOnly = entries;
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

std::size_t Flush() {
  if (flushing) return 0;
  const utils::TModuleSettings* settings = Settings();
  if (!settings) {
    Arm(0, false);  // switched off, or settings that cannot be read: nothing is tried until they mend
    return 0;
  }
  flushing = true;
  heldBack = false;
  struct TDone {
    ~TDone() { flushing = false; }
  } done;

  std::vector<TEntry> entries = Entries();
  const std::size_t before = entries.size();
  DropOld(entries, *settings);
  if (entries.size() != before) Store(entries);
  if (entries.empty()) {
    Arm(0, false);  // nothing to send: the timer stops, or it would look at the file at every pass
    return 0;
  }
  // The exchange host is read with the module's settings, also before any window has read them.
  if (utils::carivoUrl.empty()) utils::Initvariables();

  bool failed = false;
  for (std::size_t i = 0; i < entries.size();) {
    TEntry& e = entries[i];
    const TEndpoint* endpoint = EndpointNamed(e.Endpoint);
    VornalTalvoxUtilsUnit::LogMessage("outbox:retry " + e.Endpoint + " txnID:" + e.TxnID() + " kept " +
                                      Age(clock() - e.QueuedAtMs) + ", try " + std::to_string(e.Tries + 1) + " of " +
                                      std::to_string(settings->OutboxMaxTries));
    TEndpoint retry = *endpoint;
    retry.SendTimeout = std::chrono::milliseconds(RetrySendMs);
    retry.ReceiveTimeout = std::chrono::milliseconds(RetryReceiveMs);
    const TAnswer answer = Call(retry, &e.Request, e.Token);
    ++e.Tries;
    if (!Unanswered(answer)) {
      // Answered: delivered, or refused, which the same document sent again would not change. A
      // service that answers is up, so the later ones are tried all the same.
      if (!answer.Good())
        VornalTalvoxUtilsUnit::LogError("outbox:removed " + e.Endpoint + " txnID:" + e.TxnID() + ", the service " +
                                        Refusal(answer) + " at try " + std::to_string(e.Tries) +
                                        "; it is not sent again");
      entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(i));
      Store(entries);  // gone from the file before anything else is sent: never sent twice
      continue;
    }
    if (e.Tries >= settings->OutboxMaxTries) {
      VornalTalvoxUtilsUnit::LogError("outbox:dropped " + e.Endpoint + " txnID:" + e.TxnID() + " after " +
                                      std::to_string(e.Tries) + " tries without an answer in " +
                                      Age(clock() - e.QueuedAtMs));
      entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(i));
    }
    Store(entries);
    // A service that did not answer is down: the rest wait.
    failed = heldBack = true;
    break;
  }
  Arm(entries.size(), failed);
  return entries.size();
}

void FlushSoon() {
  // The settings are read at the tick (Flush), not here: the module's start-up reads no file.
  if (!retryTimer) return;
  // The timer, not a posted message: it goes with the module when the module is unloaded first.
  retryTimer->SetEnabled(false);
  retryTimer->SetInterval(SoonMs);
  retryTimer->SetEnabled(true);
}

TDelivery Deliver(const TEndpoint& endpoint, const json::TDocument& request, const std::string& token,
                  const json::TDocument* validPart) {
  if (!heldBack) Flush();
  TDelivery delivery{Call(endpoint, &request, token, validPart)};
  const utils::TModuleSettings* settings = Settings();
  if (!settings) return delivery;

  std::vector<TEntry> entries = Entries();
  const std::size_t before = entries.size();
  const std::string txnID = TEntry::TxnIDOf(request);
  // Whatever became of this push, an older document of the same push must not follow it.
  std::erase_if(entries, [&](const TEntry& e) { return e.SamePush(endpoint.Name, txnID); });
  if (!Unanswered(delivery.Answer)) {
    if (entries.size() != before) Store(entries);
    if (!delivery.Answer.Good())
      VornalTalvoxUtilsUnit::LogMessage("outbox:not kept " + std::string(endpoint.Name) + " txnID:" +
                                        TEntry::TxnIDOf(request) + ", the service " + Refusal(delivery.Answer));
    return delivery;
  }
  if (settings->OutboxMaxTries <= 1) {  // the live try was the only one allowed
    if (entries.size() != before) Store(entries);
    VornalTalvoxUtilsUnit::LogError("outbox:dropped " + std::string(endpoint.Name) +
                                    " txnID:" + TEntry::TxnIDOf(request) + " after 1 try without an answer");
    return delivery;
  }
  entries.push_back({std::string(endpoint.Name), request, token, clock(), 1});  // copied only to be kept
  Store(entries);
  delivery.Kept = heldBack = true;
  VornalTalvoxUtilsUnit::LogMessage("outbox:kept " + std::string(endpoint.Name) + " txnID:" + entries.back().TxnID() +
                                    " without an answer, try 1 of " + std::to_string(settings->OutboxMaxTries) + ", " +
                                    std::to_string(entries.size()) + " waiting");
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
        Flush();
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
  heldBack = false;
  memoryOnly.clear();
  writable = true;
}

}  // namespace remote::outbox
