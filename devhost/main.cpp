// vornal-devhost: the reference host. On a desktop it shows its main window; with --headless it
// acts out a scripted consultation and prints an account of it (JSON).
#include <CLI/CLI.hpp>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "devhost/CrashLog.h"
#include "devhost/Desktop.h"
#include "devhost/Files.h"
#include "devhost/HeadlessRun.h"
#include "devhost/ServiceCheck.h"
#include "platform/browser/WebView.h"
#include "platform/settings/SettingsFile.h"
#include "platform/ui/Application.h"
#include "platform/headless/Headless.h"

namespace {

namespace fs = std::filesystem;
using namespace devhost;

// Printed as it stands for --help, so an option added in Parse reaches the reader only when it is
// written here too.
constexpr const char* Usage = R"(Usage: vornal-devhost [--headless] [options]

Runs the module through the reference host. On a desktop the host's main window opens; with
--headless the doctor's steps come from a script and an account of the run (JSON) is printed.

Options:
  --headless             act out a script on the headless backend and print the account
  --vn VN                the visit whose recording window opens first
  --script FILE          the doctor's steps (devhost/README.md); "-" reads standard input
  --account FILE         also write the account to FILE
  --data DIR             the host's data folder: database, digest key, logs (default: devhost-data)
  --user NAME            the host user whose variables are kept (default: doctor)
  --module FILE          the module package (default: the one beside this program)
  --setting NAME=VALUE   a system setting written at start (repeatable)
  --list-visits          print the visits of the database and exit
  --check-services       check the three service hosts with the module's settings (address,
                         certificate, trust, one harmless request) and exit: 0 when all three
                         are reachable and trusted, else 1
  --desktop-available    exit 0 when this program was built with the desktop, else 1
  -h, --help             print this help and exit

Environment:
  CRV_TLX_APIKEY                   written to the system setting of that name at start
  VORNAL_PROVIDER_USER, VORNAL_PROVIDER_PASSWORD
                                   the provider sign-in of headless runs
  VORNAL_DEVHOST_CID_DIGEST_KEY    the citizen-id digest key (default: kept in the data folder)
  VORNAL_TALVOX_*                  the module's settings, which the host reads too: CA file,
                                   routing (connect-to), provider host, client id and secret key
Exit status: 0 when the run went as scripted, 1 when it did not, 2 for bad arguments or settings.
)";

// Parse fills these. Module is left empty when --module is not given, and main puts the default
// library there before anything uses it.
struct TArguments {
  bool Headless = false, ListVisits = false, Help = false, DesktopQuery = false, CheckServices = false;
  std::string VN, Script, AccountFile, User = "doctor";
  fs::path DataDir = "devhost-data", Module;
  std::vector<std::pair<std::string, std::string>> Settings;
};

// Raised for arguments that do not fit and for a script that cannot be opened. main tells it from
// other errors by its type and adds the hint to try --help; both kinds end with status 2.
struct EUsage : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// An unset variable and an empty one both come back as empty text; a std::string must not be built
// from the null pointer getenv returns.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The options as Usage lists them; CLI11 reads them, Usage stays the help text.
TArguments Parse(int argc, char** argv) {
  TArguments a;
  CLI::App app("vornal-devhost", "vornal-devhost");
  app.set_help_flag();  // -h and --help print Usage, below
  // The paths are read as text and copied back after parsing. data starts with the default, so
  // leaving out --data keeps devhost-data.
  std::string data = a.DataDir.string(), module;
  std::vector<std::string> settings;
  app.add_flag("-h,--help", a.Help);
  app.add_flag("--headless", a.Headless);
  app.add_flag("--list-visits", a.ListVisits);
  app.add_flag("--check-services", a.CheckServices);
  app.add_flag("--desktop-available", a.DesktopQuery);
  app.add_option("--vn", a.VN);
  app.add_option("--script", a.Script);
  app.add_option("--account", a.AccountFile);
  app.add_option("--data", data);
  app.add_option("--user", a.User);
  app.add_option("--module", module);
  // Each occurrence takes one value and all are kept in order: --setting A=1 --setting B=2 gives
  // the two entries A=1 and B=2.
  app.add_option("--setting", settings)->take_all()->expected(1)->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // Turned into the host's own error so that main reports it like any other bad argument, with
    // status 2.
    throw EUsage(e.what());
  }
  a.DataDir = data;
  a.Module = module;
  for (const std::string& s : settings) {
    // Split at the first equals sign, so the value may hold more of them: A=b=c gives A and b=c,
    // and A= gives A with an empty value. Both =b and a bare A are refused.
    const auto eq = s.find('=');
    if (eq == std::string::npos || eq == 0) throw EUsage("--setting needs NAME=VALUE");
    a.Settings.emplace_back(s.substr(0, eq), s.substr(eq + 1));
  }
  if (a.Headless && a.VN.empty()) throw EUsage("--headless needs --vn");
  return a;
}

std::string ReadScript(const std::string& file) {
  if (file.empty()) return {};
  std::stringstream text;
  if (file == "-") {
    text << std::cin.rdbuf();
  } else {
    // Binary mode hands the bytes on unchanged, without line-end translation on Windows.
    std::ifstream in(file, std::ios::binary);
    if (!in) throw EUsage("cannot read the script " + file);
    // An empty file sets the fail bit on text here, but str() still returns an empty string, so it
    // reads like no script at all.
    text << in.rdbuf();
  }
  return text.str();
}

// The module's settings as this host gives them to it: the files beside the package and the user's,
// and the VORNAL_TALVOX_* variables.
std::unique_ptr<settings::TFileSettings> ModuleSettings(const TArguments& a) {
  // Made absolute first because a bare file name has an empty parent path; mod.so started from
  // /work gives /work. Each call builds a new source that the caller owns.
  return std::make_unique<settings::TFileSettings>(fs::absolute(a.Module).parent_path());
}

THostOptions Options(const TArguments& a) {
  // The settings source is a temporary that is gone after this statement, so the options must not
  // refer to it.
  THostOptions o = OptionsFromSettings(*ModuleSettings(a), a.DataDir);
  o.UserName = a.User;
  o.Settings = a.Settings;
  // An empty variable adds nothing. Otherwise the entry goes after those of --setting, so the list
  // can hold this name twice, with the environment's value last.
  if (const std::string key = Env("CRV_TLX_APIKEY"); !key.empty()) o.Settings.emplace_back("CRV_TLX_APIKEY", key);
  o.SignIn.UserName = Env("VORNAL_PROVIDER_USER");
  o.SignIn.Password = Env("VORNAL_PROVIDER_PASSWORD");
  o.CidDigestKey = Env("VORNAL_DEVHOST_CID_DIGEST_KEY");
  return o;
}

std::string Write(const nlohmann::ordered_json& account) {
  // With the replace handler, bytes that are not valid UTF-8 become the replacement character; the
  // default handler would throw and the account would be lost.
  return account.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The inner block makes the host's lifetime end before ShutdownPlatform, while the services it was
// built on still exist. The result is 0 only when the run reports success.
int RunHeadless(const TArguments& a, const THostOptions& options, const std::vector<TStep>& script) {
  auto services = vcl::HeadlessServices();
  // Set before InitPlatform takes the services over, so the module reads from the same folder and
  // variables that Options read for the host.
  services.Settings = ModuleSettings(a);
  vcl::InitPlatform(std::move(services));
  int status = 1;
  {
    TReferenceHost host(options);
    nlohmann::ordered_json account;
    try {
      host.LoadModule(a.Module);
      THeadlessRun run(host);
      // The visit is opened by a step of its own ahead of the script: a script of three steps runs
      // as four, and an empty one still opens the visit.
      std::vector<TStep> steps{OpenStep(a.VN)};
      steps.insert(steps.end(), script.begin(), script.end());
      status = run.Run(steps) ? 0 : 1;
      account = run.Account();
    } catch (const EPackageError& e) {
      std::cerr << "vornal-devhost: " << e.what() << "\n";
      // A package error still yields an account, with the reason under failures; status keeps its
      // initial 1.
      account = {{"program", "vornal-devhost"},
                 {"as_scripted", false},
                 {"failures", {e.what()}},
                 {"log_file", host.LogFile().string()}};
    }
    // Read before UnloadModule, so that it tells whether the module was loaded for the run.
    account["module"] = {{"library", a.Module.string()}, {"loaded", host.ModuleLoaded()}};
    host.UnloadModule();
    const std::string text = Write(account);
    std::cout << text << std::endl;
    if (!a.AccountFile.empty()) {
      try {
        // The account is already on standard output, so failing to write the copy is only reported
        // and leaves the status alone.
        WritePrivateFile(a.AccountFile, text + "\n");
      } catch (const std::exception& e) {
        std::cerr << "vornal-devhost: cannot write the account: " << e.what() << "\n";
      }
    }
  }
  vcl::ShutdownPlatform();
  return status;
}

// The visits of the data folder's database. A folder that does not exist yet is made and seeded as
// at the host's first start, so the list is the one the first run will offer.
int ListVisits(const THostOptions& options) {
  std::error_code ec;
  // Asked before the database is opened, because opening creates it. With the error code, a failed
  // query counts as absent instead of throwing.
  const bool existed = fs::exists(options.DataDir / "devhost.sqlite3", ec);
  MakePrivateFolder(options.DataDir);
  THostDatabase db(options.DataDir / "devhost.sqlite3");
  if (!existed)
    std::cerr << "vornal-devhost: no host database in " << options.DataDir.string()
              << " yet: created it with the sample visits\n";
  for (const auto& v : db.Visits())
    std::cout << v.VN << "  HN " << v.HN << "  " << v.VisitDate << " " << v.VisitTime << "  Q " << v.OQueue << "  "
              << v.PatientName << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  TArguments args;
  THostOptions options;
  std::vector<TStep> script;
  try {
    args = Parse(argc, argv);
    if (args.Help) {
      std::cout << Usage;
      return 0;
    }
    if (args.DesktopQuery) return DesktopAvailable() ? 0 : 1;
    if (args.Module.empty()) args.Module = TModulePackage::DefaultLibrary();
    if (args.CheckServices) return CheckServices(Options(args), std::cout);
    options = Options(args);
    script = ParseScript(ReadScript(args.Script));
  } catch (const std::exception& e) {
    std::cerr << "vornal-devhost: " << e.what() << "\n" << (dynamic_cast<const EUsage*>(&e) ? "Try --help.\n" : "");
    return 2;
  }
  try {
    if (args.ListVisits) return ListVisits(options);
    if (args.Headless) return RunHeadless(args, options, script);
    if (!DesktopAvailable()) {
      std::cerr << "vornal-devhost: built without the desktop; use --headless\n";
      return 2;
    }
    if (Env("DISPLAY").empty() && Env("WAYLAND_DISPLAY").empty()) {
      std::cerr << "vornal-devhost: no display for the desktop; use --headless\n";
      return 2;
    }
    TReferenceHost host(options);
    InstallCrashLog(host.LogFile());
    const int status = RunDesktop(host, {args.Module, args.VN, argc, argv});
    EndingNormally();
    return status;
  } catch (const std::exception& e) {
    EndingNormally();
    std::cerr << "vornal-devhost: " << e.what() << "\n";
    return 2;
  }
}
