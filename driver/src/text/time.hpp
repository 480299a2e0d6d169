#pragma once
// The one text form of a time: RFC 3339 in UTC, as the log lines and /health write it.

#include <chrono>
#include <string>
#include <string_view>

namespace tarvelo::text {

enum class SecondFraction {
  Microseconds, // always six digits (the log lines)
  Fewest,       // none when zero, else 3, 6 or 9 digits, the fewest that hold it exactly
};

// Appends "YYYY-MM-DDThh:mm:ss[.fraction]" and then `utc_suffix` ("Z" or "+00:00"). Years
// outside 0..9999 carry their sign, as RFC 3339's extended form does ("+10000", "-0001").
// Calendar arithmetic of <chrono>, not gmtime_r, which takes the C library's time-zone lock.
void append_rfc3339_utc(std::string &out, std::chrono::sys_days day,
                        std::chrono::nanoseconds time_of_day, SecondFraction fraction,
                        std::string_view utc_suffix);

// Appends the fraction part of a time whose second began `subsecond` ago (below one
// second), as append_rfc3339_utc writes it, dot included: for a caller that keeps the text
// up to the second.
void append_second_fraction(std::string &out, std::chrono::nanoseconds subsecond,
                            SecondFraction fraction);

template <class Duration>
void append_rfc3339_utc(std::string &out, std::chrono::sys_time<Duration> time,
                        SecondFraction fraction, std::string_view utc_suffix) {
  using namespace std::chrono;
  const auto day = floor<days>(time);
  append_rfc3339_utc(out, day, duration_cast<nanoseconds>(time - day), fraction, utc_suffix);
}

} // namespace tarvelo::text
