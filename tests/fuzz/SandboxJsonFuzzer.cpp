// The sandbox's reading of request bodies on any bytes: it takes exactly what the module's reader
// takes under the sandbox's depth limit, and masking a body never fails.
#include <cstddef>
#include <cstdint>
#include <string>

#include "Journal.h"
#include "Scenario.h"
#include "platform/json/Json.h"
#include "tests/fuzz/FuzzCheck.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  const auto doc = sandbox::parseJson(body);
  FUZZ_CHECK(doc.has_value() == json::IsValid(body, {.MaxDepth = 64}));
  const std::string shown = sandbox::redactBody(body);
  if (!doc) FUZZ_CHECK(shown == body);
  return 0;
}
