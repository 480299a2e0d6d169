/*
 * Writes UTC times as RFC 3339 text without the C library: append_rfc3339_utc splits the day into
 * a calendar date and an hh_mm_ss, writes each field through append_digits, and leaves the
 * fraction to append_second_fraction, which callers may also use on its own.
 */
#include "text/time.hpp"

#include <cstddef>

namespace tarvelo::text {

namespace {
// `value` (not negative) in exactly `width` digits, or more when it needs more.
void append_digits(std::string &out, long long value, int width) {
  char digits[24];
  int count = 0;
  // The do-while writes at least one digit, so zero with width 2 gives "00" and 7 gives "07";
  // digits come out least significant first and are reversed below.
  do {
    digits[count++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0 || count < width);
  char in_order[24];
  for (int i = 0; i < count; ++i)
    in_order[i] = digits[count - 1 - i];
  out.append(in_order, static_cast<std::size_t>(count)); // one append: this runs per answer
}
} // namespace

void append_rfc3339_utc(std::string &out, std::chrono::sys_days day,
                        std::chrono::nanoseconds time_of_day, SecondFraction fraction,
                        std::string_view utc_suffix) {
  using namespace std::chrono;
  const year_month_day date{day};
  const hh_mm_ss clock{time_of_day};
  const int year = static_cast<int>(date.year());
  // Year -1 is written "-0001" and year 10000 "+10000"; years 0..9999 carry no sign.
  if (year < 0)
    out += '-';
  else if (year > 9999)
    out += '+';
  append_digits(out, year < 0 ? -static_cast<long long>(year) : year, 4);
  out += '-';
  append_digits(out, static_cast<unsigned>(date.month()), 2);
  out += '-';
  append_digits(out, static_cast<unsigned>(date.day()), 2);
  out += 'T';
  append_digits(out, clock.hours().count(), 2);
  out += ':';
  append_digits(out, clock.minutes().count(), 2);
  out += ':';
  append_digits(out, clock.seconds().count(), 2);
  append_second_fraction(out, clock.subseconds(), fraction);
  out += utc_suffix;
}

void append_second_fraction(std::string &out, std::chrono::nanoseconds subsecond,
                            SecondFraction fraction) {
  const long long nanos = subsecond.count();
  if (fraction == SecondFraction::Microseconds) {
    out += '.';
    // Microseconds drops anything below a microsecond: 1999 ns gives ".000001".
    append_digits(out, nanos / 1'000, 6);
  } else if (nanos != 0) {
    out += '.';
    // Fewest picks the shortest exact form: 500000000 ns gives ".500", 123000 ns ".000123", 1500
    // ns ".000001500".
    if (nanos % 1'000'000 == 0)
      append_digits(out, nanos / 1'000'000, 3);
    else if (nanos % 1'000 == 0)
      append_digits(out, nanos / 1'000, 6);
    else
      append_digits(out, nanos, 9);
  }
}

} // namespace tarvelo::text
