// The summary window as a person uses it: real X input (xdotool clicks at the widgets' places on
// screen, typed keys) on a virtual X server under a window manager. An edit is marked and set back
// by its button and by the memo's context menu, Escape asks before a summary is discarded (Enter
// keeps it), Ctrl+Enter applies.
#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>

#include <cstdlib>
#include <filesystem>

#include "platform/browser/WebView.h"
#include "summary/VornalTalvoxSpeech2TextSummarizeFormUnit.h"
#include "tests/desktop/QtTestSupport.h"
#include "tests/support/FakeHost.h"
#include "utils/VornalTalvoxUtilsUnit.h"

namespace {

using namespace vcl;
using desktoptest::WaitUntil;
using VornalTalvoxSpeech2TextSummarizeFormUnit::TVornalTalvoxSpeech2TextSummarizeForm;

constexpr int StepMs = 5000;
const std::string VN = "V001";
const std::string Question = "ยังไม่ได้นำข้อมูลสรุปไปใช้ ต้องการปิดหน้าต่างและทิ้งข้อมูลสรุปนี้หรือไม่";
const std::string ServiceCC = "fever 3 days", ServiceHPI = "dry cough at night";
const std::string Summary = R"({"status":"completed","summary":[{"cc":"fever 3 days"},{"hpi":"dry cough at night"},)"
                            R"({"diag":"J00"},{"note":"see again in 1 week"}]})";

// One xdotool command; the test's own display is the only one it reaches.
void XDo(const std::string& arguments) {
  ASSERT_EQ(std::system(("xdotool " + arguments).c_str()), 0) << arguments;
  desktoptest::Spin(50);
}

void ClickAt(QPoint global, int button = 1) {
  XDo("mousemove " + std::to_string(global.x()) + " " + std::to_string(global.y()) + " click " +
      std::to_string(button));
}
void Click(QWidget* w, int button = 1) { ClickAt(w->mapToGlobal(w->rect().center()), button); }
void Key(const std::string& keys) { XDo("key --delay 80 " + keys); }
void Type(const std::string& ascii) { XDo("type --delay 60 '" + ascii + "'"); }

QMessageBox* OpenMessageBox() { return qobject_cast<QMessageBox*>(QApplication::activeModalWidget()); }

std::filesystem::path ShotFolder() {
  const char* named = std::getenv("VORNAL_TEST_SCREENSHOTS");
  std::filesystem::path folder =
      named && *named ? named : std::filesystem::temp_directory_path() / "vornal-desktop-input";
  std::filesystem::create_directories(folder);
  return folder;
}

class InputTest : public desktoptest::TQtTest {
protected:
  void SetUp() override {
    char pattern[] = "/tmp/vornal-config-XXXXXX";
    Config = ::mkdtemp(pattern);
    ::setenv("XDG_CONFIG_HOME", Config.c_str(), 1);
    ::setenv("VORNAL_TALVOX_SETTINGS", "/dev/null", 1);
    TQtTest::SetUp();
    ASSERT_EQ(Manager.Start(), "");
    Host.SystemSettings["CRV_TLX_APIKEY"] = "tlx-key";
    Host.PostAnswers["/talvox-api/vornal/v2/summary"] = {Summary};
    Host.PostAnswers["/tlx/vornal/summaryOrig"] = {R"({"status":"OK"})"};
    Host.PostAnswers["/tlx/vornal/addSummary"] = {R"({"status":"OK"})"};
    Host.Screens.push_back(&Screen);
    VornalTalvoxUtilsUnit::Initvariables();
    ASSERT_TRUE(rtti::TRttiContext::Global().Register(
        VornalTalvoxSpeech2TextSummarizeFormUnit::TVornalTalvoxSpeech2TextSummarizeFormClass()));
  }
  void TearDown() override {
    rtti::TRttiContext::Global().Unregister(
        VornalTalvoxSpeech2TextSummarizeFormUnit::TVornalTalvoxSpeech2TextSummarizeFormClass());
    TQtTest::TearDown();
    ::unsetenv("VORNAL_TALVOX_SETTINGS");
    std::filesystem::remove_all(Config);
  }

  static TVornalTalvoxSpeech2TextSummarizeForm* Window() {
    for (int i = 0; i < vcl::Screen->FormCount(); ++i)
      if (auto* w = dynamic_cast<TVornalTalvoxSpeech2TextSummarizeForm*>(vcl::Screen->Forms(i))) return w;
    return nullptr;
  }
  QPlainTextEdit* Memo(TcxMemo* m) { return qobject_cast<QPlainTextEdit*>(W(m)); }
  void Shot(QWidget* window, const char* name) {
    const auto file = ShotFolder() / name;
    EXPECT_TRUE(window->grab().save(QString::fromStdString(file.string()))) << file;
    std::printf("screenshot: %s\n", file.c_str());
  }

  // What the person does while the window is up; any failed step leaves the window to be closed.
  void Drive() {
    TVornalTalvoxSpeech2TextSummarizeForm* w = nullptr;
    ASSERT_TRUE(WaitUntil(
        [&] { return (w = Window()) && w->Showing() && desktoptest::Framed(*W(w)) && W(w)->isActiveWindow(); },
        StepMs));
    desktoptest::Spin(300);  // the window manager has placed it

    // An edit at the end of the history: its mark and its button appear.
    auto& hpi = w->Sections[1];
    Click(W(w->HPIMemo));
    Key("ctrl+End");
    Type(" and fever");
    ASSERT_TRUE(WaitUntil([&] { return w->HPIMemo->Text() == ServiceHPI + " and fever"; }, StepMs))
        << w->HPIMemo->Text();
    EXPECT_TRUE(W(hpi.Mark)->isVisible());
    EXPECT_TRUE(W(hpi.Revert)->isVisible());
    EXPECT_FALSE(W(w->Sections[0].Mark)->isVisible());
    EXPECT_EQ(W(hpi.Revert)->toolTip().toStdString(), "คืนข้อความเดิมจากระบบ (Ctrl+R)");
    Shot(W(w), "summary-window-edited.png");

    // Its button sets it back.
    Click(W(hpi.Revert));
    ASSERT_TRUE(WaitUntil([&] { return w->HPIMemo->Text() == ServiceHPI; }, StepMs)) << w->HPIMemo->Text();
    EXPECT_EQ(Memo(w->HPIMemo)->toPlainText().toStdString(), ServiceHPI);
    EXPECT_TRUE(WaitUntil([&] { return !W(hpi.Mark)->isVisible() && !W(hpi.Revert)->isVisible(); }, StepMs));

    // The chief complaint edited, then set back from the memo's context menu.
    Click(W(w->CCMemo));
    Key("ctrl+End");
    Type(" (x)");
    ASSERT_TRUE(WaitUntil([&] { return w->CCMemo->Text() == ServiceCC + " (x)"; }, StepMs)) << w->CCMemo->Text();
    Click(W(w->CCMemo), 3);
    QMenu* menu = nullptr;
    ASSERT_TRUE(WaitUntil([&] { return (menu = qobject_cast<QMenu*>(QApplication::activePopupWidget())); }, StepMs));
    QAction* revert = nullptr;
    for (QAction* a : menu->actions())
      if (a->text().toStdString() == "คืนข้อความเดิมจากระบบ") revert = a;
    ASSERT_NE(revert, nullptr);
    EXPECT_TRUE(revert->isEnabled());
    ClickAt(menu->mapToGlobal(menu->actionGeometry(revert).center()));
    ASSERT_TRUE(WaitUntil([&] { return w->CCMemo->Text() == ServiceCC; }, StepMs)) << w->CCMemo->Text();

    // A new edit, then Escape: the question, whose default (Enter) keeps the summary. A dialog runs
    // its own loop inside the key press, so it is answered from the backend's dialog hook.
    Click(W(w->CCMemo));
    Key("ctrl+End");
    Type(" 5 days");
    ASSERT_TRUE(WaitUntil([&] { return w->CCMemo->Text() == ServiceCC + " 5 days"; }, StepMs));
    Key("Escape");
    desktoptest::Spin(200);
    ASSERT_EQ(Seen.size(), 1u);
    EXPECT_EQ(Seen[0].first, Question);
    EXPECT_TRUE(Seen[0].second) << "No is the default button";
    EXPECT_EQ(w->ModalResult(), mrNone) << "the window stays";
    EXPECT_EQ(w->CCMemo->Text(), ServiceCC + " 5 days") << "with the edit";

    // Ctrl+Enter in the memo applies; the saved message is dismissed with Enter.
    Click(W(w->CCMemo));
    Key("ctrl+Return");
    EXPECT_TRUE(WaitUntil([&] { return w->ModalResult() != mrNone; }, StepMs));
    ASSERT_EQ(Seen.size(), 2u);
    EXPECT_EQ(Seen[1].first, "บันทึกสำเร็จ!");
  }

  // Every message dialog: its text and whether No is its default; a screenshot; Enter answers it.
  void AnswerDialogsWithEnter() {
    Qt().DialogOpened = [this](QMessageBox& box) {
      Seen.emplace_back(box.text().toStdString(),
                        box.defaultButton() && box.defaultButton() == box.button(QMessageBox::No));
      desktoptest::WaitUntil([&] { return box.isActiveWindow(); }, StepMs);
      Shot(&box, Seen.size() == 1 ? "discard-question.png" : "saved-message.png");
      Key("Return");
    };
  }
  std::vector<std::pair<std::string, bool>> Seen;

  std::filesystem::path Config;
  desktoptest::TWindowManager Manager;
  fakehost::TFakeHost Host;
  fakehost::TFakeVisitScreen Screen{VN};
};

TEST_F(InputTest, EditsAreMarkedAndSetBackEscapeAsksAndCtrlEnterApplies) {
  AnswerDialogsWithEnter();
  QTimer::singleShot(0, [this] {
    Drive();
    if (TVornalTalvoxSpeech2TextSummarizeForm* w = Window(); w && w->ModalResult() == mrNone)
      w->SetModalResult(mrCancel);  // a failed step: the window goes without a question
    if (QMessageBox* box = OpenMessageBox()) box->reject();
  });
  Host.ExecuteRTTIFunction("VornalTalvoxSpeech2TextSummarizeFormUnit.TVornalTalvoxSpeech2TextSummarizeForm",
                           "DoShowForm", {VN, "T-1", "tok", ""});

  std::string applied;
  for (const auto& p : Host.Posts)
    if (p.Path == "/tlx/vornal/addSummary") applied = p.Body;
  EXPECT_NE(applied.find(R"({"cc":"fever 3 days 5 days"})"), std::string::npos) << applied;
  EXPECT_NE(applied.find(R"({"hpi":"dry cough at night"})"), std::string::npos) << "the history as the service gave it";
  EXPECT_EQ(Screen.CC, std::vector<std::string>{"fever 3 days 5 days"});
}

}  // namespace
