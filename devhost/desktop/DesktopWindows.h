// The reference host's own windows on the desktop: the main form with the visit list and the open
// visit screens, the self-hiding alert and the provider sign-in dialog; and the desktop session
// that starts the platform on the Qt backends, loads the module and shows the main form.
#pragma once

#include <QDialog>
#include <QWidget>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "devhost/Desktop.h"
#include "devhost/ReferenceHost.h"
#include "platform/ui/Controls.h"

class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QTabWidget;
class QTableWidget;
class QTimer;

namespace devhost {

// One open visit screen as the doctor sees it: the visit, the chief complaint and history texts
// the module wrote, and the visit's diagnosis text in the database.
class TVisitScreenView : public QWidget {
public:
  TVisitScreenView(TReferenceHost& host, std::string vn, QWidget* parent);
  const std::string& VN() const { return FVN; }
  void Refresh();
  QPlainTextEdit* CCText;
  QPlainTextEdit* HPIText;
  QPlainTextEdit* DiagText;

private:
  TReferenceHost& FHost;
  std::string FVN;
};

// The host's main window, "MainFormUnit.TMainForm": the module centres its summary window on it.
class TMainForm : public vcl::TForm {
public:
  TMainForm(vcl::TComponent* owner, TReferenceHost& host);

  // Opens the recording window for the visit through the class registry, as the visit screen's
  // record action does; an error is shown, not raised.
  void RecordVisit(const std::string& vn);
  std::string SelectedVN() const;
  void SelectVisit(const std::string& vn);
  // Reflects the host's visit screens and the database's visits.
  void Refresh();

  QWidget* Window() const { return FWindow; }
  QTableWidget* VisitList = nullptr;
  QPushButton* RecordButton = nullptr;
  QPushButton* SignInButton = nullptr;
  QTabWidget* Screens = nullptr;
  TVisitScreenView* ScreenView(const std::string& vn) const;

private:
  void Build();
  TReferenceHost& FHost;
  QWidget* FWindow = nullptr;
  QLabel* FDoctor = nullptr;
  QTimer* FRefresh = nullptr;
};

// "ShowAutoHideAlertWindow": a small always-on-top note in the work area's top-right corner that
// hides itself after a few seconds (or when clicked). Alerts that come while it shows are listed
// under the first one, so the first cause stays in view; the time starts again with each.
class TAlertWindow : public QWidget {
public:
  TAlertWindow();
  void ShowAlert(const std::string& title, const std::string& message);
  static constexpr int ShowMs = 5000;
  QLabel* Title;
  QLabel* Message;

protected:
  void mousePressEvent(QMouseEvent*) override { hide(); }
  void hideEvent(QHideEvent*) override { FShown.clear(); }

private:
  QTimer* FHide;
  std::vector<std::pair<std::string, std::string>> FShown;  // title, message; the first first
};

// The provider sign-in: user name and password, checked at the provider identity service. It stays
// open with the reason shown until the sign-in succeeds or the doctor cancels; a failed try keeps
// what was typed, so the doctor need not type the password again after a network fault.
class TSignInDialog : public QDialog {
public:
  TSignInDialog(TReferenceHost& host, QWidget* parent);
  QLineEdit* UserName;
  QLineEdit* Password;
  QLabel* Error;         // what happened and what to do, in Thai
  QPushButton* Details;  // shows or hides the technical cause
  QLabel* Cause;
  QPushButton* SignIn;
  QPushButton* Cancel;

private:
  void TrySignIn();
  TReferenceHost& FHost;
};

// The desktop session: needs a QApplication (made after wv::PrepareBrowserProcess). Starts the
// platform on the Qt backends, hooks the host's alert, message and sign-in to windows, loads the
// module (EPackageError passes on), shows the main form. Its end unloads the module and stops the
// platform.
class TDesktop {
public:
  TDesktop(TReferenceHost& host, const TDesktopOptions& options);
  ~TDesktop();
  TDesktop(const TDesktop&) = delete;
  TDesktop& operator=(const TDesktop&) = delete;

  TMainForm& MainForm() { return *FMainForm; }
  TAlertWindow& Alert() { return *FAlert; }
  // Runs the event loop until the main form is closed; returns the exit status.
  int Exec();
  // The longest the user-interface thread has gone without running its event loop since the
  // desktop started (the module's own waits run one and count as running); written to the host's
  // log at the end.
  std::int64_t LongestStallMs() const { return FLongestStallMs; }

private:
  void Stop();
  void StartLagProbe();
  TReferenceHost& FHost;
  std::unique_ptr<TAlertWindow> FAlert;
  TMainForm* FMainForm = nullptr;
  std::unique_ptr<QTimer> FLagProbe;
  std::int64_t FLongestStallMs = 0;
};

}  // namespace devhost
