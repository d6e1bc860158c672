// A small host for tests: implements both host packages, records every call in order, and answers
// from values and queues the test sets.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "host/ApplicationDBPackage.h"
#include "host/ApplicationSupportPackage.h"

namespace fakehost {

// One recorded host call: the operation's name and its arguments as text.
struct TCall {
  std::string Op;
  std::vector<std::string> Args;
  bool operator==(const TCall&) const = default;
};

struct TLogLine {
  std::string Level;  // "message", "debug" or "error"
  std::string Text;
  bool operator==(const TLogLine&) const = default;
};

// One post the module made, with every argument.
struct TPost {
  std::string Transport;  // "PostCurlWithContentType" or "PostCurlWithContentTypeCustomHeader"
  std::string Server, Port, Path, Body;
  text::TRawByteString Header;
  std::string ContentType;
  bool UseHttps = false, Flag2 = false;
  int Timeout1 = 0, Timeout2 = 0, Timeout3 = 0;
};

// A visit screen: publishes "VN", "AddCCText" and "AddHPIText"; records what it was given.
class TFakeVisitScreen : public rtti::TObject {
public:
  explicit TFakeVisitScreen(std::string vn, bool vnReadable = true) : FVN(std::move(vn)), FReadable(vnReadable) {}
  std::string GetVN() const;
  void AddCCText(const std::string& text) { CC.push_back(text); }
  void AddHPIText(const std::string& text) { HPI.push_back(text); }
  std::vector<std::string> CC, HPI;
  // Makes AddCCText raise, to test error paths.
  bool FailOnAddCC = false;

private:
  std::string FVN;
  bool FReadable;
};

class TFakeHost final : public ApplicationDBPackage::TApplicationDB,
                        public ApplicationSupportPackage::TApplicationSupport,
                        public ApplicationSupportPackage::TSiSession,
                        public ApplicationSupportPackage::TScreenFrameList {
public:
  TFakeHost();   // installs itself as both host packages
  ~TFakeHost();  // and removes itself

  // --- what the test sets -------------------------------------------------------------------
  std::map<std::string, std::string> SystemSettings;  // GetVornalVariable
  std::map<std::string, std::string> UserVariables;   // Get/SetUserVariable
  std::string HospitalName = "โรงพยาบาลทดสอบ", HospitalCode = "10999", ComputerIP = "192.0.2.10";
  std::string ProviderToken;  // FProviderIDAccessToken
  bool LoginSucceeds = true;  // DoCheckAndShowProviderIDLogin
  std::string TokenAfterLogin = "provider-token-after-login";
  // Answers Vornal_GetDataSet; by default one visit row (see DefaultVisitPacket).
  std::function<std::string(const std::string& sql)> DataSet;
  // Answers posts: by path, in order; an exhausted queue answers empty. Handler, when set, wins.
  std::map<std::string, std::deque<std::string>> PostAnswers;
  std::function<text::TRawByteString(const TPost&)> PostHandler;
  int AnswerCodePage = text::CodePageUtf8;
  // Late-bound calls not answered by the class registry: the host's main form alert is recorded.
  bool UseRegistryForCalls = true;
  std::vector<rtti::TObject*> Screens;  // TRQOPDScreenFrameList entries (not owned)

  // --- what the test reads -----------------------------------------------------------------
  std::vector<TCall> Calls;                                    // every host call, in order
  std::vector<TLogLine> Log;                                   // SiMain lines
  std::vector<TPost> Posts;                                    // every post
  std::vector<std::pair<std::string, std::string>> Alerts;     // ShowAutoHideAlertWindow (title, message)
  std::vector<std::string> Messages;                           // ShowMessage
  std::vector<std::pair<std::string, std::string>> DiagTexts;  // DoAddDiagText (vn, text)
  std::vector<std::string> Queries;                            // Vornal_GetDataSet

  std::vector<std::string> CallNames() const;  // Calls' Op, in order
  std::vector<std::string> LogTexts(const std::string& level = "") const;
  static std::string VisitPacket(const std::string& oqueue, const std::string& ptname, const std::string& cid);
  static std::string EmptyVisitPacket();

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
                                               bool useHttps, bool flag2, int t1, int t2, int t3) override;
  text::TRawByteString PostCurlWithContentTypeCustomHeader(const std::string& server, const std::string& port,
                                                           const std::string& path, const std::string& body,
                                                           const text::TRawByteString& headerLine,
                                                           const std::string& contentType, bool useHttps, bool flag2,
                                                           int t1, int t2, int t3) override;
  std::string EncryptCIDMD5CRCPHR(const text::TRawByteString& cid) override;
  ApplicationSupportPackage::TScreenFrameList& TRQOPDScreenFrameList() override { return *this; }
  std::string FProviderIDAccessToken() override;
  ApplicationSupportPackage::TSiSession& SiMain() override { return *this; }

  // --- TSiSession ----------------------------------------------------------------------------
  void LogMessage(const std::string& text) override;
  void LogDebug(const std::string& text) override;
  void LogError(const std::string& text) override;

  // --- TScreenFrameList ----------------------------------------------------------------------
  int Count() override;
  rtti::TObject* Items(int index) override;
  void Delete(int index) override;

private:
  text::TRawByteString Post(TPost post);
};

}  // namespace fakehost
