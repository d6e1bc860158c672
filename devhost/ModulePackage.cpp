/*
 * Brings a package library into the process and takes it out again. The constructor works in
 * stages, and FHandle, FRegistered and FStarted mark how far it got. Release reads those marks to
 * undo just what was done, which lets a failed constructor, Unload and the destructor share it.
 * The table, the class objects and the entry points live in the library's memory, so closing the
 * library comes last.
 */
#include "devhost/ModulePackage.h"

#include <dlfcn.h>

#include <typeindex>

#include "platform/rtti/Rtti.h"
#include "platform/ui/Application.h"
#include "platform/ui/System.h"

namespace devhost {

namespace {
const char* const PackageFileName = "libVornalTalvoxAIModulePackage.so";

// F is the caller's claim about the function's signature; the cast cannot check it. A missing
// symbol throws without closing the handle, which the constructor's catch does.
template <class F> F Entry(void* handle, const char* name, const std::filesystem::path& library) {
  dlerror();
  void* symbol = dlsym(handle, name);
  if (!symbol) throw EPackageError("the package " + library.string() + " has no entry point " + name);
  return reinterpret_cast<F>(symbol);
}
}  // namespace

std::filesystem::path TModulePackage::DefaultLibrary() {
  return std::filesystem::path(vcl::ExeName()).parent_path() / PackageFileName;
}

TModulePackage::TModulePackage(const std::filesystem::path& library) : FLibrary(library) {
  std::error_code ec;
  // With ec, a file system error reads as "not a regular file" and ends in EPackageError instead
  // of a filesystem_error.
  if (!std::filesystem::is_regular_file(library, ec))
    throw EPackageError("the package " + library.string() + " does not exist");
  // A bare file name would send the loader searching its own paths, not at the file checked here.
  const std::string file = std::filesystem::absolute(library, ec).string();
  // The loader would hand out the same copy again, started and registered already.
  if (void* loaded = dlopen(file.c_str(), RTLD_NOW | RTLD_NOLOAD)) {
    // RTLD_NOLOAD loads nothing, but a hit still adds a reference to the library, which has to be
    // given back before the throw.
    dlclose(loaded);
    throw EPackageError("the package " + library.string() + " is loaded already");
  }
  // RTLD_NOW makes an unresolved symbol fail here rather than in a later call; RTLD_LOCAL keeps
  // the package's symbols from libraries loaded afterwards.
  FHandle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!FHandle) {
    const char* why = dlerror();
    throw EPackageError("the package " + library.string() + " cannot be loaded: " + (why ? why : "unknown error"));
  }
  try {
    auto getTable = Entry<TGetPackageInfoTable>(FHandle, "GetPackageInfoTable", library);
    auto initialize = Entry<TInitialize>(FHandle, "Initialize", library);
    // Fetched before the start-up runs, so Release can count on both pointers once FStarted is
    // set.
    FFinalize = Entry<TFinalize>(FHandle, "Finalize", library);
    FLastError = Entry<TGetPackageLastError>(FHandle, "GetPackageLastError", library);

    FTable = getTable();
    if (!FTable) throw EPackageError("the package " + library.string() + " gave no package table");
    // Size and version must match exactly before the fields after them are read, as their places
    // depend on the layout.
    if (FTable->StructSize != sizeof(TPackageInfoTable) || FTable->Version != VORNAL_PACKAGE_TABLE_VERSION)
      throw EPackageError("the package table of " + library.string() + " has size " +
                          std::to_string(FTable->StructSize) + " and version " + std::to_string(FTable->Version) +
                          "; this host reads size " + std::to_string(sizeof(TPackageInfoTable)) + " and version " +
                          std::to_string(VORNAL_PACKAGE_TABLE_VERSION));
    if ((FTable->TypeCount && !FTable->Types) || (FTable->UnitCount && !FTable->Units))
      throw EPackageError("the package table of " + library.string() + " is incomplete");
    // The class information is C++ objects: read only when laid out as this host lays them out.
    const std::string abi = FTable->TypeInfoAbi ? FTable->TypeInfoAbi : "";
    if (abi != rtti::TypeInfoAbi())
      throw EPackageError("the class information of " + library.string() + " is laid out as \"" + abi +
                          "\"; this host reads \"" + rtti::TypeInfoAbi() + "\"");

    auto& registry = rtti::TRttiContext::Global();
    for (uint32_t i = 0; i < FTable->TypeCount; ++i) {
      const auto& entry = FTable->Types[i];
      const auto* cls = static_cast<const rtti::TRttiClass*>(entry.TypeInfo);
      if (!cls) throw EPackageError("the package's class " + std::string(entry.ClassName) + " has no type information");
      if (!registry.Register(*cls))
        throw EPackageError("the class " + cls->QualifiedName() + " is already registered by another package");
      // Noted only after Register accepted it, so Release cannot unregister a class that another
      // package owns.
      FRegistered.push_back(cls);
    }
    if (initialize() != 0) {
      const char* why = FLastError();
      throw EPackageError("the start-up of the package " + library.string() +
                          " failed: " + (why && *why ? why : "no reason given"));
    }
    // Set only after a start-up that returned 0; a failed one is not followed by Finalize.
    FStarted = true;
  } catch (...) {
    // A constructor that throws gets no destructor call, so the clean-up has to happen here.
    Release();
    throw;
  }
}

TModulePackage::~TModulePackage() { Release(); }

// The destructor's later Release finds no handle, no classes and FStarted false, and does nothing.
std::string TModulePackage::Unload() noexcept {
  Release();
  return std::move(FShutDownError);
}

// The package's windows that are still open go before its code does.
void TModulePackage::DestroyWindows() noexcept {
  if (!vcl::Application) return;
  std::vector<vcl::TComponent*> windows;
  // Windows are collected first and deleted afterwards, since deleting could change the list being
  // walked. The type must match exactly: a class derived from a registered one is passed over
  // unless registered itself.
  for (vcl::TComponent* c : vcl::Application->Components())
    for (const void* registered : FRegistered)
      if (std::type_index(typeid(*c)) == static_cast<const rtti::TRttiClass*>(registered)->Type) windows.push_back(c);
  for (vcl::TComponent* w : windows) delete w;
}

void TModulePackage::Release() noexcept {
  DestroyWindows();
  // Finalize runs while the classes are still registered and the code is still loaded; its error
  // text is copied before the library goes.
  if (FStarted && FFinalize() != 0) try {
      const char* why = FLastError();
      FShutDownError =
          "the shut-down of the package " + FLibrary.string() + " failed: " + (why && *why ? why : "no reason given");
    } catch (...) {  // out of memory for the text: the package is released all the same
    }
  FStarted = false;
  // Last registered, first removed, and before dlclose, because these pointers lead into the
  // library.
  for (auto it = FRegistered.rbegin(); it != FRegistered.rend(); ++it)
    rtti::TRttiContext::Global().Unregister(*static_cast<const rtti::TRttiClass*>(*it));
  FRegistered.clear();
  if (FHandle) dlclose(FHandle);
  FHandle = nullptr;
  // Table() dereferences this pointer, so it must not be called after Unload.
  FTable = nullptr;
}

// Returns copies of the names; after a release the list is empty.
std::vector<std::string> TModulePackage::ClassNames() const {
  std::vector<std::string> names;
  for (const void* cls : FRegistered) names.push_back(static_cast<const rtti::TRttiClass*>(cls)->QualifiedName());
  return names;
}

}  // namespace devhost
