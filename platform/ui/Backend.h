// What a backend (headless or Qt) does for the platform objects: the message loop, timers, modal
// loops, dialogs, the clock and the mirror of forms and controls.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/ui/Application.h"

namespace vcl {

class TBackend {
public:
  virtual ~TBackend() = default;

  // One pass over pending messages: posted messages, due timers, backend events.
  virtual void ProcessMessages() = 0;
  // Runs the form's modal loop until its ModalResult is set, and returns it.
  virtual TModalResult RunModal(TForm& form) = 0;
  // defaultButton: the button Enter presses; 0 for the backend's usual choice.
  virtual TModalResult MessageDlg(const std::string& text, TMsgDlgType type, TMsgDlgButtons buttons, int helpContext,
                                  TMsgDlgBtn defaultButton) = 0;
  virtual void TimerChanged(TTimer& timer) = 0;  // started, stopped or interval changed
  virtual void Sleep(int milliseconds) = 0;
  // A blocking call (a remote call) made without holding up the window system; by default here.
  virtual void RunAside(const std::function<void()>& work) { work(); }
  virtual TRect WorkArea() = 0;
  virtual TRect FrameInsets(const TForm& form) = 0;  // left, top, right, bottom frame sizes
  virtual void ControlChanged(TControl& control, TChange change) = 0;
  virtual void ShowForm(TForm& form, bool visible) = 0;
  virtual void BusyCursor(bool busy) = 0;
  virtual void UnhandledException(TObject* sender, const std::string& message) = 0;
  // A message was queued with TApplication::Post; a backend with its own event loop wakes it.
  virtual void Posted() {}
};

}  // namespace vcl
