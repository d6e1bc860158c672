// The desktop as a person reaches it: X tools that read the windows' real geometry and stacking
// from the X server, and real input through the X server's test extension (xdotool). Input runs
// beside the test, so that the windows take it as it comes (a click may open a modal window, whose
// loop the test then runs in); the next step waits for what the input did.
#pragma once

#include <QByteArray>
#include <QGuiApplication>
#include <QImage>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QWidget>
#include <QtGui/qguiapplication_platform.h>

#include <xcb/xcb.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "tests/desktop/QtTestSupport.h"

namespace desktoptest {

// Runs an X tool that only reads from the X server; its standard output, empty on failure.
inline QByteArray RunTool(const QString& program, const QStringList& args, int timeoutMs = 15000) {
  QProcess p;
  p.start(program, args);
  if (!p.waitForFinished(timeoutMs)) {
    std::fprintf(stderr, "[x tool] %s %s did not finish within %d ms: stopped\n", program.toLocal8Bit().constData(),
                 args.join(' ').toLocal8Bit().constData(), timeoutMs);
    p.kill();
    p.waitForFinished(1000);
    return {};
  }
  return p.exitCode() == 0 ? p.readAllStandardOutput() : QByteArray();
}

// Whether a tool ran to its end with success.
inline bool Runs(const QString& program, const QStringList& args, int timeoutMs = 15000) {
  QProcess p;
  p.start(program, args);
  return p.waitForFinished(timeoutMs) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

// Sends input, one xdotool command chain at a time, without waiting for it to be sent.
inline QProcess& InputTool() {
  static QProcess tool;
  return tool;
}
inline bool Input(const QStringList& chain) {
  QProcess& tool = InputTool();
  if (tool.state() != QProcess::NotRunning && !tool.waitForFinished(30000)) {
    // Input that cannot go out (a pointer move that never arrives) is given up, and said so.
    std::fprintf(stderr, "[input] xdotool %s did not finish within 30 s: stopped\n",
                 tool.arguments().join(' ').toLocal8Bit().constData());
    tool.kill();
    tool.waitForFinished(5000);
  }
  tool.start("xdotool", chain);
  return tool.waitForStarted(5000);
}
// Whether the input sent last has all gone out.
inline bool InputSent() { return InputTool().state() == QProcess::NotRunning; }

struct TXRect {
  int X = 0, Y = 0, Width = 0, Height = 0;
  bool Valid() const { return Width > 0 && Height > 0; }
};

// A window's client area on the screen, as the X server has it.
inline TXRect Geometry(unsigned long window) {
  const QString text = QString::fromLocal8Bit(RunTool("xwininfo", {"-id", QString::number(window)}));
  TXRect r;
  for (const QString& line : text.split('\n')) {
    const QString l = line.trimmed();
    const auto value = [&](const char* key) { return l.mid(int(qstrlen(key))).trimmed().toInt(); };
    if (l.startsWith("Absolute upper-left X:")) r.X = value("Absolute upper-left X:");
    else if (l.startsWith("Absolute upper-left Y:")) r.Y = value("Absolute upper-left Y:");
    else if (l.startsWith("Width:")) r.Width = value("Width:");
    else if (l.startsWith("Height:")) r.Height = value("Height:");
  }
  return r;
}
inline TXRect Geometry(const QWidget* window) { return Geometry(static_cast<unsigned long>(window->winId())); }

// A click of the left button at a point of the screen.
inline QStringList Click(int x, int y) {
  return {"mousemove", "--sync", QString::number(x), QString::number(y), "click", "1"};
}
// Letters the keyboard has no key for (Thai on a US keyboard) get spare keys of their own, kept for
// the rest of the run. Left to xdotool, each is bound to a spare key only for the moment of its
// press, and a window that reads the changed mapping late (on a busy machine) gets no letter.
inline bool BindLetters(const QString& text) {
  auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
  xcb_connection_t* c = x11 ? x11->connection() : nullptr;
  if (!c) return false;
  const xcb_setup_t* setup = xcb_get_setup(c);
  const int first = setup->min_keycode, count = setup->max_keycode - setup->min_keycode + 1;
  xcb_get_keyboard_mapping_reply_t* map =
      xcb_get_keyboard_mapping_reply(c, xcb_get_keyboard_mapping(c, setup->min_keycode, count), nullptr);
  if (!map) return false;
  const int per = map->keysyms_per_keycode;
  const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(map);
  std::set<xcb_keysym_t> bound(syms, syms + count * per);
  std::vector<xcb_keycode_t> spare;
  for (int k = 0; k < count; ++k)
    if (std::all_of(syms + k * per, syms + (k + 1) * per, [](xcb_keysym_t s) { return s == 0; }))
      spare.push_back(static_cast<xcb_keycode_t>(first + k));
  std::free(map);
  bool all = true;
  for (const char32_t letter : text.toUcs4()) {
    const xcb_keysym_t keysym = 0x01000000 | letter;
    if (letter < 0x80 || bound.count(keysym)) continue;
    if (spare.empty()) {
      all = false;
      break;
    }
    const std::vector<xcb_keysym_t> row(per, keysym);
    xcb_change_keyboard_mapping(c, 1, spare.back(), static_cast<uint8_t>(per), row.data());
    spare.pop_back();
    bound.insert(keysym);
  }
  // A round trip: the server has the new mapping before any key is typed on it.
  std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  return all;
}

// Typed keys, 200 ms apart, each named by its character's code ("U0E15"), on keys bound for them.
inline QStringList Type(const QString& text) {
  BindLetters(text);
  QStringList keys{"key", "--delay", "200"};
  for (const char32_t letter : text.toUcs4())
    keys << QStringLiteral("U%1").arg(static_cast<uint>(letter), 4, 16, QLatin1Char('0')).toUpper();
  return keys;
}
inline QStringList Key(const QString& key) { return {"key", key}; }

// The managed windows from the bottom to the top, as the window manager stacks them.
inline std::vector<unsigned long> Stacking() {
  const QString text = QString::fromLocal8Bit(RunTool("xprop", {"-root", "_NET_CLIENT_LIST_STACKING"}));
  std::vector<unsigned long> ids;
  const int hash = text.indexOf('#');
  if (hash < 0) return ids;
  for (const QString& id : text.mid(hash + 1).split(',', Qt::SkipEmptyParts))
    ids.push_back(id.trimmed().toULong(nullptr, 16));
  return ids;
}
inline int StackPosition(const QWidget* window) {
  const auto ids = Stacking();
  for (std::size_t i = 0; i < ids.size(); ++i)
    if (ids[i] == static_cast<unsigned long>(window->winId())) return static_cast<int>(i);
  return -1;
}

// What the screen shows of a window, with its frame when asked.
inline QImage ScreenShot(unsigned long window, bool frame) {
  QStringList args;
  if (frame) args << "-frame";
  args << "-window" << QString::number(window) << "png:-";
  return QImage::fromData(RunTool("import", args));
}

}  // namespace desktoptest
