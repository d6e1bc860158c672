// What the module requires of the host's data package: settings, per-user values, queries, the
// doctor's sign-in, diagnosis entry, a message box and facts about the workplace.
// All calls are synchronous, on the user-interface thread. The module catches no error raised here.
#pragma once

#include <string>

namespace ApplicationDBPackage {

class TApplicationDB {
public:
  virtual ~TApplicationDB() = default;

  // A system setting's value; empty when the setting is not set.
  virtual std::string GetVornalVariable(const std::string& name) = 0;
  // The text last stored under the key for the current user; empty when nothing was stored.
  virtual std::string GetUserVariable(const std::string& key) = 0;
  virtual void SetUserVariable(const std::string& key, const std::string& value) = 0;
  // Runs one read-only query; returns a data packet that vcl::TClientDataSet loads whole.
  virtual std::string Vornal_GetDataSet(const std::string& sql) = 0;
  // Shows the provider sign-in; true when the doctor is signed in (the access token is then set).
  virtual bool DoCheckAndShowProviderIDLogin() = 0;
  // Adds the text to the visit's diagnosis text.
  virtual void DoAddDiagText(const std::string& vn, const std::string& text) = 0;
  virtual void ShowMessage(const std::string& text) = 0;

  virtual std::string fhospitalname() = 0;
  virtual std::string fhospitalcode() = 0;
  virtual std::string FComputerIPAddress() = 0;
};

// The host installs its implementation once, before the module starts, and removes it after.
void InstallApplicationDB(TApplicationDB* db);
// The installed implementation; throws std::logic_error when the host installed none.
TApplicationDB& ApplicationDB();

}  // namespace ApplicationDBPackage
