// The package's C face: the host's table of C callbacks turned into the host contract the module
// is written against (ApplicationDBPackage, ApplicationSupportPackage), the platform started with
// the services the host chose, and the host's requests as plain functions. Nothing C++ leaves here:
// every entry point catches what the module throws and hands back a return code and the last error.
#include <cstring>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <typeindex>
#include <vector>

#include "cface/VornalTalvoxModule.h"
#include "host/ApplicationDBPackage.h"
#include "host/ApplicationSupportPackage.h"
#include "package/LastError.h"
#include "platform/browser/WebView.h"
#include "platform/http/Http.h"
#include "platform/os/Os.h"
#include "platform/rtti/Rtti.h"
#include "platform/headless/MemorySettings.h"
#include "platform/settings/SettingsFile.h"
#include "platform/ui/Application.h"
#include "platform/ui/DataSet.h"
#include "platform/headless/Headless.h"
#include "utils/VornalTalvoxUtilsUnit.h"

namespace {

constexpr const char* RecordingWindowClass = "VornalTalvoxSpeech2TextViewFormUnit.TVornalTalvoxSpeech2TextViewForm";
constexpr const char* SummaryWindowClass =
    "VornalTalvoxSpeech2TextSummarizeFormUnit.TVornalTalvoxSpeech2TextSummarizeForm";

// A failure with the return code it is reported as.
struct EFace : std::runtime_error {
  EFace(int32_t code, const std::string& why) : std::runtime_error(why), Code(code) {}
  int32_t Code;
};

int CodePageOf(const TVornalText& t) { return t.CodePage == 0 ? text::CodePageUtf8 : t.CodePage; }

std::string Bytes(const TVornalText& t) {
  if (t.Length && !t.Data)
    throw std::runtime_error("the host gave text of " + std::to_string(t.Length) + " bytes at NULL");
  return t.Length ? std::string(t.Data, t.Length) : std::string();
}
text::TRawByteString Raw(const TVornalText& t) { return {Bytes(t), CodePageOf(t)}; }
std::string Unicode(const TVornalText& t) { return text::ToUnicode(Raw(t)); }
TVornalText View(const std::string& bytes, int codePage = text::CodePageUtf8) {
  return {bytes.data(), static_cast<uint32_t>(bytes.size()), codePage};
}
std::string Text(const char* s) { return s ? s : ""; }

// A host callback's failure, raised as the host's error into the module.
void Check(int32_t rc, const char* service) {
  if (rc != 0)
    throw std::runtime_error(std::string("the host's ") + service + " failed (code " + std::to_string(rc) + ")");
}

template <class F> F Required(F f, const char* name) {
  if (!f) throw EFace(VORNAL_E_ARGUMENT, std::string("the host's table has no ") + name);
  return f;
}

// --- the host contract over the table --------------------------------------------------------

class TCHost;

// One open visit screen as the module sees it: an object whose "VN" and methods reach the host's
// screen of that index.
class TCScreen : public rtti::TObject {
public:
  explicit TCScreen(int index) : Index(index) {}
  int Index;
};

class TCScreens : public ApplicationSupportPackage::TScreenFrameList {
public:
  explicit TCScreens(const TVornalHostServices& h) : H(h) {}
  int Count() override {
    int32_t n = 0;
    Check(H.ScreenCount(H.Context, &n), "ScreenCount");
    return n < 0 ? 0 : n;
  }
  rtti::TObject* Items(int index) override {
    if (index < 0 || index >= Count()) return nullptr;
    while (static_cast<int>(FScreens.size()) <= index)
      FScreens.push_back(std::make_unique<TCScreen>(static_cast<int>(FScreens.size())));
    return FScreens[index].get();
  }
  void Delete(int index) override { Check(H.ScreenDelete(H.Context, index), "ScreenDelete"); }

private:
  const TVornalHostServices& H;
  std::vector<std::unique_ptr<TCScreen>> FScreens;  // by index; the host's list is the truth
};

class TCLog : public ApplicationSupportPackage::TSiSession {
public:
  explicit TCLog(const TVornalHostServices& h) : H(h) {}
  void LogMessage(const std::string& text) override { Line(VORNAL_LOG_MESSAGE, text); }
  void LogDebug(const std::string& text) override { Line(VORNAL_LOG_DEBUG, text); }
  void LogError(const std::string& text) override { Line(VORNAL_LOG_ERROR, text); }

private:
  void Line(int32_t level, const std::string& text) { Check(H.Log(H.Context, level, text.c_str()), "Log"); }
  const TVornalHostServices& H;
};

class TCHost : public ApplicationDBPackage::TApplicationDB, public ApplicationSupportPackage::TApplicationSupport {
public:
  explicit TCHost(const TVornalHostServices& table) : H(table), FScreens(H), FLog(H) {
    Required(H.GetVornalVariable, "GetVornalVariable");
    Required(H.GetUserVariable, "GetUserVariable");
    Required(H.SetUserVariable, "SetUserVariable");
    Required(H.GetDataSet, "GetDataSet");
    Required(H.DoCheckAndShowProviderIDLogin, "DoCheckAndShowProviderIDLogin");
    Required(H.DoAddDiagText, "DoAddDiagText");
    Required(H.ShowMessage, "ShowMessage");
    Required(H.GetWorkplace, "GetWorkplace");
    Required(H.Post, "Post");
    Required(H.EncryptCIDMD5CRCPHR, "EncryptCIDMD5CRCPHR");
    Required(H.ScreenCount, "ScreenCount");
    Required(H.ScreenVN, "ScreenVN");
    Required(H.ScreenCall, "ScreenCall");
    Required(H.ScreenDelete, "ScreenDelete");
    Required(H.GetAccessToken, "GetAccessToken");
    Required(H.Log, "Log");
  }

  // --- ApplicationDBPackage ---
  std::string GetVornalVariable(const std::string& name) override {
    TVornalText v{};
    Check(H.GetVornalVariable(H.Context, name.c_str(), &v), "GetVornalVariable");
    return Unicode(v);
  }
  std::string GetUserVariable(const std::string& key) override {
    TVornalText v{};
    Check(H.GetUserVariable(H.Context, key.c_str(), &v), "GetUserVariable");
    return Unicode(v);
  }
  void SetUserVariable(const std::string& key, const std::string& value) override {
    Check(H.SetUserVariable(H.Context, key.c_str(), value.c_str()), "SetUserVariable");
  }
  std::string Vornal_GetDataSet(const std::string& sql) override {
    TVornalDataSet rows{};
    Check(H.GetDataSet(H.Context, sql.c_str(), &rows), "GetDataSet");
    if ((rows.ColumnCount && !rows.Columns) || (rows.RowCount && rows.ColumnCount && !rows.Cells))
      throw std::runtime_error("the host's GetDataSet gave rows at NULL");
    std::vector<std::string> columns;
    for (uint32_t c = 0; c < rows.ColumnCount; ++c) columns.push_back(Text(rows.Columns[c]));
    std::vector<std::vector<std::string>> cells(rows.RowCount);
    for (uint32_t r = 0; r < rows.RowCount; ++r)
      for (uint32_t c = 0; c < rows.ColumnCount; ++c)
        cells[r].push_back(Text(rows.Cells[static_cast<std::size_t>(r) * rows.ColumnCount + c]));
    return vcl::TClientDataSet::MakePacket(columns, cells);
  }
  bool DoCheckAndShowProviderIDLogin() override {
    int32_t signedIn = 0;
    Check(H.DoCheckAndShowProviderIDLogin(H.Context, &signedIn), "DoCheckAndShowProviderIDLogin");
    return signedIn != 0;
  }
  void DoAddDiagText(const std::string& vn, const std::string& text) override {
    Check(H.DoAddDiagText(H.Context, vn.c_str(), text.c_str()), "DoAddDiagText");
  }
  void ShowMessage(const std::string& text) override { Check(H.ShowMessage(H.Context, text.c_str()), "ShowMessage"); }
  std::string fhospitalname() override { return Fact(VORNAL_FACT_HOSPITAL_NAME); }
  std::string fhospitalcode() override { return Fact(VORNAL_FACT_HOSPITAL_CODE); }
  std::string FComputerIPAddress() override { return Fact(VORNAL_FACT_COMPUTER_IP); }

  // --- ApplicationSupportPackage ---
  void ExecuteRTTIFunction(const std::string& qualifiedClassName, const std::string& methodName,
                           const std::vector<rtti::TValue>& args) override {
    // The module's own windows are in the class registry; the host knows only its own classes.
    auto& registry = rtti::TRttiContext::Global();
    if (registry.FindType(qualifiedClassName)) {
      rtti::ValueOrThrow(registry.Invoke(qualifiedClassName, methodName, args));
      return;
    }
    if (!H.ExecuteFunction)
      throw rtti::ERttiError(rtti::TInvokeStatus::NoSuchClass,
                             "the host offers no late-bound calls: " + qualifiedClassName + "." + methodName);
    std::vector<std::string> texts(args.size());
    std::vector<TVornalValue> values(args.size());
    for (std::size_t i = 0; i < args.size(); ++i) {
      const rtti::TValue& a = args[i];
      if (const auto* s = std::get_if<std::string>(&a)) texts[i] = *s, values[i] = {VORNAL_VALUE_TEXT, nullptr, 0};
      else if (const auto* n = std::get_if<std::int64_t>(&a)) values[i] = {VORNAL_VALUE_INTEGER, nullptr, *n};
      else if (const auto* b = std::get_if<bool>(&a)) values[i] = {VORNAL_VALUE_BOOLEAN, nullptr, *b ? 1 : 0};
      else
        throw rtti::ERttiError(rtti::TInvokeStatus::WrongArguments,
                               "a late-bound call to the host takes text, numbers and booleans only");
    }
    for (std::size_t i = 0; i < args.size(); ++i)
      if (values[i].Kind == VORNAL_VALUE_TEXT) values[i].Text = texts[i].c_str();
    Check(H.ExecuteFunction(H.Context, qualifiedClassName.c_str(), methodName.c_str(),
                            static_cast<uint32_t>(values.size()), values.data()),
          "ExecuteFunction");
  }
  void ExecuteRTTIObjectMethod(rtti::TObject* object, const std::string& methodName,
                               const std::vector<rtti::TValue>& args) override {
    const TCScreen& screen = ScreenOf(object);
    if (args.size() != 1 || !std::holds_alternative<std::string>(args[0]))
      throw rtti::ERttiError(rtti::TInvokeStatus::WrongArguments, "a visit screen's " + methodName + " takes one text");
    Check(H.ScreenCall(H.Context, screen.Index, methodName.c_str(), std::get<std::string>(args[0]).c_str()),
          "ScreenCall");
  }
  std::string GetRTTIObjectProperty(rtti::TObject* object, const std::string& propertyName) override {
    const TCScreen& screen = ScreenOf(object);
    if (propertyName != "VN")
      throw rtti::ERttiError(rtti::TInvokeStatus::NoSuchProperty, "a visit screen has no property " + propertyName);
    TVornalText vn{};
    Check(H.ScreenVN(H.Context, screen.Index, &vn), "ScreenVN");
    return Unicode(vn);
  }
  text::TRawByteString PostCurlWithContentType(const std::string& server, const std::string& port,
                                               const std::string& path, const std::string& body,
                                               const text::TRawByteString& token, const std::string& contentType,
                                               bool useHttps, bool flag2, int connectTimeoutMs, int sendTimeoutMs,
                                               int receiveTimeoutMs) override {
    return Post(VORNAL_POST_TOKEN, server, port, path, body, token, contentType, useHttps, flag2, connectTimeoutMs,
                sendTimeoutMs, receiveTimeoutMs);
  }
  text::TRawByteString PostCurlWithContentTypeCustomHeader(const std::string& server, const std::string& port,
                                                           const std::string& path, const std::string& body,
                                                           const text::TRawByteString& headerLine,
                                                           const std::string& contentType, bool useHttps, bool flag2,
                                                           int connectTimeoutMs, int sendTimeoutMs,
                                                           int receiveTimeoutMs) override {
    return Post(VORNAL_POST_HEADER, server, port, path, body, headerLine, contentType, useHttps, flag2,
                connectTimeoutMs, sendTimeoutMs, receiveTimeoutMs);
  }
  std::string EncryptCIDMD5CRCPHR(const text::TRawByteString& cid) override {
    const TVornalText in = View(cid.Bytes, cid.CodePage);
    TVornalText digest{};
    Check(H.EncryptCIDMD5CRCPHR(H.Context, &in, &digest), "EncryptCIDMD5CRCPHR");
    return Unicode(digest);
  }
  ApplicationSupportPackage::TScreenFrameList& TRQOPDScreenFrameList() override { return FScreens; }
  std::string FProviderIDAccessToken() override {
    TVornalText token{};
    Check(H.GetAccessToken(H.Context, &token), "GetAccessToken");
    return Unicode(token);
  }
  ApplicationSupportPackage::TSiSession& SiMain() override { return FLog; }

private:
  std::string Fact(int32_t fact) {
    TVornalText v{};
    Check(H.GetWorkplace(H.Context, fact, &v), "GetWorkplace");
    return Unicode(v);
  }
  static const TCScreen& ScreenOf(rtti::TObject* object) {
    const auto* screen = dynamic_cast<const TCScreen*>(object);
    if (!screen) throw rtti::ERttiError(rtti::TInvokeStatus::WrongArguments, "the object is not a visit screen");
    return *screen;
  }
  text::TRawByteString Post(int32_t kind, const std::string& server, const std::string& port, const std::string& path,
                            const std::string& body, const text::TRawByteString& header, const std::string& contentType,
                            bool useHttps, bool flag2, int connectTimeoutMs, int sendTimeoutMs, int receiveTimeoutMs) {
    const TVornalPost post{sizeof(TVornalPost),
                           kind,
                           server.c_str(),
                           port.c_str(),
                           path.c_str(),
                           View(body),
                           View(header.Bytes, header.CodePage),
                           contentType.c_str(),
                           useHttps ? 1 : 0,
                           flag2 ? 1 : 0,
                           connectTimeoutMs,
                           sendTimeoutMs,
                           receiveTimeoutMs};
    TVornalText answer{};
    Check(H.Post(H.Context, &post, &answer), "Post");
    return Raw(answer);
  }

  const TVornalHostServices& H;
  TCScreens FScreens;
  TCLog FLog;
};

// Settings the host answers key by key.
class THostSettings : public settings::TSettingsSource {
public:
  THostSettings(const TVornalPlatform& p) : FContext(p.SettingsContext), FGet(p.GetSetting) {
    Required(FGet, "GetSetting");
    if (p.SettingsFolder) FFolder = os::PathFromUtf8(p.SettingsFolder);
  }
  settings::TSettingsRead Read(std::span<const std::string_view> keys) override {
    settings::TSettingsRead read;
    for (std::string_view key : keys) {
      const std::string name(key);
      TVornalText value{};
      if (const int32_t rc = FGet(FContext, name.c_str(), &value); rc != 0) {
        read.Errors.push_back("the host's GetSetting failed for " + name + " (code " + std::to_string(rc) + ")");
        continue;
      }
      if (std::string v = Unicode(value); !v.empty()) read.Values.push_back({name, std::move(v), "host", FFolder});
    }
    return read;
  }

private:
  void* FContext;
  int32_t(VORNAL_PACKAGE_CALL* FGet)(void*, const char*, TVornalText*);
  std::filesystem::path FFolder;
};

// --- what runs between VornalHostStart and VornalHostStop ----------------------------------

struct TSession {
  TVornalHostServices Table{};
  std::unique_ptr<TCHost> Host;
  std::vector<const rtti::TRttiClass*> Registered;
  bool Headless = false;
  int32_t SummaryAction = 0;
  int32_t SummaryWindows = 0;
};
std::unique_ptr<TSession> session;
std::string dialogText, postAnswer;

// Copies the part of a table the host's size covers, so an older host's shorter table reads with
// the newer fields empty.
template <class T> T Copied(const T* table, uint32_t version, const char* what) {
  if (!table) throw EFace(VORNAL_E_ARGUMENT, std::string("no ") + what + " given");
  if (table->Version != version || table->StructSize < sizeof(uint32_t) * 2 || table->StructSize > sizeof(T))
    throw EFace(VORNAL_E_VERSION, std::string("the ") + what + " has size " + std::to_string(table->StructSize) +
                                      " and version " + std::to_string(table->Version) + "; this package reads size " +
                                      std::to_string(sizeof(T)) + " and version " + std::to_string(version));
  T copy{};
  std::memcpy(&copy, table, table->StructSize);
  return copy;
}

TSession& Started() {
  if (!session) throw EFace(VORNAL_E_STATE, "the module is not started (VornalHostStart)");
  return *session;
}
vcl::THeadlessBackend& HeadlessUI() {
  if (!Started().Headless) throw EFace(VORNAL_E_UNAVAILABLE, "the platform does not run on the headless backends");
  return vcl::Headless();
}

std::string ClassOf(const vcl::TComponent& c) {
  const rtti::TRttiClass* cls = rtti::TRttiContext::Global().FindType(std::type_index(typeid(c)));
  return cls ? cls->QualifiedName() : std::string();
}
vcl::TForm* OpenForm(const char* qualifiedClass) {
  for (int i = 0; vcl::Screen && i < vcl::Screen->FormCount(); ++i)
    if (vcl::TForm* form = vcl::Screen->Forms(i); !form->ReleasePending() && ClassOf(*form) == qualifiedClass)
      return form;
  return nullptr;
}
vcl::TcxButton* Button(vcl::TComponent& root, std::string_view name) {
  for (vcl::TComponent* c : root.Components()) {
    if (auto* button = dynamic_cast<vcl::TcxButton*>(c); button && c->Name == name) return button;
    if (auto* found = Button(*c, name)) return found;
  }
  return nullptr;
}

// The headless doctor's hand in the next modal window: the summary window's apply or close.
void ArmSummaryAction() {
  TSession& s = *session;
  if (!s.Headless || !s.SummaryAction) return;
  auto& ui = vcl::Headless();
  ui.ModalHandlers.clear();
  ui.ModalHandlers.push_back([](vcl::TForm& form) {
    if (!session || ClassOf(form) != SummaryWindowClass) return;
    ++session->SummaryWindows;
    const char* name = session->SummaryAction == VORNAL_SUMMARY_APPLY  ? "cxButton2"
                       : session->SummaryAction == VORNAL_SUMMARY_KEEP ? "cxButton3"
                                                                       : "cxButton1";
    if (auto* button = Button(form, name)) button->Click();
    ArmSummaryAction();  // for the next one
  });
}

void Unregister(TSession& s) noexcept {
  for (auto it = s.Registered.rbegin(); it != s.Registered.rend(); ++it) rtti::TRttiContext::Global().Unregister(**it);
  s.Registered.clear();
}

// The package's windows still open go before the package stops.
void DestroyWindows(const TSession& s) noexcept {
  if (!vcl::Application) return;
  std::vector<vcl::TComponent*> windows;
  for (vcl::TComponent* c : vcl::Application->Components())
    for (const rtti::TRttiClass* cls : s.Registered)
      if (std::type_index(typeid(*c)) == cls->Type) windows.push_back(c);
  for (vcl::TComponent* w : windows) delete w;
}

void Uninstall() noexcept {
  ApplicationDBPackage::InstallApplicationDB(nullptr);
  ApplicationSupportPackage::InstallApplicationSupport(nullptr);
}

vcl::TPlatformServices Services(const TVornalPlatform& p) {
  if (p.Backend == VORNAL_BACKEND_DESKTOP)
    throw EFace(VORNAL_E_UNAVAILABLE,
                "this package has no desktop backends of its own: a desktop host installs them from C++ "
                "(vcl::InitPlatform) or runs the module on the headless backends");
  if (p.Backend != VORNAL_BACKEND_HEADLESS)
    throw EFace(VORNAL_E_ARGUMENT, "no backend " + std::to_string(p.Backend) + " is known");
  vcl::TPlatformServices services = vcl::HeadlessServices();
  if (p.Settings == VORNAL_SETTINGS_FILES) {
    const std::filesystem::path folder = p.SettingsFolder && *p.SettingsFolder
                                             ? os::PathFromUtf8(p.SettingsFolder)
                                             : os::ModulePath(reinterpret_cast<const void*>(&Services)).parent_path();
    services.Settings = std::make_unique<settings::TFileSettings>(folder);
  } else if (p.Settings == VORNAL_SETTINGS_HOST) {
    services.Settings = std::make_unique<THostSettings>(p);
  } else {
    throw EFace(VORNAL_E_ARGUMENT, "no settings source " + std::to_string(p.Settings) + " is known");
  }
  return services;
}

void Start(const TVornalHostServices* host, const TVornalPlatform* platform) {
  if (session) throw EFace(VORNAL_E_STATE, "the module is started already");
  auto s = std::make_unique<TSession>();
  s->Table = Copied(host, VORNAL_HOST_SERVICES_VERSION, "host's table of services");
  const TVornalPlatform p = Copied(platform, VORNAL_PLATFORM_VERSION, "platform choice");
  s->Host = std::make_unique<TCHost>(s->Table);
  s->Headless = p.Backend == VORNAL_BACKEND_HEADLESS;
  vcl::InitPlatform(Services(p));
  ApplicationDBPackage::InstallApplicationDB(s->Host.get());
  ApplicationSupportPackage::InstallApplicationSupport(s->Host.get());
  try {
    const TPackageInfoTable* table = GetPackageInfoTable();
    if (!table) throw EFace(VORNAL_E_FAILED, "the package gave no package table");
    for (uint32_t i = 0; i < table->TypeCount; ++i) {
      const auto* cls = static_cast<const rtti::TRttiClass*>(table->Types[i].TypeInfo);
      if (!rtti::TRttiContext::Global().Register(*cls))
        throw EFace(VORNAL_E_STATE, "the class " + cls->QualifiedName() + " is already registered");
      s->Registered.push_back(cls);
    }
    if (Initialize() != 0) throw EFace(VORNAL_E_FAILED, GetPackageLastError());
  } catch (...) {
    Unregister(*s);
    Uninstall();
    vcl::ShutdownPlatform();
    throw;
  }
  session = std::move(s);
}

int32_t Stop() {
  if (!session) return VORNAL_OK;
  std::unique_ptr<TSession> s = std::move(session);
  DestroyWindows(*s);
  const int rc = Finalize();
  const std::string why = GetPackageLastError();
  Unregister(*s);
  http::CloseConnections();
  vcl::ShutdownPlatform();
  Uninstall();
  if (rc != 0) throw EFace(VORNAL_E_FAILED, why);
  return VORNAL_OK;
}

// Runs one request of the host's: the last error is cleared first and set to why it failed.
template <class F> int32_t Guarded(F&& f) noexcept {
  try {
    package::SetLastError("");
    return f();
  } catch (const EFace& e) {
    package::SetLastError(e.what());
    return e.Code;
  } catch (const std::exception& e) {
    package::SetLastError(e.what());
  } catch (...) {
    package::SetLastError("unknown error");
  }
  return VORNAL_E_FAILED;
}

vcl::TModalResult AnswerOf(int32_t answer) {
  switch (answer) {
    case VORNAL_ANSWER_OK: return vcl::mrOk;
    case VORNAL_ANSWER_CANCEL: return vcl::mrCancel;
    case VORNAL_ANSWER_YES: return vcl::mrYes;
    case VORNAL_ANSWER_NO: return vcl::mrNo;
  }
  throw EFace(VORNAL_E_ARGUMENT, "no answer " + std::to_string(answer) + " is known");
}

}  // namespace

extern "C" {

int32_t VORNAL_PACKAGE_CALL VornalHostStart(const TVornalHostServices* host, const TVornalPlatform* platform) {
  return Guarded([&] {
    Start(host, platform);
    return VORNAL_OK;
  });
}

int32_t VORNAL_PACKAGE_CALL VornalHostStop(void) {
  return Guarded([] { return Stop(); });
}

int32_t VORNAL_PACKAGE_CALL VornalShowRecordingWindow(const char* vn) {
  return Guarded([&] {
    Started();
    if (!vn) throw EFace(VORNAL_E_ARGUMENT, "no visit number given");
    ArmSummaryAction();
    const rtti::TValue args[] = {std::string(vn)};
    rtti::ValueOrThrow(rtti::TRttiContext::Global().Invoke(RecordingWindowClass, "DoShowForm", args));
    return VORNAL_OK;
  });
}

int32_t VORNAL_PACKAGE_CALL VornalProcessMessages(void) {
  return Guarded([] {
    Started();
    ArmSummaryAction();
    vcl::Application->ProcessMessages();
    return VORNAL_OK;
  });
}

int32_t VORNAL_PACKAGE_CALL VornalHeadlessRunFor(int32_t milliseconds) {
  return Guarded([&] {
    auto& ui = HeadlessUI();
    if (milliseconds < 0) throw EFace(VORNAL_E_ARGUMENT, "a time to run cannot be negative");
    ArmSummaryAction();
    ui.RunFor(milliseconds);
    return VORNAL_OK;
  });
}

int32_t VORNAL_PACKAGE_CALL VornalHeadlessAnalyse(void) {
  return Guarded([] {
    HeadlessUI();
    vcl::TForm* window = OpenForm(RecordingWindowClass);
    if (!window) throw EFace(VORNAL_E_STATE, "no recording window is open");
    vcl::TcxButton* analyse = Button(*window, "cxButton2");
    ArmSummaryAction();
    if (!analyse || !analyse->Click()) throw EFace(VORNAL_E_STATE, "the analyse button is not usable now");
    return VORNAL_OK;
  });
}

int32_t VORNAL_PACKAGE_CALL VornalHeadlessSetSummaryAction(int32_t action) {
  return Guarded([&] {
    HeadlessUI();
    if (action != VORNAL_SUMMARY_APPLY && action != VORNAL_SUMMARY_CLOSE && action != VORNAL_SUMMARY_KEEP)
      throw EFace(VORNAL_E_ARGUMENT, "no summary action " + std::to_string(action) + " is known");
    session->SummaryAction = action;
    ArmSummaryAction();
    return VORNAL_OK;
  });
}

int32_t VORNAL_PACKAGE_CALL VornalHeadlessSummaryWindowCount(void) {
  return session && session->Headless ? session->SummaryWindows : 0;
}

int32_t VORNAL_PACKAGE_CALL VornalHeadlessAnswerDialog(int32_t answer) {
  return Guarded([&] {
    HeadlessUI().DialogAnswers.push_back(AnswerOf(answer));
    return VORNAL_OK;
  });
}

// Dialogs are numbered as they were shown, also past the newest ones the backend keeps.
int32_t VORNAL_PACKAGE_CALL VornalHeadlessDialogCount(void) {
  return session && session->Headless ? static_cast<int32_t>(vcl::Headless().Dialogs.Recorded()) : 0;
}

const char* VORNAL_PACKAGE_CALL VornalHeadlessDialogText(int32_t index) {
  try {
    dialogText.clear();
    if (session && session->Headless && index >= 0)
      if (const vcl::TDialogRecord* d = vcl::Headless().Dialogs.Numbered(static_cast<std::uint64_t>(index)))
        dialogText = d->Text;
  } catch (...) {
    dialogText.clear();
  }
  return dialogText.c_str();
}

int64_t VORNAL_PACKAGE_CALL VornalHeadlessNowMs(void) {
  return session && session->Headless ? vcl::Headless().NowMs() : -1;
}

int32_t VORNAL_PACKAGE_CALL VornalHttpPost(const TVornalPost* post, TVornalText* answer) {
  return Guarded([&] {
    Started();
    if (!post || !answer || post->StructSize != sizeof(TVornalPost) || !post->Server || !post->Port || !post->Path)
      throw EFace(VORNAL_E_ARGUMENT, "the post is incomplete");
    const auto m = VornalTalvoxUtilsUnit::ReadModuleSettings();
    http::TRequest r =
        http::RoutedRequest({m.CaFile, m.ConnectTo, m.CallDeadlineMs}, "POST", post->Server, post->Port, post->Path);
    r.Https = post->UseHttps != 0;
    r.Body = Bytes(post->Body);
    const std::string header = Unicode(post->Header);
    r.HeaderLines = post->Kind == VORNAL_POST_TOKEN && !header.empty() ? "Authorization: Bearer " + header : header;
    r.ContentType = Text(post->ContentType);
    r.ConnectTimeoutMs = post->ConnectTimeoutMs, r.SendTimeoutMs = post->SendTimeoutMs,
    r.ReceiveTimeoutMs = post->ReceiveTimeoutMs;
    http::TResponse response = http::Perform(r);
    postAnswer = response.Ok() ? std::move(response.Body) : http::FailureText(response.Failure, post->Server);
    *answer = View(postAnswer);
    return VORNAL_OK;
  });
}

}  // extern "C"
