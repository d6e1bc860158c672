// The widget kinds: for each kind of control, the Qt widget that mirrors it and what of the
// control that widget shows.
#include <QGroupBox>
#include <QIcon>
#include <QKeyEvent>
#include <QLabel>
#include <QLinearGradient>
#include <QPainter>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPushButton>

#include "platform/ui/qt/QtParts.h"

namespace vcl::qt {

namespace {

// The navigation header: a dark band with its caption.
class THeaderWidget : public QWidget {
public:
  using QWidget::QWidget;
  // Painted straight from this field, so a change shows only after a repaint, which SyncHeader
  // requests with update().
  QString Caption;

protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    QLinearGradient band(0, 0, 0, height());
    band.setColorAt(0, QColor(0x3C, 0x55, 0x7A));
    band.setColorAt(1, QColor(0x1F, 0x33, 0x52));
    p.fillRect(rect(), band);
    // Font and text colour come from the widget itself, so only the gradient's two colours are
    // fixed here.
    p.setFont(font());
    p.setPen(palette().color(QPalette::WindowText));
    // The caption keeps 8 pixels free at each side: in a header 200 wide it is drawn from x = 8
    // within a width of 184.
    p.drawText(rect().adjusted(8, 0, -8, 0), Qt::AlignLeft | Qt::AlignVCenter, Caption);
  }
};

// A push button that Return and Enter press too, as Space does.
class TButtonWidget : public QPushButton {
public:
  using QPushButton::QPushButton;

protected:
  // Return and Enter stop here instead of going on to the form's window and its KeyPressed.
  // animateClick() shows the button pressed and then emits clicked, so the control is reached
  // through the same connection as with a mouse click.
  void keyPressEvent(QKeyEvent* event) override {
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
      animateClick();
      return;
    }
    QPushButton::keyPressEvent(event);
  }
};

// Fits any widget class that can be built from its parent alone. It connects no signals, so
// nothing the user does to such a widget is passed to the control from here.
template <class W> QWidget* MakePlain(TQtBackend&, TControl&, QWidget* parent) { return new W(parent); }
void SyncNothing(TControl&, QWidget&, TChange, bool) {}
// True for a full sync or when exactly this aspect changed; the Sync functions use it to skip
// parts that are not affected.
bool Shows(TChange change, bool all, TChange what) { return all || change == what; }

QWidget* MakeButton(TQtBackend& backend, TControl&, QWidget* parent) {
  auto* b = new TButtonWidget(parent);
  b->setFocusPolicy(Qt::StrongFocus);
  b->setAutoDefault(false);
  // The control is looked up at each click rather than captured, so a click on a button that no
  // longer mirrors one does nothing. With the button as context, the connection ends with it.
  QObject::connect(b, &QPushButton::clicked, b, [&backend, b] {
    if (TControl* c = backend.ControlOf(b)) c->Click();
  });
  return b;
}

// The cast relies on the Kinds table pairing this function with TcxButton. The default flag and
// the glyph are read only in a full sync, the caption also on its own change.
void SyncButton(TControl& control, QWidget& w, TChange change, bool all) {
  auto& button = static_cast<TcxButton&>(control);
  auto& push = static_cast<QPushButton&>(w);
  if (all) {
    push.setDefault(button.Default);
    if (!button.Glyph().empty()) {
      push.setIcon(QIcon(QPixmap(button.Glyph().data())));
      push.setIconSize(QSize(16, 16));
    }
  }
  if (Shows(change, all, TChange::Caption)) push.setText(Q(control.Caption()));
}

QWidget* MakeMemo(TQtBackend& backend, TControl&, QWidget* parent) {
  auto* m = new QPlainTextEdit(parent);
  m->setTabChangesFocus(true);                     // Tab leaves the memo, so every control stays reachable by keyboard
  m->setContextMenuPolicy(Qt::CustomContextMenu);  // the editor's own entries, then the control's
  QObject::connect(m, &QWidget::customContextMenuRequested, m, [&backend, m](const QPoint& at) {
    if (TControl* c = backend.ControlOf(m)) backend.ShowContextMenu(*c, *m, at);
  });
  QObject::connect(m, &QPlainTextEdit::textChanged, m, [&backend, m] {
    // dynamic_cast gives null for a null ControlOf result too, so edits to an unmapped editor are
    // dropped.
    if (auto* memo = dynamic_cast<TcxMemo*>(backend.ControlOf(m))) memo->UserEdited(m->toPlainText().toStdString());
  });
  return m;
}

void SyncMemo(TControl& control, QWidget& w, TChange change, bool all) {
  auto& memo = static_cast<TcxMemo&>(control);
  auto& edit = static_cast<QPlainTextEdit&>(w);
  if (all) {
    // Wrapping follows from the horizontal bar: ssVertical shows only the vertical bar and wraps
    // at the widget's width, while ssBoth shows both and leaves long lines unwrapped.
    const bool vertical = memo.ScrollBars == TScrollStyle::ssVertical || memo.ScrollBars == TScrollStyle::ssBoth;
    const bool horizontal = memo.ScrollBars == TScrollStyle::ssHorizontal || memo.ScrollBars == TScrollStyle::ssBoth;
    edit.setVerticalScrollBarPolicy(vertical ? Qt::ScrollBarAlwaysOn : Qt::ScrollBarAlwaysOff);
    edit.setHorizontalScrollBarPolicy(horizontal ? Qt::ScrollBarAlwaysOn : Qt::ScrollBarAlwaysOff);
    edit.setLineWrapMode(horizontal ? QPlainTextEdit::NoWrap : QPlainTextEdit::WidgetWidth);
  }
  // Text that already matches is left alone, because setPlainText() would reset the cursor and the
  // undo history, for instance when the user's own typing comes back as a Text change.
  if (Shows(change, all, TChange::Text) && edit.toPlainText() != Q(memo.Text())) {
    QSignalBlocker quiet(&edit);  // the text came from the module, not from the user
    edit.setPlainText(Q(memo.Text()));
  }
}

void SyncLabel(TControl& control, QWidget& w, TChange change, bool all) {
  auto& label = static_cast<QLabel&>(w);
  if (all) {
    // Whatever is neither right-justified nor centred falls to the left.
    const Qt::Alignment h = control.Alignment == TAlignment::taRightJustify ? Qt::AlignRight
                            : control.Alignment == TAlignment::taCenter     ? Qt::AlignHCenter
                                                                            : Qt::AlignLeft;
    label.setAlignment(h | Qt::AlignTop);
  }
  if (Shows(change, all, TChange::Caption)) label.setText(Q(control.Caption()));
}

void SyncGroupBox(TControl& control, QWidget& w, TChange change, bool all) {
  if (Shows(change, all, TChange::Caption)) static_cast<QGroupBox&>(w).setTitle(Q(control.Caption()));
}

void SyncHeader(TControl& control, QWidget& w, TChange change, bool all) {
  if (!Shows(change, all, TChange::Caption)) return;
  auto& header = static_cast<THeaderWidget&>(w);
  header.Caption = Q(control.Caption());
  header.update();
}

// Bevels are applied only in a full sync. Either bevel is enough for a frame, but the outer one
// alone decides between sunken and raised: an outer bvLowered gives a sunken panel one pixel wide.
void SyncPanel(TControl& control, QWidget& w, TChange, bool all) {
  if (!all) return;
  auto& panel = static_cast<TPanel&>(control);
  auto& frame = static_cast<QFrame&>(w);
  const bool bevel = panel.BevelInner != TBevelCut::bvNone || panel.BevelOuter != TBevelCut::bvNone;
  const bool lowered = panel.BevelOuter == TBevelCut::bvLowered;
  frame.setFrameStyle(bevel ? QFrame::Panel | (lowered ? QFrame::Sunken : QFrame::Raised) : QFrame::NoFrame);
  frame.setLineWidth(1);
}

// Matches derived classes as well, which is why the order of the Kinds table matters.
template <class T> bool Is(const TControl& control) { return dynamic_cast<const T*>(&control) != nullptr; }

struct TKindEntry {
  bool (*Is)(const TControl&);
  TWidgetKind Kind;
};
// Most specific first: a control is mirrored as the first kind it is.
const TKindEntry Kinds[] = {
    {Is<TForm>, {MakeFormWindow, SyncFormWindow, true}},
    {Is<TcxButton>, {MakeButton, SyncButton}},
    {Is<TcxMemo>, {MakeMemo, SyncMemo}},
    {Is<TLabel>, {MakePlain<QLabel>, SyncLabel}},
    {Is<TcxGroupBox>, {MakePlain<QGroupBox>, SyncGroupBox}},
    {Is<TJvNavPanelHeader>, {MakePlain<THeaderWidget>, SyncHeader}},
    {Is<TPanel>, {MakePlain<QFrame>, SyncPanel, true}},
};
// The fallback has a real Sync function that does nothing, so callers need no null check.
const TWidgetKind Plain{MakePlain<QWidget>, SyncNothing};

}  // namespace

// The result refers to a constant with static lifetime, so it may be kept after the control is
// gone.
const TWidgetKind& WidgetKind(const TControl& control) {
  for (const TKindEntry& entry : Kinds)
    if (entry.Is(control)) return entry.Kind;
  return Plain;
}

}  // namespace vcl::qt
