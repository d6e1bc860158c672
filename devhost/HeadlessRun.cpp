#include "devhost/HeadlessRun.h"

#include <algorithm>
#include <typeindex>

#include "platform/ui/Application.h"
#include "platform/redact/Redact.h"
#include "platform/headless/Headless.h"

namespace devhost {

using json = nlohmann::ordered_json;

namespace {

// Summary windows one step may open, one after the other (each fetch tried again opens one).
constexpr std::size_t MaxSummaryWindowsInAStep = 8;

// Goes by the object's dynamic type, not the static type of the reference. A class without runtime
// type information gives an empty name, which matches no real class name in OpenForm.
std::string ClassOf(const vcl::TComponent& c) {
  const rtti::TRttiClass* cls = rtti::TRttiContext::Global().FindType(std::type_index(typeid(c)));
  return cls ? cls->QualifiedName() : std::string();
}

// Takes the first match in the screen's order. A form waiting to be released is still listed but
// is passed over, so a step does not act on a window already closed. Null when there is no screen
// or no match.
vcl::TForm* OpenForm(const char* qualifiedClass) {
  for (int i = 0; vcl::Screen && i < vcl::Screen->FormCount(); ++i) {
    vcl::TForm* form = vcl::Screen->Forms(i);
    if (!form->ReleasePending() && ClassOf(*form) == qualifiedClass) return form;
  }
  return nullptr;
}

// Searches depth first: a component is tested, then everything below it, before its next sibling.
// A component with the right name but another type does not end the search, and where a name
// occurs twice the first in this order wins.
template <class T> T* Find(vcl::TComponent& root, std::string_view name) {
  for (vcl::TComponent* c : root.Components()) {
    if (c->Name == name)
      if (auto* found = dynamic_cast<T*>(c)) return found;
    if (T* found = Find<T>(*c, name)) return found;
  }
  return nullptr;
}

std::string_view DialogType(vcl::TMsgDlgType type) {
  switch (type) {
    case vcl::TMsgDlgType::mtWarning: return "warning";
    case vcl::TMsgDlgType::mtError: return "error";
    case vcl::TMsgDlgType::mtInformation: return "information";
    case vcl::TMsgDlgType::mtConfirmation: return "confirmation";
    case vcl::TMsgDlgType::mtCustom: return "custom";
  }
  return "custom";
}

// Results without a case here are reported as "None", just as mrNone is.
std::string_view ResultName(vcl::TModalResult result) {
  switch (result) {
    case vcl::mrOk: return "OK";
    case vcl::mrCancel: return "Cancel";
    case vcl::mrAbort: return "Abort";
    case vcl::mrRetry: return "Retry";
    case vcl::mrIgnore: return "Ignore";
    case vcl::mrYes: return "Yes";
    case vcl::mrNo: return "No";
    case vcl::mrNone: break;
  }
  return "None";
}

// The names come out in the table's order whatever the dialog asked for: a set of mbCancel and
// mbYes gives ["Yes", "Cancel"].
json Buttons(vcl::TMsgDlgButtons buttons) {
  json names = json::array();
  const std::pair<vcl::TMsgDlgBtn, const char*> all[] = {
      {vcl::mbYes, "Yes"},     {vcl::mbNo, "No"},       {vcl::mbOK, "OK"},        {vcl::mbCancel, "Cancel"},
      {vcl::mbAbort, "Abort"}, {vcl::mbRetry, "Retry"}, {vcl::mbIgnore, "Ignore"}};
  for (auto [button, name] : all)
    if (buttons & button) names.push_back(name);
  return names;
}

// The bytes of the texts in an entry of the account, for the bound of its records.
std::size_t TextBytes(const json& entry) {
  std::size_t bytes = 0;
  if (entry.is_string()) bytes = entry.get_ref<const std::string&>().size();
  else if (entry.is_object())
    for (const auto& [key, value] : entry.items()) bytes += key.size() + TextBytes(value);
  else if (entry.is_array())
    for (const auto& value : entry) bytes += TextBytes(value);
  return bytes;
}

json Listed(const vcl::TRecentList<json>& record) {
  json all = json::array();
  for (const auto& entry : record) all.push_back(entry);
  return all;
}

}  // namespace

THeadlessRun::THeadlessRun(TReferenceHost& host)
    : FHost(host),
      FStepLog(host.Options().AccountRecords, &TextBytes),
      FSummaryWindows(host.Options().AccountRecords, &TextBytes) {}

// What the account keeps of a text: secrets masked by value, a long one its first part with the
// size and digest of the whole. Texts from the module and the services are UTF-8, but nothing
// guarantees it: the account is written with broken bytes replaced.
json THeadlessRun::Recorded(const std::string& text) const {
  return json(redact::ForLog(text, FHost.Options().AccountTextMaxBytes));
}

template <class Texts> json THeadlessRun::RecordedAll(const Texts& texts) const {
  json all = json::array();
  for (const auto& t : texts) all.push_back(Recorded(t));
  return all;
}

bool THeadlessRun::SummaryStep(const TStep& step) const {
  switch (step.Kind) {
    case TStepKind::Edit:
    case TStepKind::Apply:
    case TStepKind::Close:
    case TStepKind::Keep:
    case TStepKind::Key:
    case TStepKind::Revert:
    case TStepKind::Wait:
    case TStepKind::Answer: return true;
    default: return false;
  }
}

// Records the failure and returns, so the steps after a failed one still run.
void THeadlessRun::Fail(const TStep& step, const std::string& why) {
  FFailures.push_back("line " + std::to_string(step.Line) + " (" + step.Source + "): " + why);
}

void THeadlessRun::Logged(const TStep& step, bool inSummaryWindow, const std::function<void()>& run) {
  const std::uint64_t number = FStepLog.Recorded();
  FStepLog.push_back({{"line", step.Line},
                      {"step", Recorded(step.Source)},
                      {"in_summary_window", inSummaryWindow},
                      {"ok", true},
                      {"at_ms", vcl::Headless().NowMs()}});
  const std::size_t failures = FFailures.size();
  // What the step wrote into the host's database is one transaction.
  THostDatabase& db = FHost.Database();
  HostWork([&] { db.BeginStep(); });
  try {
    run();
  } catch (...) {
    try {
      HostWork([&] { db.EndStep(); });
    } catch (const std::exception&) {
    }
    throw;
  }
  try {
    HostWork([&] { db.EndStep(); });
  } catch (const std::exception& e) {
    Fail(step, std::string("the step's writes could not be kept: ") + e.what());
  }
  // The steps in a summary window are logged while the step that opened it runs: when they are
  // more than the log keeps, its own entry has been let go.
  json* entry = FStepLog.Numbered(number);
  if (!entry) return;
  (*entry)["end_ms"] = vcl::Headless().NowMs();
  if (FFailures.size() > failures) {
    (*entry)["ok"] = false;
    (*entry)["error"] = Recorded(FFailures[failures]);
  }
}

bool THeadlessRun::Run(const std::vector<TStep>& steps) {
  FSteps = &steps;
  FNext = 0;
  auto& ui = vcl::Headless();
  while (FNext < steps.size()) {
    const TStep& step = steps[FNext++];
    // Opening a visit, analysing (by the button or its key), closing a recording window that
    // records, or waiting (a summary left pending is offered at the module's start) may open the
    // summary window, modally, and after it another (a fetch tried again): the steps after this one
    // then act in them.
    ui.ModalHandlers.clear();
    if (step.Kind == TStepKind::Open || step.Kind == TStepKind::Analyse || step.Kind == TStepKind::Key ||
        step.Kind == TStepKind::Close || step.Kind == TStepKind::Wait)
      ui.ModalHandlers.assign(MaxSummaryWindowsInAStep, [this](vcl::TForm& form) { InSummaryWindow(form); });
    Logged(step, false, [&] { RunStep(step); });
    ui.ModalHandlers.clear();
  }
  FSteps = nullptr;
  if (!ui.DialogAnswers.empty())
    FFailures.push_back(std::to_string(ui.DialogAnswers.size()) + " scripted answer(s) found no dialog to answer");
  for (const auto& e : ui.UnhandledErrors) FFailures.push_back("an error escaped the module: " + e);
  return FFailures.empty();
}

void THeadlessRun::RunStep(const TStep& step) {
  auto& ui = vcl::Headless();
  switch (step.Kind) {
    case TStepKind::Open:
      if (std::find(FVisits.begin(), FVisits.end(), step.Value) == FVisits.end()) FVisits.push_back(step.Value);
      try {
        FHost.OpenRecording(step.Value);
      } catch (const std::exception& e) {
        Fail(step, std::string("opening the recording window failed: ") + e.what());
      }
      return;
    case TStepKind::Screen: FHost.OpenVisitScreen(step.Value); return;
    case TStepKind::Wait: ui.RunFor(step.Ms); return;
    case TStepKind::Answer: ui.DialogAnswers.push_back(step.Answer); return;
    case TStepKind::Analyse: {
      vcl::TForm* window = OpenForm(RecordingWindowClass);
      if (!window) return Fail(step, "no recording window is open");
      auto* button = Find<vcl::TcxButton>(*window, "cxButton2");
      if (!button || !button->Click()) Fail(step, "the analyse button is not usable now");
      return;
    }
    case TStepKind::Close: {
      vcl::TForm* window = OpenForm(RecordingWindowClass);
      if (!window) return Fail(step, "no recording window is open");
      vcl::Application->RunHandler(window, [window] { window->Close(); });
      ui.ProcessMessages();
      return;
    }
    case TStepKind::Key: {
      vcl::TForm* window = OpenForm(RecordingWindowClass);
      if (!window) return Fail(step, "no recording window is open");
      if (!window->IsShortCut(step.Key, nullptr)) Fail(step, "the recording window took no such key now");
      return;
    }
    case TStepKind::Edit:
    case TStepKind::Revert:
    case TStepKind::Keep:
    case TStepKind::Apply: Fail(step, "no summary window is open"); return;
  }
}

void THeadlessRun::InSummaryWindow(vcl::TForm& form) {
  auto memo = [&](std::string_view section) { return Find<vcl::TcxMemo>(form, SectionMemo(section)); };
  auto* apply = Find<vcl::TcxButton>(form, "cxButton2");
  auto* close = Find<vcl::TcxButton>(form, "cxButton1");
  HostWork([&] {  // the window as shown, for the account
    json shown{{"at_ms", vcl::Headless().NowMs()}, {"class", ClassOf(form)}, {"caption", Recorded(form.Caption())}};
    for (const char* label : {"Label1", "Label2"})
      if (auto* l = Find<vcl::TLabel>(form, label)) shown[label] = Recorded(l->Caption());
    for (const char* section : {"cc", "hpi", "diag", "note"})
      if (auto* m = memo(section)) shown[section] = Recorded(m->Text());
    shown["apply_enabled"] = apply && apply->Enabled();
    FSummaryWindows.push_back(std::move(shown));
  });

  while (FSteps && FNext < FSteps->size() && SummaryStep((*FSteps)[FNext])) {
    const TStep& step = (*FSteps)[FNext++];
    bool ends = false;
    Logged(step, true, [&] {
      switch (step.Kind) {
        case TStepKind::Edit:
          if (auto* m = memo(step.Section)) m->UserEdited(step.Value);
          else Fail(step, "the summary window has no " + step.Section + " section");
          break;
        case TStepKind::Apply:
          if (!apply || !apply->Click()) Fail(step, "the apply button is not usable now");
          ends = form.ModalResult() != vcl::mrNone || form.ReleasePending();
          break;
        case TStepKind::Close:
          if (!close || !close->Click()) Fail(step, "the close button is not usable now");
          ends = form.ModalResult() != vcl::mrNone;  // the doctor may have chosen to stay
          break;
        case TStepKind::Key: {
          vcl::TControl* focus = step.Section.empty() ? form.ActiveControl : memo(step.Section);
          if (!form.IsShortCut(step.Key, focus)) Fail(step, "the summary window took no such key now");
          ends = form.ModalResult() != vcl::mrNone || form.ReleasePending();
          break;
        }
        case TStepKind::Keep: {
          auto* keep = Find<vcl::TcxButton>(form, "cxButton3");
          if (!keep || !keep->Click()) Fail(step, "the keep button is not usable now");
          ends = form.ModalResult() != vcl::mrNone;
          break;
        }
        case TStepKind::Revert: {
          auto* button = Find<vcl::TcxButton>(form, SectionMemo(step.Section) + "Revert");
          if (!button || !button->Click()) Fail(step, "the " + step.Section + " section has no edit to set back");
          break;
        }
        default: RunStep(step); break;
      }
    });
    if (ends) return;
  }
}

json THeadlessRun::Account() {
  auto& ui = vcl::Headless();
  json account;
  account["program"] = "vornal-devhost";
  account["as_scripted"] = FFailures.empty();
  account["failures"] = RecordedAll(FFailures);
  account["steps"] = Listed(FStepLog);

  json dialogs = json::array();
  for (const auto& d : ui.Dialogs)
    dialogs.push_back({{"type", DialogType(d.Type)},
                       {"text", Recorded(d.Text)},
                       {"buttons", Buttons(d.Buttons)},
                       {"answer", ResultName(d.Answer)},
                       {"at_ms", d.AtMs}});
  account["dialogs"] = std::move(dialogs);

  json alerts = json::array();
  for (const auto& a : FHost.Alerts)
    alerts.push_back({{"title", Recorded(a.Title)}, {"message", Recorded(a.Message)}, {"at_ms", a.AtMs}});
  account["alerts"] = std::move(alerts);
  json messages = json::array();
  for (const auto& m : FHost.Messages) messages.push_back({{"text", Recorded(m.Message)}, {"at_ms", m.AtMs}});
  account["messages"] = std::move(messages);

  json requests = json::array();
  for (const auto& p : FHost.Posts)
    requests.push_back({{"transport", p.Transport},
                        {"url", std::string(p.UseHttps ? "https://" : "http://") + p.Server + ":" + p.Port + p.Path},
                        {"header", Recorded(p.Header)},
                        {"content_type", p.ContentType},
                        {"flag1_https", p.UseHttps},
                        {"flag2", p.Flag2},
                        {"timeouts_ms", {p.ConnectTimeoutMs, p.SendTimeoutMs, p.ReceiveTimeoutMs}},
                        {"body", redact::Redact(p.Body)},  // bounded when it was recorded
                        {"http_status", p.Status},
                        {"error", p.Error},
                        {"answer_bytes", p.AnswerBytes},
                        {"at_ms", p.AtMs}});
  account["requests"] = std::move(requests);
  account["summary_windows"] = Listed(FSummaryWindows);

  json screens = json::array();
  for (const auto& s : FHost.VisitScreens())
    screens.push_back(
        {{"vn", Recorded(s->GetVN())}, {"cc", RecordedAll(s->CCTexts)}, {"hpi", RecordedAll(s->HPITexts)}});
  account["screens"] = std::move(screens);

  json screensDropped = json::array();
  for (const auto& s : FHost.VisitScreens())
    screensDropped.push_back(
        {{"vn", Recorded(s->GetVN())}, {"cc", s->CCTexts.Dropped()}, {"hpi", s->HPITexts.Dropped()}});
  account["dropped"] = {{"steps", FStepLog.Dropped()},          {"dialogs", ui.Dialogs.Dropped()},
                        {"alerts", FHost.Alerts.Dropped()},     {"messages", FHost.Messages.Dropped()},
                        {"requests", FHost.Posts.Dropped()},    {"summary_windows", FSummaryWindows.Dropped()},
                        {"screens", std::move(screensDropped)}, {"sign_in_errors", FHost.SignInErrors.Dropped()}};

  json diagnosis = json::array();
  for (const auto& vn : FVisits) {
    const auto text = FHost.Database().DiagText(vn);
    diagnosis.push_back(
        {{"vn", Recorded(vn)}, {"in_database", text.has_value()}, {"diag_text", text ? Recorded(*text) : json()}});
  }
  account["diagnosis"] = std::move(diagnosis);

  json variables = json::object();
  for (const auto& [key, value] : FHost.Database().UserVariables(FHost.Options().UserName))
    variables[key] = Recorded(value);
  account["user_variables"] = std::move(variables);
  account["sign_in_errors"] = RecordedAll(FHost.SignInErrors);
  account["unhandled_errors"] = RecordedAll(ui.UnhandledErrors);
  account["log_file"] = FHost.LogFile().string();
  account["database"] = FHost.Database().File().string();
  account["virtual_ms"] = ui.NowMs();
  return account;
}

}  // namespace devhost
