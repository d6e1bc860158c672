/*
 * Keeps one pointer for each of the two host packages, set by the install functions and handed out
 * as a reference by the accessors. Neither pointer is owned or locked, so an implementation must
 * live for as long as it is installed.
 */
#include <stdexcept>

#include "host/ApplicationDBPackage.h"
#include "host/ApplicationSupportPackage.h"

namespace ApplicationDBPackage {
namespace {
TApplicationDB* installed = nullptr;
}
// Passing null removes the implementation; ApplicationDB() throws from then on.
void InstallApplicationDB(TApplicationDB* db) { installed = db; }
TApplicationDB& ApplicationDB() {
  if (!installed) throw std::logic_error("the host has installed no ApplicationDBPackage");
  return *installed;
}
}  // namespace ApplicationDBPackage

namespace ApplicationSupportPackage {
namespace {
TApplicationSupport* installed = nullptr;
}
void InstallApplicationSupport(TApplicationSupport* support) { installed = support; }
TApplicationSupport& ApplicationSupport() {
  if (!installed) throw std::logic_error("the host has installed no ApplicationSupportPackage");
  return *installed;
}
}  // namespace ApplicationSupportPackage
