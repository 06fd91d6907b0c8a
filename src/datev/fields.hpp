// Fixed-width fields of lead records and version sets.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "ebics/datev.hpp"

namespace ebics::datev::detail {

// Right-aligned, filled with "0"; a longer value keeps its last n digits.
inline void put_digits(std::string& out, std::string_view s, size_t n) {
  if (s.size() >= n)
    out.append(s.substr(s.size() - n));
  else
    out.append(n - s.size(), '0').append(s);
}

// Left-aligned, filled with blanks; a longer value keeps its first n bytes.
inline void put_text(std::string& out, std::string_view s, size_t n) {
  if (s.size() >= n)
    out.append(s.substr(0, n));
  else
    out.append(s).append(n - s.size(), ' ');
}

// DDMMYY, or six blanks without a date.
inline void put_ddmmyy(std::string& out, const std::optional<Date>& d) {
  if (!d) {
    out.append(6, ' ');
    return;
  }
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d%02d%02d", d->day % 100, d->month % 100, d->year % 100);
  out.append(buf, 6);
}

}  // namespace ebics::datev::detail
