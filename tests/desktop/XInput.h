// The desktop as a person reaches it: X tools that read the windows' real geometry and stacking
// from the X server, and real input through the X server's test extension (xdotool). Input runs
// beside the test, so that the windows take it as it comes (a click may open a modal window, whose
// loop the test then runs in); the next step waits for what the input did.
#pragma once

#include <QByteArray>
#include <QImage>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <string>
#include <vector>

#include "tests/desktop/QtTestSupport.h"

namespace desktoptest {

// Runs an X tool that only reads from the X server; its standard output, empty on failure.
inline QByteArray RunTool(const QString& program, const QStringList& args, int timeoutMs = 15000) {
  QProcess p;
  p.start(program, args);
  if (!p.waitForFinished(timeoutMs)) {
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
  if (tool.state() != QProcess::NotRunning) tool.waitForFinished(60000);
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
// Typed keys: 200 ms a key, since Thai letters are typed through a keyboard mapping changed for each.
inline QStringList Type(const QString& text) { return {"type", "--delay", "200", text}; }
inline QStringList Key(const QString& key) { return {"key", key}; }

// The managed windows from the bottom to the top, as the window manager stacks them.
inline std::vector<unsigned long> Stacking() {
  const QString text = QString::fromLocal8Bit(RunTool("xprop", {"-root", "_NET_CLIENT_LIST_STACKING"}));
  std::vector<unsigned long> ids;
  const int hash = text.indexOf('#');
  if (hash < 0) return ids;
  for (const QString& id : text.mid(hash + 1).split(',', Qt::SkipEmptyParts)) ids.push_back(id.trimmed().toULong(nullptr, 16));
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
