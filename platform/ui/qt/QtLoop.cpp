// The message loop, modal loops, timers, the module's blocking waits, and the message dialogs.
#include <QAbstractButton>
#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QMessageBox>
#include <QPointer>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <thread>

#include "platform/ui/qt/QtParts.h"

namespace vcl {

using qt::Q;

namespace {

QMessageBox::Icon IconOf(TMsgDlgType type) {
  switch (type) {
    case TMsgDlgType::mtWarning: return QMessageBox::Warning;
    case TMsgDlgType::mtError: return QMessageBox::Critical;
    case TMsgDlgType::mtInformation: return QMessageBox::Information;
    case TMsgDlgType::mtConfirmation: return QMessageBox::Question;
    default: return QMessageBox::NoIcon;
  }
}

// The doctor reads Thai: titles and buttons are the system's own, not the toolkit's English ones.
QString TitleOf(TMsgDlgType type) {
  switch (type) {
    case TMsgDlgType::mtWarning: return QStringLiteral("คำเตือน");
    case TMsgDlgType::mtError: return QStringLiteral("ข้อผิดพลาด");
    case TMsgDlgType::mtInformation: return QStringLiteral("แจ้งให้ทราบ");
    case TMsgDlgType::mtConfirmation: return QStringLiteral("ยืนยัน");
    default: return Application && !Application->Title.empty() ? Q(Application->Title) : QString();
  }
}

struct TButtonMap {
  TMsgDlgBtn Button;
  QMessageBox::StandardButton Qt;
  TModalResult Result;
  const char* Caption;
};
constexpr TButtonMap ButtonMap[] = {
    {mbYes, QMessageBox::Yes, mrYes, "ใช่"},
    {mbNo, QMessageBox::No, mrNo, "ไม่ใช่"},
    {mbOK, QMessageBox::Ok, mrOk, "ตกลง"},
    {mbCancel, QMessageBox::Cancel, mrCancel, "ยกเลิก"},
    {mbAbort, QMessageBox::Abort, mrAbort, "ยุติ"},
    {mbRetry, QMessageBox::Retry, mrRetry, "ลองอีกครั้ง"},
    {mbIgnore, QMessageBox::Ignore, mrIgnore, "ข้าม"},
};

}  // namespace

TModalResult TQtBackend::RunModal(TForm& form) {
  QEventLoop loop;
  // The loop ends once every pending event has run and the form has a modal result.
  auto check =
      QObject::connect(QAbstractEventDispatcher::instance(), &QAbstractEventDispatcher::aboutToBlock, &loop, [&] {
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
        if (FWaiting)
          return AfterWait({t, TLater::Tick}, [this, t] {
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

// A remote call on a worker thread, waited for as Sleep waits: the windows are painted, nothing of
// the module's runs until the call has returned. The work must not touch the user interface.
void TQtBackend::RunAside(const std::function<void()>& work) {
  QEventLoop loop;
  std::atomic<bool> done = false;
  std::exception_ptr error;
  std::thread worker([&] {
    try {
      work();
    } catch (...) {
      error = std::current_exception();
    }
    done = true;
    QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
  });
  ++FWaiting;
  while (!done) loop.exec(QEventLoop::ExcludeUserInputEvents);
  --FWaiting;
  worker.join();
  if (!FWaiting && !FAfterWait.empty()) QTimer::singleShot(0, FContext.get(), [this] { RunAfterWait(); });
  if (error) std::rethrow_exception(error);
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

void TQtBackend::BusyCursor(bool busy) {
  if (busy) QApplication::setOverrideCursor(Qt::WaitCursor);
  else QApplication::restoreOverrideCursor();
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
  for (const auto& m : ButtonMap) {
    if (QAbstractButton* b = box->button(m.Qt)) b->setText(QString::fromUtf8(m.Caption));
    if (m.Button == defaultButton && (buttons & m.Button)) box->setDefaultButton(m.Qt);
  }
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
