// One consultation on Windows, end to end: the package DLL loaded by the system loader into a small
// host (the headless backend and the fake host, whose posts go out over the platform's HTTP layer
// as a real host's do), against the sandbox on the build machine. The doctor is signed in before
// (the host holds a provider token), opens the recording window, speaks for 8 s, analyses and
// applies the summary; the sandbox then holds both summaries the module reports.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "package/PackageInfo.h"
#include "platform/http/Http.h"
#include "platform/json/Json.h"
#include "platform/os/Os.h"
#include "tests/support/ModuleFixture.h"
#include "tests/support/TestSettings.h"

namespace {

using json = nlohmann::ordered_json;

constexpr const char* RecordingClass = "VornalTalvoxSpeech2TextViewFormUnit.TVornalTalvoxSpeech2TextViewForm";
constexpr const char* SummaryClass = "VornalTalvoxSpeech2TextSummarizeFormUnit.TVornalTalvoxSpeech2TextSummarizeForm";
constexpr const char* VN = "681218080001";

// The sandbox's default scenario: its credentials and its doctor.
constexpr const char* TranscriptionKey = "sandbox-tlx-key-4f9c2e7a1b3d";
constexpr const char* ClientId = "3f6c2a9e-1b7d-4c5e-8a2f-9d0e4b6c7a18";
constexpr const char* SecretKey = "Sbx7Kq2Lm9Pz4Rt6Vw8Xy1Ab3Cd5Ef0G";

std::string Variable(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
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

class SandboxRoadTest : public fakehost::TModuleTest {
protected:
  void SetUp() override {
    Port = Variable("VORNAL_SANDBOX_PORT");
    if (Port.empty()) GTEST_SKIP() << "no sandbox given (run through run-with-sandbox.sh)";
    TModuleTest::SetUp();

    // Where the services are and whom to trust, as the module's settings give it.
    Route.CaFile = Variable("VORNAL_SANDBOX_CA_FILE");
    for (const char* host : {"api.carivo.test", "api.talvox.test", "provider.vornal.test"})
      Route.ConnectTo += (Route.ConnectTo.empty() ? "" : ",") + std::string(host) + ":443:127.0.0.1:" + Port;
    testsettings::TScope::Set("CaFile", Route.CaFile);
    testsettings::TScope::Set("ConnectTo", Route.ConnectTo);
    testsettings::TScope::Set("ProviderClientId", ClientId);
    testsettings::TScope::Set("ProviderSecretKey", SecretKey);
    Host.SystemSettings["CRV_TLX_APIKEY"] = TranscriptionKey;
    Host.ProviderToken = SignIn();
    Host.PostHandler = [this](const fakehost::TPost& post) { return Send(post); };
    Host.Screens.push_back(&Screen);

    Package = std::make_unique<os::TLibrary>(os::PathFromUtf8(VORNAL_PACKAGE_PATH));
    ASSERT_TRUE(Package->Loaded()) << Package->Error();
    auto table = reinterpret_cast<TGetPackageInfoTable>(Package->Symbol("GetPackageInfoTable"));
    Finalize = reinterpret_cast<TFinalize>(Package->Symbol("Finalize"));
    auto initialize = reinterpret_cast<TInitialize>(Package->Symbol("Initialize"));
    auto lastError = reinterpret_cast<TGetPackageLastError>(Package->Symbol("GetPackageLastError"));
    ASSERT_TRUE(table && initialize && Finalize && lastError);
    Table = table();
    ASSERT_STREQ(Table->TypeInfoAbi, rtti::TypeInfoAbi());
    for (uint32_t i = 0; i < Table->TypeCount; ++i)
      ASSERT_TRUE(
          rtti::TRttiContext::Global().Register(*static_cast<const rtti::TRttiClass*>(Table->Types[i].TypeInfo)));
    ASSERT_EQ(initialize(), 0) << lastError();
    Started = true;
  }
  void TearDown() override {
    if (Port.empty()) return;
    if (Started) {
      EXPECT_EQ(Finalize(), 0);
    }
    if (Table)
      for (uint32_t i = 0; i < Table->TypeCount; ++i)
        rtti::TRttiContext::Global().Unregister(*static_cast<const rtti::TRttiClass*>(Table->Types[i].TypeInfo));
    http::CloseConnections();
    // The platform frees what is left of the module's windows, whose code is in the package.
    TModuleTest::TearDown();
    Package.reset();
  }

  // A host's post: the token argument goes out as a bearer credential, the header argument as it is.
  text::TRawByteString Send(const fakehost::TPost& post) {
    http::TRequest r = http::RoutedRequest(Route, "POST", post.Server, post.Port, post.Path);
    r.Https = post.UseHttps;
    r.Body = post.Body;
    const std::string header = text::ToUnicode(post.Header);
    r.HeaderLines =
        post.Transport == "PostCurlWithContentType" && !header.empty() ? "Authorization: Bearer " + header : header;
    r.ContentType = post.ContentType;
    r.ConnectTimeoutMs = post.Timeout1, r.SendTimeoutMs = post.Timeout2, r.ReceiveTimeoutMs = post.Timeout3;
    const http::TResponse answer = http::Perform(r);
    if (!answer.Ok()) return {http::FailureText(answer.Failure, post.Server), text::CodePageUtf8};
    return {answer.Body, text::CodePageUtf8};
  }

  // The doctor as the host signed them in at the provider identity service.
  std::string SignIn() {
    http::TRequest r = http::RoutedRequest(Route, "POST", "provider.vornal.test", "443", "/api/v1/services/signin");
    r.HeaderLines = std::string("client-id: ") + ClientId + "\nsecret-key: " + SecretKey;
    r.ContentType = "application/json";
    r.Body = R"({"username":"doctor","password":"sandbox-doctor-1"})";
    r.ReceiveTimeoutMs = 10000;
    const http::TResponse answer = http::Perform(r);
    EXPECT_EQ(answer.Status, 200) << answer.Error << answer.Body;
    const json doc = json::parse(answer.Body, nullptr, false);
    return doc.is_object() ? doc.value("access_token", "") : "";
  }

  // The summaries the sandbox stored, from its control endpoint: (endpoint, what was sent). Asked
  // under the name "localhost", routed to the sandbox's address: the Windows name check does not
  // take the certificate's address entry for 127.0.0.1.
  std::vector<std::pair<std::string, json>> StoredSummaries() {
    http::TRoute control = Route;
    control.ConnectTo = "localhost:443:127.0.0.1:" + Port;
    http::TRequest r = http::RoutedRequest(control, "GET", "localhost", "443", "/_sandbox/summaries");
    r.ReceiveTimeoutMs = 10000;
    const http::TResponse answer = http::Perform(r);
    EXPECT_TRUE(answer.Ok()) << answer.Error;
    std::vector<std::pair<std::string, json>> stored;
    const json doc = json::parse(answer.Body, nullptr, false);
    if (doc.is_object() && doc.contains("summaries"))
      for (const auto& s : doc["summaries"]) stored.emplace_back(s["endpoint"], s["client_response"]);
    return stored;
  }

  std::string Port;
  http::TRoute Route;
  fakehost::TFakeVisitScreen Screen{VN};
  std::unique_ptr<os::TLibrary> Package;
  const TPackageInfoTable* Table = nullptr;
  TFinalize Finalize = nullptr;
  bool Started = false;
};

TEST_F(SandboxRoadTest, AConsultationIsRecordedSummarisedAppliedAndReported) {
  ASSERT_FALSE(Host.ProviderToken.empty());
  UI().ModalHandlers.push_back([&](vcl::TForm& form) {
    ASSERT_EQ(ClassOf(form), SummaryClass);
    vcl::TcxButton* apply = Button(form, "cxButton2");
    ASSERT_NE(apply, nullptr);
    EXPECT_TRUE(apply->Click());
  });

  Host.ExecuteRTTIFunction(RecordingClass, "DoShowForm", {rtti::TValue(std::string(VN))});
  UI().RunFor(8000);
  vcl::TForm* recording = OpenForm(RecordingClass);
  ASSERT_NE(recording, nullptr);
  vcl::TcxButton* analyse = Button(*recording, "cxButton2");
  ASSERT_NE(analyse, nullptr);
  ASSERT_TRUE(analyse->Click());
  // The module polls the transcription service until the summary is made (virtual time).
  while (!UI().ModalHandlers.empty() && Now() < 120000) UI().RunFor(100);
  UI().RunFor(1000);

  EXPECT_TRUE(UI().ModalHandlers.empty()) << "the summary window did not open";
  EXPECT_TRUE(UI().UnhandledErrors.empty());
  std::vector<std::string> dialogs;
  for (const auto& d : UI().Dialogs) dialogs.push_back(d.Text);
  EXPECT_EQ(dialogs, std::vector<std::string>{"บันทึกสำเร็จ!"});
  EXPECT_TRUE(Host.Alerts.empty()) << Host.Alerts.front().first << ": " << Host.Alerts.front().second;
  EXPECT_EQ(Screen.CC, (std::vector<std::string>{"ไข้ ไอ เจ็บคอ 3 วัน"}));
  ASSERT_EQ(Screen.HPI.size(), 1u);
  ASSERT_EQ(Host.DiagTexts.size(), 1u);
  EXPECT_EQ(Host.DiagTexts[0].first, VN);

  const auto stored = StoredSummaries();
  std::vector<std::string> endpoints;
  for (const auto& [endpoint, sent] : stored) endpoints.push_back(endpoint);
  EXPECT_EQ(endpoints, (std::vector<std::string>{"summaryOrig", "addSummary"}));
  for (const auto& [endpoint, sent] : stored)
    EXPECT_EQ(sent.value(json::json_pointer("/summary/0/cc"), ""), "ไข้ ไอ เจ็บคอ 3 วัน") << endpoint;
}

}  // namespace
