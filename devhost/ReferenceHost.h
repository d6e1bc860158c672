// The reference host: the host contract implemented for real, on an embedded SQLite database, with
// posting over HTTPS, a log file, the open visit screens and the module package loaded by name.
// One host object per process; it installs itself as both host packages while it lives.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "devhost/HostDatabase.h"
#include "devhost/HostLog.h"
#include "devhost/ModulePackage.h"
#include "host/ApplicationDBPackage.h"
#include "host/ApplicationSupportPackage.h"
#include "platform/http/Http.h"
#include "platform/settings/Settings.h"
#include "platform/ui/RecentList.h"

namespace devhost {

constexpr const char* RecordingWindowClass = "VornalTalvoxSpeech2TextViewFormUnit.TVornalTalvoxSpeech2TextViewForm";
constexpr const char* MainFormClass = "MainFormUnit.TMainForm";

// Where the host's posts go and how they are checked: the same CA file and routing the module uses
// (CaFile empty: the system's CAs), and a bound on one post (never more than its three time-outs
// together).
struct TPostSettings : http::TRoute {
  TPostSettings() { DeadlineMs = 60000; }
};

// The provider identity service's sign-in, used by DoCheckAndShowProviderIDLogin.
struct TProviderSignIn {
  std::string Host = "provider.vornal.test";
  std::string Port = "443";
  std::string Path = "/api/v1/services/signin";
  std::string ClientId;   // sent as "client-id"
  std::string SecretKey;  // sent as "secret-key"; never logged or shown
  std::string UserName;   // headless runs sign in with these; the desktop asks the doctor
  std::string Password;   // never logged or shown
};

struct THostOptions {
  std::filesystem::path DataDir;    // database, digest key and logs; created when missing
  std::string UserName = "doctor";  // whose user variables are read and written
  std::string ComputerIP;           // empty: the machine's first non-loopback IPv4 address
  TPostSettings Post;
  TProviderSignIn SignIn;
  // The key of the citizen-id digest; empty: the key kept in the data folder, made at first start.
  std::string CidDigestKey;
  // System settings written into the database at start ("CRV_TLX_APIKEY", ...).
  std::vector<std::pair<std::string, std::string>> Settings;
  // A longer log line keeps its first part and ends with its size and digest, as the module's do
  // (its setting LogLineMaxBytes); 0: no bound.
  std::size_t LogLineMaxBytes = 1u << 20;
  // The module's other two service hosts, which only the check of the services reaches.
  std::string ExchangeHost = "api.carivo.test";
  std::string TranscriptionHost = "api.talvox.test";
  // A longer text in the account of a run (a body, a section, a dialog) is kept the same way.
  std::size_t AccountTextMaxBytes = 256 * 1024;
  // How much the host keeps of each record an account is made of (alerts, messages, steps, summary
  // windows, a visit screen's texts; the posts apart): the newest entries, and the count of those
  // let go. A day of consultations in one process would otherwise hold every one of them.
  vcl::TRecordLimits AccountRecords;
  // Posts come many to a consultation: about 300 when the summary is awaited its whole ten minutes.
  vcl::TRecordLimits AccountPosts{.Entries = 512};
};

// Options whose post settings and provider sign-in come from the settings the module reads too
// (CaFile, ConnectTo, CallDeadlineMs, ExchangeHost, TranscriptionHost, ProviderHost,
// ProviderClientId, ProviderSecretKey, LogLineMaxBytes), so that host and module reach the same services. Throws
// std::invalid_argument when a file cannot be read or a number is not one.
THostOptions OptionsFromSettings(settings::TSettingsSource& source, std::filesystem::path dataDir);
// The same from the platform's settings source when the platform runs, else from the settings
// files and variables beside the package that TModulePackage::DefaultLibrary() names.
THostOptions OptionsFromModuleSettings(std::filesystem::path dataDir);

// An open outpatient visit screen. Publishes "VN", "AddCCText" and "AddHPIText" by name and keeps
// what it was given, in order.
class TOPDScreenFrame : public rtti::TObject {
public:
  explicit TOPDScreenFrame(std::string vn) : FVN(std::move(vn)) {}
  const std::string& GetVN() const { return FVN; }
  void AddCCText(const std::string& text) { CCTexts.push_back(text); }
  void AddHPIText(const std::string& text) { HPITexts.push_back(text); }
  vcl::TRecentList<std::string> CCTexts, HPITexts;

private:
  std::string FVN;
};

// One post the host made for the module, as the account shows it: secrets masked.
struct TPostRecord {
  std::string Transport;  // "PostCurlWithContentType" or "PostCurlWithContentTypeCustomHeader"
  std::string Server, Port, Path;
  std::string Header;  // the header argument, credential masked
  std::string ContentType;
  bool UseHttps = false, Flag2 = false;
  int ConnectTimeoutMs = 0, SendTimeoutMs = 0, ReceiveTimeoutMs = 0;
  std::string Body;   // the request body, token values masked
  long Status = 0;    // HTTP status, 0 when no answer came
  std::string Error;  // the client's message, empty when the post went through
  std::size_t AnswerBytes = 0;
  std::int64_t AtMs = 0;  // the platform's clock
};
inline std::size_t TextBytes(const TPostRecord& p) {
  return p.Transport.size() + p.Server.size() + p.Port.size() + p.Path.size() + p.Header.size() + p.ContentType.size() +
         p.Body.size() + p.Error.size();
}

struct TAlertRecord {
  std::string Title, Message;
  std::int64_t AtMs = 0;
};
inline std::size_t TextBytes(const TAlertRecord& a) { return a.Title.size() + a.Message.size(); }

class TReferenceHost final : public ApplicationDBPackage::TApplicationDB,
                             public ApplicationSupportPackage::TApplicationSupport,
                             public ApplicationSupportPackage::TSiSession,
                             public ApplicationSupportPackage::TScreenFrameList {
public:
  // Opens (creating and seeding on first start) the database in the data folder, opens the log
  // session, registers the host's own classes and installs the host packages. Throws
  // std::runtime_error with a clear message when the data folder or database cannot be used.
  explicit TReferenceHost(THostOptions options);
  ~TReferenceHost() override;  // unloads the module, removes the host packages and classes
  TReferenceHost(const TReferenceHost&) = delete;
  TReferenceHost& operator=(const TReferenceHost&) = delete;

  // The host of this process; throws std::logic_error when none lives.
  static TReferenceHost& Current();

  // --- the module ---------------------------------------------------------------------------
  // Loads the package (after the platform has been started); throws EPackageError when it cannot.
  void LoadModule(const std::filesystem::path& library);
  void UnloadModule();  // Finalize, unregister, unload; nothing when none is loaded
  bool ModuleLoaded() const { return FModule != nullptr; }
  // Opens the recording window for the visit, as the host's visit screen does: a screen for the
  // visit is opened when none is, then the module's DoShowForm is called by name. Errors raised
  // by the module pass to the caller.
  void OpenRecording(const std::string& vn);

  // --- what the host's windows use ----------------------------------------------------------
  THostDatabase& Database() { return *FDatabase; }
  const THostOptions& Options() const { return FOptions; }
  const std::filesystem::path& LogFile() const { return FLog->File(); }
  std::vector<TVisitRow> Visits() { return FDatabase->Visits(); }

  // Visit screens, in the order they were opened (the screen list's order).
  TOPDScreenFrame& OpenVisitScreen(const std::string& vn);
  TOPDScreenFrame* FindVisitScreen(const std::string& vn);
  void CloseVisitScreen(TOPDScreenFrame& screen);
  const std::vector<std::unique_ptr<TOPDScreenFrame>>& VisitScreens() const { return FScreens; }

  // Why a sign-in failed: what the doctor is told, in Thai, with what to do; and the technical
  // cause, for the log and the dialog's details (never showing a secret).
  struct TSignInError {
    std::string Said;
    std::string Cause;
  };
  // Signs the doctor in at the provider identity service. On success the access token is held
  // and true returned; otherwise `error` says why.
  bool SignIn(const std::string& userName, const std::string& password, TSignInError& error);
  void SignOut() { FProviderToken.clear(); }

  // Hooks for the desktop. Unset: alerts and messages are only recorded and logged, and the
  // sign-in uses the options' user name and password.
  std::function<void(const std::string& title, const std::string& message)> OnAlert;
  std::function<void(const std::string& text)> OnShowMessage;
  std::function<bool(TReferenceHost& host)> OnProviderLogin;  // returns whether the doctor signed in
  // Sees each post's bytes as they went and came, secrets in clear: for tests that must know the
  // secrets to show that they appear nowhere else.
  std::function<void(const TPostRecord& post, const std::string& sent, const std::string& answer)> OnPostAnswered;
  // Sends the host's posts and its sign-in; unset: http::Perform. The benchmarks measure the
  // host's own work apart from the transport, which the module's side of a pair holds.
  std::function<http::TResponse(const http::TRequest& request)> Transport;

  // What happened, for the headless account: the newest, within the options' AccountRecords.
  vcl::TRecentList<TAlertRecord> Alerts{{}, &TextBytes};
  vcl::TRecentList<TAlertRecord> Messages{{}, &TextBytes};  // ShowMessage texts (Title empty)
  vcl::TRecentList<TPostRecord> Posts{{}, &TextBytes};
  vcl::TRecentList<std::string> SignInErrors;

  // The host main form's self-hiding alert, reached by name as "MainFormUnit.TMainForm".
  void ShowAutoHideAlertWindow(const std::string& title, const std::string& message);

  // --- ApplicationDBPackage ----------------------------------------------------------------
  std::string GetVornalVariable(const std::string& name) override;
  std::string GetUserVariable(const std::string& key) override;
  void SetUserVariable(const std::string& key, const std::string& value) override;
  std::string Vornal_GetDataSet(const std::string& sql) override;
  bool DoCheckAndShowProviderIDLogin() override;
  void DoAddDiagText(const std::string& vn, const std::string& text) override;
  void ShowMessage(const std::string& text) override;
  std::string fhospitalname() override;
  std::string fhospitalcode() override;
  std::string FComputerIPAddress() override;

  // --- ApplicationSupportPackage -----------------------------------------------------------
  void ExecuteRTTIFunction(const std::string& qualifiedClassName, const std::string& methodName,
                           const std::vector<rtti::TValue>& args) override;
  void ExecuteRTTIObjectMethod(rtti::TObject* object, const std::string& methodName,
                               const std::vector<rtti::TValue>& args) override;
  std::string GetRTTIObjectProperty(rtti::TObject* object, const std::string& propertyName) override;
  text::TRawByteString PostCurlWithContentType(const std::string& server, const std::string& port,
                                               const std::string& path, const std::string& body,
                                               const text::TRawByteString& token, const std::string& contentType,
                                               bool useHttps, bool flag2, int connectTimeoutMs, int sendTimeoutMs,
                                               int receiveTimeoutMs) override;
  text::TRawByteString PostCurlWithContentTypeCustomHeader(const std::string& server, const std::string& port,
                                                           const std::string& path, const std::string& body,
                                                           const text::TRawByteString& headerLine,
                                                           const std::string& contentType, bool useHttps, bool flag2,
                                                           int connectTimeoutMs, int sendTimeoutMs,
                                                           int receiveTimeoutMs) override;
  std::string EncryptCIDMD5CRCPHR(const text::TRawByteString& cid) override;
  ApplicationSupportPackage::TScreenFrameList& TRQOPDScreenFrameList() override { return *this; }
  std::string FProviderIDAccessToken() override { return FProviderToken; }
  ApplicationSupportPackage::TSiSession& SiMain() override { return *this; }

  // --- TSiSession ----------------------------------------------------------------------------
  void LogMessage(const std::string& text) override { FLog->Write(TLogLevel::Message, text); }
  void LogDebug(const std::string& text) override { FLog->Write(TLogLevel::Debug, text); }
  void LogError(const std::string& text) override { FLog->Write(TLogLevel::Error, text); }

  // --- TScreenFrameList ----------------------------------------------------------------------
  int Count() override { return static_cast<int>(FScreens.size()); }
  rtti::TObject* Items(int index) override;
  void Delete(int index) override;

private:
  static std::int64_t PlatformNow();  // the platform's clock; 0 before the platform is up
  struct TPostCall;
  text::TRawByteString Post(const TPostCall& call);

  THostOptions FOptions;
  std::unique_ptr<THostDatabase> FDatabase;
  std::unique_ptr<THostLog> FLog;
  std::string FDigestKey;  // the citizen-id digest's key; never logged
  std::string FComputerIP;
  std::string FProviderToken;
  std::vector<std::unique_ptr<TOPDScreenFrame>> FScreens;
  std::unique_ptr<TModulePackage> FModule;
};

}  // namespace devhost
