// main() of the desktop tests: the browser's process settings and the application come before any
// test, as the web engine requires.
#include <QApplication>

#include <gtest/gtest.h>

#include "platform/browser/qt/QtBrowser.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
#ifdef VORNAL_TEST_OFFSCREEN
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
#endif
#ifdef VORNAL_TEST_FAKE_AUDIO
  // Tests only: a synthetic microphone, since test machines have no sound card.
  qputenv("QTWEBENGINE_CHROMIUM_FLAGS", "--use-fake-device-for-media-stream " + qgetenv("QTWEBENGINE_CHROMIUM_FLAGS"));
#endif
  wv::PrepareBrowserProcess();
  QApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
