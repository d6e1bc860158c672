/*
 * Plays the host application for the module under test: host calls are noted in Calls, in order,
 * and answered from fields the test has filled beforehand. Building the object installs it as the
 * implementation of both host packages, so the module reaches it without being handed a pointer.
 * Late-bound calls run on into the shared class registry, both kinds of post meet in Post, and the
 * screen list and the log session are the host object itself. Log lines go to Log alone, so
 * logging doesn't disturb a check of the call order.
 */
#include "tests/support/FakeHost.h"

#include <stdexcept>

#include "platform/ui/DataSet.h"

namespace fakehost {

namespace {
// Built once and kept for the life of the process, so each new host registers the same class
// object and the registry never refers to one that has gone.
const rtti::TRttiClass& VisitScreenClass() {
  static const rtti::TRttiClass cls{"FakeOPDScreenUnit",
                                    "TFakeVisitScreen",
                                    typeid(TFakeVisitScreen),
                                    {rtti::Method("AddCCText", {"AText"}, &TFakeVisitScreen::AddCCText),
                                     rtti::Method("AddHPIText", {"AText"}, &TFakeVisitScreen::AddHPIText)},
                                    {rtti::Property("VN", &TFakeVisitScreen::GetVN)}};
  return cls;
}

std::string Bool(bool b) { return b ? "true" : "false"; }
}  // namespace

// Raises for a screen built with vnReadable false, so a test can put a screen into the list whose
// VN can't be read.
std::string TFakeVisitScreen::GetVN() const {
  if (!FReadable) throw std::runtime_error("Access violation reading VN");
  return FVN;
}

TFakeHost::TFakeHost() {
  rtti::TRttiContext::Global().Register(VisitScreenClass());
  ApplicationDBPackage::InstallApplicationDB(this);
  ApplicationSupportPackage::InstallApplicationSupport(this);
  // Set here because calling an empty std::function would throw. The SQL is ignored: each query
  // gets the same single visit row until the test replaces the function.
  DataSet = [](const std::string&) { return VisitPacket("12", "นายสมชาย ใจดี", "1103700012345"); };
}

// The packages were given a plain pointer to this object, so it has to be taken back before the
// object goes.
TFakeHost::~TFakeHost() {
  ApplicationDBPackage::InstallApplicationDB(nullptr);
  ApplicationSupportPackage::InstallApplicationSupport(nullptr);
}

std::vector<std::string> TFakeHost::CallNames() const {
  std::vector<std::string> names;
  for (const auto& c : Calls) names.push_back(c.Op);
  return names;
}

std::vector<std::string> TFakeHost::LogTexts(const std::string& level) const {
  std::vector<std::string> texts;
  for (const auto& l : Log)
    if (level.empty() || l.Level == level) texts.push_back(l.Text);
  return texts;
}

std::string TFakeHost::VisitPacket(const std::string& oqueue, const std::string& ptname, const std::string& cid) {
  return vcl::TClientDataSet::MakePacket({"oqueue", "ptname", "cid"}, {{oqueue, ptname, cid}});
}

// Keeps the three columns but has no rows, so the caller sees a query that found nothing.
std::string TFakeHost::EmptyVisitPacket() { return vcl::TClientDataSet::MakePacket({"oqueue", "ptname", "cid"}, {}); }

std::string TFakeHost::GetVornalVariable(const std::string& name) {
  Calls.push_back({"GetVornalVariable", {name}});
  // Looked up with find, not [], so that asking for an unknown name answers empty without adding
  // an entry to the test's map.
  auto it = SystemSettings.find(name);
  return it == SystemSettings.end() ? std::string() : it->second;
}

std::string TFakeHost::GetUserVariable(const std::string& key) {
  Calls.push_back({"GetUserVariable", {key}});
  auto it = UserVariables.find(key);
  return it == UserVariables.end() ? std::string() : it->second;
}

void TFakeHost::SetUserVariable(const std::string& key, const std::string& value) {
  Calls.push_back({"SetUserVariable", {key, value}});
  UserVariables[key] = value;
}

std::string TFakeHost::Vornal_GetDataSet(const std::string& sql) {
  Calls.push_back({"Vornal_GetDataSet", {sql}});
  Queries.push_back(sql);
  return DataSet(sql);
}

bool TFakeHost::DoCheckAndShowProviderIDLogin() {
  Calls.push_back({"DoCheckAndShowProviderIDLogin", {}});
  // A failed login leaves ProviderToken as it was; after a successful one the next
  // FProviderIDAccessToken returns the new token.
  if (LoginSucceeds) ProviderToken = TokenAfterLogin;
  return LoginSucceeds;
}

void TFakeHost::DoAddDiagText(const std::string& vn, const std::string& text) {
  Calls.push_back({"DoAddDiagText", {vn, text}});
  DiagTexts.emplace_back(vn, text);
}

void TFakeHost::ShowMessage(const std::string& text) {
  Calls.push_back({"ShowMessage", {text}});
  Messages.push_back(text);
}

std::string TFakeHost::fhospitalname() {
  Calls.push_back({"fhospitalname", {}});
  return HospitalName;
}
std::string TFakeHost::fhospitalcode() {
  Calls.push_back({"fhospitalcode", {}});
  return HospitalCode;
}
std::string TFakeHost::FComputerIPAddress() {
  Calls.push_back({"FComputerIPAddress", {}});
  return ComputerIP;
}

void TFakeHost::ExecuteRTTIFunction(const std::string& qualifiedClassName, const std::string& methodName,
                                    const std::vector<rtti::TValue>& args) {
  TCall call{"ExecuteRTTIFunction", {qualifiedClassName, methodName}};
  for (const auto& a : args) call.Args.push_back(rtti::ValueAsText(a));
  // Recorded before the call runs, so host calls made by the invoked method stand after this one
  // in Calls.
  Calls.push_back(call);
  // Only the two-argument form counts as an alert; with another number of arguments the call goes
  // on to the registry, or is just recorded when UseRegistryForCalls is false.
  if (qualifiedClassName == "MainFormUnit.TMainForm" && methodName == "ShowAutoHideAlertWindow" && args.size() == 2) {
    Alerts.emplace_back(rtti::ValueAsText(args[0]), rtti::ValueAsText(args[1]));
    return;
  }
  if (UseRegistryForCalls)
    rtti::ValueOrThrow(rtti::TRttiContext::Global().Invoke(qualifiedClassName, methodName, args));
}

void TFakeHost::ExecuteRTTIObjectMethod(rtti::TObject* object, const std::string& methodName,
                                        const std::vector<rtti::TValue>& args) {
  TCall call{"ExecuteRTTIObjectMethod", {methodName}};
  for (const auto& a : args) call.Args.push_back(rtti::ValueAsText(a));
  Calls.push_back(call);
  // Raised after the call was recorded but before the method runs: Calls shows the attempt while
  // the screen's CC stays unchanged. An object of another class gives a null cast and goes
  // straight to the registry.
  if (auto* screen = dynamic_cast<TFakeVisitScreen*>(object);
      screen && screen->FailOnAddCC && methodName == "AddCCText")
    throw std::runtime_error("AddCCText failed");
  rtti::ValueOrThrow(rtti::TRttiContext::Global().InvokeOn(object, methodName, args));
}

std::string TFakeHost::GetRTTIObjectProperty(rtti::TObject* object, const std::string& propertyName) {
  Calls.push_back({"GetRTTIObjectProperty", {propertyName}});
  return rtti::ValueAsText(rtti::ValueOrThrow(rtti::TRttiContext::Global().GetProperty(object, propertyName)));
}

text::TRawByteString TFakeHost::Post(TPost post) {
  // The order of these texts matters to readers of Calls: Render in the summary fixture, for one,
  // takes the path from Args[2].
  Calls.push_back({post.Transport,
                   {post.Server, post.Port, post.Path, post.Body, post.Header.Bytes, post.ContentType,
                    Bool(post.UseHttps), Bool(post.Flag2), std::to_string(post.Timeout1), std::to_string(post.Timeout2),
                    std::to_string(post.Timeout3)}});
  Posts.push_back(post);
  // The post is already in Posts here, so a handler can tell the first call from later ones by the
  // size of Posts. It also picks its own code page; AnswerCodePage applies only to the answers
  // below.
  if (PostHandler) return PostHandler(post);
  // With two answers queued for a path, the first two posts take them in order and the third gets
  // an empty text.
  auto& queue = PostAnswers[post.Path];
  if (queue.empty()) return {"", AnswerCodePage};
  std::string answer = std::move(queue.front());
  queue.pop_front();
  return {answer, AnswerCodePage};
}

text::TRawByteString TFakeHost::PostCurlWithContentType(const std::string& server, const std::string& port,
                                                        const std::string& path, const std::string& body,
                                                        const text::TRawByteString& token,
                                                        const std::string& contentType, bool useHttps, bool flag2,
                                                        int t1, int t2, int t3) {
  return Post({"PostCurlWithContentType", server, port, path, body, token, contentType, useHttps, flag2, t1, t2, t3});
}

text::TRawByteString TFakeHost::PostCurlWithContentTypeCustomHeader(const std::string& server, const std::string& port,
                                                                    const std::string& path, const std::string& body,
                                                                    const text::TRawByteString& headerLine,
                                                                    const std::string& contentType, bool useHttps,
                                                                    bool flag2, int t1, int t2, int t3) {
  return Post({"PostCurlWithContentTypeCustomHeader", server, port, path, body, headerLine, contentType, useHttps,
               flag2, t1, t2, t3});
}

std::string TFakeHost::EncryptCIDMD5CRCPHR(const text::TRawByteString& cid) {
  Calls.push_back({"EncryptCIDMD5CRCPHR", {cid.Bytes}});
  // A readable marker in place of a real digest, so a test can see which value went in: "123"
  // gives "digest(123)".
  return "digest(" + cid.Bytes + ")";
}

std::string TFakeHost::FProviderIDAccessToken() {
  Calls.push_back({"FProviderIDAccessToken", {}});
  return ProviderToken;
}

void TFakeHost::LogMessage(const std::string& text) { Log.push_back({"message", text}); }
void TFakeHost::LogDebug(const std::string& text) { Log.push_back({"debug", text}); }
void TFakeHost::LogError(const std::string& text) { Log.push_back({"error", text}); }

int TFakeHost::Count() {
  Calls.push_back({"TRQOPDScreenFrameList.Count", {}});
  return static_cast<int>(Screens.size());
}
rtti::TObject* TFakeHost::Items(int index) {
  Calls.push_back({"TRQOPDScreenFrameList.Items", {std::to_string(index)}});
  // An index outside the list throws std::out_of_range.
  return Screens.at(static_cast<std::size_t>(index));
}
void TFakeHost::Delete(int index) {
  Calls.push_back({"TRQOPDScreenFrameList.Delete", {std::to_string(index)}});
  // Only the pointer leaves the list; the screen belongs to the test. Later entries move down by
  // one, and the index must lie between 0 and Count() - 1.
  Screens.erase(Screens.begin() + index);
}

}  // namespace fakehost
