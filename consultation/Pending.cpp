#include "consultation/Pending.h"

#include <algorithm>
#include <chrono>
#include <optional>

#include "platform/json/Json.h"
#include "platform/os/Files.h"
#include "platform/os/Os.h"
#include "platform/settings/SettingsFile.h"
#include "utils/VornalTalvoxUtilsUnit.h"

namespace consultation::pending {

namespace {

namespace fs = std::filesystem;
using VornalTalvoxUtilsUnit::LogError;
using VornalTalvoxUtilsUnit::LogMessage;

constexpr const char* FileName = "VornalTalvoxPendingSummaries.json";
constexpr int FileVersion = 1;
// A few hundred bytes an entry: far more than a doctor ever leaves pending.
constexpr std::size_t MaxFileBytes = 1u << 20;

std::int64_t SystemNowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}
TClock clock = SystemNowMs;

// A transaction id as a log line shows it: bounded.
std::string Shown(const std::string& id) { return id.size() > 64 ? id.substr(0, 64) + "..." : id; }

// Read as every JSON text the module reads: of two fields named alike the first counts.
std::string Text(const json::TNode& item, const char* key) {
  const json::TNode value = item[key];
  return value.IsString() ? value.AsText() : std::string();
}
bool Flag(const json::TNode& item, const char* key) {
  const json::TDocument& value = item[key].Value();
  return value.is_boolean() && value.get<bool>();
}

json::TDocument ToDocument(const std::vector<TEntry>& entries) {
  json::TDocument list = json::TDocument::array();
  for (const TEntry& e : entries) {
    json::TDocument written = json::TDocument::object();
    written["cc"] = e.Written.CC;
    written["hpi"] = e.Written.HPI;
    written["note"] = e.Written.Note;
    written["diag"] = e.Written.Diag;
    json::TDocument item = json::TDocument::object();
    item["vn"] = e.VN;
    item["txn_id"] = e.TranID;
    item["token"] = e.Token;
    item["crv_token"] = e.CRVToken;
    item["stopped_at_ms"] = e.StoppedAtMs;
    item["written"] = std::move(written);
    list.push_back(std::move(item));
  }
  json::TDocument doc = json::TDocument::object();
  doc["version"] = FileVersion;
  doc["entries"] = std::move(list);
  return doc;
}

// How long a change waits for another host's (one small file read and written, never a call).
constexpr auto LockWait = std::chrono::milliseconds(2000);

// The file held by this process for one read-modify-write, under its lock: two hosts of one user
// never read it half-changed, nor write over each other's change.
class TPendingFile {
public:
  TPendingFile() {
    std::string error;
    const fs::path folder = settings::MakeUserConfigFolder(error);
    if (folder.empty()) {
      LogError("pending:" + error + "; pending summaries are not kept");
      return;
    }
    FFile = folder / FileName;
    FLocked.emplace(os::Utf8(FFile), MaxFileBytes, LockWait);
    if (!FLocked->Held()) {
      LogError("pending:" + FLocked->Error());
      FLocked.reset();
    }
  }
  bool Held() const { return FLocked.has_value(); }

  // The entries; a file that cannot be read is moved aside (with a log line), not lost.
  std::vector<TEntry> Load() {
    const os::TFileText text = FLocked->Read();
    if (text.Status == os::TReadStatus::Missing) return {};
    const std::optional<json::TNode> doc = text.Ok() ? json::Parse(text.Text) : std::nullopt;
    const json::TNode list = doc ? (*doc)["entries"] : json::TNode();
    const json::TDocument& version = doc ? (*doc)["version"].Value() : json::TNode().Value();
    if (!doc || !doc->IsObject() || !version.is_number_integer() || version.get<std::int64_t>() != FileVersion ||
        !list.IsArray()) {
      fs::path aside = FFile;
      aside += ".corrupt-" + std::to_string(clock());
      std::error_code ec;
      fs::rename(FFile, aside, ec);
      LogError("pending:" + os::Utf8(FFile) + " cannot be read" + (text.Ok() ? "" : " (" + text.Error + ")") + "; " +
               (ec ? "nor moved aside (" + ec.message() + ")" : "moved aside to " + os::Utf8(aside.filename())));
      return {};
    }
    std::vector<TEntry> entries;
    for (std::size_t i = 0; i < list.Count(); ++i) {
      const json::TNode item = list[i];
      if (!item.IsObject()) continue;
      TEntry e{Text(item, "vn"), Text(item, "txn_id"), Text(item, "token"), Text(item, "crv_token")};
      const json::TDocument& at = item["stopped_at_ms"].Value();
      e.StoppedAtMs = at.is_number_integer() ? at.get<std::int64_t>() : 0;
      if (const json::TNode w = item["written"]; w.IsObject())
        e.Written = {Flag(w, "cc"), Flag(w, "hpi"), Flag(w, "note"), Flag(w, "diag")};
      if (!e.TranID.empty()) entries.push_back(std::move(e));
    }
    return entries;
  }

  // Writes the entries (none: no file), atomically.
  void Save(const std::vector<TEntry>& entries) {
    std::string error;
    const bool saved =
        entries.empty() ? FLocked->Remove(error) : FLocked->Write(json::Write(ToDocument(entries)), error);
    if (!saved) LogError("pending:" + error);
  }

private:
  fs::path FFile;
  std::optional<os::TLockedFile> FLocked;
};

std::string Age(std::int64_t ms) {
  const std::int64_t minutes = std::max<std::int64_t>(0, ms / 60000);
  return minutes < 120 ? std::to_string(minutes) + " min" : std::to_string(minutes / 60) + " h";
}

}  // namespace

fs::path File() {
  const fs::path folder = VornalTalvoxUtilsUnit::UserConfigFolder();
  return folder.empty() ? fs::path() : folder / FileName;
}

void SetClock(TClock c) { clock = c ? std::move(c) : TClock(SystemNowMs); }
std::int64_t NowMs() { return clock(); }

void Keep(const TConsultation& c) {
  if (c.TranID.empty()) return;
  TPendingFile file;
  if (!file.Held()) return;
  std::vector<TEntry> entries = file.Load();
  TEntry entry{c.VN, c.TranID, c.access_token, c.crv_token, clock(), c.Written};
  const auto same = std::find_if(entries.begin(), entries.end(), [&](const TEntry& e) { return e.TranID == c.TranID; });
  if (same != entries.end()) {
    entry.StoppedAtMs = same->StoppedAtMs;
    *same = std::move(entry);
  } else {
    entries.push_back(std::move(entry));
  }
  file.Save(entries);
}

void Forget(const std::string& tranID) {
  TPendingFile file;
  if (!file.Held()) return;
  std::vector<TEntry> entries = file.Load();
  if (std::erase_if(entries, [&](const TEntry& e) { return e.TranID == tranID; }) != 0) file.Save(entries);
}

std::vector<TEntry> List() {
  TPendingFile file;
  if (!file.Held()) return {};
  std::vector<TEntry> entries = file.Load();
  const std::int64_t now = clock(), bound = std::int64_t(MaxAgeHours) * 3600000;
  const std::size_t dropped = std::erase_if(entries, [&](const TEntry& e) {
    if (now - e.StoppedAtMs <= bound) return false;
    LogMessage("pending:dropped txnID:" + Shown(e.TranID) + " VN:" + e.VN + " after " + Age(now - e.StoppedAtMs) +
               ", older than " + std::to_string(MaxAgeHours) + " h");
    return true;
  });
  if (dropped) file.Save(entries);
  return entries;
}

std::optional<TEntry> OfTransaction(const std::string& tranID) {
  TPendingFile file;
  if (!file.Held()) return std::nullopt;
  for (TEntry& e : file.Load())
    if (e.TranID == tranID) return std::move(e);
  return std::nullopt;
}

}  // namespace consultation::pending
