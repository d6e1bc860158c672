#include "devhost/desktop/DesktopWindows.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFormLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QSplitter>
#include <QTabWidget>
#include <QTableWidget>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cstdio>

#include "platform/browser/qt/EngineLog.h"
#include "platform/browser/qt/QtBrowser.h"
#include "platform/settings/SettingsFile.h"
#include "platform/ui/Application.h"
#include "platform/ui/System.h"
#include "platform/ui/qt/QtBackend.h"

namespace devhost {

namespace {

QString Q(const std::string& s) { return QString::fromStdString(s); }

QString Joined(const vcl::TRecentList<std::string>& texts) {
  QStringList lines;
  for (const auto& t : texts) lines << Q(t);
  return lines.join('\n');
}

QPlainTextEdit* ReadOnlyText(const QString& name, QWidget* parent) {
  auto* edit = new QPlainTextEdit(parent);
  edit->setReadOnly(true);
  // Tab moves the focus to the next control instead of being taken as input.
  edit->setTabChangesFocus(true);
  edit->setObjectName(name);
  return edit;
}

// Setting the text resets the cursor and the selection. As the views are refreshed several times a
// second, writing an unchanged text would keep undoing what the doctor has just selected to copy.
void SetIfChanged(QPlainTextEdit* edit, const QString& text) {
  if (edit->toPlainText() != text) edit->setPlainText(text);
}

}  // namespace

// --- visit screen -------------------------------------------------------------------------------

TVisitScreenView::TVisitScreenView(TReferenceHost& host, std::string vn, QWidget* parent)
    : QWidget(parent), FHost(host), FVN(std::move(vn)) {
  setObjectName(Q("visit-" + FVN));
  auto* form = new QFormLayout(this);
  // Stays empty when the host lists no visit with this number; the title then shows the VN alone.
  QString patient;
  for (const auto& v : FHost.Visits())
    if (v.VN == FVN) patient = Q(v.PatientName + "   HN " + v.HN + "   Q " + v.OQueue + "   " + v.VisitDate);
  auto* title = new QLabel(Q("VN " + FVN) + "   " + patient, this);
  QFont bold = title->font();
  bold.setBold(true);
  title->setFont(bold);
  form->addRow(title);
  CCText = ReadOnlyText("CCText", this);
  HPIText = ReadOnlyText("HPIText", this);
  DiagText = ReadOnlyText("DiagText", this);
  const std::pair<const char*, QPlainTextEdit*> rows[] = {
      {"Chief complaint", CCText}, {"History of present illness", HPIText}, {"Diagnosis text", DiagText}};
  for (auto [caption, edit] : rows) {
    auto* label = new QLabel(QString::fromUtf8(caption), this);
    label->setBuddy(edit);
    edit->setAccessibleName(QString::fromUtf8(caption));
    form->addRow(label, edit);
  }
  Refresh();
}

// The complaint and history come from the host's screen object and keep their last text when that
// screen is gone. The diagnosis is read from the database by visit number, so it is updated either
// way, and a visit without one shows an empty field.
void TVisitScreenView::Refresh() {
  if (TOPDScreenFrame* screen = FHost.FindVisitScreen(FVN)) {
    SetIfChanged(CCText, Joined(screen->CCTexts));
    SetIfChanged(HPIText, Joined(screen->HPITexts));
  }
  SetIfChanged(DiagText, Q(FHost.Database().DiagText(FVN).value_or("")));
}

// --- main form ----------------------------------------------------------------------------------

TMainForm::TMainForm(vcl::TComponent* owner, TReferenceHost& host) : vcl::TForm(owner), FHost(host) {
  Name = "MainForm";
  SetCaption("Vornal - outpatient visits (reference host)");
  SetClientSize(980, 620);  // made smaller where the work area is (the desktop keeps it inside)
  // The work area's top-right corner: the recording window, always on top, takes the bottom-left
  // one, and on a screen wide enough the two do not overlap.
  Position = vcl::TPosition::poDesigned;
  const vcl::TRect area = vcl::Screen->WorkAreaRect();
  SetLeft(std::max(area.Left, area.Right - Width() - 8));
  SetTop(area.Top + 8);
  Build();
}

void TMainForm::Build() {
  FWindow = vcl::QtBackend().WidgetOf(*this);
  auto* layout = new QVBoxLayout(FWindow);

  auto* bar = new QHBoxLayout;
  FDoctor = new QLabel(FWindow);
  SignInButton = new QPushButton(QStringLiteral("Provider sign-in..."), FWindow);
  SignInButton->setObjectName(QStringLiteral("SignInButton"));
  // The record action stands at the top, clear of the recording window's corner.
  RecordButton = new QPushButton(QStringLiteral("Record consultation (Speech to text)"), FWindow);
  RecordButton->setObjectName(QStringLiteral("RecordButton"));
  // The doctor's line gives way on a narrow screen, so the buttons beside it stay in reach.
  FDoctor->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  bar->addWidget(FDoctor, 1);
  bar->addWidget(RecordButton);
  bar->addWidget(SignInButton);
  layout->addLayout(bar);

  auto* split = new QSplitter(FWindow);
  auto* left = new QWidget(split);
  auto* leftLayout = new QVBoxLayout(left);
  leftLayout->setContentsMargins(0, 0, 0, 0);
  auto* listLabel = new QLabel(QStringLiteral("Visits"), left);
  VisitList = new QTableWidget(0, 5, left);
  VisitList->setObjectName(QStringLiteral("VisitList"));
  VisitList->setAccessibleName(QStringLiteral("Visits"));
  listLabel->setBuddy(VisitList);
  VisitList->setHorizontalHeaderLabels({"VN", "HN", "Date", "Q", "Patient"});
  VisitList->setSelectionBehavior(QAbstractItemView::SelectRows);
  VisitList->setSelectionMode(QAbstractItemView::SingleSelection);
  VisitList->setEditTriggers(QAbstractItemView::NoEditTriggers);
  VisitList->verticalHeader()->hide();
  VisitList->horizontalHeader()->setStretchLastSection(true);
  VisitList->setTabKeyNavigation(false);
  leftLayout->addWidget(listLabel);
  leftLayout->addWidget(VisitList, 1);

  Screens = new QTabWidget(split);
  Screens->setObjectName(QStringLiteral("VisitScreens"));
  Screens->setAccessibleName(QStringLiteral("Open visit screens"));
  Screens->setTabsClosable(true);
  split->addWidget(left);
  split->addWidget(Screens);
  split->setStretchFactor(1, 1);
  layout->addWidget(split, 1);

  for (const auto& v : FHost.Visits()) {
    const int row = VisitList->rowCount();
    VisitList->insertRow(row);
    const std::string cells[] = {v.VN, v.HN, v.VisitDate + " " + v.VisitTime, v.OQueue, v.PatientName};
    for (int c = 0; c < 5; ++c) VisitList->setItem(row, c, new QTableWidgetItem(Q(cells[c])));
  }
  VisitList->resizeColumnsToContents();
  if (VisitList->rowCount() > 0) VisitList->selectRow(0);

  QObject::connect(RecordButton, &QPushButton::clicked, FWindow, [this] { RecordVisit(SelectedVN()); });
  QObject::connect(VisitList, &QTableWidget::cellActivated, FWindow, [this](int, int) { RecordVisit(SelectedVN()); });
  QObject::connect(SignInButton, &QPushButton::clicked, FWindow, [this] {
    if (FHost.DoCheckAndShowProviderIDLogin()) Refresh();
  });
  QObject::connect(Screens, &QTabWidget::tabCloseRequested, FWindow, [this](int index) {
    auto* view = static_cast<TVisitScreenView*>(Screens->widget(index));
    if (TOPDScreenFrame* screen = FHost.FindVisitScreen(view->VN())) FHost.CloseVisitScreen(*screen);
    Refresh();
  });
  // Visit screens show what the module writes into them while it runs.
  FRefresh = new QTimer(FWindow);
  QObject::connect(FRefresh, &QTimer::timeout, FWindow, [this] { Refresh(); });
  FRefresh->start(300);
  Refresh();
}

// Gives an empty string when no row is current, which RecordVisit answers with a request to choose
// a visit.
std::string TMainForm::SelectedVN() const {
  const int row = VisitList->currentRow();
  if (row < 0 || !VisitList->item(row, 0)) return {};
  return VisitList->item(row, 0)->text().toStdString();
}

// A number that is not in the list leaves the selection as it was.
void TMainForm::SelectVisit(const std::string& vn) {
  for (int row = 0; row < VisitList->rowCount(); ++row)
    if (VisitList->item(row, 0)->text() == Q(vn)) VisitList->selectRow(row);
}

void TMainForm::RecordVisit(const std::string& vn) {
  if (vn.empty()) {
    vcl::MessageDlg("Choose a visit first.", vcl::TMsgDlgType::mtInformation, vcl::mbOK, 0);
    return;
  }
  // This runs inside Qt's signal handlers, and an exception must not pass through Qt's event loop,
  // so it is logged and shown here. The Refresh at the end runs after a failure too, so the tabs
  // match whatever screens the host holds by then.
  try {
    FHost.OpenRecording(vn);
  } catch (const std::exception& e) {
    FHost.LogError(std::string("record: ") + e.what());
    vcl::MessageDlg(e.what(), vcl::TMsgDlgType::mtError, vcl::mbOK, 0);
  }
  Refresh();
}

TVisitScreenView* TMainForm::ScreenView(const std::string& vn) const {
  for (int i = 0; i < Screens->count(); ++i)
    if (auto* view = static_cast<TVisitScreenView*>(Screens->widget(i)); view->VN() == vn) return view;
  return nullptr;
}

// Brings the window in line with the host in two passes: first tabs without a host screen go, then
// host screens without a tab get one. It compares the two sides afresh each time, so it may be
// called at any moment and repeated without effect when nothing has changed.
void TMainForm::Refresh() {
  const bool signedIn = !FHost.FProviderIDAccessToken().empty();
  FDoctor->setText(signedIn ? Q("Signed in at the provider identity service as " + FHost.Options().SignIn.UserName)
                            : QStringLiteral("Not signed in at the provider identity service"));
  // Counts down because removing tab i shifts the later ones by one; counting up would skip the
  // tab that moves into its place.
  for (int i = Screens->count() - 1; i >= 0; --i) {
    auto* view = static_cast<TVisitScreenView*>(Screens->widget(i));
    if (!FHost.FindVisitScreen(view->VN())) {
      Screens->removeTab(i);
      // removeTab takes the page out but does not delete it. The deletion waits for the event
      // loop, since this may be running inside a signal from the tab widget.
      view->deleteLater();
    }
  }
  for (const auto& screen : FHost.VisitScreens()) {
    // Tabs are matched by visit number, so two host screens for the same VN share one tab.
    TVisitScreenView* view = ScreenView(screen->GetVN());
    if (!view) {
      view = new TVisitScreenView(FHost, screen->GetVN(), Screens);
      // Only a newly added tab is brought to the front; a timer refresh leaves the doctor on the
      // tab being read.
      Screens->setCurrentIndex(Screens->addTab(view, Q("VN " + screen->GetVN())));
    }
    view->Refresh();
  }
}

// --- alert --------------------------------------------------------------------------------------

TAlertWindow::TAlertWindow()
    : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus) {
  setObjectName(QStringLiteral("AutoHideAlertWindow"));
  // Showing the note does not activate it, so typing in another window goes on undisturbed.
  setAttribute(Qt::WA_ShowWithoutActivating);
  setAutoFillBackground(true);
  QPalette p = palette();
  p.setColor(QPalette::Window, QColor(0xFF, 0xF4, 0xD6));
  setPalette(p);
  auto* layout = new QVBoxLayout(this);
  Title = new QLabel(this);
  QFont bold = Title->font();
  bold.setBold(true);
  Title->setFont(bold);
  Message = new QLabel(this);
  Message->setWordWrap(true);
  layout->addWidget(Title);
  layout->addWidget(Message);
  // With the width fixed, the wrapped message decides the height, which adjustSize works out for
  // each alert.
  setFixedWidth(380);
  FHide = new QTimer(this);
  FHide->setSingleShot(true);
  QObject::connect(FHide, &QTimer::timeout, this, &QWidget::hide);
}

// Alerts pile up while the window is visible. After "A" with text "a" and then "B" with text "b",
// the title reads "A (+1)" and the message holds "a", a blank line, "B:" and "b". An alert that
// finds the window hidden starts a new list.
void TAlertWindow::ShowAlert(const std::string& title, const std::string& message) {
  if (!isVisible()) FShown.clear();
  FShown.emplace_back(title, message);
  const auto& [firstTitle, firstMessage] = FShown.front();
  QString text = Q(firstMessage);
  for (std::size_t i = 1; i < FShown.size(); ++i)
    text += QStringLiteral("\n\n") + Q(FShown[i].first) + QStringLiteral(":\n") + Q(FShown[i].second);
  Title->setText(FShown.size() == 1 ? Q(firstTitle) : Q(firstTitle) + QStringLiteral(" (+%1)").arg(FShown.size() - 1));
  Message->setText(text);
  setAccessibleName(Q(firstTitle));
  adjustSize();
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    const QRect area = screen->availableGeometry();
    move(area.right() - width() - 12, area.top() + 12);
  }
  show();
  raise();
  // Starting a running timer restarts it, so the whole list stays for the full time after the
  // newest alert.
  FHide->start(ShowMs);
}

// --- sign-in ------------------------------------------------------------------------------------

TSignInDialog::TSignInDialog(TReferenceHost& host, QWidget* parent) : QDialog(parent), FHost(host) {
  setObjectName(QStringLiteral("ProviderSignIn"));
  setWindowTitle(QStringLiteral("เข้าสู่ระบบ Provider ID"));
  setWindowFlag(Qt::WindowStaysOnTopHint);  // above the always-on-top recording window
  auto* form = new QFormLayout(this);
  form->setRowWrapPolicy(QFormLayout::WrapLongRows);
  UserName = new QLineEdit(Q(host.Options().SignIn.UserName), this);
  UserName->setObjectName(QStringLiteral("UserName"));
  Password = new QLineEdit(this);
  Password->setObjectName(QStringLiteral("Password"));
  Password->setEchoMode(QLineEdit::Password);  // never shown; a run's own password comes filled in
  Password->setText(Q(host.Options().SignIn.Password));
  Error = new QLabel(this);
  Error->setObjectName(QStringLiteral("Error"));
  Error->setStyleSheet(QStringLiteral("color: #b00020"));
  Error->setWordWrap(true);
  Error->hide();
  Details = new QPushButton(QStringLiteral("รายละเอียด"), this);
  Details->setObjectName(QStringLiteral("Details"));
  Details->setCheckable(true);
  Details->hide();
  Cause = new QLabel(this);
  Cause->setObjectName(QStringLiteral("Cause"));
  Cause->setWordWrap(true);
  Cause->setTextInteractionFlags(Qt::TextSelectableByMouse);  // to be copied into a report
  Cause->hide();
  SignIn = new QPushButton(QStringLiteral("เข้าสู่ระบบ"), this);
  SignIn->setObjectName(QStringLiteral("SignIn"));
  SignIn->setDefault(true);
  Cancel = new QPushButton(QStringLiteral("ยกเลิก"), this);
  Cancel->setObjectName(QStringLiteral("Cancel"));
  auto* buttons = new QHBoxLayout;
  buttons->addWidget(Details);
  buttons->addStretch(1);
  buttons->addWidget(SignIn);
  buttons->addWidget(Cancel);
  auto* userLabel = new QLabel(QStringLiteral("ชื่อผู้ใช้"), this);
  auto* passwordLabel = new QLabel(QStringLiteral("รหัสผ่าน"), this);
  userLabel->setBuddy(UserName);
  passwordLabel->setBuddy(Password);
  UserName->setAccessibleName(userLabel->text());
  Password->setAccessibleName(passwordLabel->text());
  form->addRow(userLabel, UserName);
  form->addRow(passwordLabel, Password);
  form->addRow(Error);
  form->addRow(Cause);
  form->addRow(buttons);
  // Wide enough for a two-line Thai reason, narrow enough for the smallest screen at any scale.
  setMinimumWidth(std::min(420, screen() ? screen()->availableGeometry().width() - 16 : 420));
  QWidget* first = SignIn;
  if (Password->text().isEmpty()) first = Password;
  if (UserName->text().isEmpty()) first = UserName;
  first->setFocus();
  QObject::connect(SignIn, &QPushButton::clicked, this, [this] { TrySignIn(); });
  QObject::connect(Cancel, &QPushButton::clicked, this, &QDialog::reject);
  QObject::connect(Details, &QPushButton::toggled, this, [this](bool shown) {
    Cause->setVisible(shown);
    adjustSize();
  });
}

void TSignInDialog::TrySignIn() {
  TReferenceHost::TSignInError error;
  bool ok = false;
  {
    vcl::TBusyCursor busy;
    ok = FHost.SignIn(UserName->text().toStdString(), Password->text().toStdString(), error);
  }
  if (ok) {
    accept();
    return;
  }
  Error->setText(Q(error.Said.empty() ? std::string("เข้าสู่ระบบไม่สำเร็จ") : error.Said));
  Error->show();
  Cause->setText(Q(error.Cause));
  Details->setVisible(!error.Cause.empty());
  adjustSize();
  // What was typed stays: the doctor tries again, or corrects the one field that was wrong.
  if (Password->text().isEmpty()) Password->setFocus();
  else SignIn->setFocus();
}

// --- the desktop session ------------------------------------------------------------------------

TDesktop::TDesktop(TReferenceHost& host, const TDesktopOptions& options) : FHost(host) {
  vcl::TPlatformServices services;
  services.UI = std::make_unique<vcl::TQtBackend>();
  services.Browser = std::make_unique<wv::TQtBrowser>(host.Options().Post.CaFile);
  services.Settings =
      std::make_unique<settings::TFileSettings>(std::filesystem::absolute(options.ModuleLibrary).parent_path());
  services.Clock = std::make_shared<vcl::TSteadyClock>();
  vcl::InitPlatform(std::move(services));
  vcl::Application->Title = "Vornal";
  StartLagProbe();
  FAlert = std::make_unique<TAlertWindow>();
  host.OnAlert = [this](const std::string& title, const std::string& message) { FAlert->ShowAlert(title, message); };
  host.OnShowMessage = [](const std::string& text) { vcl::MessageDlg(text, vcl::TMsgDlgType::mtCustom, vcl::mbOK, 0); };
  host.OnProviderLogin = [](TReferenceHost& h) {
    TSignInDialog dialog(h, QApplication::activeWindow());
    return dialog.exec() == QDialog::Accepted;
  };
  try {
    host.LoadModule(options.ModuleLibrary);
    FMainForm = vcl::CreateForm<TMainForm>(vcl::Application, host);
    vcl::Application->MainForm = FMainForm;
    FMainForm->OnClose = [this](rtti::TObject*, vcl::TCloseAction& action) {
      action = vcl::TCloseAction::caHide;
      // The module's windows close as by their own close boxes, so their handlers run; the module
      // shuts down once the loop has ended. (quit() would ask every window again, and a form's
      // window leaves that to its form, so the loop would run on with no window left.)
      std::vector<vcl::TForm*> open;
      for (int i = 0; i < vcl::Screen->FormCount(); ++i)
        if (vcl::TForm* form = vcl::Screen->Forms(i); form != FMainForm && form->Showing()) open.push_back(form);
      for (vcl::TForm* form : open) form->Close();
      QCoreApplication::exit(0);
    };
    FMainForm->Show();
  } catch (...) {
    Stop();
    throw;
  }
  if (!options.InitialVN.empty()) {
    const std::string vn = options.InitialVN;
    QTimer::singleShot(0, FMainForm->Window(), [this, vn] {
      FMainForm->SelectVisit(vn);
      FMainForm->RecordVisit(vn);
    });
  }
}

TDesktop::~TDesktop() { Stop(); }

// A tick every few milliseconds on the user-interface thread: the longest gap between two ticks is
// the longest the windows could not have been painted or answered.
void TDesktop::StartLagProbe() {
  constexpr int tickMs = 10;
  FLagProbe = std::make_unique<QTimer>();
  FLagProbe->setTimerType(Qt::PreciseTimer);
  auto since = std::make_shared<QElapsedTimer>();
  since->start();
  QObject::connect(FLagProbe.get(), &QTimer::timeout,
                   [this, since] { FLongestStallMs = std::max<std::int64_t>(FLongestStallMs, since->restart()); });
  FLagProbe->start(tickMs);
}

void TDesktop::Stop() {
  FHost.OnAlert = nullptr;
  FHost.OnShowMessage = nullptr;
  FHost.OnProviderLogin = nullptr;
  if (!vcl::Application) return;  // ended already
  FLagProbe.reset();
  FHost.LogMessage("[lag] the user-interface thread's longest stall: " + std::to_string(FLongestStallMs) + " ms");
  FHost.UnloadModule();
  FAlert.reset();
  FMainForm = nullptr;
  vcl::ShutdownPlatform();  // the browser's pages and profile too, before the application ends
}

int TDesktop::Exec() { return QApplication::exec(); }

// --- the program's entry --------------------------------------------------------------------------

int RunDesktop(TReferenceHost& host, const TDesktopOptions& options) {
  // The console shows the host's own lines; the web engine's log goes beside the host's log.
  const std::filesystem::path engineLog = host.LogFile().parent_path() / "browser-engine.log";
  if (wv::RouteEngineLog(engineLog.string()))
    std::fprintf(stderr, "vornal-devhost: the web engine's log: %s\n", engineLog.string().c_str());
  wv::PrepareBrowserProcess();
  static char program[] = "vornal-devhost";
  static char* fallback[] = {program, nullptr};
  // QApplication keeps a reference to argc and the argv pointer for its whole life, so both must
  // outlast it: argc is declared before app, and the fallback array is static. It may also change
  // them, hence the writable program name.
  int argc = options.Argc > 0 ? options.Argc : 1;
  char** argv = options.Argc > 0 ? options.Argv : fallback;
  QApplication app(argc, argv);
  try {
    // Declared after app and so destroyed before it: the widgets and the browser must be gone
    // while the QApplication still exists.
    TDesktop desktop(host, options);
    return desktop.Exec();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vornal-devhost: %s\n", e.what());
    // By now the session has been unwound but app is still alive, so a Qt message box can be
    // shown. It covers failures while the session starts, such as a module that cannot be loaded.
    QMessageBox::critical(nullptr, QStringLiteral("vornal-devhost"), QString::fromStdString(e.what()));
    return 1;
  }
}

// A constant answer; no display is probed here.
bool DesktopAvailable() { return true; }

}  // namespace devhost
