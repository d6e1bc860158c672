#include "platform/ui/qt/QtBackend.h"

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QCloseEvent>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QFontDatabase>
#include <QFrame>
#include <QGroupBox>
#include <QIcon>
#include <QKeyEvent>
#include <QLabel>
#include <QLinearGradient>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QShortcut>
#include <QTimer>
#include <QtGui/qguiapplication_platform.h>

#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <stdexcept>

namespace vcl {

namespace {

QString Q(const std::string& s) { return QString::fromStdString(s); }
QColor ToQColor(TColor c) { return QColor(c & 0xFF, (c >> 8) & 0xFF, (c >> 16) & 0xFF); }

QFont ToQFont(const TFont& f) {
  QFont font(Q(f.Name));
  font.setPixelSize(std::max(1, f.Height));
  font.setBold(f.Bold);
  return font;
}

// The window of a form. Closing, moving and resizing by the user go to the platform, which decides.
// The platform's key for a Qt key event, or none.
TShortCut ToShortCut(int key, Qt::KeyboardModifiers modifiers) {
  TShortCut s;
  if (key == Qt::Key_Return || key == Qt::Key_Enter) s.Key = KeyReturn;
  else if (key == Qt::Key_Escape) s.Key = KeyEscape;
  else if (key >= Qt::Key_F1 && key <= Qt::Key_F24) s.Key = KeyF1 + (key - Qt::Key_F1);
  else if ((key >= Qt::Key_A && key <= Qt::Key_Z) || (key >= Qt::Key_0 && key <= Qt::Key_9)) s.Key = key;  // same codes
  if (modifiers & Qt::ControlModifier) s.Shift |= ssCtrl;
  if (modifiers & Qt::AltModifier) s.Shift |= ssAlt;
  if (modifiers & Qt::ShiftModifier) s.Shift |= ssShift;
  return s;
}

QKeySequence ToKeySequence(TShortCut s) {
  int key = s.Key == KeyReturn ? Qt::Key_Return
            : s.Key == KeyEscape ? Qt::Key_Escape
            : s.Key >= KeyF1 && s.Key < KeyF1 + 24 ? Qt::Key_F1 + (s.Key - KeyF1)
                                                   : s.Key;
  if (s.Shift & ssCtrl) key |= Qt::ControlModifier;
  if (s.Shift & ssAlt) key |= Qt::AltModifier;
  if (s.Shift & ssShift) key |= Qt::ShiftModifier;
  return QKeySequence(key);
}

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

// The navigation header: a dark band with its caption.
class THeaderWidget : public QWidget {
public:
  using QWidget::QWidget;
  QString Caption;

protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    QLinearGradient band(0, 0, 0, height());
    band.setColorAt(0, QColor(0x3C, 0x55, 0x7A));
    band.setColorAt(1, QColor(0x1F, 0x33, 0x52));
    p.fillRect(rect(), band);
    p.setFont(font());
    p.setPen(palette().color(QPalette::WindowText));
    p.drawText(rect().adjusted(8, 0, -8, 0), Qt::AlignLeft | Qt::AlignVCenter, Caption);
  }
};

// A push button that Return and Enter press too, as Space does.
class TButtonWidget : public QPushButton {
public:
  using QPushButton::QPushButton;

protected:
  void keyPressEvent(QKeyEvent* event) override {
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
      animateClick();
      return;
    }
    QPushButton::keyPressEvent(event);
  }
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
      if (form.BorderIcons & biMinimize) flags |= Qt::WindowMinimizeButtonHint;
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

QMessageBox::Icon IconOf(TMsgDlgType type) {
  switch (type) {
    case TMsgDlgType::mtWarning: return QMessageBox::Warning;
    case TMsgDlgType::mtError: return QMessageBox::Critical;
    case TMsgDlgType::mtInformation: return QMessageBox::Information;
    case TMsgDlgType::mtConfirmation: return QMessageBox::Question;
    default: return QMessageBox::NoIcon;
  }
}

QString TitleOf(TMsgDlgType type) {
  switch (type) {
    case TMsgDlgType::mtWarning: return QStringLiteral("Warning");
    case TMsgDlgType::mtError: return QStringLiteral("Error");
    case TMsgDlgType::mtInformation: return QStringLiteral("Information");
    case TMsgDlgType::mtConfirmation: return QStringLiteral("Confirm");
    default: return Application && !Application->Title.empty() ? Q(Application->Title) : QString();
  }
}

struct TButtonMap {
  TMsgDlgBtn Button;
  QMessageBox::StandardButton Qt;
  TModalResult Result;
};
constexpr TButtonMap ButtonMap[] = {
    {mbYes, QMessageBox::Yes, mrYes},         {mbNo, QMessageBox::No, mrNo},
    {mbOK, QMessageBox::Ok, mrOk},            {mbCancel, QMessageBox::Cancel, mrCancel},
    {mbAbort, QMessageBox::Abort, mrAbort},   {mbRetry, QMessageBox::Retry, mrRetry},
    {mbIgnore, QMessageBox::Ignore, mrIgnore},
};

// Where Tahoma is missing, a font that has both Latin and Thai letters stands in for it.
void SubstituteTahoma() {
  const QStringList families = QFontDatabase::families();
  if (families.contains(QStringLiteral("Tahoma"), Qt::CaseInsensitive)) return;
  QStringList stand_ins;
  for (const char* f : {"Loma", "Garuda", "Norasi", "Tlwg Typo", "DejaVu Sans"})
    if (families.contains(QString::fromLatin1(f), Qt::CaseInsensitive)) stand_ins << QString::fromLatin1(f);
  if (!stand_ins.isEmpty()) QFont::insertSubstitutions(QStringLiteral("Tahoma"), stand_ins);
}

// Siblings in the order the Tab key visits them: by tab order where set, otherwise top to bottom,
// then left to right.
std::vector<TControl*> TabSorted(const TWinControl& container) {
  std::vector<TControl*> children = container.Controls();
  std::stable_sort(children.begin(), children.end(), [](const TControl* a, const TControl* b) {
    const int ta = a->TabOrder < 0 ? INT32_MAX : a->TabOrder, tb = b->TabOrder < 0 ? INT32_MAX : b->TabOrder;
    if (ta != tb) return ta < tb;
    if (a->Top() != b->Top()) return a->Top() < b->Top();
    return a->Left() < b->Left();
  });
  return children;
}

}  // namespace

TQtBackend& QtBackend() {
  auto* qt = dynamic_cast<TQtBackend*>(&Backend());
  if (!qt) throw std::logic_error("the Qt backend is not running");
  return *qt;
}

TQtBackend::TQtBackend() : FContext(std::make_unique<QObject>()) {
  if (!qobject_cast<QApplication*>(QCoreApplication::instance()))
    throw std::logic_error("the Qt backend needs a QApplication, created before the platform starts");
  SubstituteTahoma();
}

TQtBackend::~TQtBackend() {
  for (auto& [timer, q] : FTimers) delete q;
  FTimers.clear();
  // Forms still mirrored were destroyed by the platform's shut-down; their windows go with us.
  std::vector<QWidget*> windows;
  for (auto& [control, widget] : FWidgets)
    if (widget->isWindow()) windows.push_back(widget);
  for (QWidget* w : windows) {
    Forget(w);
    delete w;
  }
}

// --- the mirror ---------------------------------------------------------------------------------

TControl* TQtBackend::ControlOf(const QWidget* widget) const {
  auto it = FControls.find(widget);
  return it == FControls.end() ? nullptr : it->second;
}

QWidget* TQtBackend::WidgetOf(TControl& control) {
  if (auto it = FWidgets.find(&control); it != FWidgets.end()) return it->second;
  QWidget* parent = nullptr;
  if (!dynamic_cast<TForm*>(&control)) {
    if (!control.Parent()) return nullptr;
    parent = WidgetOf(*control.Parent());
    if (!parent) return nullptr;
    // Making the parent made its children too; a second widget would lie over the first one.
    if (auto it = FWidgets.find(&control); it != FWidgets.end()) return it->second;
  }
  return Make(control, parent);
}

QWidget* TQtBackend::Make(TControl& control, QWidget* parent) {
  QWidget* w = nullptr;
  if (auto* form = dynamic_cast<TForm*>(&control)) {
    w = new TFormWindow(*this, *form);
    w->setWindowFlags(FlagsOf(*form));
    w->setAttribute(Qt::WA_QuitOnClose, false);  // the host decides when the program ends
  } else if (dynamic_cast<TcxButton*>(&control)) {
    auto* b = new TButtonWidget(parent);
    b->setFocusPolicy(Qt::StrongFocus);
    b->setAutoDefault(false);
    QObject::connect(b, &QPushButton::clicked, b, [this, b] {
      if (TControl* c = ControlOf(b)) c->Click();
    });
    w = b;
  } else if (dynamic_cast<TcxMemo*>(&control)) {
    auto* m = new QPlainTextEdit(parent);
    m->setTabChangesFocus(true);  // Tab leaves the memo, so every control stays reachable by keyboard
    m->setContextMenuPolicy(Qt::CustomContextMenu);  // the editor's own entries, then the control's
    QObject::connect(m, &QWidget::customContextMenuRequested, m, [this, m](const QPoint& at) {
      if (TControl* c = ControlOf(m)) ShowContextMenu(*c, *m, at);
    });
    QObject::connect(m, &QPlainTextEdit::textChanged, m, [this, m] {
      if (auto* memo = dynamic_cast<TcxMemo*>(ControlOf(m))) memo->UserEdited(m->toPlainText().toStdString());
    });
    w = m;
  } else if (dynamic_cast<TLabel*>(&control)) {
    w = new QLabel(parent);
  } else if (dynamic_cast<TcxGroupBox*>(&control)) {
    w = new QGroupBox(parent);
  } else if (dynamic_cast<TJvNavPanelHeader*>(&control)) {
    w = new THeaderWidget(parent);
  } else if (dynamic_cast<TPanel*>(&control)) {
    w = new QFrame(parent);
  } else {
    w = new QWidget(parent);
  }
  w->setObjectName(Q(control.Name));
  FWidgets[&control] = w;
  FControls[w] = &control;
  Sync(control, *w, TChange::Created);
  if (auto* container = dynamic_cast<TWinControl*>(&control))
    for (TControl* child : container->Controls()) WidgetOf(*child);
  return w;
}

void TQtBackend::SyncTree(TControl& control) {
  QWidget* w = WidgetOf(control);
  if (!w) return;
  Sync(control, *w, TChange::Created);
  if (auto* container = dynamic_cast<TWinControl*>(&control))
    for (TControl* child : container->Controls()) SyncTree(*child);
}

void TQtBackend::Sync(TControl& control, QWidget& w, TChange change) {
  const bool all = change == TChange::Created || change == TChange::Style;
  auto* form = dynamic_cast<TForm*>(&control);
  const QString caption = Q(control.Caption());

  if (all) {
    w.setFont(ToQFont(control.Font));
    QPalette palette = w.palette();
    palette.setColor(QPalette::WindowText, ToQColor(control.Font.Color));
    if (form || dynamic_cast<TPanel*>(&control)) {
      palette.setColor(QPalette::Window, ToQColor(control.Color));
      w.setAutoFillBackground(true);
    }
    w.setPalette(palette);
    if (form && w.windowFlags() != FlagsOf(*form)) {
      const bool shown = w.isVisible();
      w.setWindowFlags(FlagsOf(*form));
      if (shown) w.show();
    }
    if (auto* label = qobject_cast<QLabel*>(&w)) {
      Qt::Alignment h = control.Alignment == TAlignment::taRightJustify ? Qt::AlignRight
                        : control.Alignment == TAlignment::taCenter    ? Qt::AlignHCenter
                                                                       : Qt::AlignLeft;
      label->setAlignment(h | Qt::AlignTop);
    }
    w.setToolTip(Q(control.Hint));
    if (auto* button = dynamic_cast<TcxButton*>(&control)) static_cast<QPushButton&>(w).setDefault(button->Default);
    if (auto* memo = dynamic_cast<TcxMemo*>(&control)) {
      auto* edit = static_cast<QPlainTextEdit*>(&w);
      const bool vertical = memo->ScrollBars == TScrollStyle::ssVertical || memo->ScrollBars == TScrollStyle::ssBoth;
      const bool horizontal =
          memo->ScrollBars == TScrollStyle::ssHorizontal || memo->ScrollBars == TScrollStyle::ssBoth;
      edit->setVerticalScrollBarPolicy(vertical ? Qt::ScrollBarAlwaysOn : Qt::ScrollBarAlwaysOff);
      edit->setHorizontalScrollBarPolicy(horizontal ? Qt::ScrollBarAlwaysOn : Qt::ScrollBarAlwaysOff);
      edit->setLineWrapMode(horizontal ? QPlainTextEdit::NoWrap : QPlainTextEdit::WidgetWidth);
    }
    if (auto* button = dynamic_cast<TcxButton*>(&control); button && !button->Glyph().empty()) {
      auto* push = static_cast<QPushButton*>(&w);
      push->setIcon(QIcon(QPixmap(button->Glyph().data())));
      push->setIconSize(QSize(16, 16));
    }
    if (auto* panel = dynamic_cast<TPanel*>(&control)) {
      auto* frame = static_cast<QFrame*>(&w);
      const bool bevel = panel->BevelInner != TBevelCut::bvNone || panel->BevelOuter != TBevelCut::bvNone;
      const bool lowered = panel->BevelOuter == TBevelCut::bvLowered;
      frame->setFrameStyle(bevel ? QFrame::Panel | (lowered ? QFrame::Sunken : QFrame::Raised) : QFrame::NoFrame);
      frame->setLineWidth(1);
    }
  }
  if (all || change == TChange::Caption) {
    if (form) w.setWindowTitle(caption);
    else if (auto* b = qobject_cast<QPushButton*>(&w)) b->setText(caption);
    else if (auto* l = qobject_cast<QLabel*>(&w)) l->setText(caption);
    else if (auto* g = qobject_cast<QGroupBox*>(&w)) g->setTitle(caption);
    else if (auto* h = dynamic_cast<THeaderWidget*>(&w)) {
      h->Caption = caption;
      h->update();
    }
    if (!caption.isEmpty()) w.setAccessibleName(caption);
    else if (w.accessibleName().isEmpty()) w.setAccessibleName(Q(control.Name));
  }
  if (all || change == TChange::Text) {
    if (auto* memo = dynamic_cast<TcxMemo*>(&control)) {
      auto* edit = static_cast<QPlainTextEdit*>(&w);
      if (edit->toPlainText() != Q(memo->Text())) {
        QSignalBlocker quiet(edit);  // the text came from the module, not from the user
        edit->setPlainText(Q(memo->Text()));
      }
    }
  }
  if (all || change == TChange::Enabled) w.setEnabled(control.Enabled());
  if ((all || change == TChange::Visible) && !form) w.setVisible(control.Visible());
  if (all || change == TChange::Bounds) {
    if (form) {
      if (FSyncing != form) {
        FFrames[form] = FrameInsets(*form);
        // The window reports our own changes back; those reports are not the user's doing.
        TForm* outer = FApplying;
        FApplying = form;
        w.move(form->Left(), form->Top());
        if (Sizeable(*form)) {
          w.setMinimumSize(0, 0);
          w.setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
          w.resize(form->ClientWidth(), form->ClientHeight());
        } else {
          w.setFixedSize(form->ClientWidth(), form->ClientHeight());
        }
        FApplying = outer;
        if (w.isVisible() && FFrames[form] != TRect{} && LateGeometry()) {
          const std::int64_t until = NowMs() + PlacingMs;
          FPlacing[form] = {form->BoundsRect(), until};
          // Where the window is by then counts again, whatever it reported meanwhile.
          QTimer::singleShot(PlacingMs, Qt::PreciseTimer, FContext.get(), [this, form, until] {
            auto it = FPlacing.find(form);
            if (it == FPlacing.end() || it->second.UntilMs != until) return;
            FPlacing.erase(it);
            WindowMoved(*form);
          });
        }
      }
    } else {
      w.setGeometry(control.Left(), control.Top(), control.Width(), control.Height());
    }
  }
}

void TQtBackend::Forget(QWidget* widget) {
  QList<QWidget*> gone = widget->findChildren<QWidget*>();
  gone.prepend(widget);
  for (QWidget* w : gone) {
    auto it = FControls.find(w);
    if (it == FControls.end()) continue;
    FFrames.erase(it->second);
    FPlacing.erase(it->second);
    FWidgets.erase(it->second);
    FControls.erase(it);
  }
  if (auto* window = dynamic_cast<TFormWindow*>(widget)) window->Detach();
}

void TQtBackend::ControlChanged(TControl& control, TChange change) {
  auto it = FWidgets.find(&control);
  if (change == TChange::Destroying) {
    if (it == FWidgets.end()) return;
    QWidget* w = it->second;
    Forget(w);
    w->hide();
    w->deleteLater();  // Qt may still be delivering an event to it
    return;
  }
  if (it != FWidgets.end()) {
    Sync(control, *it->second, change);
    return;
  }
  // A control placed after its form got a window joins the mirror now.
  if (TForm* form = control.OwnerForm(); form && form != &control && FWidgets.count(form)) WidgetOf(control);
}

void TQtBackend::SetTabOrder(TForm& form) {
  std::vector<QWidget*> chain;
  auto walk = [&](auto&& self, const TWinControl& container) -> void {
    for (TControl* child : TabSorted(container)) {
      auto it = FWidgets.find(child);
      if (it == FWidgets.end()) continue;
      if (it->second->focusPolicy() & Qt::TabFocus) chain.push_back(it->second);
      if (auto* inner = dynamic_cast<TWinControl*>(child); inner && !dynamic_cast<TcxMemo*>(child)) self(self, *inner);
    }
  };
  walk(walk, form);
  for (std::size_t i = 1; i < chain.size(); ++i) QWidget::setTabOrder(chain[i - 1], chain[i]);
}

// A label just left of a control on the same line names it, for the keyboard and for screen readers.
// The first such label wins: a later one beside it (a status mark) does not rename the control.
void TQtBackend::LabelControls(TWinControl& container) {
  std::set<const TControl*> named;
  for (TControl* child : container.Controls()) {
    if (auto* inner = dynamic_cast<TWinControl*>(child)) LabelControls(*inner);
    auto* label = dynamic_cast<TLabel*>(child);
    if (!label || label->Caption().empty() || !label->Visible()) continue;  // a hidden label names nothing
    const int middle = label->Top() + label->Height() / 2, right = label->Left() + label->Width();
    for (TControl* other : container.Controls()) {
      if (other == label || dynamic_cast<TLabel*>(other) || named.count(other)) continue;
      if (other->Left() < right - 4 || other->Left() > right + 24) continue;
      if (middle < other->Top() || middle > other->Top() + other->Height()) continue;
      auto lw = FWidgets.find(label), ow = FWidgets.find(other);
      if (lw == FWidgets.end() || ow == FWidgets.end()) continue;
      if (auto* ql = qobject_cast<QLabel*>(lw->second)) ql->setBuddy(ow->second);
      ow->second->setAccessibleName(Q(label->Caption()));
      named.insert(other);
      break;
    }
  }
}

// --- forms --------------------------------------------------------------------------------------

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
  if (form.KeepsClientSize())
    form.SetClientSize(form.ClientWidth(), form.ClientHeight());
  else
    form.SetBounds(form.Left(), form.Top(), form.Width(), form.Height());
  Sync(form, *FWidgets[&form], TChange::Bounds);
  return true;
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

// The keys that must reach the form wherever the focus is (a memo or the browser would take them
// otherwise): the buttons' shortcuts, Escape for a cancel button, the context menus' shortcuts.
void TQtBackend::InstallShortcuts(TForm& form) {
  QWidget* window = WidgetOf(form);
  for (QShortcut* old : window->findChildren<QShortcut*>(QStringLiteral("form-shortcut"), Qt::FindDirectChildrenOnly))
    delete old;
  std::vector<TShortCut> keys;
  auto add = [&](TShortCut key) {
    if (key && std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(key);
  };
  auto walk = [&](auto&& self, const TComponent& owner) -> void {
    for (TComponent* c : owner.Components()) {
      if (auto* b = dynamic_cast<TcxButton*>(c)) {
        add(b->ShortCut);
        if (b->Cancel) add({KeyEscape, 0});
      }
      if (auto* menu = dynamic_cast<TPopupMenu*>(c))
        for (const TMenuItem& item : menu->Items) add(item.ShortCut);
      self(self, *c);
    }
  };
  walk(walk, form);
  for (TShortCut key : keys) {
    auto* shortcut = new QShortcut(ToKeySequence(key), window);
    shortcut->setObjectName(QStringLiteral("form-shortcut"));
    shortcut->setContext(Qt::WindowShortcut);
    QObject::connect(shortcut, &QShortcut::activated, window, [this, &form, key] { KeyPressed(form, key); });
  }
}

bool TQtBackend::KeyPressed(TForm& form, TShortCut key) {
  if (!key || FWaiting || !FWidgets.count(&form)) return false;  // no module code runs during a wait
  TControl* focused = nullptr;
  for (QWidget* w = QApplication::focusWidget(); w && !focused; w = w->parentWidget()) focused = ControlOf(w);
  bool taken = false;
  Application->RunHandler(&form, [&] { taken = form.IsShortCut(key, focused); });
  return taken;
}

void TQtBackend::ShowContextMenu(TControl& control, QWidget& widget, const QPoint& at) {
  auto* edit = qobject_cast<QPlainTextEdit*>(&widget);
  QMenu* menu = edit ? edit->createStandardContextMenu() : new QMenu(&widget);
  if (TPopupMenu* popup = control.PopupMenu) {
    if (!menu->isEmpty()) menu->addSeparator();
    for (std::size_t i = 0; i < popup->Items.size(); ++i) {
      const TMenuItem& item = popup->Items[i];
      QAction* action = menu->addAction(Q(item.Caption));
      action->setShortcut(ToKeySequence(item.ShortCut));  // shown; the form's shortcut does the work
      action->setShortcutVisibleInContextMenu(true);
      action->setEnabled(item.Enabled);
      QPointer<QWidget> alive(&widget);
      QObject::connect(action, &QAction::triggered, &widget, [this, alive, popup, i] {
        if (!alive || !ControlOf(alive) || i >= popup->Items.size() || !popup->Items[i].OnClick) return;
        TForm* form = ControlOf(alive)->OwnerForm();
        Application->RunHandler(form, [&] { popup->Items[i].OnClick(popup); });
      });
    }
  }
  menu->setAttribute(Qt::WA_DeleteOnClose);
  menu->popup(widget.mapToGlobal(at));
}

void TQtBackend::WindowCloseRequested(TForm& form) {
  if (FWaiting) return AfterWait({&form, TLater::Close}, [this, &form] { WindowCloseRequested(form); });
  Application->RunHandler(&form, [&] { form.Close(); });
}

TModalResult TQtBackend::RunModal(TForm& form) {
  QEventLoop loop;
  // The loop ends once every pending event has run and the form has a modal result.
  auto check = QObject::connect(QAbstractEventDispatcher::instance(), &QAbstractEventDispatcher::aboutToBlock, &loop,
                                [&] {
                                  if (form.ModalResult() != mrNone) loop.quit();
                                });
  for (;;) {
    if (form.ModalResult() == mrNone) loop.exec();
    if (form.CloseModal()) break;
  }
  QObject::disconnect(check);
  return form.ModalResult();
}

// --- the message loop, timers, time -------------------------------------------------------------

void TQtBackend::ProcessMessages() {
  QCoreApplication::processEvents(QEventLoop::AllEvents);
  if (Application) Application->DispatchPosted();
}

void TQtBackend::DispatchSoon(int delayMs) {
  QTimer::singleShot(delayMs, FContext.get(), [this] {
    FDispatchQueued = false;
    if (!Application) return;
    if (FWaiting) return AfterWait({&FDispatchQueued, TLater::Posted}, [this] { Posted(); });
    Application->DispatchPosted();
    // What waits for a form's own code to return is tried again a little later.
    if (Application->HasPosted() && !FDispatchQueued) {
      FDispatchQueued = true;
      DispatchSoon(20);
    }
  });
}

void TQtBackend::Posted() {
  if (FDispatchQueued) return;
  FDispatchQueued = true;
  DispatchSoon(0);
}

void TQtBackend::TimerChanged(TTimer& timer) {
  if (timer.Enabled() && timer.Interval() > 0) {
    QTimer*& q = FTimers[&timer];
    if (!q) {
      q = new QTimer(FContext.get());
      q->setTimerType(Qt::PreciseTimer);  // never earlier than the interval
      QObject::connect(q, &QTimer::timeout, q, [this, t = &timer] {
        if (!FTimers.count(t)) return;
        // A tick that falls due during a wait comes once, after it, as a due timer does.
        if (FWaiting) return AfterWait({t, TLater::Tick}, [this, t] {
          if (FTimers.count(t)) t->Tick();
        });
        t->Tick();
      });
    }
    q->start(timer.Interval());  // (re)starts: a new interval counts from now
    return;
  }
  if (auto it = FTimers.find(&timer); it != FTimers.end()) {
    it->second->stop();
    it->second->deleteLater();  // its own tick may be running
    FTimers.erase(it);
  }
}

// A blocking wait of the module's. The calling code goes on only when the time is up, and none of
// the module's code runs meanwhile: timer ticks, posted messages and what the window system asks of
// the forms (moves, closes) are kept for afterwards, and user input stays queued until the event
// loop next runs without this wait. The windows are painted and the embedded browser's pages live
// on, so the program never looks hung.
void TQtBackend::Sleep(int milliseconds) {
  if (milliseconds <= 0) return;
  QDeadlineTimer deadline(milliseconds, Qt::PreciseTimer);
  QEventLoop loop;
  QTimer end;
  end.setSingleShot(true);
  end.setTimerType(Qt::PreciseTimer);
  QObject::connect(&end, &QTimer::timeout, &loop, &QEventLoop::quit);
  ++FWaiting;
  while (!deadline.hasExpired()) {
    end.start(static_cast<int>(std::max<qint64>(1, deadline.remainingTime())));
    loop.exec(QEventLoop::ExcludeUserInputEvents);
  }
  --FWaiting;
  if (!FWaiting && !FAfterWait.empty()) QTimer::singleShot(0, FContext.get(), [this] { RunAfterWait(); });
}

void TQtBackend::AfterWait(TLater what, std::function<void()> action) {
  for (const auto& [kept, _] : FAfterWait)
    if (kept.Target == what.Target && kept.Kind == what.Kind) return;  // once, however often it came
  FAfterWait.emplace_back(what, std::move(action));
}

void TQtBackend::RunAfterWait() {
  if (FWaiting) return;  // the next wait's end comes back here
  auto actions = std::move(FAfterWait);
  FAfterWait.clear();
  for (auto& [what, action] : actions) {
    // A form freed since is gone from the mirror; what was asked of it lapses.
    if ((what.Kind == TLater::Geometry || what.Kind == TLater::Close) &&
        !FWidgets.count(static_cast<const TControl*>(what.Target)))
      continue;
    action();
  }
}

std::int64_t TQtBackend::NowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

TRect TQtBackend::WorkArea() {
  QScreen* screen = QGuiApplication::primaryScreen();
  if (!screen) return {0, 0, 1024, 768};
  const QRect r = screen->availableGeometry();
  return {r.left(), r.top(), r.left() + r.width(), r.top() + r.height()};
}

void TQtBackend::BusyCursor(bool busy) {
  if (busy)
    QApplication::setOverrideCursor(Qt::WaitCursor);
  else
    QApplication::restoreOverrideCursor();
}

// --- dialogs and errors -------------------------------------------------------------------------

TModalResult TQtBackend::MessageDlg(const std::string& text, TMsgDlgType type, TMsgDlgButtons buttons, int,
                                    TMsgDlgBtn defaultButton) {
  QWidget* parent = QApplication::activeModalWidget();
  if (!parent) parent = QApplication::activeWindow();
  QMessageBox::StandardButtons qtButtons;
  for (const auto& m : ButtonMap)
    if (buttons & m.Button) qtButtons |= m.Qt;
  if (!qtButtons) qtButtons = QMessageBox::Ok;
  // On the heap: a window freed while the dialog is open (a timer's close) takes the dialog with it.
  QPointer<QMessageBox> box = new QMessageBox(IconOf(type), TitleOf(type), Q(text), qtButtons, parent);
  box->setWindowFlag(Qt::WindowStaysOnTopHint);  // above the always-on-top recording window
  box->setTextInteractionFlags(Qt::TextSelectableByMouse);
  for (const auto& m : ButtonMap)
    if (m.Button == defaultButton && (buttons & m.Button)) box->setDefaultButton(m.Qt);
  const bool busy = QApplication::overrideCursor() != nullptr;
  if (busy) QApplication::setOverrideCursor(Qt::ArrowCursor);  // the user is asked: not busy now
  if (DialogOpened) QTimer::singleShot(0, box, [this, box] { DialogOpened(*box); });
  const int pressed = box->exec();
  delete box.data();
  if (busy) QApplication::restoreOverrideCursor();
  TModalResult answer = (buttons & mbCancel) ? mrCancel : (buttons & mbNo) ? mrNo : mrOk;  // the close box
  for (const auto& m : ButtonMap)
    if (pressed == m.Qt) answer = m.Result;
  Dialogs.push_back({type, text, answer});
  return answer;
}

void TQtBackend::UnhandledException(TObject*, const std::string& message) {
  UnhandledErrors.push_back(message);
  std::fprintf(stderr, "unhandled error: %s\n", message.c_str());
  if (ShowUnhandledErrors) MessageDlg(message, TMsgDlgType::mtError, mbOK, 0, TMsgDlgBtn(0));
}

}  // namespace vcl
