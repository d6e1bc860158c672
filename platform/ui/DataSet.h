// An in-memory data set loaded whole from a host's data packet; fields are read as text from the
// current record.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include "platform/ui/Controls.h"

namespace vcl {

class EDatabaseError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

class TClientDataSet;

class TField {
public:
  // The value as text; empty when the data set has no current record or the value is null.
  std::string AsString() const;

private:
  friend class TClientDataSet;
  TField(const TClientDataSet& dataSet, std::size_t column) : FDataSet(dataSet), FColumn(column) {}
  const TClientDataSet& FDataSet;
  std::size_t FColumn;
};

class TClientDataSet : public TComponent {
public:
  using TComponent::TComponent;

  // Replaces the content with the packet's columns and rows; the first row becomes current.
  // Throws EDatabaseError for a packet that is not one.
  void SetData(const std::string& packet);
  int RecordCount() const { return static_cast<int>(FRows.size()); }
  bool IsEmpty() const { return FRows.empty(); }
  // Throws EDatabaseError when the column is not in the data set.
  TField FieldByName(const std::string& name) const;

  // Writes a packet: named columns, rows of text values.
  static std::string MakePacket(const std::vector<std::string>& columns,
                                const std::vector<std::vector<std::string>>& rows);

private:
  friend class TField;
  std::vector<std::string> FColumns;
  std::vector<std::vector<std::string>> FRows;
  std::size_t FRecNo = 0;
};

}  // namespace vcl
