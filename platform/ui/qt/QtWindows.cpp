// The forms' windows: their kind of window and frame, and their geometry. A window manager frames
// and places a window when it likes; the form's own bounds stay the truth, and what the window
// reports back is the user's doing only when it is not the manager carrying out the form's request.
#include <QCloseEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QTimer>
#include <QtGui/qguiapplication_platform.h>

#include <xcb/xcb.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/ui/qt/QtParts.h"

namespace vcl {

using qt::Q;
using qt::ToShortCut;

namespace {

bool CloseOnlyToolWindow(const TForm& form);

// Window managers that keep the minimise and maximise buttons on a utility window whatever its Motif
// hints ask (openbox does) drop them for a toolbar-type one; utility stays the fallback type for
// those that do not know the toolbar type. Written before the window is mapped, as managers read it
// then.
void MarkCloseOnly(QWidget& w) {
  if (QGuiApplication::platformName() != QLatin1String("xcb")) return;
  auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
  xcb_connection_t* c = x11 ? x11->connection() : nullptr;
  if (!c) return;
  auto atom = [c](const char* name) {
    xcb_intern_atom_reply_t* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, std::strlen(name), name), nullptr);
    const xcb_atom_t a = r ? r->atom : xcb_atom_t{XCB_ATOM_NONE};
    std::free(r);
    return a;
  };
  const xcb_atom_t types[] = {atom("_NET_WM_WINDOW_TYPE_TOOLBAR"), atom("_NET_WM_WINDOW_TYPE_UTILITY")};
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, static_cast<xcb_window_t>(w.winId()), atom("_NET_WM_WINDOW_TYPE"),
                      XCB_ATOM_ATOM, 32, 2, types);
  xcb_flush(c);
}

// The window of a form. Closing, moving and resizing by the user go to the platform, which decides.
class TFormWindow : public QWidget {
public:
  TFormWindow(TQtBackend& backend, TForm& form) : FBackend(backend), FForm(&form) {}
  void Detach() { FForm = nullptr; }

protected:
  // Keys the focused control left alone (Enter outside a memo) go to the form.
  void keyPressEvent(QKeyEvent* event) override {
    if (FForm && FBackend.KeyPressed(*FForm, ToShortCut(event->key(), event->modifiers()))) return;
    QWidget::keyPressEvent(event);
  }
  void showEvent(QShowEvent* event) override {
    if (FForm && CloseOnlyToolWindow(*FForm)) MarkCloseOnly(*this);
    QWidget::showEvent(event);
  }
  // A modal form minimised (where the manager offers it whatever the flags ask) would leave the
  // program blocked with nothing to click: it comes back at once.
  void changeEvent(QEvent* event) override {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::WindowStateChange && FForm && FForm->Modal() && isMinimized())
      QTimer::singleShot(0, this, [this] {
        if (isMinimized()) showNormal();
      });
  }
  void closeEvent(QCloseEvent* event) override {
    event->ignore();
    if (FForm) FBackend.WindowCloseRequested(*FForm);
  }
  void moveEvent(QMoveEvent* event) override {
    QWidget::moveEvent(event);
    if (FForm) FBackend.WindowMoved(*FForm);
  }
  void resizeEvent(QResizeEvent* event) override {
    QWidget::resizeEvent(event);
    if (FForm) FBackend.WindowResized(*FForm);
  }

private:
  TQtBackend& FBackend;
  TForm* FForm;
};

// How long a window manager may take to put a framed window where the form put it.
constexpr std::int64_t PlacingMs = 500;

// Whether a window manager carries out a window's moves and resizes after the program asked for
// them (X11, Wayland), rather than at once.
bool LateGeometry() {
  const QString platform = QGuiApplication::platformName();
  return platform == QLatin1String("xcb") || platform.startsWith(QLatin1String("wayland"));
}

Qt::WindowFlags FlagsOf(const TForm& form) {
  Qt::WindowFlags flags;
  switch (form.BorderStyle) {
    case TBorderStyle::bsToolWindow:
    case TBorderStyle::bsSizeToolWin: flags = Qt::Tool; break;
    case TBorderStyle::bsDialog: flags = Qt::Dialog; break;
    default: flags = Qt::Window; break;
  }
  if (form.BorderStyle == TBorderStyle::bsNone) {
    flags |= Qt::FramelessWindowHint;
  } else {
    flags |= Qt::CustomizeWindowHint | Qt::WindowTitleHint;
    if (form.BorderIcons & biSystemMenu) {
      flags |= Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint;
      // A modal form minimised would leave the program blocked with nothing to click.
      if ((form.BorderIcons & biMinimize) && !form.Modal()) flags |= Qt::WindowMinimizeButtonHint;
      if (form.BorderIcons & biMaximize) flags |= Qt::WindowMaximizeButtonHint;
    }
  }
  // A modal form is above every window of the program, the always-on-top ones included: it is
  // raised after them, and nothing of theirs may cover what the user is asked to deal with first.
  if (form.FormStyle == TFormStyle::fsStayOnTop || form.Modal()) flags |= Qt::WindowStaysOnTopHint;
  return flags;
}

// A tool window that may be neither minimised nor maximised.
bool CloseOnlyToolWindow(const TForm& form) {
  const bool tool = form.BorderStyle == TBorderStyle::bsToolWindow || form.BorderStyle == TBorderStyle::bsSizeToolWin;
  return tool && !(form.BorderIcons & (biMinimize | biMaximize));
}

bool Sizeable(const TForm& form) {
  return form.BorderStyle == TBorderStyle::bsSizeable || form.BorderStyle == TBorderStyle::bsSizeToolWin;
}

}  // namespace

namespace qt {

QWidget* MakeFormWindow(TQtBackend& backend, TControl& control, QWidget*) {
  auto& form = static_cast<TForm&>(control);
  auto* w = new TFormWindow(backend, form);
  w->setWindowFlags(FlagsOf(form));
  w->setAttribute(Qt::WA_QuitOnClose, false);  // the host decides when the program ends
  return w;
}

void SyncFormWindow(TControl& control, QWidget& w, TChange change, bool all) {
  auto& form = static_cast<TForm&>(control);
  if (all && w.windowFlags() != FlagsOf(form)) {
    const bool shown = w.isVisible();
    w.setWindowFlags(FlagsOf(form));
    if (shown) w.show();
  }
  if (all || change == TChange::Caption) w.setWindowTitle(Q(control.Caption()));
}

void DetachFormWindow(QWidget& widget) {
  if (auto* window = dynamic_cast<TFormWindow*>(&widget)) window->Detach();
}

}  // namespace qt

// The form's bounds given to its window: the client area placed and sized, and, where the window
// manager carries it out later, the reports on the way not taken for the user's.
void TQtBackend::PlaceWindow(TForm& form, QWidget& w) {
  if (FSyncing == &form) return;
  FFrames[&form] = FrameInsets(form);
  // The window reports our own changes back; those reports are not the user's doing.
  TForm* outer = FApplying;
  FApplying = &form;
  w.move(form.Left(), form.Top());
  if (Sizeable(form)) {
    const TRect area = WorkArea(), frame = FFrames[&form];
    w.setMinimumSize(std::min(form.MinClientWidth, area.Width() - frame.Left - frame.Right),
                     std::min(form.MinClientHeight, area.Height() - frame.Top - frame.Bottom));
    w.setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    w.resize(form.ClientWidth(), form.ClientHeight());
  } else {
    w.setFixedSize(form.ClientWidth(), form.ClientHeight());
  }
  FApplying = outer;
  if (w.isVisible() && FFrames[&form] != TRect{} && LateGeometry()) {
    const std::int64_t until = NowMs() + PlacingMs;
    FPlacing[&form] = {form.BoundsRect(), until};
    // Where the window is by then counts again, whatever it reported meanwhile.
    QTimer::singleShot(PlacingMs, Qt::PreciseTimer, FContext.get(), [this, f = &form, until] {
      auto it = FPlacing.find(f);
      if (it == FPlacing.end() || it->second.UntilMs != until) return;
      FPlacing.erase(it);
      WindowMoved(*f);
    });
  }
}

// --- showing, framing, moving -------------------------------------------------------------------

void TQtBackend::ShowForm(TForm& form, bool visible) {
  if (!visible) {
    if (auto it = FWidgets.find(&form); it != FWidgets.end()) it->second->hide();
    return;
  }
  SyncTree(form);
  QWidget* w = WidgetOf(form);
  SetTabOrder(form);
  LabelControls(form);
  InstallShortcuts(form);
  w->setWindowModality(form.Modal() ? Qt::ApplicationModal : Qt::NonModal);
  {
    // Showing may add a frame and move the client area; the frame goes where the form says.
    TForm* outer = FApplying;
    FApplying = &form;
    w->show();
    w->move(form.Left(), form.Top());
    FApplying = outer;
  }
  WindowResized(form);  // the form learns the frame's size
  KeepInWorkArea(form);
  w->raise();
  w->activateWindow();
  if (form.ActiveControl)
    if (QWidget* focus = WidgetOf(*form.ActiveControl)) focus->setFocus(Qt::OtherFocusReason);
}

TRect TQtBackend::FrameInsets(const TForm& form) {
  auto it = FWidgets.find(&form);
  if (it == FWidgets.end() || !it->second->isVisible()) return {};
  const QRect frame = it->second->frameGeometry(), client = it->second->geometry();
  return {client.left() - frame.left(), client.top() - frame.top(), frame.right() - client.right(),
          frame.bottom() - client.bottom()};
}

// A window manager frames a window only after it appears, and may frame it anew later (another
// theme, another manager). The size the form asked for stands: given as outer bounds, the client
// area is fitted into the new frame; given as a client size, the outer bounds grow around it. The
// frame stays at the form's place.
bool TQtBackend::FrameChanged(TForm& form) {
  if (!FWidgets[&form]->isVisible()) return false;  // a hidden window's frame is not known
  const TRect frame = FrameInsets(form);
  TRect& fitted = FFrames[&form];
  if (frame == fitted) return false;
  fitted = frame;
  if (form.KeepsClientSize()) form.SetClientSize(form.ClientWidth(), form.ClientHeight());
  else form.SetBounds(form.Left(), form.Top(), form.Width(), form.Height());
  Sync(form, *FWidgets[&form], TChange::Bounds);
  KeepInWorkArea(form);
  return true;
}

// A window larger than the work area would hide its far edge and the buttons there: a sizeable one
// is made as small as the work area, and every window is moved inside it as far as it fits (its
// top-left corner first, so the title bar stays within reach).
void TQtBackend::KeepInWorkArea(TForm& form) {
  const TRect area = WorkArea();
  int width = form.Width(), height = form.Height();
  if (Sizeable(form)) {
    // Before the manager has framed it, room is kept for a frame: a window as large as the screen
    // would be taken for a full-screen one and shown without its title bar and close box.
    const bool framed = FFrames[&form] != TRect{};
    width = std::min(width, area.Width() - (framed ? 0 : 16));
    height = std::min(height, area.Height() - (framed ? 0 : 40));
  }
  const int left = std::max(area.Left, std::min(form.Left(), area.Right - width));
  const int top = std::max(area.Top, std::min(form.Top(), area.Bottom - height));
  if (left == form.Left() && top == form.Top() && width == form.Width() && height == form.Height()) return;
  Application->RunHandler(&form, [&] { form.SetBounds(left, top, width, height); });
}

// A window manager carries out a framed window's move or resize later, and may report places it
// passed through on the way; those reports are not the user's doing.
bool TQtBackend::Placing(const TForm& form) {
  auto it = FPlacing.find(&form);
  if (it == FPlacing.end()) return false;
  const QRect frame = FWidgets[&form]->frameGeometry();
  const TRect& bounds = it->second.Bounds;
  const bool there = frame.x() == bounds.Left && frame.y() == bounds.Top && frame.width() == bounds.Width() &&
                     frame.height() == bounds.Height();
  if (!there && NowMs() < it->second.UntilMs) return true;
  FPlacing.erase(it);
  return false;
}

void TQtBackend::WindowMoved(TForm& form) {
  if (FSyncing == &form || FApplying == &form || !FWidgets.count(&form)) return;
  if (FWaiting) return AfterWait({&form, TLater::Geometry}, [this, &form] { WindowMoved(form); });
  if (FrameChanged(form) || Placing(form)) return;
  QWidget* w = FWidgets[&form];
  const QRect frame = w->frameGeometry();
  if (frame.x() == form.Left() && frame.y() == form.Top()) return WindowResized(form);
  Application->RunHandler(&form, [&] {
    TMessage moving;  // the window is being moved: the browser follows every step
    form.WMMoving(moving);
    FSyncing = &form;
    form.SetBounds(frame.x(), frame.y(), frame.width(), frame.height());  // reports the move
    FSyncing = nullptr;
  });
  FSyncing = nullptr;
}

void TQtBackend::WindowResized(TForm& form) {
  if (FSyncing == &form || FApplying == &form || !FWidgets.count(&form)) return;
  if (FWaiting) return AfterWait({&form, TLater::Geometry}, [this, &form] { WindowMoved(form); });
  if (FrameChanged(form) || Placing(form)) return;
  const QRect frame = FWidgets[&form]->frameGeometry();
  if (frame.width() == form.Width() && frame.height() == form.Height() &&
      FWidgets[&form]->width() == form.ClientWidth() && FWidgets[&form]->height() == form.ClientHeight())
    return;
  Application->RunHandler(&form, [&] {
    FSyncing = &form;
    form.SetBounds(frame.x(), frame.y(), frame.width(), frame.height());
    FSyncing = nullptr;
  });
  FSyncing = nullptr;
}

void TQtBackend::WindowCloseRequested(TForm& form) {
  if (FWaiting) return AfterWait({&form, TLater::Close}, [this, &form] { WindowCloseRequested(form); });
  Application->RunHandler(&form, [&] { form.Close(); });
}

TRect TQtBackend::WorkArea() {
  QScreen* screen = QGuiApplication::primaryScreen();
  if (!screen) return {0, 0, 1024, 768};
  const QRect r = screen->availableGeometry();
  return {r.left(), r.top(), r.left() + r.width(), r.top() + r.height()};
}

}  // namespace vcl
