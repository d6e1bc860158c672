// The application (message pump, owner of forms), the screen, and the modal message dialog.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/Services.h"
#include "platform/ui/Controls.h"

namespace vcl {

class TBackend;

enum class TMsgDlgType { mtWarning, mtError, mtInformation, mtConfirmation, mtCustom };
enum TMsgDlgBtn : unsigned { mbYes = 1, mbNo = 2, mbOK = 4, mbCancel = 8, mbAbort = 16, mbRetry = 32, mbIgnore = 64 };
using TMsgDlgButtons = unsigned;

// Shows a modal message dialog and returns the button the user pressed.
TModalResult MessageDlg(const std::string& text, TMsgDlgType type, TMsgDlgButtons buttons, int helpContext);
// The same with the button that Enter presses (a question whose safe answer is not the first button).
TModalResult MessageDlg(const std::string& text, TMsgDlgType type, TMsgDlgButtons buttons, int helpContext,
                        TMsgDlgBtn defaultButton);

class TApplication : public TComponent {
public:
  TApplication();
  ~TApplication() override;

  // Runs the message pump once over all pending messages.
  void ProcessMessages();
  // Queues a message for the message loop; `target`, when given, is a component whose form must not
  // be running its own code when the message runs (otherwise it waits for a later pass), and counts
  // as running its own code while the message runs.
  void Post(std::function<void()> message, TComponent* target = nullptr);
  // Queues the destruction of a form, run once the form's own code has returned.
  void PostRelease(TForm* form);
  // Runs the queued messages that are due; called by the backends' message loops.
  void DispatchPosted();
  bool HasPosted() const { return !FPosted.empty(); }
  // Reports an error that escaped an event handler run by the message loop.
  void HandleException(TObject* sender, const std::exception& error);
  // Runs a handler from the message loop: errors go to HandleException, never further.
  void RunHandler(TComponent* target, const std::function<void()>& handler);

  TForm* MainForm = nullptr;
  std::string Title;

private:
  struct TPosted {
    std::function<void()> Message;
    TComponent* Target;
    bool Release = false;  // destroys its target, so the target is not marked busy while it runs
  };
  friend class TForm;
  friend class TComponent;
  void Forget(TComponent* component);
  std::deque<TPosted> FPosted;
};

enum class TCursor { crDefault, crHourGlass };

class TScreen {
public:
  int FormCount() const { return static_cast<int>(FForms.size()); }
  TForm* Forms(int index) const { return FForms.at(static_cast<std::size_t>(index)); }
  // The primary monitor's work area: the desktop less the taskbar.
  TRect WorkAreaRect() const;
  TCursor Cursor() const { return FCursor; }
  void SetCursor(TCursor cursor);

private:
  friend class TForm;
  std::vector<TForm*> FForms;
  TCursor FCursor = TCursor::crDefault;
};

extern TApplication* Application;
extern TScreen* Screen;

// Make and free the application and the screen on the calling thread, which becomes the main
// thread; only InitPlatform and ShutdownPlatform call them.
void StartApplication();
void StopApplication();

}  // namespace vcl
