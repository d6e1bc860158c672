// What the test servers' helper program and a Windows test say to each other over the control
// connection: one JSON object a request ({"op": ..., ...}) and one an answer ({"error": ...} when
// it failed). Bodies that are not UTF-8 travel with U+FFFD in place of the bad bytes.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

#include "tests/support/TestHttps.h"

namespace testhttps::wire {

using TJson = nlohmann::json;

inline std::string Text(const TJson& j) { return j.dump(-1, ' ', false, TJson::error_handler_t::replace); }

inline TJson ToJson(const TReply& r) {
  return {{"status", r.Status},         {"body", r.Body},       {"contentType", r.ContentType},
          {"location", r.Location},     {"echo", r.Echo},       {"stall", static_cast<int>(r.Stall)},
          {"pieceBytes", r.PieceBytes}, {"pauseMs", r.PauseMs}, {"endless", r.Endless},
          {"dropAt", r.DropAt}};
}

inline TReply ReplyFrom(const TJson& j) {
  TReply r;
  r.Status = j.at("status").get<int>();
  r.Body = j.at("body").get<std::string>();
  r.ContentType = j.at("contentType").get<std::string>();
  r.Location = j.at("location").get<std::string>();
  r.Echo = j.at("echo").get<bool>();
  r.Stall = static_cast<TReply::TStall>(j.at("stall").get<int>());
  r.PieceBytes = j.at("pieceBytes").get<std::size_t>();
  r.PauseMs = j.at("pauseMs").get<int>();
  r.Endless = j.at("endless").get<bool>();
  r.DropAt = j.at("dropAt").get<int>();
  return r;
}

inline TJson ToJson(const TReceived& r) {
  TJson headers = TJson::array();
  for (const auto& [name, value] : r.Headers) headers.push_back({name, value});
  return {{"method", r.Method}, {"path", r.Path}, {"body", r.Body}, {"headers", headers}};
}

inline TReceived ReceivedFrom(const TJson& j) {
  TReceived r{j.at("method").get<std::string>(), j.at("path").get<std::string>(), j.at("body").get<std::string>(), {}};
  for (const auto& h : j.at("headers")) r.Headers.emplace_back(h.at(0).get<std::string>(), h.at(1).get<std::string>());
  return r;
}

}  // namespace testhttps::wire
