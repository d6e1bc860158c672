// Applying again after an apply that could not write every section: only what did not reach the
// host is written, the diagnosis text is added once, and the whole document is reported each time.
#include <gtest/gtest.h>

#include "platform/headless/Headless.h"
#include "tests/summary/SummaryFixture.h"

namespace {

using namespace summarytest;
using vcl::TMsgDlgType;
namespace unit = VornalTalvoxSpeech2TextSummarizeFormUnit;

using TMemos = std::array<std::string, 4>;

struct TAgainCase {
  std::string Name;
  bool ScreenAtFirst;                                // a visit screen of the visit is open at the first apply
  TMemos First, Second;                              // the memos at each apply
  std::vector<std::string> FirstCalls, SecondCalls;  // host calls of each apply
  std::string SecondUpdated;                         // updated_summary after the second apply
};
void PrintTo(const TAgainCase& c, std::ostream* os) { *os << c.Name; }

const std::string Post = "Post(" + AddPath + ")";

// clang-format off
const TAgainCase AgainCases[] = {
    {"ScreenOpenedBetweenTheApplies", false, {"ไข้", "ไอ", "J00", "นัด"}, {"ไข้", "ไอ", "J00", "นัด"},
     {"Count", "DoAddDiagText(V001|J00)", Post},
     {"Count", "Items(0)", "VN", "AddCCText(ไข้)", "AddHPIText(ไอ\n\rนัด)", Post},
     R"({"summary":[{"cc":"ไข้"},{"hpi":"ไอ"},{"diag":"J00"},{"note":"นัด"}]})"},
    {"ChiefComplaintFilledAfterwards", true, {"-", "ไอ", "J00", ""}, {"ไข้", "ไอ", "J00", ""},
     {"DoAddDiagText(V001|J00)", Post},
     {"Count", "Items(0)", "VN", "AddCCText(ไข้)", "AddHPIText(ไอ)", Post},
     R"({"summary":[{"cc":"ไข้"},{"hpi":"ไอ"},{"diag":"J00"}]})"},
    {"HistoryFilledAfterwardsCarriesTheNote", true, {"ไข้", "", "J00", "นัด"}, {"ไข้", "ไอ", "J00", "นัด"},
     {"Count", "Items(0)", "VN", "AddCCText(ไข้)", "DoAddDiagText(V001|J00)", Post},
     {"Count", "Items(0)", "VN", "AddHPIText(ไอ\n\rนัด)", Post},
     R"({"summary":[{"cc":"ไข้"},{"hpi":"ไอ"},{"diag":"J00"},{"note":"นัด"}]})"},
};
// clang-format on

class ApplyAgainTest : public SummaryTest, public ::testing::WithParamInterface<TAgainCase> {};

TEST_P(ApplyAgainTest, WritesOnlyWhatDidNotReachTheHost) {
  const TAgainCase& c = GetParam();
  if (c.ScreenAtFirst) OpenVisitScreen();
  Host.PostAnswers[SummaryPath] = {Completed(FourItems)};
  Host.PostAnswers[OrigPath] = {OK};
  Host.PostAnswers[AddPath] = {OK, OK};
  std::vector<std::string> firstCalls, secondCalls;
  bool openAfterFirst = false, closedAfterSecond = false;
  auto apply = [&](TVornalTalvoxSpeech2TextSummarizeForm& w, const TMemos& memos, std::vector<std::string>& calls) {
    vcl::TcxMemo* boxes[] = {w.CCMemo, w.HPIMemo, w.DiagTextMemo, w.DoctorNoteMemo};
    for (std::size_t i = 0; i < 4; ++i) boxes[i]->UserEdited(memos[i]);
    const std::size_t from = Host.Calls.size();
    EXPECT_TRUE(w.cxButton2->Click());
    for (std::size_t i = from; i < Host.Calls.size(); ++i) calls.push_back(Render(Host.Calls[i]));
  };
  Doctor([&](TVornalTalvoxSpeech2TextSummarizeForm& w) {
    apply(w, c.First, firstCalls);
    openAfterFirst = w.ModalResult() == vcl::mrNone;
    if (!c.ScreenAtFirst) OpenVisitScreen();  // the doctor opens the visit screen, as the message asks
    apply(w, c.Second, secondCalls);
    closedAfterSecond = w.ModalResult() != vcl::mrNone;
  });

  Open();

  EXPECT_EQ(firstCalls, c.FirstCalls);
  EXPECT_TRUE(openAfterFirst);
  EXPECT_EQ(secondCalls, c.SecondCalls);
  EXPECT_TRUE(closedAfterSecond);
  EXPECT_EQ(Host.DiagTexts.size(), 1u) << "the diagnosis text is added once";
  const auto& screen = *VisitScreens.front();
  EXPECT_LE(screen.CC.size(), 1u);
  EXPECT_LE(screen.HPI.size(), 1u);
  ASSERT_EQ(UI().Dialogs.size(), 2u);
  EXPECT_EQ(UI().Dialogs[0].Type, TMsgDlgType::mtWarning);
  EXPECT_EQ(UI().Dialogs[1].Text, Saved);
  // Each apply reports the whole document as applied then.
  std::vector<std::string> pushed;
  for (const auto& p : Host.Posts)
    if (p.Path == AddPath) pushed.push_back(p.Body);
  ASSERT_EQ(pushed.size(), 2u);
  EXPECT_EQ(pushed[1], PushBody(c.SecondUpdated));
  EXPECT_EQ(Text(unit::updated_summary), c.SecondUpdated);
}

INSTANTIATE_TEST_SUITE_P(Partial, ApplyAgainTest, ::testing::ValuesIn(AgainCases),
                         [](const auto& info) { return info.param.Name; });

}  // namespace
