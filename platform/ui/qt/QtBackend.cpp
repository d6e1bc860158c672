// The mirror: each control a widget of its kind (QtWidgetKinds.cpp), kept up with the control's
// changes, and the keyboard's ways through a form. The forms' windows are in QtWindows.cpp, the
// loops, timers, waits and dialogs in QtLoop.cpp.
#include "platform/ui/qt/QtBackend.h"

#include <QAction>
#include <QApplication>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QLabel>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPointer>
#include <QShortcut>
#include <QTimer>

#include <algorithm>
#include <cstdint>
#include <set>
#include <stdexcept>

#include "platform/ui/qt/QtParts.h"

namespace vcl {

namespace qt {

QColor ToQColor(TColor c) { return QColor(c & 0xFF, (c >> 8) & 0xFF, (c >> 16) & 0xFF); }

QFont ToQFont(const TFont& f) {
  QFont font(Q(f.Name));
  font.setPixelSize(std::max(1, f.Height));
  font.setBold(f.Bold);
  return font;
}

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
  int key = s.Key == KeyReturn                     ? Qt::Key_Return
            : s.Key == KeyEscape                   ? Qt::Key_Escape
            : s.Key >= KeyF1 && s.Key < KeyF1 + 24 ? Qt::Key_F1 + (s.Key - KeyF1)
                                                   : s.Key;
  if (s.Shift & ssCtrl) key |= Qt::ControlModifier;
  if (s.Shift & ssAlt) key |= Qt::AltModifier;
  if (s.Shift & ssShift) key |= Qt::ShiftModifier;
  return QKeySequence(key);
}

}  // namespace qt

using qt::Q;
using qt::ToKeySequence;

namespace {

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
  const qt::TWidgetKind& kind = qt::WidgetKind(control);
  QWidget* w = kind.Make(*this, control, parent);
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
  const qt::TWidgetKind& kind = qt::WidgetKind(control);
  auto* form = dynamic_cast<TForm*>(&control);

  if (all) {
    w.setFont(qt::ToQFont(control.Font));
    QPalette palette = w.palette();
    palette.setColor(QPalette::WindowText, qt::ToQColor(control.Font.Color));
    if (kind.FillsBackground) {
      palette.setColor(QPalette::Window, qt::ToQColor(control.Color));
      w.setAutoFillBackground(true);
    }
    w.setPalette(palette);
    w.setToolTip(Q(control.Hint));
  }
  kind.Sync(control, w, change, all);
  if (all || change == TChange::Caption) {
    const QString caption = Q(control.Caption());
    if (!caption.isEmpty()) w.setAccessibleName(caption);
    else if (w.accessibleName().isEmpty()) w.setAccessibleName(Q(control.Name));
  }
  if (all || change == TChange::Enabled) w.setEnabled(control.Enabled());
  if ((all || change == TChange::Visible) && !form) w.setVisible(control.Visible());
  if (all || change == TChange::Bounds) {
    if (form) PlaceWindow(*form, w);
    else w.setGeometry(LabelRoom(control, w, QRect(control.Left(), control.Top(), control.Width(), control.Height())));
  }
}

// A label laid out for a font's nominal size is shorter than a Thai font's real line (ascent and
// descent): the marks below the letters, or a line's lower part, would be cut off. Its widget gets
// the font's whole line height; the text stays where the layout put its top.
QRect TQtBackend::LabelRoom(const TControl& control, const QWidget& w, QRect bounds) {
  if (!dynamic_cast<const TLabel*>(&control)) return bounds;
  const int missing = QFontMetrics(w.font()).height() - bounds.height();
  if (missing > 0) bounds.setHeight(bounds.height() + missing);
  return bounds;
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
  qt::DetachFormWindow(*widget);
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

}  // namespace vcl
