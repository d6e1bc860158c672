// The recording page the transcription service serves to the module's browser, and its error page.
#pragma once

#include <string>
#include <string_view>

namespace sandbox {

// The recording page: captures the microphone, shows that it records and for how long, uploads the
// audio in chunks and stops when the transaction is stopped. It finds its transaction and token in
// its own address, so the page itself is the same for every transaction.
const std::string& recorderPageHtml();

// A page in the same look that shows only `message` (plain text, escaped here).
std::string recorderErrorHtml(std::string_view message);

}  // namespace sandbox
