// The desktop backend: every form and control mirrored by a Qt widget, the Qt event loop as the
// message loop, QTimer timers, QMessageBox dialogs and real sleeps. The host creates the
// QApplication first, then installs it as the UI of vcl::InitPlatform's services.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/ui/Application.h"
#include "platform/ui/Backend.h"
#include "platform/ui/RecentList.h"

class QMessageBox;
class QObject;
class QPoint;
class QRect;
class QTimer;
class QWidget;

namespace vcl {

class TQtBackend : public TBackend {
public:
  TQtBackend();
  ~TQtBackend() override;

  // The widget that mirrors a control, made (with its form's window) when there is none yet.
  // Null for a control that is not placed on a form.
  QWidget* WidgetOf(TControl& control);
  // The control a widget mirrors, or null.
  TControl* ControlOf(const QWidget* widget) const;

  struct TDialogRecord {
    TMsgDlgType Type;
    std::string Text;
    TModalResult Answer;
  };
  // The message dialogs shown, with the button that closed each: the newest, as a long day has many.
  TRecentList<TDialogRecord> Dialogs{{}, [](const TDialogRecord& d) { return d.Text.size(); }};
  // Called once a message dialog is on screen (tests answer it from here).
  std::function<void(QMessageBox&)> DialogOpened;
  // Errors that escaped a handler run by the message loop; shown in a dialog unless switched off.
  std::vector<std::string> UnhandledErrors;
  bool ShowUnhandledErrors = true;

  // --- TBackend --------------------------------------------------------------------------------
  void ProcessMessages() override;
  TModalResult RunModal(TForm& form) override;
  TModalResult MessageDlg(const std::string& text, TMsgDlgType type, TMsgDlgButtons buttons, int helpContext,
                          TMsgDlgBtn defaultButton) override;
  void TimerChanged(TTimer& timer) override;
  void Sleep(int milliseconds) override;
  void RunAside(const std::function<void()>& work) override;
  std::int64_t NowMs();  // for its own waits on the window manager
  TRect WorkArea() override;
  TRect FrameInsets(const TForm& form) override;
  void ControlChanged(TControl& control, TChange change) override;
  void ShowForm(TForm& form, bool visible) override;
  void BusyCursor(bool busy) override;
  void UnhandledException(TObject* sender, const std::string& message) override;
  void Posted() override;

  // Called by the form windows: the user moved, resized or closed a window.
  void WindowMoved(TForm& form);
  void WindowResized(TForm& form);
  void WindowCloseRequested(TForm& form);
  // A key that no control of the window took, or a form's shortcut: true when the form took it.
  bool KeyPressed(TForm& form, TShortCut key);
  // Called by a control's widget: its context menu was asked for at a point of the widget.
  void ShowContextMenu(TControl& control, QWidget& widget, const QPoint& at);

private:
  QWidget* Make(TControl& control, QWidget* parent);
  void Sync(TControl& control, QWidget& widget, TChange change);
  void SyncTree(TControl& control);
  void Forget(QWidget* widget);
  void SetTabOrder(TForm& form);
  void LabelControls(TWinControl& container);
  void InstallShortcuts(TForm& form);
  void PlaceWindow(TForm& form, QWidget& window);
  static QRect LabelRoom(const TControl& control, const QWidget& w, QRect bounds);
  void DispatchSoon(int delayMs);
  bool FrameChanged(TForm& form);
  void KeepInWorkArea(TForm& form);
  bool Placing(const TForm& form);
  // What came for the module's code during a wait, kept once per target and kind.
  struct TLater {
    const void* Target;
    enum { Tick, Posted, Geometry, Close } Kind;
  };
  void AfterWait(TLater what, std::function<void()> action);
  void RunAfterWait();

  std::unique_ptr<QObject> FContext;  // owns the timers and the message-loop wake-ups
  std::unordered_map<const TControl*, QWidget*> FWidgets;
  std::unordered_map<const QWidget*, TControl*> FControls;
  std::unordered_map<const TTimer*, QTimer*> FTimers;
  std::unordered_map<const TControl*, TRect> FFrames;  // the frame each form's client area was fitted to
  struct TPlacing {
    TRect Bounds;          // where the form put its framed window
    std::int64_t UntilMs;  // when the window manager has had time enough to get it there
  };
  std::unordered_map<const TControl*, TPlacing> FPlacing;
  TForm* FSyncing = nullptr;   // the form whose geometry is being taken over from its window
  TForm* FApplying = nullptr;  // the form whose geometry is being given to its window
  bool FDispatchQueued = false;
  int FWaiting = 0;  // inside Sleep
  std::vector<std::pair<TLater, std::function<void()>>> FAfterWait;
};

// The Qt backend in use; throws std::logic_error when another backend runs.
TQtBackend& QtBackend();

}  // namespace vcl
