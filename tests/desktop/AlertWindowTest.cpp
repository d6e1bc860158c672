// The reference host's self-hiding alert: alerts that come while one shows are listed under it,
// so the first cause stays in view.
#include <gtest/gtest.h>

#include <QLabel>

#include "devhost/desktop/DesktopWindows.h"

namespace {

TEST(AlertWindowTest, AlertsThatComeWhileOneShowsAreListedUnderTheFirst) {
  devhost::TAlertWindow alert;
  alert.ShowAlert("CRV Server ! [Auth]", "certificate of provider.vornal.test not trusted");
  alert.ShowAlert("CRV Server ! [getTxnID]", "no answer");
  alert.ShowAlert("Talvox Server", "invalid url!");
  EXPECT_TRUE(alert.isVisible());
  EXPECT_EQ(alert.Title->text(), QStringLiteral("CRV Server ! [Auth] (+2)"));
  EXPECT_EQ(alert.Message->text(), QStringLiteral("certificate of provider.vornal.test not trusted\n\n"
                                                  "CRV Server ! [getTxnID]:\nno answer\n\n"
                                                  "Talvox Server:\ninvalid url!"));
}

TEST(AlertWindowTest, OnceHiddenTheNextAlertShowsAlone) {
  devhost::TAlertWindow alert;
  alert.ShowAlert("one", "first");
  alert.hide();
  alert.ShowAlert("two", "second");
  EXPECT_EQ(alert.Title->text(), QStringLiteral("two"));
  EXPECT_EQ(alert.Message->text(), QStringLiteral("second"));
}

}  // namespace
