// A scripted consultation on the headless backend: the steps of a script acted out as the doctor
// would, and an account (JSON) of what happened.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "devhost/ReferenceHost.h"
#include "devhost/Script.h"

namespace vcl {
class TForm;
}

namespace devhost {

constexpr const char* SummaryWindowClass =
    "VornalTalvoxSpeech2TextSummarizeFormUnit.TVornalTalvoxSpeech2TextSummarizeForm";

class THeadlessRun {
public:
  // The platform must run on the headless backend; the module should be loaded.
  explicit THeadlessRun(TReferenceHost& host);

  // Acts out the steps in order. The summary window is modal: the steps that follow an "open" or an
  // "analyse" and belong to it (edit, apply, close, wait, answer) run while it is open, up to its
  // "apply" or "close". Returns whether every step could be carried out as written, every scripted
  // answer was used and no error escaped the module.
  bool Run(const std::vector<TStep>& steps);
  const std::vector<std::string>& Failures() const { return FFailures; }

  // What happened: steps, dialogs, alerts, messages, requests, the summary windows as shown, the
  // texts each visit screen got, the visits' diagnosis texts in the database, the user variables,
  // the log file. Secrets are masked; a long text keeps its first part, then its size and digest.
  // Of each record the newest are kept (the host's options' AccountRecords); "dropped" counts the
  // older ones let go.
  nlohmann::ordered_json Account();

  // Runs the host's own work of each step (its database transaction's begin and commit, the record
  // of a summary window as shown); a benchmark that meters the host's share of a consultation puts
  // itself here.
  std::function<void(const std::function<void()>& work)> HostWork = [](const std::function<void()>& work) { work(); };

private:
  void RunStep(const TStep& step);
  void InSummaryWindow(vcl::TForm& form);
  void Fail(const TStep& step, const std::string& why);
  // Runs one step with its entry in the step log (written when it starts, completed when it ends).
  void Logged(const TStep& step, bool inSummaryWindow, const std::function<void()>& run);
  bool SummaryStep(const TStep& step) const;
  nlohmann::ordered_json Recorded(const std::string& text) const;
  template <class Texts> nlohmann::ordered_json RecordedAll(const Texts& texts) const;

  TReferenceHost& FHost;
  const std::vector<TStep>* FSteps = nullptr;
  std::size_t FNext = 0;
  std::vector<std::string> FFailures;
  vcl::TRecentList<nlohmann::ordered_json> FStepLog, FSummaryWindows;
  std::vector<std::string> FVisits;  // opened, in order, once each
};

}  // namespace devhost
