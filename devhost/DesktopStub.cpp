// The program built without the desktop backend.
#include <cstdio>

#include "devhost/Desktop.h"

namespace devhost {

int RunDesktop(TReferenceHost&, const TDesktopOptions&) {
  std::fprintf(stderr,
               "vornal-devhost: built without the desktop (configure with -DVORNAL_WITH_QT=ON); "
               "use --headless\n");
  return 2;
}

bool DesktopAvailable() { return false; }

}  // namespace devhost
