// The visit lookup both windows run through the host's query call, which takes only query text.
#pragma once

#include <string>
#include <string_view>

namespace VornalTalvoxUtilsUnit {

// A string literal that no value can break out of, whatever the host's SQL dialect: single quotes
// and backslashes are doubled (doubling quotes alone is not enough where the backslash escapes),
// and a NUL, which some query paths would cut the text at, becomes U+FFFD, so such a value simply
// matches nothing.
inline std::string QuotedSQLStr(std::string_view value) {
  std::string quoted = "'";
  for (char c : value) {
    if (c == '\0') quoted += "\xEF\xBF\xBD";
    else if (c == '\'' || c == '\\') quoted += {c, c};
    else quoted += c;
  }
  quoted += '\'';
  return quoted;
}

// The visit's queue number, the patient's display name (title and first name, one space, last
// name) and citizen id, for the one visit whose number is vn.
inline std::string VisitLookupSQL(std::string_view vn) {
  return "select o.oqueue, concat(p.pname, p.fname, ' ', p.lname) as ptname, p.cid "
         "from ovst o join patient p on p.hn = o.hn where o.vn = " +
         QuotedSQLStr(vn);
}

}  // namespace VornalTalvoxUtilsUnit
