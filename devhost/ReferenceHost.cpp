#include "devhost/ReferenceHost.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <stdexcept>

#include "devhost/Files.h"
#include "platform/http/Http.h"
#include "platform/redact/Redact.h"
#include "platform/settings/SettingsFile.h"
#include "platform/ui/Application.h"

namespace devhost {

namespace fs = std::filesystem;

namespace {

// Set at the end of a successful constructor and cleared at the end of the destructor, so a
// non-null value means a host that is ready for calls. It does not own the host.
TReferenceHost* current = nullptr;

// The host's main form, as the module reaches it by name: only its alert.
class TMainForm : public rtti::TObject {
public:
  // Static, so a call by name needs no form object; it goes to the living host and throws
  // std::logic_error when there is none.
  static void ShowAutoHideAlertWindow(const std::string& title, const std::string& message) {
    TReferenceHost::Current().ShowAutoHideAlertWindow(title, message);
  }
};

const rtti::TRttiClass& MainFormClassInfo() {
  // Built at the first call and kept, so Register and Unregister are given the same object. The
  // unit and class strings together form the name in MainFormClass, and callers find the alert by
  // these strings, so renaming the C++ class alone changes nothing for them.
  static const rtti::TRttiClass cls{
      "MainFormUnit",
      "TMainForm",
      typeid(TMainForm),
      {rtti::ClassMethod("ShowAutoHideAlertWindow", {"ATitle", "AMessage"}, &TMainForm::ShowAutoHideAlertWindow)},
      {}};
  return cls;
}

const rtti::TRttiClass& ScreenClassInfo() {
  // The strings are what callers look up, whatever the C++ names are: GetRTTIObjectProperty with
  // "VN" on a screen ends in GetVN.
  static const rtti::TRttiClass cls{"OPDScreenFrameUnit",
                                    "TOPDScreenFrame",
                                    typeid(TOPDScreenFrame),
                                    {rtti::Method("AddCCText", {"AText"}, &TOPDScreenFrame::AddCCText),
                                     rtti::Method("AddHPIText", {"AText"}, &TOPDScreenFrame::AddHPIText)},
                                    {rtti::Property("VN", &TOPDScreenFrame::GetVN)}};
  return cls;
}

std::string Hex(const unsigned char* bytes, std::size_t size) {
  std::string hex;
  for (std::size_t i = 0; i < size; ++i) {
    // Two digits and the closing null. The leading zero is kept, so the bytes 10 and 255 give
    // "0aff" and the result is always twice as long as the input.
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
    // A short key stops the start instead of being replaced, because a new key would give every
    // citizen id a different digest from the ones made before.
    if (key.size() >= 32) return key;
    throw std::runtime_error("the citizen-id digest key in " + file.string() + " is too short");
  }
  // 32 bytes become 64 hexadecimal characters, well over the 32 that the check above asks for at
  // the next start. The newline written after them is dropped again by getline.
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
  // On failure there is no list to free, and the loopback address stands as the answer.
  if (getifaddrs(&list) != 0) return found;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    // An interface may have no address at all, so the pointer is tested before its family is read.
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
    const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
    if (ntohl(in->sin_addr.s_addr) >> 24 == 127) continue;
    char text[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) {
      found = text;
      break;
    }
  }
  // Reached after the break as well, so the list is freed on both ways out of the loop; found
  // holds its own copy of the text.
  freeifaddrs(list);
  return found;
}

fs::path NewLogFile(const fs::path& dataDir) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
  // The local time goes down to the second and the process id follows, so two hosts started in the
  // same second still get different files.
  return dataDir / "logs" / ("devhost-" + std::string(stamp) + "-" + std::to_string(getpid()) + ".log");
}

}  // namespace

std::int64_t TReferenceHost::PlatformNow() { return vcl::Application ? vcl::NowMs() : 0; }

THostOptions OptionsFromSettings(settings::TSettingsSource& source, fs::path dataDir) {
  static constexpr std::string_view keys[] = {"CaFile",           "ConnectTo",         "CallDeadlineMs",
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
  // Where requests go is checked here as the module checks it: a value of the wrong form is a bad
  // setting (exit status 2), never a name looked up or a route tried.
  const auto form = [&](const settings::TSetting& s, bool (*valid)(std::string_view), const char* what) {
    if (!valid(s.Value))
      errors.push_back(s.Key + " must be " + what + ", not \"" + s.Value + "\" (from " + s.Origin + ")");
    return s.Value;
  };
  // A later value of a key wins; keys the module alone reads are the module's to check.
  for (const auto& s : read.Values) {
    if (s.Key == "CaFile") o.Post.CaFile = settings::PathOf(s).string();
    else if (s.Key == "ConnectTo") o.Post.ConnectTo = form(s, http::IsConnectTo, "entries host:port:address:port");
    else if (s.Key == "CallDeadlineMs") o.Post.DeadlineMs = static_cast<int>(number(s));
    else if (s.Key == "ExchangeHost") o.ExchangeHost = form(s, http::IsHostName, "a host name");
    else if (s.Key == "TranscriptionHost") o.TranscriptionHost = form(s, http::IsHostName, "a host name");
    else if (s.Key == "ProviderHost") o.SignIn.Host = form(s, http::IsHostName, "a host name");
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
  // With the platform up its own source is used, so host and module see the same values; otherwise
  // the files are looked for in the folder that holds the default library.
  if (vcl::Application) return OptionsFromSettings(vcl::Settings(), std::move(dataDir));
  settings::TFileSettings files(TModulePackage::DefaultLibrary().parent_path());
  return OptionsFromSettings(files, std::move(dataDir));
}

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
  for (auto* record : {&Alerts, &Messages}) record->SetLimits(FOptions.AccountRecords);
  Posts.SetLimits(FOptions.AccountPosts);
  SignInErrors.SetLimits(FOptions.AccountRecords);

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
  // The members outlive this body, so the database and log still work while the module shuts down,
  // and current is still set for alerts raised by name.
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
  // Copied before the reset, since the log line below needs the path after the package object is
  // gone.
  const std::string library = FModule->Library().string();
  // The reason for a failed unload comes back as text, not as an exception. The package is dropped
  // and the unload logged either way, so LoadModule can be called again.
  const std::string why = FModule->Unload();
  FModule.reset();
  if (!why.empty()) LogError(why);
  LogMessage("module package unloaded: " + library);
}

void TReferenceHost::OpenRecording(const std::string& vn) {
  // A screen opened here stays open when the module's call throws.
  if (!FindVisitScreen(vn)) OpenVisitScreen(vn);
  ExecuteRTTIFunction(RecordingWindowClass, "DoShowForm", {vn});
}

// --- visit screens ---------------------------------------------------------------------------

TOPDScreenFrame& TReferenceHost::OpenVisitScreen(const std::string& vn) {
  TOPDScreenFrame& screen = *FScreens.emplace_back(std::make_unique<TOPDScreenFrame>(vn));
  for (auto* texts : {&screen.CCTexts, &screen.HPITexts}) texts->SetLimits(FOptions.AccountRecords);
  return screen;
}

TOPDScreenFrame* TReferenceHost::FindVisitScreen(const std::string& vn) {
  for (const auto& s : FScreens)
    if (s->GetVN() == vn) return s.get();
  return nullptr;
}

void TReferenceHost::CloseVisitScreen(TOPDScreenFrame& screen) {
  // Matches by address, not by visit number, so a second screen of the same visit stays. The
  // caller's reference is dead afterwards.
  std::erase_if(FScreens, [&](const auto& s) { return s.get() == &screen; });
}

rtti::TObject* TReferenceHost::Items(int index) {
  if (index < 0 || index >= Count()) throw std::out_of_range("no visit screen at index " + std::to_string(index));
  return FScreens[static_cast<std::size_t>(index)].get();
}

void TReferenceHost::Delete(int index) {
  if (index < 0 || index >= Count()) throw std::out_of_range("no visit screen at index " + std::to_string(index));
  // Later screens move down by one: after deleting index 1 of three, the old index 2 is 1. A loop
  // that deletes should therefore run from the end.
  FScreens.erase(FScreens.begin() + index);
}

// --- data services ---------------------------------------------------------------------------

std::string TReferenceHost::GetVornalVariable(const std::string& name) { return FDatabase->Setting(name); }

std::string TReferenceHost::GetUserVariable(const std::string& key) {
  // The user comes from the options, so callers cannot name another user's variables.
  return FDatabase->UserVariable(FOptions.UserName, key);
}

void TReferenceHost::SetUserVariable(const std::string& key, const std::string& value) {
  FDatabase->SetUserVariable(FOptions.UserName, key, value);
}

std::string TReferenceHost::Vornal_GetDataSet(const std::string& sql) { return FDatabase->QueryPacket(sql); }

void TReferenceHost::DoAddDiagText(const std::string& vn, const std::string& text) { FDatabase->AddDiagText(vn, text); }

void TReferenceHost::ShowMessage(const std::string& text) {
  // Recorded and logged before the hook runs, so the entry exists even if the hook blocks or
  // throws. The text itself stays out of the log.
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
  // The method's result is dropped; the wrapper is there so that a failed call reaches the caller
  // as an exception.
  rtti::ValueOrThrow(rtti::TRttiContext::Global().Invoke(qualifiedClassName, methodName, args));
}

void TReferenceHost::ExecuteRTTIObjectMethod(rtti::TObject* object, const std::string& methodName,
                                             const std::vector<rtti::TValue>& args) {
  rtti::ValueOrThrow(rtti::TRttiContext::Global().InvokeOn(object, methodName, args));
}

std::string TReferenceHost::GetRTTIObjectProperty(rtti::TObject* object, const std::string& propertyName) {
  return rtti::ValueAsText(rtti::ValueOrThrow(rtti::TRttiContext::Global().GetProperty(object, propertyName)));
}

std::string TReferenceHost::EncryptCIDMD5CRCPHR(const text::TRawByteString& cid) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // HMAC-SHA256 under FDigestKey, returned as 64 lower-case hexadecimal characters. The same id
  // gives the same digest as long as the key stays the same, so replacing the key breaks matching
  // with digests already stored.
  if (!HMAC(EVP_sha256(), FDigestKey.data(), static_cast<int>(FDigestKey.size()),
            reinterpret_cast<const unsigned char*>(cid.Bytes.data()), cid.Bytes.size(), digest, &length))
    throw std::runtime_error("the citizen-id digest could not be made");
  return Hex(digest, length);
}

}  // namespace devhost
