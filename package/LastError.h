// The package's last error, shared by its entry points and its C face (GetPackageLastError reads it).
#pragma once

#include <string>

namespace package {
// Sets it without throwing (it is set while an error is being handled); secrets are masked.
void SetLastError(const std::string& why) noexcept;
}  // namespace package
