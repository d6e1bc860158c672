// The sandbox's one kind of error: a failure the person starting it can act on.
#pragma once

#include <stdexcept>

namespace sandbox {

// A failure the person starting the sandbox can act on; its text is shown as it is.
class SandboxError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

}  // namespace sandbox
