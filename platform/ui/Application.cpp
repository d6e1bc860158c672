#include "platform/ui/Application.h"

#include "platform/os/Os.h"

#include <filesystem>
#include <stdexcept>

#include "platform/redact/Redact.h"
#include "platform/ui/Backend.h"
#include "platform/ui/System.h"

namespace vcl {

TApplication* Application = nullptr;
TScreen* Screen = nullptr;

namespace {
std::thread::id mainThread;
int busyCursorDepth = 0;
}  // namespace

void StartApplication() {
  mainThread = std::this_thread::get_id();
  busyCursorDepth = 0;
  Screen = new TScreen;
  Application = new TApplication;
}

void StopApplication() {
  delete Application;  // destroys the forms it owns
  Application = nullptr;
  delete Screen;
  Screen = nullptr;
}

std::thread::id MainThreadID() { return mainThread; }
std::thread::id GetCurrentThreadId() { return std::this_thread::get_id(); }
void Sleep(int milliseconds) { Backend().Sleep(milliseconds); }

void RunAside(const std::function<void()>& work) {
  if (Application && IsMainThread()) Backend().RunAside(work);
  else work();
}

std::string ExeName() { return os::Utf8(os::ExecutablePath()); }

TBusyCursor::TBusyCursor() {
  // Only the outermost guard changes the cursor. With two nested guards the depth goes 0, 1, 2, 1,
  // 0: the hourglass appears at the first step and the default cursor returns at the last.
  if (Screen && busyCursorDepth++ == 0) Screen->SetCursor(TCursor::crHourGlass);
}

TBusyCursor::~TBusyCursor() {
  if (Screen && --busyCursorDepth == 0) Screen->SetCursor(TCursor::crDefault);
}

TModalResult MessageDlg(const std::string& text, TMsgDlgType type, TMsgDlgButtons buttons, int helpContext) {
  return MessageDlg(text, type, buttons, helpContext, TMsgDlgBtn(0));
}

TModalResult MessageDlg(const std::string& text, TMsgDlgType type, TMsgDlgButtons buttons, int helpContext,
                        TMsgDlgBtn defaultButton) {
  // No dialog shows a secret: an answer shown whole may echo a token or a key.
  return Backend().MessageDlg(redact::ForDisplay(text), type, buttons, helpContext, defaultButton);
}

// --- TApplication -------------------------------------------------------------------------------

TApplication::TApplication() : TComponent(nullptr) {}

TApplication::~TApplication() {
  // Queued messages are dropped without running. A form whose release was still queued is
  // destroyed by the loop below if the application owns it.
  FPosted.clear();
  // The forms it owns go while it is still the application: their destructors use it.
  while (!Components().empty()) delete Components().back();
}

void TApplication::ProcessMessages() { Backend().ProcessMessages(); }

void TApplication::Post(std::function<void()> message, TComponent* target) {
  FPosted.push_back({std::move(message), target});
  Backend().Posted();
}

void TApplication::PostRelease(TForm* form) {
  FPosted.push_back({[form] { delete form; }, form, true});
  Backend().Posted();
}

void TApplication::DispatchPosted() {
  // One pass over what is queued now; a message for a form whose own code still runs waits.
  for (std::size_t n = FPosted.size(); n > 0 && !FPosted.empty(); --n) {
    // The entry leaves the queue before it runs, because its handler may post more messages or
    // destroy components, whose Forget erases entries. That shrinking is also why the loop tests
    // for an empty queue besides counting.
    TPosted posted = std::move(FPosted.front());
    FPosted.pop_front();
    if (TForm* form = posted.Target ? posted.Target->OwnerForm() : nullptr; form && form->Busy() > 0) {
      FPosted.push_back(std::move(posted));
      continue;
    }
    // A release runs without a target: a busy guard on the form would otherwise lower the counter
    // of a form already deleted.
    RunHandler(posted.Release ? nullptr : posted.Target, posted.Message);
  }
}

void TApplication::Forget(TComponent* component) {
  // Called from ~TComponent, so no queued entry keeps a pointer to a destroyed target.
  std::erase_if(FPosted, [component](const TPosted& p) { return p.Target == component; });
}

void TApplication::HandleException(TObject* sender, const std::exception& error) {
  Backend().UnhandledException(sender, error.what());
}

void TApplication::RunHandler(TComponent* target, const std::function<void()>& handler) {
  // Declared outside the try block, so the form still counts as busy while an error is being
  // reported.
  TBusyGuard guard(target);
  try {
    handler();
  } catch (const std::exception& e) {
    HandleException(target, e);
  } catch (...) {
    HandleException(target, std::runtime_error("unknown error"));
  }
}

// --- TScreen ------------------------------------------------------------------------------------

TRect TScreen::WorkAreaRect() const { return Backend().WorkArea(); }

void TScreen::SetCursor(TCursor cursor) {
  if (cursor == FCursor) return;
  FCursor = cursor;
  Backend().BusyCursor(cursor == TCursor::crHourGlass);
}

}  // namespace vcl
