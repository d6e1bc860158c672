// A table of named cases prints as its case's name, in test listings and failure messages, where
// GoogleTest would print the case's bytes. The file of a table lets its case types use it with
//   using testcases::PrintTo;
// in their namespace.
#pragma once

#include <ostream>
#include <string_view>

namespace testcases {

template <class T>
  requires requires(const T& c) { std::string_view(c.Name); }
void PrintTo(const T& c, std::ostream* os) { *os << c.Name; }

}  // namespace testcases
