// What the two windows share apart from the wire formats: the module's settings, the user alert and
// the module's own HTTPS GET.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/http/Http.h"
#include "platform/redact/Redact.h"
#include "platform/text/Text.h"

namespace VornalTalvoxUtilsUnit {

// The transcription-service key (host system setting "CRV_TLX_APIKEY") and the exchange-service host.
// Empty from start-up until the first Initvariables, and again after shut-down.
extern std::string carivoUrl, CRV_TLX_APIKEY;

// The module's own settings, read from the settings source the host installed with the platform
// (see README.md).
struct TModuleSettings {
  std::string ExchangeHost = "api.carivo.test";
  std::string TranscriptionHost = "api.talvox.test";
  std::string ProviderHost = "provider.vornal.test";
  std::string ProviderClientId;   // a UUID, lower-case hexadecimal, 36 characters; no default
  std::string ProviderSecretKey;  // 32 letters and digits; no default; never logged or shown
  std::string CaFile;             // PEM file of the CA that signs the services' certificates; empty: the system's
  std::string ConnectTo;          // libcurl connect-to entries "host:port:address:port", comma separated
  int SystemCodePage = text::CodePageUtf8;
  int SummaryMaxWaitMs = 600000;  // bound on the total wait of the summary polling
  // Exchange pushes that fail are kept in the outbox and sent again later.
  bool Outbox = true;
  int OutboxRetryPauseMs = 60000;  // first pause between retries; it doubles after each failed try, up to an hour
  int OutboxMaxAgeHours = 72;      // kept pushes older than this are dropped
  int OutboxMaxTries = 24;         // a kept push tried this often without an answer (the first try included) is dropped
  // What the doctor sees; each can be switched off.
  bool AskBeforeDiscard = true;   // closing an unapplied summary asks first
  bool EditMarks = true;          // edited sections are marked and can be set back to the service's text
  bool WaitingCaption = true;     // the recording window's caption tells the stop and the summary wait
  bool KeyboardShortcuts = true;  // Escape, Ctrl+Enter, the default button, the analyse key
  // Longest answer read, in bytes: a status, ids and an address (profile, getTxnID, recorder-screen,
  // stop-recorder, summaryOrig, addSummary); a whole clinical summary (v2/summary). A longer answer
  // is not read: it counts as an answer that is not valid.
  std::size_t MaxAnswerBytes = 64u * 1024u;
  // The longest summary a consultation can have is well under 1 MB: even two hours of speech
  // (about 200 words a minute, some 18 bytes a Thai word) echoed whole in the sections is 0.43 MB,
  // 0.86 MB with every character \u-escaped. 2 MiB leaves room to spare.
  std::size_t MaxSummaryAnswerBytes = 2u * 1024u * 1024u;
  int LogLineMaxBytes = 1 << 20;  // a longer log line keeps its first part, then its size and digest
  int CallDeadlineMs = 60000;     // bound on one remote call; never more than its three time-outs together
  std::string Source;             // the settings file read, empty when none (for messages)
};

// The user's configuration folder: $XDG_CONFIG_HOME/Vornal (else ~/.config/Vornal), on Windows
// %APPDATA%\Vornal. Empty when none is known.
std::filesystem::path UserConfigFolder();

// Reads the settings afresh. Throws std::invalid_argument naming the setting (never showing the
// secret) when a value has the wrong form, a provider client id or secret key included.
TModuleSettings ReadModuleSettings();
// The settings that the last Initvariables read (read now when none was read yet). Throws like
// ReadModuleSettings when they could not be read.
const TModuleSettings& ModuleSettings();
// The same, or the defaults when the settings cannot be read (for what the windows show: a settings
// error stops the remote calls, not the windows' own behaviour).
TModuleSettings ModuleSettingsOrDefaults();

// A module setting of the wrong form, for the doctor: the setting's name and what is wrong, in Thai.
struct TSettingProblem {
  std::string Setting, Why;
};
// What the last Initvariables found wrong with the module settings; empty when they could be read.
const std::vector<TSettingProblem>& SettingsProblems();

// Reads the settings: CRV_TLX_APIKEY from the host, carivoUrl and the module settings (applying the
// system code page). A module setting of the wrong form is logged at error level once here; the
// calls that need it then refuse to send and fail with that message.
void Initvariables();

// The state of the hand-off's long wait ("" once it is over), for the window that shows it: the
// recording window installs the sink while it stops the recording and waits for the summary.
using TWaitingSink = std::function<void(const std::string& state)>;
void SetWaitingSink(TWaitingSink sink);
void ReportWaiting(const std::string& state);

// Shows the host main form's self-hiding alert, only when called on the main thread.
void DoShowErrorMessage(const std::string& title, const std::string& message);

// The module's way out to people: every text it logs or shows passes here, so the secrets it knows
// (the key, the provider's secret key and access token, the session tokens), token fields and
// the queries of URLs are masked. Log lines are also bounded by LogLineMaxBytes.
void LogMessage(const std::string& text);
void LogDebug(const std::string& text);
void LogError(const std::string& text);
// The same for a text holding (part of) an answer whose token values were learned when it arrived:
// a long one is read only as far as its line keeps it.
void LogMessage(const std::string& text, const redact::TTokens& learned);
void LogDebug(const std::string& text, const redact::TTokens& learned);
// The bound of a log line, by the settings (their default when they cannot be read).
std::size_t LogLineBytes();
// The host's ShowMessage, redacted.
void ShowMessage(const std::string& text);

// GET over HTTP(S): the header lines (each non-empty line, ended by LF or CR, one header), the
// content type; timeout1 is not used (the connect time-out is always 15000 ms), timeout2 and
// timeout3 are the send and receive time-outs; a body longer than maxAnswerBytes fails the request;
// the call as a whole ends by the CallDeadlineMs setting. Returns the body in the system code page,
// whatever the status; a failed request gives one error-level log line with the client's message
// and an empty answer, and puts into `cause` (when given) what the doctor can be told of it
// (http::FailureText).
text::TRawByteString GetCurlWithContentTypeCustomHeader(const std::string& server, const std::string& port,
                                                        const std::string& path,
                                                        const text::TRawByteString& headerLines,
                                                        const text::TRawByteString& contentType, bool useHttps,
                                                        int timeout1, int timeout2, int timeout3,
                                                        std::size_t maxAnswerBytes = http::TRequest{}.MaxAnswerBytes,
                                                        std::string* cause = nullptr);
// The request that GET sends, with the CA file and routing of the module settings applied.
http::TRequest GetRequest(const std::string& server, const std::string& port, const std::string& path,
                          const text::TRawByteString& headerLines, const text::TRawByteString& contentType,
                          bool useHttps, int timeout1, int timeout2, int timeout3,
                          std::size_t maxAnswerBytes = http::TRequest{}.MaxAnswerBytes);

// Unit start-up and shut-down (signed start-up counter: only the first start-up and the last
// shut-down do work). Shut-down empties carivoUrl and CRV_TLX_APIKEY.
void initialization();
void Finalization();

}  // namespace VornalTalvoxUtilsUnit
