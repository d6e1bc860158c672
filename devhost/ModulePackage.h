// A module package loaded with the system loader: its table read and checked, its window classes
// registered with the class registry, its start-up run; and, when released, its shut-down run, its
// classes unregistered and the library unloaded.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "package/PackageInfo.h"

namespace devhost {

// Loading failed: missing library, missing entry point, a table this host does not understand,
// a class already registered or a start-up that failed. The message says which.
class EPackageError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

class TModulePackage {
public:
  // Loads, checks, registers and starts the package; throws EPackageError and leaves nothing
  // loaded or registered when any step fails.
  explicit TModulePackage(const std::filesystem::path& library);
  ~TModulePackage();  // Unload
  // Finalize, unregister, unload; says why the package's shut-down failed, empty when it did not.
  // Nothing is left loaded either way.
  std::string Unload() noexcept;
  TModulePackage(const TModulePackage&) = delete;
  TModulePackage& operator=(const TModulePackage&) = delete;

  const std::filesystem::path& Library() const { return FLibrary; }
  const TPackageInfoTable& Table() const { return *FTable; }
  std::vector<std::string> ClassNames() const;  // qualified names of the registered classes

  // The package library beside the running program: "libVornalTalvoxAIModulePackage.so".
  static std::filesystem::path DefaultLibrary();

private:
  void DestroyWindows() noexcept;
  void Release() noexcept;
  std::filesystem::path FLibrary;
  void* FHandle = nullptr;
  const TPackageInfoTable* FTable = nullptr;
  TFinalize FFinalize = nullptr;
  TGetPackageLastError FLastError = nullptr;
  std::string FShutDownError;
  std::vector<const void*> FRegistered;  // rtti::TRttiClass*
  bool FStarted = false;
};

}  // namespace devhost
