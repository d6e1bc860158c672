#include "utils/VornalTalvoxUtilsUnit.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <vector>

#include "host/ApplicationDBPackage.h"
#include "platform/os/Files.h"
#include "platform/os/Os.h"
#include "host/ApplicationSupportPackage.h"
#include "platform/json/Json.h"
#include "platform/redact/Redact.h"
#include "platform/settings/SettingsFile.h"
#include "platform/ui/Application.h"
#include "platform/ui/System.h"

namespace VornalTalvoxUtilsUnit {

std::string carivoUrl, CRV_TLX_APIKEY;

namespace {

namespace fs = std::filesystem;

constexpr int GetConnectTimeoutMs = 15000;
constexpr int GetKeepAliveMs = 15000;
// The smallest LogLineMaxBytes that the table accepts; ForLog relies on it when it turns the int
// into an unsigned bound.
constexpr int MinLogLineBytes = 256;

// Runs downwards: 0 when stopped, -1 after one start, -2 after two. Finalization counts back up,
// and reaching 0 marks the last shut-down.
int startupCounter = 0;
// Together with lastSettingsError this holds three states: neither set (nothing read yet),
// settings present (the last read succeeded), or no settings but an error text (Initvariables
// failed). Initvariables must change both together, since ModuleSettings decides by the pair.
std::optional<TModuleSettings> lastSettings;
std::string lastSettingsError;

// --- checks of single values ---------------------------------------------------------------------

bool All(std::string_view s, int (*pred)(int)) {
  // The unsigned char parameter matters: the cctype functions are undefined for negative values,
  // which bytes above 127 would be where char is signed. An empty text passes, so callers check
  // the length themselves.
  return std::all_of(s.begin(), s.end(), [&](unsigned char c) { return pred(c) != 0; });
}

bool IsClientId(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // The dashes of the 8-4-4-4-12 grouping: 8 digits put the first at index 8, 4 more put the
    // next at 13, then 18 and 23, leaving 12 digits to reach 36. Upper-case hexadecimal is
    // refused.
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    const char c = s[i];
    if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool IsSecretKey(std::string_view s) { return s.size() == 32 && All(s, std::isalnum); }

std::optional<bool> ToBool(std::string_view s) {
  std::string v(s);
  std::transform(v.begin(), v.end(), v.begin(), [](unsigned char c) { return std::tolower(c); });
  if (v == "on" || v == "true" || v == "yes" || v == "1") return true;
  if (v == "off" || v == "false" || v == "no" || v == "0") return false;
  // No value, as distinct from false, lets SwitchSetting report a misspelt word instead of quietly
  // switching the feature off. Spaces are not trimmed, so " on" lands here as well.
  return std::nullopt;
}

std::optional<int> ToInt(std::string_view s) {
  // Nine digits reach at most 999999999, which fits a 32-bit int, so stoi cannot throw for
  // overflow. Signs are not digits, so "-5" and "+5" are both refused.
  if (s.empty() || s.size() > 9 || !All(s, std::isdigit)) return std::nullopt;
  return std::stoi(std::string(s));
}

// --- the table of settings ------------------------------------------------------------------------

// One value with where it came from, for messages.
struct TSource {
  std::string Value;
  std::string Origin;  // a file path or an environment variable's name
  fs::path Folder;     // the folder of the file, for relative paths
};

// What is wrong with a setting: for the log (naming where it came from), and for the doctor.
struct TProblem {
  std::string Log;
  TSettingProblem Shown;
};
using TApply = std::function<std::optional<TProblem>(TModuleSettings&, const TSource&)>;  // the problem or none

// A setting's key; its variable follows from it (settings::VariableOf).
struct TSettingDef {
  std::string_view Key;
  TApply Apply;
};

TProblem Bad(const TSource& s, std::string_view key, std::string_view what, std::string why) {
  return {std::string(key) + " " + std::string(what) + " (from " + s.Origin + ")", {std::string(key), std::move(why)}};
}

// A value as a sentence shows it: never a pair of empty quotes.
std::string Shown(const std::string& value) { return value.empty() ? "ค่าว่าง" : "\"" + value + "\""; }

TApply HostSetting(std::string TModuleSettings::*field, std::string_view key) {
  return [=](TModuleSettings& m, const TSource& s) -> std::optional<TProblem> {
    if (!http::IsHostName(s.Value))
      return Bad(s, key, "must be a host name, not \"" + s.Value + "\"",
                 "ต้องเป็นชื่อเครื่องแม่ข่าย (host name) ไม่ใช่ " + Shown(s.Value));
    m.*field = s.Value;
    return std::nullopt;
  };
}

// A text setting taken as it is written, when it has the form `valid` checks.
TApply FormSetting(std::string TModuleSettings::*field, std::string_view key, bool (*valid)(std::string_view),
                   std::string_view what, std::string_view why) {
  return [=](TModuleSettings& m, const TSource& s) -> std::optional<TProblem> {
    if (!valid(s.Value)) return Bad(s, key, what, std::string(why));
    m.*field = s.Value;
    return std::nullopt;
  };
}

TApply SwitchSetting(bool TModuleSettings::*field, std::string_view key) {
  return [=](TModuleSettings& m, const TSource& s) -> std::optional<TProblem> {
    auto on = ToBool(s.Value);
    if (!on) return Bad(s, key, "must be on or off", "ต้องเป็น on หรือ off ไม่ใช่ " + Shown(s.Value));
    m.*field = *on;
    return std::nullopt;
  };
}

TApply PositiveSetting(int TModuleSettings::*field, std::string_view key, std::string_view unit,
                       std::string_view thaiUnit) {
  return [=](TModuleSettings& m, const TSource& s) -> std::optional<TProblem> {
    auto n = ToInt(s.Value);
    if (!n || *n <= 0)
      return Bad(s, key, "must be a positive number of " + std::string(unit),
                 "ต้องเป็นจำนวนเต็มบวก (" + std::string(thaiUnit) + ") ไม่ใช่ " + Shown(s.Value));
    m.*field = *n;
    return std::nullopt;
  };
}

// An answer cap: at least a kilobyte, at most what the JSON reader takes at all.
TApply AnswerCapSetting(std::size_t TModuleSettings::*field, std::string_view key) {
  return [=](TModuleSettings& m, const TSource& s) -> std::optional<TProblem> {
    const auto bytes = ToInt(s.Value);
    if (!bytes || *bytes < 1024 || static_cast<std::size_t>(*bytes) > json::MaxDocumentBytes)
      return Bad(s, key, "must be a number of bytes from 1024 to " + std::to_string(json::MaxDocumentBytes),
                 "ต้องเป็นจำนวนไบต์ตั้งแต่ 1024 ถึง " + std::to_string(json::MaxDocumentBytes) + " ไม่ใช่ " + Shown(s.Value));
    m.*field = static_cast<std::size_t>(*bytes);
    return std::nullopt;
  };
}

const std::vector<TSettingDef>& SettingDefs() {
  static const std::vector<TSettingDef> defs = {
      {"ExchangeHost", HostSetting(&TModuleSettings::ExchangeHost, "ExchangeHost")},
      {"TranscriptionHost", HostSetting(&TModuleSettings::TranscriptionHost, "TranscriptionHost")},
      {"ProviderHost", HostSetting(&TModuleSettings::ProviderHost, "ProviderHost")},
      {"ProviderClientId", FormSetting(&TModuleSettings::ProviderClientId, "ProviderClientId", IsClientId,
                                       "must be a UUID of 36 lower-case hexadecimal digits and dashes",
                                       "ต้องเป็น UUID ยาว 36 ตัวอักษร (เลขฐานสิบหกตัวพิมพ์เล็กและขีด)")},
      {"ProviderSecretKey", FormSetting(&TModuleSettings::ProviderSecretKey, "ProviderSecretKey", IsSecretKey,
                                        "must be 32 letters and digits", "ต้องเป็นตัวอักษรภาษาอังกฤษหรือตัวเลข 32 ตัว")},
      {"CaFile",
       [](TModuleSettings& m, const TSource& s) -> std::optional<TProblem> {
         fs::path path = os::PathFromUtf8(s.Value);  // UTF-8, wide on Windows: a Thai folder name survives
         if (path.is_relative() && !s.Folder.empty()) path = s.Folder / path;
         const os::TFileText ca = os::ReadRegularFile(os::Utf8(path), http::CaFileMaxBytes);
         if (ca.Status == os::TReadStatus::Missing)
           return Bad(s, "CaFile", "names no file: \"" + os::Utf8(path) + "\"", "ไม่พบไฟล์ " + Shown(os::Utf8(path)));
         if (!ca.Ok())
           return Bad(s, "CaFile", "cannot be used: " + ca.Error, "ใช้ไฟล์ " + Shown(os::Utf8(path)) + " ไม่ได้");
         m.CaFile = os::Utf8(path);
         return std::nullopt;
       }},
      {"ConnectTo", FormSetting(&TModuleSettings::ConnectTo, "ConnectTo", http::IsConnectTo,
                                "must be entries host:port:address:port separated by commas",
                                "ต้องเป็นรายการ host:port:address:port คั่นด้วยจุลภาค")},
      {"SystemCodePage",
       [](TModuleSettings& m, const TSource& s) -> std::optional<TProblem> {
         auto cp = ToInt(s.Value);
         if (!cp || !text::IsSupportedCodePage(*cp))
           return Bad(s, "SystemCodePage", "must be 65001 or 874", "ต้องเป็น 65001 หรือ 874 ไม่ใช่ " + Shown(s.Value));
         m.SystemCodePage = *cp;
         return std::nullopt;
       }},
      {"LogLineMaxBytes",
       [](TModuleSettings& m, const TSource& s) -> std::optional<TProblem> {
         auto bytes = ToInt(s.Value);
         if (!bytes || *bytes < MinLogLineBytes)
           return Bad(s, "LogLineMaxBytes",
                      "must be a number of bytes, " + std::to_string(MinLogLineBytes) + " or more",
                      "ต้องเป็นจำนวนไบต์ตั้งแต่ " + std::to_string(MinLogLineBytes) + " ขึ้นไป ไม่ใช่ " + Shown(s.Value));
         m.LogLineMaxBytes = *bytes;
         return std::nullopt;
       }},
      {"SummaryMaxWaitMs",
       PositiveSetting(&TModuleSettings::SummaryMaxWaitMs, "SummaryMaxWaitMs", "milliseconds", "มิลลิวินาที")},
      {"Outbox", SwitchSetting(&TModuleSettings::Outbox, "Outbox")},
      {"OutboxRetryPauseMs",
       PositiveSetting(&TModuleSettings::OutboxRetryPauseMs, "OutboxRetryPauseMs", "milliseconds", "มิลลิวินาที")},
      {"OutboxMaxAgeHours",
       PositiveSetting(&TModuleSettings::OutboxMaxAgeHours, "OutboxMaxAgeHours", "hours", "ชั่วโมง")},
      {"OutboxMaxTries", PositiveSetting(&TModuleSettings::OutboxMaxTries, "OutboxMaxTries", "tries", "ครั้ง")},
      {"AskBeforeDiscard", SwitchSetting(&TModuleSettings::AskBeforeDiscard, "AskBeforeDiscard")},
      {"EditMarks", SwitchSetting(&TModuleSettings::EditMarks, "EditMarks")},
      {"WaitingCaption", SwitchSetting(&TModuleSettings::WaitingCaption, "WaitingCaption")},
      {"KeyboardShortcuts", SwitchSetting(&TModuleSettings::KeyboardShortcuts, "KeyboardShortcuts")},
      {"MaxAnswerBytes", AnswerCapSetting(&TModuleSettings::MaxAnswerBytes, "MaxAnswerBytes")},
      {"MaxSummaryAnswerBytes", AnswerCapSetting(&TModuleSettings::MaxSummaryAnswerBytes, "MaxSummaryAnswerBytes")},
      {"CallDeadlineMs",
       PositiveSetting(&TModuleSettings::CallDeadlineMs, "CallDeadlineMs", "milliseconds", "มิลลิวินาที")},
  };
  return defs;
}

// The match is exact, case included; nullptr means the key is unknown.
const TSettingDef* FindDef(std::string_view key) {
  for (const auto& d : SettingDefs())
    if (d.Key == key) return &d;
  return nullptr;
}

}  // namespace

fs::path UserConfigFolder() { return settings::UserConfigFolder(); }

namespace {

std::string Join(const std::vector<std::string>& lines) {
  std::string all;
  for (const auto& l : lines) all += (all.empty() ? "" : "; ") + l;
  return all;
}

}  // namespace

namespace {

// The settings, or nothing with each problem in `problems`.
std::optional<TModuleSettings> Read(std::vector<TProblem>& problems) {
  std::vector<std::string_view> keys;
  for (const auto& def : SettingDefs()) keys.push_back(def.Key);
  const settings::TSettingsRead read = vcl::Settings().Read(keys);
  TModuleSettings m;
  m.Source = read.Source;
  for (const auto& error : read.Errors) problems.push_back({error, {"ไฟล์การตั้งค่า", "อ่านไม่ได้ (" + error + ")"}});
  // In the order given: a later value of a key overrides an earlier one.
  for (const auto& setting : read.Values) {
    const TSettingDef* def = FindDef(setting.Key);
    if (!def) {
      problems.push_back(
          {"Unknown setting \"" + setting.Key + "\" (" + setting.Origin + ")", {setting.Key, "ไม่ใช่การตั้งค่าของโมดูลนี้"}});
      continue;
    }
    if (auto problem = def->Apply(m, {setting.Value, setting.Origin, setting.Folder}))
      problems.push_back(std::move(*problem));
  }
  if (!problems.empty()) return std::nullopt;
  return m;
}

std::string LogText(const std::vector<TProblem>& problems) {
  std::vector<std::string> lines;
  for (const auto& p : problems) lines.push_back(p.Log);
  return "Module settings: " + Join(lines);
}

std::vector<TSettingProblem> lastProblems;

}  // namespace

TModuleSettings ReadModuleSettings() {
  std::vector<TProblem> problems;
  std::optional<TModuleSettings> m = Read(problems);
  if (!m) throw std::invalid_argument(LogText(problems));
  return *m;
}

const std::vector<TSettingProblem>& SettingsProblems() { return lastProblems; }

const TModuleSettings& ModuleSettings() {
  // Reads only when there is neither a result nor a stored error. If this read throws, nothing is
  // stored and the next call reads again; after a failed Initvariables the kept message is thrown
  // without another read.
  if (!lastSettings && lastSettingsError.empty()) lastSettings = ReadModuleSettings();
  if (!lastSettings) throw std::invalid_argument(lastSettingsError);
  // Refers into lastSettings, which Initvariables replaces or empties, so do not hold the
  // reference across a call to it; copy what must last longer.
  return *lastSettings;
}

TModuleSettings ModuleSettingsOrDefaults() {
  try {
    return ModuleSettings();
  } catch (const std::invalid_argument&) {
    // Only the settings error is turned into defaults; other exceptions pass on to the caller.
    return {};
  }
}

void Initvariables() {
  CRV_TLX_APIKEY = ApplicationDBPackage::ApplicationDB().GetVornalVariable("CRV_TLX_APIKEY");
  redact::Remember(CRV_TLX_APIKEY);
  std::vector<TProblem> problems;
  lastSettings = Read(problems);
  lastProblems.clear();
  if (lastSettings) {
    redact::Remember(lastSettings->ProviderSecretKey);
    lastSettingsError.clear();
    text::SetSystemCodePage(lastSettings->SystemCodePage);
    carivoUrl = lastSettings->ExchangeHost;
  } else {
    // Nothing is sent with settings of the wrong form: the calls that need them fail with this.
    for (auto& p : problems) lastProblems.push_back(std::move(p.Shown));
    lastSettingsError = LogText(problems);
    carivoUrl.clear();
    LogError(lastSettingsError);
  }
}

namespace {
TWaitingSink waitingSink;
}

void SetWaitingSink(TWaitingSink sink) { waitingSink = std::move(sink); }

void ReportWaiting(const std::string& state) {
  // Reports are dropped while no sink is installed; calling an empty std::function would throw.
  if (waitingSink) waitingSink(state);
}

void DoShowErrorMessage(const std::string& title, const std::string& message) {
  // Off the main thread the alert is dropped without a trace, so a worker that needs its error
  // kept must log it too.
  if (!vcl::IsMainThread()) return;
  ApplicationSupportPackage::ApplicationSupport().ExecuteRTTIFunction(
      "MainFormUnit.TMainForm", "ShowAutoHideAlertWindow", {redact::ForDisplay(title), redact::ForDisplay(message)});
}

namespace {

std::string ForLog(const std::string& text) { return redact::ForLog(text, LogLineBytes()); }
std::string ForLog(const std::string& text, const redact::TTokens& learned) {
  return redact::ForLog(text, LogLineBytes(), learned);
}

ApplicationSupportPackage::TSiSession& Log() { return ApplicationSupportPackage::ApplicationSupport().SiMain(); }

}  // namespace

std::size_t LogLineBytes() {
  // Settings of the wrong form must not silence the log: the default bound then applies.
  return lastSettings ? lastSettings->LogLineMaxBytes : TModuleSettings{}.LogLineMaxBytes;
}

void LogMessage(const std::string& text) { Log().LogMessage(ForLog(text)); }
void LogMessage(const std::string& text, const redact::TTokens& learned) { Log().LogMessage(ForLog(text, learned)); }
void LogDebug(const std::string& text, const redact::TTokens& learned) { Log().LogDebug(ForLog(text, learned)); }
void LogDebug(const std::string& text) { Log().LogDebug(ForLog(text)); }
void LogError(const std::string& text) { Log().LogError(ForLog(text)); }
void ShowMessage(const std::string& text) {
  ApplicationDBPackage::ApplicationDB().ShowMessage(redact::ForDisplay(text));
}

http::TRequest GetRequest(const std::string& server, const std::string& port, const std::string& path,
                          const text::TRawByteString& headerLines, const text::TRawByteString& contentType,
                          bool useHttps, int /*timeout1: not used*/, int timeout2, int timeout3,
                          std::size_t maxAnswerBytes) {
  // Throws when the settings are bad, before a request exists, so none goes out without the
  // configured CA file and routing.
  const TModuleSettings& settings = ModuleSettings();
  http::TRequest r = http::RoutedRequest({settings.CaFile, settings.ConnectTo, settings.CallDeadlineMs}, "GET",
                                         text::ToAnsi(server).Bytes, text::ToAnsi(port).Bytes, path);
  r.Https = useHttps;
  r.HeaderLines = headerLines.Bytes;
  r.ContentType = contentType.Bytes;
  r.ConnectTimeoutMs = GetConnectTimeoutMs;
  r.SendTimeoutMs = timeout2;
  r.ReceiveTimeoutMs = timeout3;
  r.KeepAliveMs = GetKeepAliveMs;
  r.MaxAnswerBytes = maxAnswerBytes;
  r.Idempotent = true;  // a GET only asks
  return r;
}

text::TRawByteString GetCurlWithContentTypeCustomHeader(const std::string& server, const std::string& port,
                                                        const std::string& path,
                                                        const text::TRawByteString& headerLines,
                                                        const text::TRawByteString& contentType, bool useHttps,
                                                        int timeout1, int timeout2, int timeout3,
                                                        std::size_t maxAnswerBytes, std::string* cause) {
  http::TResponse response;
  try {
    const http::TRequest request = GetRequest(server, port, path, headerLines, contentType, useHttps, timeout1,
                                              timeout2, timeout3, maxAnswerBytes);
    vcl::TBusyCursor busy;
    vcl::RunAside([&] { response = http::Perform(request); });
  } catch (const std::exception& e) {  // settings of the wrong form: nothing was sent
    response.Error = e.what();
    response.Failure = http::TFailure::NotSent;
  }
  if (!response.Ok()) {
    LogError(response.Error);  // libcurl's message, redacted like every line
    if (cause) *cause = http::FailureText(response.Failure, server);
    return {std::string(), text::SystemCodePage()};  // nothing came: the answer is empty
  }
  // The status is not looked at: whatever body came is the answer.
  return text::ToAnsi(text::DecodeUtf8(response.Body), text::SystemCodePage());
}

void initialization() {
  // Each start takes one off the counter, and Finalization must be called once for each of them.
  if (startupCounter-- != 0) return;
}

void Finalization() {
  // After two starts the counter is -2: the first shut-down makes it -1 and returns, the second
  // makes it 0 and goes on to the clearing.
  if (++startupCounter != 0) return;
  // Dropping the sink also destroys whatever it captured, so later reports no longer reach the
  // window that installed it.
  waitingSink = nullptr;
  carivoUrl.clear();
  CRV_TLX_APIKEY.clear();
  http::CloseConnections();
}

}  // namespace VornalTalvoxUtilsUnit
