/*
 * Turns the station's zone-less "YYYY-MM-DD HH:MM:SS" text into epoch milliseconds. It checks each
 * field's digits and separators, then rejects out-of-range numbers, and lets mktime resolve the
 * result in the board's own zone.
 */
#include "record_time.h"

#include <ctime>

namespace board {

// The bound check comes before any index, so a short string fails without reading past its end;
// digits accumulate left to right, so "07" gives 7.
bool ReadDigits(std::string_view s, size_t at, size_t n, int* v) {
  if (at + n > s.size()) return false;
  int x = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    x = x * 10 + (s[i] - '0');
  }
  *v = x;
  return true;
}

std::optional<int64_t> RecordTimeMs(std::string_view now) {
  int y, mo, d, h, mi, sec;
  if (now.size() != 19 || !ReadDigits(now, 0, 4, &y) || now[4] != '-' ||
      !ReadDigits(now, 5, 2, &mo) || now[7] != '-' || !ReadDigits(now, 8, 2, &d) ||
      now[10] != ' ' || !ReadDigits(now, 11, 2, &h) || now[13] != ':' ||
      !ReadDigits(now, 14, 2, &mi) || now[16] != ':' || !ReadDigits(now, 17, 2, &sec)) {
    return std::nullopt;
  }
  // A day of 31 is not checked against the month: mktime normalizes it, so the 31st of a 30-day
  // month becomes the 1st of the next. A second of 60 is let through the same way.
  if (y < 1970 || mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || sec > 60) {
    return std::nullopt;
  }
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = sec;
  tm.tm_isdst = -1;  // the zone's rule decides summer time
  const std::time_t t = std::mktime(&tm);
  // mktime's -1 is its failure value, taken here as "no such local time".
  if (t == static_cast<std::time_t>(-1)) return std::nullopt;
  return static_cast<int64_t>(t) * 1000;
}

}  // namespace board
