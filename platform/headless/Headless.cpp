#include "platform/headless/Headless.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <typeinfo>

#include "platform/headless/HeadlessBrowser.h"
#include "platform/headless/MemorySettings.h"

namespace vcl {

namespace {
constexpr std::int64_t Never = std::numeric_limits<std::int64_t>::max();

TModalResult FirstButton(TMsgDlgButtons buttons) {
  const std::pair<TMsgDlgBtn, TModalResult> order[] = {{mbYes, mrYes},       {mbOK, mrOk},       {mbNo, mrNo},
                                                       {mbCancel, mrCancel}, {mbAbort, mrAbort}, {mbRetry, mrRetry},
                                                       {mbIgnore, mrIgnore}};
  for (auto [button, result] : order)
    if (buttons & button) return result;
  return mrOk;
}
}  // namespace

THeadlessBackend& Headless() {
  auto* headless = dynamic_cast<THeadlessBackend*>(&Backend());
  if (!headless) throw std::logic_error("the headless backend is not running");
  return *headless;
}

TPlatformServices HeadlessServices() {
  TPlatformServices services;
  auto ui = std::make_unique<THeadlessBackend>();
  services.Clock = ui->VirtualClock();
  services.UI = std::move(ui);
  services.Browser = std::make_unique<wv::THeadlessBrowser>();
  services.Settings = std::make_unique<settings::TMemorySettings>();
  return services;
}

void THeadlessBackend::ProcessMessages() {
  Application->DispatchPosted();
  FireDueTimers();
}

std::int64_t THeadlessBackend::NextDue() const {
  std::int64_t next = Never;
  for (const auto& [timer, due] : FDue) next = std::min(next, due.At);
  return next;
}

void THeadlessBackend::FireDueTimers() {
  struct TDueTimer {
    TTimer* Timer;
    TDue Due;
  };
  std::vector<TDueTimer> due;
  for (const auto& [timer, d] : FDue)
    if (d.At <= FNow) due.push_back({timer, d});
  std::sort(due.begin(), due.end(), [](const TDueTimer& a, const TDueTimer& b) {
    return a.Due.At != b.Due.At ? a.Due.At < b.Due.At : a.Due.Serial < b.Due.Serial;
  });
  for (const TDueTimer& d : due) {
    auto it = FDue.find(d.Timer);
    if (it == FDue.end() || it->second.Serial != d.Due.Serial) continue;  // stopped or destroyed meanwhile
    it->second.At = FNow + d.Timer->Interval();
    d.Timer->Tick();
  }
}

void THeadlessBackend::RunFor(std::int64_t milliseconds) {
  const std::int64_t end = FNow + std::max<std::int64_t>(0, milliseconds);
  for (;;) {
    Application->DispatchPosted();
    const std::int64_t next = NextDue();
    if (next > end) break;
    FNow = std::max(FNow, next);
    FireDueTimers();
  }
  FNow = end;
  ProcessMessages();
}

TModalResult THeadlessBackend::RunModal(TForm& form) {
  ModalForms.emplace_back(typeid(form).name(), FNow);
  ProcessMessages();
  if (!ModalHandlers.empty() && form.ModalResult() == mrNone) {
    auto handler = std::move(ModalHandlers.front());
    ModalHandlers.pop_front();
    Application->RunHandler(&form, [&] { handler(form); });
  }
  // Whatever the script left open is closed as with the close box; a refused close ends it anyway.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (form.ModalResult() == mrNone) form.SetModalResult(mrCancel);
    if (form.CloseModal()) break;
  }
  if (form.ModalResult() == mrNone) form.SetModalResult(mrCancel);
  return form.ModalResult();
}

TModalResult THeadlessBackend::MessageDlg(const std::string& text, TMsgDlgType type, TMsgDlgButtons buttons,
                                          int helpContext, TMsgDlgBtn defaultButton) {
  TModalResult answer = FirstButton(defaultButton & buttons ? TMsgDlgButtons(defaultButton) : buttons);
  if (!DialogAnswers.empty()) {
    answer = DialogAnswers.front();
    DialogAnswers.pop_front();
  }
  Dialogs.push_back({type, text, buttons, helpContext, answer, FNow, defaultButton});
  return answer;
}

void THeadlessBackend::TimerChanged(TTimer& timer) {
  if (timer.Enabled() && timer.Interval() > 0) FDue[&timer] = {FNow + timer.Interval(), ++FSerial};
  else FDue.erase(&timer);
}

void THeadlessBackend::Sleep(int milliseconds) {
  Sleeps.push_back(milliseconds);
  FNow += std::max(0, milliseconds);
}

TRect THeadlessBackend::FrameInsets(const TForm& form) {
  switch (form.BorderStyle) {
    case TBorderStyle::bsNone: return {0, 0, 0, 0};
    case TBorderStyle::bsToolWindow:
    case TBorderStyle::bsSizeToolWin: return {3, 30, 3, 3};
    default: return {8, 31, 8, 8};
  }
}

void THeadlessBackend::BusyCursor(bool busy) {
  if (busy) ++BusyCursorShown;
  BusyDepth = busy ? 1 : 0;
}

void THeadlessBackend::UnhandledException(TObject*, const std::string& message) { UnhandledErrors.push_back(message); }

void THeadlessBackend::DragForm(TForm& form, int left, int top, int steps) {
  const int fromLeft = form.Left(), fromTop = form.Top();
  steps = std::max(1, steps);
  for (int i = 1; i <= steps; ++i) {
    TMessage moving;
    Application->RunHandler(&form, [&] { form.WMMoving(moving); });
    form.SetBounds(fromLeft + (left - fromLeft) * i / steps, fromTop + (top - fromTop) * i / steps, form.Width(),
                   form.Height());
  }
}

}  // namespace vcl
