// The deterministic backend, for tests and scripted runs. Time is virtual: it moves only through
// Sleep (which runs no message) and RunFor (which runs the message loop while the time passes).
// Dialogs and modal forms are answered by a script; every dialog shown is recorded.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/Services.h"
#include "platform/ui/Backend.h"
#include "platform/ui/RecentList.h"

namespace vcl {

struct TDialogRecord {
  TMsgDlgType Type;
  std::string Text;
  TMsgDlgButtons Buttons;
  int HelpContext;
  TModalResult Answer;
  std::int64_t AtMs;
  TMsgDlgBtn DefaultButton = TMsgDlgBtn(0);  // 0: none named
};

// Virtual time: it moves only when the headless backend lets it.
class THeadlessClock : public TClock {
public:
  std::int64_t NowMs() override { return Now; }
  std::int64_t Now = 0;
};

class THeadlessBackend : public TBackend {
public:
  explicit THeadlessBackend(std::shared_ptr<THeadlessClock> clock = std::make_shared<THeadlessClock>())
      : FClock(std::move(clock)) {}

  // --- what a test or script controls -----------------------------------------------------
  // Runs the message loop while `milliseconds` of virtual time pass; timers fire when their time comes.
  void RunFor(std::int64_t milliseconds);
  // The next message dialogs' answers, in order; an unscripted dialog gets its default button, or
  // else its first (Yes before No before OK ...).
  std::deque<TModalResult> DialogAnswers;
  // Called, in order, when a form is shown modally: the handler acts as the user (edits, clicks,
  // RunFor). When it returns and the form is still open, the form is closed as with its close box.
  std::deque<std::function<void(TForm&)>> ModalHandlers;
  TRect WorkAreaRect{0, 0, 1920, 1040};
  // The user drags a form to a new place: a moving message for each step, then the moved message.
  void DragForm(TForm& form, int left, int top, int steps = 3);

  // --- what a test reads -------------------------------------------------------------------
  // Dialogs, modal forms and sleeps come with every consultation: a long run keeps the newest.
  TRecentList<TDialogRecord> Dialogs{{}, [](const TDialogRecord& d) { return d.Text.size(); }};
  std::vector<std::string> UnhandledErrors;
  // Class name shown modally, at time.
  TRecentList<std::pair<std::string, std::int64_t>> ModalForms{
      {}, [](const std::pair<std::string, std::int64_t>& f) { return f.first.size(); }};
  int BusyDepth = 0;
  int BusyCursorShown = 0;  // how often the busy cursor was switched on
  // A summary awaited its whole ten minutes sleeps 300 times.
  TRecentList<std::int64_t> Sleeps{{.Entries = 1024}};
  std::int64_t NowMs() const { return FNow; }
  const std::shared_ptr<THeadlessClock>& VirtualClock() const { return FClock; }

  // --- TBackend ------------------------------------------------------------------------------
  void ProcessMessages() override;
  TModalResult RunModal(TForm& form) override;
  TModalResult MessageDlg(const std::string& text, TMsgDlgType type, TMsgDlgButtons buttons, int helpContext,
                          TMsgDlgBtn defaultButton) override;
  void TimerChanged(TTimer& timer) override;
  void Sleep(int milliseconds) override;
  TRect WorkArea() override { return WorkAreaRect; }
  TRect FrameInsets(const TForm& form) override;
  void ControlChanged(TControl&, TChange) override {}
  void ShowForm(TForm&, bool) override {}
  void BusyCursor(bool busy) override;
  void UnhandledException(TObject* sender, const std::string& message) override;

private:
  void FireDueTimers();
  std::int64_t NextDue() const;
  struct TDue {
    std::int64_t At;
    std::uint64_t Serial;  // order of enabling; also tells a restarted timer from the old one
  };
  std::shared_ptr<THeadlessClock> FClock;
  std::int64_t& FNow = FClock->Now;
  std::map<TTimer*, TDue> FDue;  // enabled timers and when they are next due
  std::uint64_t FSerial = 0;
};

// The headless backend in use; throws std::logic_error when another backend runs.
THeadlessBackend& Headless();

// The deterministic services: this backend and the clock it moves, the fake browser
// (platform/headless/HeadlessBrowser.h) and settings held in memory (settings::TMemorySettings).
TPlatformServices HeadlessServices();

}  // namespace vcl
