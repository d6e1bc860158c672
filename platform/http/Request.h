// What both transfers (libcurl's and WinHTTP's) share: the checks of a request before anything is
// sent, the routing setting, and the failure value. Internal to the HTTP layer.
#pragma once

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http/Http.h"

namespace http {

// Splits at any of the separators, dropping empty pieces.
template <class F> void ForEachPiece(std::string_view text, std::string_view separators, F&& f) {
  while (!text.empty()) {
    const auto end = static_cast<std::size_t>(
        std::find_first_of(text.begin(), text.end(), separators.begin(), separators.end()) - text.begin());
    if (end > 0) f(text.substr(0, end));
    text.remove_prefix(std::min(end + 1, text.size()));
  }
}

std::string_view TrimBlanks(std::string_view s);

TResponse Fail(std::string message, TFailure failure);

// Why the request is refused before anything is sent (a malformed method, server, port, path or
// header value); nullopt when it may go out.
std::optional<TResponse> Refused(const TRequest& request);

// Where the routing setting sends server:port ("address:port"); empty when it names no route.
std::string RoutedAddress(const TRequest& r);

}  // namespace http
