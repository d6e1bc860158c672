// The reference host's desktop: its main window (visit list, open visit screens) on the Qt backend.
// Built into the program only with the desktop backend; otherwise RunDesktop says so and fails.
#pragma once

#include <filesystem>
#include <string>

#include "devhost/ReferenceHost.h"

namespace devhost {

struct TDesktopOptions {
  std::filesystem::path ModuleLibrary;  // the package to load once the platform runs
  std::string InitialVN;                // when set, that visit is opened at start
  int Argc = 0;                         // the program's arguments, for the toolkit
  char** Argv = nullptr;
};

// Starts the platform on the desktop backend, loads the module into the host, runs the main window
// until it is closed, unloads the module and stops the platform. Returns the program's exit status.
int RunDesktop(TReferenceHost& host, const TDesktopOptions& options);

// Whether this program was built with the desktop.
bool DesktopAvailable();

}  // namespace devhost
