// What the module requires of the host's support package: late-bound calls, HTTP posting, the
// citizen-id digest, the open visit screens, the doctor's access token and the log session.
// All calls are synchronous, on the user-interface thread.
#pragma once

#include <string>
#include <vector>

#include "platform/rtti/Rtti.h"
#include "platform/text/Text.h"

namespace ApplicationSupportPackage {

using rtti::TObject;
using rtti::TValue;

// The log session: one line per call, at message, debug or error level.
class TSiSession {
public:
  virtual ~TSiSession() = default;
  virtual void LogMessage(const std::string& text) = 0;
  virtual void LogDebug(const std::string& text) = 0;
  virtual void LogError(const std::string& text) = 0;
};

// The host's open outpatient visit screens, indexed from 0. An entry may hold no screen.
// A screen publishes the property "VN" and the methods "AddCCText" and "AddHPIText" (one text each).
class TScreenFrameList {
public:
  virtual ~TScreenFrameList() = default;
  virtual int Count() = 0;
  virtual TObject* Items(int index) = 0;
  virtual void Delete(int index) = 0;
};

class TApplicationSupport {
public:
  virtual ~TApplicationSupport() = default;

  // Calls the class method of the class registered under the qualified name, and returns when it
  // returns. Throws when the class or method is unknown, the arguments do not fit, or the call raised.
  virtual void ExecuteRTTIFunction(const std::string& qualifiedClassName, const std::string& methodName,
                                   const std::vector<TValue>& args) = 0;
  // Calls a method of an object; throws like ExecuteRTTIFunction.
  virtual void ExecuteRTTIObjectMethod(TObject* object, const std::string& methodName,
                                       const std::vector<TValue>& args) = 0;
  // A property's value read as text; throws when it cannot be read.
  virtual std::string GetRTTIObjectProperty(TObject* object, const std::string& propertyName) = 0;

  // Posts the body (UTF-8 bytes) and returns the answer body with its code page. A failed post
  // yields text that is not valid JSON (empty is sound). useHttps is always true for the module;
  // the integers are time-outs in milliseconds: connect, send, receive.
  // For PostCurlWithContentType the header argument is a token; for the CustomHeader call it is one
  // complete request header line.
  virtual text::TRawByteString PostCurlWithContentType(const std::string& server, const std::string& port,
                                                       const std::string& path, const std::string& body,
                                                       const text::TRawByteString& token,
                                                       const std::string& contentType, bool useHttps, bool flag2,
                                                       int connectTimeoutMs, int sendTimeoutMs,
                                                       int receiveTimeoutMs) = 0;
  virtual text::TRawByteString PostCurlWithContentTypeCustomHeader(const std::string& server, const std::string& port,
                                                                   const std::string& path, const std::string& body,
                                                                   const text::TRawByteString& headerLine,
                                                                   const std::string& contentType, bool useHttps,
                                                                   bool flag2, int connectTimeoutMs, int sendTimeoutMs,
                                                                   int receiveTimeoutMs) = 0;

  // A digest of a citizen id, the same for the same id.
  virtual std::string EncryptCIDMD5CRCPHR(const text::TRawByteString& cid) = 0;

  virtual TScreenFrameList& TRQOPDScreenFrameList() = 0;
  // The signed-in doctor's access token; empty when nobody is signed in.
  virtual std::string FProviderIDAccessToken() = 0;
  virtual TSiSession& SiMain() = 0;
};

void InstallApplicationSupport(TApplicationSupport* support);
// The installed implementation; throws std::logic_error when the host installed none.
TApplicationSupport& ApplicationSupport();

}  // namespace ApplicationSupportPackage
