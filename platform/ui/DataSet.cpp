/*
 * Turns a JSON packet into text cells held in memory, and text cells back into a packet. SetData
 * loads the cells, FieldByName resolves a name to a column index, and the TField it returns reads
 * the current row anew at each call.
 */
#include "platform/ui/DataSet.h"

#include <nlohmann/json.hpp>

namespace vcl {

// A packet is {"columns":["a","b"],"rows":[["1","x"],...]}; values may be text, numbers or null.
void TClientDataSet::SetData(const std::string& packet) {
  nlohmann::json doc = nlohmann::json::parse(packet, nullptr, false);
  // Unparsable text gives a discarded value rather than an exception, and a missing key reads as
  // null, so both end here.
  if (!doc.is_object() || !doc["columns"].is_array() || !doc["rows"].is_array())
    throw EDatabaseError("the data packet is not valid");
  std::vector<std::string> columns;
  for (const auto& c : doc["columns"]) {
    if (!c.is_string()) throw EDatabaseError("the data packet is not valid");
    columns.push_back(c.get<std::string>());
  }
  std::vector<std::vector<std::string>> rows;
  for (const auto& r : doc["rows"]) {
    if (!r.is_array() || r.size() != columns.size()) throw EDatabaseError("the data packet is not valid");
    auto& row = rows.emplace_back();
    for (const auto& v : r) row.push_back(v.is_string() ? v.get<std::string>() : v.is_null() ? "" : v.dump());
  }
  // The members change only after the whole packet has passed, so a rejected one leaves the old
  // content.
  FColumns = std::move(columns);
  FRows = std::move(rows);
  FRecNo = 0;
}

TField TClientDataSet::FieldByName(const std::string& name) const {
  for (std::size_t i = 0; i < FColumns.size(); ++i)
    if (FColumns[i] == name) return TField(*this, i);
  throw EDatabaseError(Name + ": Field '" + name + "' not found");
}

std::string TField::AsString() const {
  if (FDataSet.FRecNo >= FDataSet.FRows.size()) return {};
  return FDataSet.FRows[FDataSet.FRecNo][FColumn];
}

std::string TClientDataSet::MakePacket(const std::vector<std::string>& columns,
                                       const std::vector<std::vector<std::string>>& rows) {
  nlohmann::json doc{{"columns", columns}, {"rows", nlohmann::json::array()}};
  for (const auto& r : rows) doc["rows"].push_back(r);
  // Invalid UTF-8 is replaced, where the default handler would throw.
  return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace vcl
