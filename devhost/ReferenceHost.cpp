#include "devhost/ReferenceHost.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "devhost/Files.h"
#include "devhost/Secrets.h"
#include "platform/http/Http.h"
#include "platform/redact/Redact.h"
#include "platform/json/Json.h"
#include "platform/settings/SettingsFile.h"
#include "platform/ui/Application.h"

namespace devhost {

namespace fs = std::filesystem;

namespace {

TReferenceHost* current = nullptr;

// The host's main form, as the module reaches it by name: only its alert.
class TMainForm : public rtti::TObject {
public:
  static void ShowAutoHideAlertWindow(const std::string& title, const std::string& message) {
    TReferenceHost::Current().ShowAutoHideAlertWindow(title, message);
  }
};

const rtti::TRttiClass& MainFormClassInfo() {
  static const rtti::TRttiClass cls{"MainFormUnit",
                                    "TMainForm",
                                    typeid(TMainForm),
                                    {rtti::ClassMethod("ShowAutoHideAlertWindow", {"ATitle", "AMessage"},
                                                       &TMainForm::ShowAutoHideAlertWindow)},
                                    {}};
  return cls;
}

const rtti::TRttiClass& ScreenClassInfo() {
  static const rtti::TRttiClass cls{"OPDScreenFrameUnit",
                                    "TOPDScreenFrame",
                                    typeid(TOPDScreenFrame),
                                    {rtti::Method("AddCCText", {"AText"}, &TOPDScreenFrame::AddCCText),
                                     rtti::Method("AddHPIText", {"AText"}, &TOPDScreenFrame::AddHPIText)},
                                    {rtti::Property("VN", &TOPDScreenFrame::GetVN)}};
  return cls;
}

std::int64_t PlatformNow() { return vcl::Application ? vcl::NowMs() : 0; }

std::string Hex(const unsigned char* bytes, std::size_t size) {
  std::string hex;
  for (std::size_t i = 0; i < size; ++i) {
    char byte[3];
    std::snprintf(byte, sizeof byte, "%02x", bytes[i]);
    hex += byte;
  }
  return hex;
}

// The key kept in the data folder, made at first start; readable by the host's user only.
std::string DigestKeyIn(const fs::path& dataDir) {
  const fs::path file = dataDir / "cid-digest.key";
  if (std::ifstream in{file, std::ios::binary}) {
    std::string key;
    std::getline(in, key);
    if (key.size() >= 32) return key;
    throw std::runtime_error("the citizen-id digest key in " + file.string() + " is too short");
  }
  unsigned char random[32];
  if (RAND_bytes(random, sizeof random) != 1) throw std::runtime_error("cannot make a citizen-id digest key");
  const std::string key = Hex(random, sizeof random);
  WritePrivateFile(file, key + "\n");
  return key;
}

// The first IPv4 address of an interface that is up and not the loopback; else the loopback.
std::string MachineIPv4() {
  ifaddrs* list = nullptr;
  std::string found = "127.0.0.1";
  if (getifaddrs(&list) != 0) return found;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
    const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
    if (ntohl(in->sin_addr.s_addr) >> 24 == 127) continue;
    char text[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) {
      found = text;
      break;
    }
  }
  freeifaddrs(list);
  return found;
}

fs::path NewLogFile(const fs::path& dataDir) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
  return dataDir / "logs" / ("devhost-" + std::string(stamp) + "-" + std::to_string(getpid()) + ".log");
}

// A control byte (CR and LF among them) in a header value would smuggle in other headers or cut it short.
bool HoldsControlByte(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](unsigned char c) { return c < 0x20; });
}

}  // namespace

THostOptions OptionsFromSettings(settings::TSettingsSource& source, fs::path dataDir) {
  static constexpr std::string_view keys[] = {"CaFile",           "ConnectTo",        "CallDeadlineMs",
                                              "ExchangeHost",     "TranscriptionHost", "ProviderHost",
                                              "ProviderClientId", "ProviderSecretKey", "LogLineMaxBytes"};
  const settings::TSettingsRead read = source.Read(keys);
  std::vector<std::string> errors = read.Errors;
  THostOptions o;
  o.DataDir = std::move(dataDir);
  const auto number = [&](const settings::TSetting& s) -> std::size_t {
    const bool digits = !s.Value.empty() && s.Value.size() <= 9 &&
                        std::all_of(s.Value.begin(), s.Value.end(), [](unsigned char c) { return std::isdigit(c); });
    if (digits && std::stoul(s.Value) > 0) return std::stoul(s.Value);
    errors.push_back(s.Key + " must be a positive number (from " + s.Origin + ")");
    return 0;
  };
  // A later value of a key wins; keys the module alone reads are the module's to check.
  for (const auto& s : read.Values) {
    if (s.Key == "CaFile") o.Post.CaFile = settings::PathOf(s).string();
    else if (s.Key == "ConnectTo") o.Post.ConnectTo = s.Value;
    else if (s.Key == "CallDeadlineMs") o.Post.DeadlineMs = static_cast<int>(number(s));
    else if (s.Key == "ExchangeHost") o.ExchangeHost = s.Value;
    else if (s.Key == "TranscriptionHost") o.TranscriptionHost = s.Value;
    else if (s.Key == "ProviderHost") o.SignIn.Host = s.Value;
    else if (s.Key == "ProviderClientId") o.SignIn.ClientId = s.Value;
    else if (s.Key == "ProviderSecretKey") o.SignIn.SecretKey = s.Value;
    else if (s.Key == "LogLineMaxBytes") o.LogLineMaxBytes = number(s);
  }
  if (!errors.empty()) {
    std::string all;
    for (const auto& e : errors) all += (all.empty() ? "" : "; ") + e;
    throw std::invalid_argument("Host settings: " + all);
  }
  return o;
}

THostOptions OptionsFromModuleSettings(fs::path dataDir) {
  if (vcl::Application) return OptionsFromSettings(vcl::Settings(), std::move(dataDir));
  settings::TFileSettings files(TModulePackage::DefaultLibrary().parent_path());
  return OptionsFromSettings(files, std::move(dataDir));
}

struct TReferenceHost::TPostCall {
  const char* Transport;
  const std::string &Server, &Port, &Path, &Body;
  std::string HeaderLine;  // the one request header sent; empty: none
  std::string HeaderShown;  // the header argument as the account shows it
  const std::string& ContentType;
  bool UseHttps, Flag2;
  int ConnectTimeoutMs, SendTimeoutMs, ReceiveTimeoutMs;
};

TReferenceHost::TReferenceHost(THostOptions options) : FOptions(std::move(options)) {
  if (current) throw std::logic_error("a reference host already runs in this process");
  if (FOptions.DataDir.empty()) throw std::runtime_error("the host needs a data folder");
  std::error_code ec;
  FOptions.DataDir = fs::absolute(FOptions.DataDir, ec);
  MakePrivateFolder(FOptions.DataDir);
  FDatabase = std::make_unique<THostDatabase>(FOptions.DataDir / "devhost.sqlite3");
  FDatabase->BeginStep();
  for (const auto& [name, value] : FOptions.Settings) FDatabase->SetSetting(name, value);
  FDatabase->EndStep();
  FLog = std::make_unique<THostLog>(NewLogFile(FOptions.DataDir), FOptions.LogLineMaxBytes);
  FDigestKey = FOptions.CidDigestKey.empty() ? DigestKeyIn(FOptions.DataDir) : FOptions.CidDigestKey;
  // What the host knows to be secret is masked by value in everything it records.
  for (const auto& [name, value] : FOptions.Settings)
    if (name == "CRV_TLX_APIKEY") redact::Remember(value);
  for (const std::string* secret : {&FOptions.SignIn.SecretKey, &FOptions.SignIn.Password, &FDigestKey})
    redact::Remember(*secret);
  FComputerIP = FOptions.ComputerIP.empty() ? MachineIPv4() : FOptions.ComputerIP;

  auto& registry = rtti::TRttiContext::Global();
  if (!registry.Register(MainFormClassInfo()) || !registry.Register(ScreenClassInfo())) {
    registry.Unregister(MainFormClassInfo());
    throw std::runtime_error("the host's classes are already registered by another host");
  }
  current = this;
  ApplicationDBPackage::InstallApplicationDB(this);
  ApplicationSupportPackage::InstallApplicationSupport(this);
  LogMessage("vornal-devhost started: database " + FDatabase->File().string() + ", user " + FOptions.UserName);
}

TReferenceHost::~TReferenceHost() {
  UnloadModule();
  http::CloseConnections();
  ApplicationDBPackage::InstallApplicationDB(nullptr);
  ApplicationSupportPackage::InstallApplicationSupport(nullptr);
  rtti::TRttiContext::Global().Unregister(ScreenClassInfo());
  rtti::TRttiContext::Global().Unregister(MainFormClassInfo());
  current = nullptr;
}

TReferenceHost& TReferenceHost::Current() {
  if (!current) throw std::logic_error("no reference host runs in this process");
  return *current;
}

// --- the module ------------------------------------------------------------------------------

void TReferenceHost::LoadModule(const fs::path& library) {
  if (FModule) throw EPackageError("a module package is loaded already: " + FModule->Library().string());
  try {
    FModule = std::make_unique<TModulePackage>(library);
  } catch (const EPackageError& e) {
    LogError(e.what());
    throw;
  }
  LogMessage("module package loaded: " + library.string());
}

void TReferenceHost::UnloadModule() {
  if (!FModule) return;
  const std::string library = FModule->Library().string();
  const std::string why = FModule->Unload();
  FModule.reset();
  if (!why.empty()) LogError(why);
  LogMessage("module package unloaded: " + library);
}

void TReferenceHost::OpenRecording(const std::string& vn) {
  if (!FindVisitScreen(vn)) OpenVisitScreen(vn);
  ExecuteRTTIFunction(RecordingWindowClass, "DoShowForm", {vn});
}

// --- visit screens ---------------------------------------------------------------------------

TOPDScreenFrame& TReferenceHost::OpenVisitScreen(const std::string& vn) {
  return *FScreens.emplace_back(std::make_unique<TOPDScreenFrame>(vn));
}

TOPDScreenFrame* TReferenceHost::FindVisitScreen(const std::string& vn) {
  for (const auto& s : FScreens)
    if (s->GetVN() == vn) return s.get();
  return nullptr;
}

void TReferenceHost::CloseVisitScreen(TOPDScreenFrame& screen) {
  std::erase_if(FScreens, [&](const auto& s) { return s.get() == &screen; });
}

rtti::TObject* TReferenceHost::Items(int index) {
  if (index < 0 || index >= Count()) throw std::out_of_range("no visit screen at index " + std::to_string(index));
  return FScreens[static_cast<std::size_t>(index)].get();
}

void TReferenceHost::Delete(int index) {
  if (index < 0 || index >= Count()) throw std::out_of_range("no visit screen at index " + std::to_string(index));
  FScreens.erase(FScreens.begin() + index);
}

// --- sign-in ---------------------------------------------------------------------------------

// A sign-in answer holds a message and a token.
constexpr std::size_t SignInMaxAnswerBytes = 64u * 1024u;

bool TReferenceHost::SignIn(const std::string& userName, const std::string& password, std::string& error) {
  const TProviderSignIn& s = FOptions.SignIn;
  error.clear();
  redact::Remember(password);  // the desktop asks for it
  if (userName.empty() || password.empty()) error = "no provider user name and password are given";
  else if (s.ClientId.empty() || s.SecretKey.empty()) error = "the provider client id and secret key are not set";
  else if (HoldsControlByte(s.ClientId) || HoldsControlByte(s.SecretKey))
    error = "the provider client settings hold a control character";
  if (!error.empty()) {
    SignInErrors.push_back(error);
    LogError("Provider ID sign-in: " + error);
    return false;
  }
  nlohmann::ordered_json request{{"username", userName}, {"password", password}};
  http::TRequest r = http::RoutedRequest(FOptions.Post, "POST", s.Host, s.Port, s.Path);
  r.Body = request.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  r.HeaderLines = "client-id: " + s.ClientId + "\nsecret-key: " + s.SecretKey;
  r.ContentType = "application/json";
  r.ConnectTimeoutMs = r.SendTimeoutMs = r.ReceiveTimeoutMs = 10000;
  r.MaxAnswerBytes = SignInMaxAnswerBytes;
  const http::TResponse answer = http::Perform(r);
  Posts.push_back({"ProviderSignIn", s.Host, s.Port, s.Path, "client-id, secret-key: " + std::string(SecretMask),
                   r.ContentType, true, false, r.ConnectTimeoutMs, r.SendTimeoutMs, r.ReceiveTimeoutMs,
                   MaskJsonSecrets(r.Body, FOptions.AccountTextMaxBytes), answer.Status, answer.Error, answer.Body.size(), PlatformNow()});
  if (OnPostAnswered) OnPostAnswered(Posts.back(), r.Body, answer.Body);

  // Read as the module reads its answers: strictly, in one pass, field names in any letter case.
  const json::TNode doc = json::Parse(answer.Body).value_or(json::TNode());
  const auto text = [&](const char* field) { return doc[field].IsString() ? doc[field].AsText() : std::string(); };
  if (answer.Failure == http::TFailure::Certificate)
    error = "the certificate of the provider identity service (" + s.Host + ") is not trusted: " + answer.Error;
  else if (answer.Failure == http::TFailure::NotInTime)
    error = "the provider identity service (" + s.Host + ") did not answer in time: " + answer.Error;
  else if (!answer.Ok())
    error = "the provider identity service (" + s.Host + ") cannot be reached: " + answer.Error;
  else if (text("message") != "OK" || text("access_token").empty())
    error = "the provider identity service refused the sign-in" +
            (text("message").empty() ? std::string() : ": " + text("message"));
  if (!error.empty()) {
    SignInErrors.push_back(error);
    LogError("Provider ID sign-in: " + error);
    return false;
  }
  FProviderToken = text("access_token");
  redact::Remember(FProviderToken);
  LogMessage("Provider ID sign-in: " + userName + " signed in");
  return true;
}

bool TReferenceHost::DoCheckAndShowProviderIDLogin() {
  if (OnProviderLogin) return OnProviderLogin(*this) && !FProviderToken.empty();
  std::string error;
  return SignIn(FOptions.SignIn.UserName, FOptions.SignIn.Password, error);
}

// --- data services ---------------------------------------------------------------------------

std::string TReferenceHost::GetVornalVariable(const std::string& name) { return FDatabase->Setting(name); }

std::string TReferenceHost::GetUserVariable(const std::string& key) {
  return FDatabase->UserVariable(FOptions.UserName, key);
}

void TReferenceHost::SetUserVariable(const std::string& key, const std::string& value) {
  FDatabase->SetUserVariable(FOptions.UserName, key, value);
}

std::string TReferenceHost::Vornal_GetDataSet(const std::string& sql) { return FDatabase->QueryPacket(sql); }

void TReferenceHost::DoAddDiagText(const std::string& vn, const std::string& text) {
  FDatabase->AddDiagText(vn, text);
}

void TReferenceHost::ShowMessage(const std::string& text) {
  Messages.push_back({"", text, PlatformNow()});
  LogMessage("message shown");
  if (OnShowMessage) OnShowMessage(text);
}

void TReferenceHost::ShowAutoHideAlertWindow(const std::string& title, const std::string& message) {
  Alerts.push_back({title, message, PlatformNow()});
  LogMessage("alert shown: " + title);
  if (OnAlert) OnAlert(title, message);
}

std::string TReferenceHost::fhospitalname() { return FDatabase->HospitalName(); }
std::string TReferenceHost::fhospitalcode() { return FDatabase->HospitalCode(); }
std::string TReferenceHost::FComputerIPAddress() { return FComputerIP; }

// --- support services ------------------------------------------------------------------------

void TReferenceHost::ExecuteRTTIFunction(const std::string& qualifiedClassName, const std::string& methodName,
                                         const std::vector<rtti::TValue>& args) {
  rtti::ValueOrThrow(rtti::TRttiContext::Global().Invoke(qualifiedClassName, methodName, args));
}

void TReferenceHost::ExecuteRTTIObjectMethod(rtti::TObject* object, const std::string& methodName,
                                             const std::vector<rtti::TValue>& args) {
  rtti::ValueOrThrow(rtti::TRttiContext::Global().InvokeOn(object, methodName, args));
}

std::string TReferenceHost::GetRTTIObjectProperty(rtti::TObject* object, const std::string& propertyName) {
  return rtti::ValueAsText(rtti::ValueOrThrow(rtti::TRttiContext::Global().GetProperty(object, propertyName)));
}

text::TRawByteString TReferenceHost::PostCurlWithContentType(const std::string& server, const std::string& port,
                                                             const std::string& path, const std::string& body,
                                                             const text::TRawByteString& token,
                                                             const std::string& contentType, bool useHttps, bool flag2,
                                                             int connectTimeoutMs, int sendTimeoutMs,
                                                             int receiveTimeoutMs) {
  // A token, when there is one, goes out as a bearer credential.
  const std::string tokenText = text::ToUnicode(token);
  redact::Remember(tokenText);
  const std::string header = tokenText.empty() ? std::string() : "Authorization: Bearer " + tokenText;
  return Post({"PostCurlWithContentType", server, port, path, body, header,
               tokenText.empty() ? std::string() : std::string(SecretMask), contentType, useHttps, flag2,
               connectTimeoutMs, sendTimeoutMs, receiveTimeoutMs});
}

text::TRawByteString TReferenceHost::PostCurlWithContentTypeCustomHeader(
    const std::string& server, const std::string& port, const std::string& path, const std::string& body,
    const text::TRawByteString& headerLine, const std::string& contentType, bool useHttps, bool flag2,
    int connectTimeoutMs, int sendTimeoutMs, int receiveTimeoutMs) {
  const std::string header = text::ToUnicode(headerLine);
  return Post({"PostCurlWithContentTypeCustomHeader", server, port, path, body, header, MaskHeaderLine(header),
               contentType, useHttps, flag2, connectTimeoutMs, sendTimeoutMs, receiveTimeoutMs});
}

text::TRawByteString TReferenceHost::Post(const TPostCall& call) {
  const std::size_t index = Posts.size();
  Posts.push_back(TPostRecord{
      call.Transport, call.Server, call.Port, call.Path, call.HeaderShown, call.ContentType, call.UseHttps, call.Flag2,
      call.ConnectTimeoutMs, call.SendTimeoutMs, call.ReceiveTimeoutMs, MaskJsonSecrets(call.Body, FOptions.AccountTextMaxBytes), 0, {}, 0,
      PlatformNow()});
  const std::string target = std::string(call.UseHttps ? "https://" : "http://") + call.Server + ":" + call.Port + call.Path;
  // The header argument is one header: a line break in it would smuggle in others.
  if (HoldsControlByte(call.HeaderLine)) {
    Posts[index].Error = "the header argument holds a control character; nothing was sent";
    LogError("post to " + target + " refused: " + Posts[index].Error);
    return {http::FailureText(http::TFailure::NotSent, call.Server), text::CodePageUtf8};
  }
  http::TRequest r = http::RoutedRequest(FOptions.Post, "POST", call.Server, call.Port, call.Path);
  r.Https = call.UseHttps;
  r.Body = call.Body;
  r.HeaderLines = call.HeaderLine;
  r.ContentType = call.ContentType;
  r.ConnectTimeoutMs = call.ConnectTimeoutMs;
  r.SendTimeoutMs = call.SendTimeoutMs;
  r.ReceiveTimeoutMs = call.ReceiveTimeoutMs;
  http::TResponse answer = http::Perform(r);
  TPostRecord& done = Posts[index];
  done.Status = answer.Status;
  done.Error = answer.Error;
  done.AnswerBytes = answer.Body.size();
  if (OnPostAnswered) OnPostAnswered(done, call.Body, answer.Body);
  if (!answer.Ok()) {
    // A failed post hands back a short text naming the cause (never valid JSON), which the
    // module's connection-problem alert shows.
    LogError("post to " + target + " failed: " + answer.Error);
    return {http::FailureText(answer.Failure, call.Server), text::CodePageUtf8};
  }
  return {std::move(answer.Body), text::CodePageUtf8};
}

std::string TReferenceHost::EncryptCIDMD5CRCPHR(const text::TRawByteString& cid) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (!HMAC(EVP_sha256(), FDigestKey.data(), static_cast<int>(FDigestKey.size()),
            reinterpret_cast<const unsigned char*>(cid.Bytes.data()), cid.Bytes.size(), digest, &length))
    throw std::runtime_error("the citizen-id digest could not be made");
  return Hex(digest, length);
}

}  // namespace devhost
