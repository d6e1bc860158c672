// Loading the module package as the reference host does, and refusing packages it cannot use.
#include "devhost/ModulePackage.h"

#include "platform/rtti/Rtti.h"
#include "tests/devhost/DevhostFixture.h"

namespace {

namespace fs = std::filesystem;
using devhost::EPackageError;
using devhost::TModulePackage;

// Loads real shared libraries through TModulePackage and watches two process-wide things: the
// global RTTI registry, read by Find, and wv::GlobalWebView2Loader. Constructing a package
// registers its classes and runs its units' start-ups, and its destructor or Unload takes both
// back. A package that cannot be used throws EPackageError, whose text is matched by a fragment.
// Since the registry outlives a test, each test lets its packages go out of scope before it ends.
constexpr const char* SummaryClass = "VornalTalvoxSpeech2TextSummarizeFormUnit.TVornalTalvoxSpeech2TextSummarizeForm";
constexpr const char* RecordingClass = "VornalTalvoxSpeech2TextViewFormUnit.TVornalTalvoxSpeech2TextViewForm";

class ModulePackageTest : public devhosttest::THostTest {
protected:
  static const rtti::TRttiClass* Find(const char* name) { return rtti::TRttiContext::Global().FindType(name); }
};

TEST_F(ModulePackageTest, LoadsRegistersStartsAndOnReleaseStopsAndUnregisters) {
  {
    // The inner block matters: the package is released at its closing brace, so the checks after
    // it see the registry without it.
    TModulePackage package(VORNAL_PACKAGE_PATH);
    // The comparison is order-sensitive: the recording class comes first.
    EXPECT_EQ(package.ClassNames(), (std::vector<std::string>{RecordingClass, SummaryClass}));
    ASSERT_NE(Find(SummaryClass), nullptr);
    ASSERT_NE(Find(SummaryClass)->FindMethod("DoShowForm"), nullptr);
    EXPECT_NE(wv::GlobalWebView2Loader, nullptr);  // the recording unit's start-up ran
    EXPECT_EQ(Browser().LoaderStarts, 1);
  }
  EXPECT_EQ(Find(SummaryClass), nullptr);
  EXPECT_EQ(Find(RecordingClass), nullptr);
  EXPECT_EQ(wv::GlobalWebView2Loader, nullptr);  // and its shut-down
  // Loading again in the same process shows that the release left nothing behind that would refuse
  // the same path or the same class names.
  TModulePackage again(VORNAL_PACKAGE_PATH);
  EXPECT_NE(Find(RecordingClass), nullptr);
}

TEST_F(ModulePackageTest, PackagesThatCannotBeUsedAreRefusedClearlyAndLeaveNothingBehind) {
  // Each row pairs a path with a fragment of the refusal. The expected version is computed from
  // the host's own constant, so the row follows when that constant is raised. The broken.so row
  // names a file that is written only after the table, in a block that closes the stream before
  // the loop loads it.
  const std::pair<std::string, std::string> cases[] = {
      {(Dir.Path() / "libMissing.so").string(), "does not exist"},
      {NO_ENTRY_PACKAGE_PATH, "has no entry point GetPackageInfoTable"},
      {WRONG_VERSION_PACKAGE_PATH,
       "version " + std::to_string(VORNAL_PACKAGE_TABLE_VERSION + 1) + "; this host reads size"},
      {WRONG_ABI_PACKAGE_PATH, "is laid out as \"rtti.TRttiClass 1; another C++ library; 64-bit\"; this host reads \"" +
                                   std::string(rtti::TypeInfoAbi()) + "\""},
      {WRONG_PACKING_PACKAGE_PATH, "is laid out as \"rtti.TRttiClass 1; " VORNAL_RTTI_STDLIB "; 64-bit; sizes class"},
      {WRONG_START_PACKAGE_PATH, "failed: the start-up of the unit WrongUnit failed: no such thing"},
      {(Dir.Path() / "broken.so").string(), "cannot be loaded"},
  };
  { std::ofstream(Dir.Path() / "broken.so") << "not an ELF file"; }
  for (const auto& [library, why] : cases) {
    try {
      TModulePackage package(library);
      ADD_FAILURE() << library << " was loaded";
    } catch (const EPackageError& e) {
      EXPECT_NE(std::string(e.what()).find(why), std::string::npos) << e.what();
      // The message also has to name the library, so that a log line tells which package was
      // refused.
      EXPECT_NE(std::string(e.what()).find(library), std::string::npos) << e.what();
    }
  }
  EXPECT_EQ(Find(RecordingClass), nullptr);
}

TEST_F(ModulePackageTest, AFailedShutDownIsToldAndThePackageIsReleasedAllTheSame) {
  TModulePackage package(WRONG_STOP_PACKAGE_PATH);
  // Unload returns the failure as text instead of throwing it. The text nests from the package to
  // the unit to the unit's own words.
  EXPECT_EQ(package.Unload(), "the shut-down of the package " + std::string(WRONG_STOP_PACKAGE_PATH) +
                                  " failed: the shut-down of the unit WrongUnit failed: still busy");
  EXPECT_EQ(package.Unload(), "");                // released once
  TModulePackage again(WRONG_STOP_PACKAGE_PATH);  // nothing of the first is left loaded
}

TEST_F(ModulePackageTest, APackageNamedRelativeToTheWorkingFolderIsTheFileThatIsLoaded) {
  // dlopen looks up a name without a slash on the library search path and not in the working
  // folder, so a bare name works only if it is resolved to a path first.
  fs::copy_file(VORNAL_PACKAGE_PATH, Dir.Path() / "libHere.so");
  // The working folder belongs to the whole process. It is put back at the end, and the refusal is
  // caught here so that it cannot skip that step.
  const fs::path before = fs::current_path();
  fs::current_path(Dir.Path());
  try {
    TModulePackage package("libHere.so");
    EXPECT_NE(Find(RecordingClass), nullptr);
  } catch (const EPackageError& e) {
    ADD_FAILURE() << e.what();
  }
  fs::current_path(before);
}

TEST_F(ModulePackageTest, ASecondCopyOfTheSameClassesIsRefusedAndTheFirstKeepsWorking) {
  TModulePackage first(VORNAL_PACKAGE_PATH);
  // The copy has another path, so a check by path cannot catch it. Its refusal has to come from
  // the class names.
  const fs::path copy = Dir.Path() / "libVornalTalvoxAIModulePackageCopy.so";
  fs::copy_file(VORNAL_PACKAGE_PATH, copy);
  const std::pair<fs::path, const char*> cases[] = {{VORNAL_PACKAGE_PATH, "is loaded already"},
                                                    {copy, "is already registered by another package"}};
  for (const auto& [library, why] : cases) {
    try {
      TModulePackage second(library);
      ADD_FAILURE() << library << " was loaded twice";
    } catch (const EPackageError& e) {
      EXPECT_NE(std::string(e.what()).find(why), std::string::npos) << e.what();
    }
  }
  // The classes found here are those of the first package: undoing the refused load must not
  // unregister them by name.
  EXPECT_NE(Find(RecordingClass), nullptr);
  EXPECT_NE(Find(SummaryClass), nullptr);
}

TEST_F(ModulePackageTest, TheHostStaysUpWhenTheModuleCannotBeLoaded) {
  auto& host = StartHost();
  // LoadModule both logs the refusal and passes it on. The good package loaded next shows that the
  // failed attempt leaves no half-loaded state in the host.
  EXPECT_THROW(host.LoadModule(NO_ENTRY_PACKAGE_PATH), EPackageError);
  EXPECT_FALSE(host.ModuleLoaded());
  EXPECT_NE(Log().find("[error] the package " + std::string(NO_ENTRY_PACKAGE_PATH) + " has no entry point"),
            std::string::npos);
  host.LoadModule(VORNAL_PACKAGE_PATH);
  EXPECT_TRUE(host.ModuleLoaded());
  host.UnloadModule();
  EXPECT_FALSE(host.ModuleLoaded());
}

}  // namespace
