// What the Qt backend's files share: conversions, the widget kinds and the form windows. Private to
// the backend; not installed.
#pragma once

#include <QColor>
#include <QFont>
#include <QKeySequence>
#include <QString>
#include <QWidget>

#include <string>

#include "platform/ui/qt/QtBackend.h"

namespace vcl::qt {

inline QString Q(const std::string& s) { return QString::fromStdString(s); }
QColor ToQColor(TColor c);
QFont ToQFont(const TFont& f);
// The platform's key for a Qt key event, or none.
TShortCut ToShortCut(int key, Qt::KeyboardModifiers modifiers);
QKeySequence ToKeySequence(TShortCut s);

// How one kind of control is mirrored: the widget made for it and what of the control it shows
// beyond what every widget shows (font, colours, hint, name, enabled, visible, bounds).
struct TWidgetKind {
  QWidget* (*Make)(TQtBackend& backend, TControl& control, QWidget* parent);
  // The kind's own part of a change; `all` after the widget was made and when the style changed.
  void (*Sync)(TControl& control, QWidget& widget, TChange change, bool all);
  bool FillsBackground = false;  // paints the control's Color
};
// The kind of a control: the first kind of the table that it is (the most specific). No cache by
// type: a package's classes may be unloaded while the backend lives on.
const TWidgetKind& WidgetKind(const TControl& control);

// The window of a form (QtWindows.cpp): the kind's two halves, and cutting a window loose from
// its form when the form goes.
QWidget* MakeFormWindow(TQtBackend& backend, TControl& control, QWidget* parent);
void SyncFormWindow(TControl& control, QWidget& widget, TChange change, bool all);
void DetachFormWindow(QWidget& widget);

}  // namespace vcl::qt
