/*
 * Builds the text of one log line and escapes the outside text within it. format_line appends the
 * timestamp, the padded level, the enclosing spans, the target, the message and the fields, with
 * Painter adding escape styles only when colour is on. append_escaped walks text one UTF-8
 * sequence at a time through sequence_length; it writes invalid bytes as \xNN and hands control
 * characters and the line and paragraph separators to text::append_control_escape. format_time
 * builds the timestamp with fmt from the calendar date and the time of day.
 */
#include "logging_format.hpp"

#include "logging_filter.hpp"
#include "text.hpp"

#include <fmt/format.h>

#include <iterator>

namespace tarvelo::log {

namespace {

constexpr std::string_view DIM = "2";
constexpr std::string_view BOLD = "1";
constexpr std::string_view ITALIC = "3";

// Appends `piece` in the style `code` when colours are on, unchanged otherwise.
struct Painter {
  std::string &out;
  bool colour;

  void operator()(std::string_view code, std::string_view piece) const {
    if (!colour) {
      out += piece;
      return;
    }
    out += "\x1b[";
    out += code;
    out += 'm';
    out += piece;
    out += "\x1b[0m";
  }
};

std::string_view level_text(Level level) {
  switch (level) {
  case Level::Trace:
    return "TRACE";
  case Level::Debug:
    return "DEBUG";
  case Level::Info:
    return " INFO";
  case Level::Warn:
    return " WARN";
  case Level::Error:
    return "ERROR";
  }
  return "?????";
}

std::string_view level_colour(Level level) {
  switch (level) {
  case Level::Trace:
    return "35";
  case Level::Debug:
    return "34";
  case Level::Info:
    return "32";
  case Level::Warn:
    return "33";
  case Level::Error:
    return "31";
  }
  return "0";
}

// name=value with the name italic and the "=" dim. Values are escaped: a request's URI,
// for one, is what the client sent.
void append_field(const Painter &paint, const Field &field) {
  paint(ITALIC, field.name);
  paint(DIM, "=");
  append_escaped(paint.out, field.value);
}

// The length of the UTF-8 sequence that starts at `pos`, or 0 when none does.
std::size_t sequence_length(std::string_view text, std::size_t pos) {
  // The lead byte alone picks the length: below 0x80 one byte, 0xF0 and up four, 0xE0 and up
  // three, otherwise two; a lead that cannot start a sequence is left for is_valid_utf8 to reject.
  const auto lead = static_cast<unsigned char>(text[pos]);
  const std::size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
  // A sequence cut off by the end of the text returns 0 instead of reading past it: a lone 0xE2 as
  // the last byte gives 0 and is escaped.
  if (text.size() - pos < length || !is_valid_utf8(text.substr(pos, length)))
    return 0;
  return length;
}

} // namespace

void append_escaped(std::string &out, std::string_view text) {
  auto sink = std::back_inserter(out);
  for (std::size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    const std::size_t length = sequence_length(text, i);
    if (length == 0) {
      // An invalid byte is escaped alone and the scan resumes at the next byte, so one bad byte
      // cannot swallow the valid text after it; 0xFF is written as \xff.
      fmt::format_to(sink, "\\x{:02x}", byte);
      ++i;
      continue;
    }
    const std::string_view sequence = text.substr(i, length);
    i += length;
    // The tests look at the lead byte: one-byte controls below 0x20 and DEL, then C2 followed by
    // 80..9F, the C1 controls, which are escaped by their second byte because it equals their code
    // point; U+2028 and U+2029 are matched whole, and anything else is copied.
    if (byte < 0x20 || byte == 0x7F)
      text::append_control_escape(out, byte);
    else if (byte == 0xC2 && static_cast<unsigned char>(sequence[1]) < 0xA0)
      text::append_control_escape(out, static_cast<unsigned char>(sequence[1])); // C1
    else if (sequence == "\u2028") // the line and paragraph separators
      text::append_control_escape(out, 0x2028);
    else if (sequence == "\u2029")
      text::append_control_escape(out, 0x2029);
    else
      out += sequence;
  }
}

void format_time(std::string &out, EventTime time) {
  using namespace std::chrono;
  if (!time) {
    out += "<unknown time>";
    return;
  }
  // Flooring to whole days and subtracting gives the time since midnight; floor rounds down even
  // before 1970, so hh_mm_ss never sees a negative duration.
  const auto day = floor<days>(*time);
  const year_month_day date{day};
  const hh_mm_ss<microseconds> clock{*time - day};
  // Year 12345 is written as +12345 and year -1 as -0001, since {:+05} counts the sign in the
  // width of five.
  const int year = static_cast<int>(date.year());
  auto sink = std::back_inserter(out);
  // Years outside 0..9999 carry their sign, as RFC 3339's extended form does.
  if (year >= 0 && year <= 9999)
    fmt::format_to(sink, "{:04}", year);
  else
    fmt::format_to(sink, "{:+05}", year);
  // Month and day are unsigned in chrono, hence the casts; subseconds counts microseconds, printed
  // six digits wide.
  fmt::format_to(sink, "-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", static_cast<unsigned>(date.month()),
                 static_cast<unsigned>(date.day()), clock.hours().count(), clock.minutes().count(),
                 clock.seconds().count(), clock.subseconds().count());
}

void format_line(std::string &out, EventTime time, Level level, std::string_view target,
                 std::string_view message, std::span<const Field> fields,
                 std::span<const Span> spans, bool colour) {
  const Painter paint{out, colour};
  std::string stamp;
  format_time(stamp, time);
  paint(DIM, stamp);
  out += ' ';
  paint(level_colour(level), level_text(level));
  out += ' ';

  for (const Span &span : spans) {
    paint(BOLD, span.name);
    if (!span.fields.empty()) {
      paint(BOLD, "{");
      bool first = true;
      for (const Field &field : span.fields) {
        if (!first)
          out += ' ';
        first = false;
        append_field(paint, field);
      }
      paint(BOLD, "}");
    }
    paint(DIM, ":");
  }
  // One space separates the last span's ':' from the target; without spans none is added.
  if (!spans.empty())
    out += ' ';

  paint(DIM, target);
  paint(DIM, ":");
  out += ' ';
  out += message;
  for (const Field &field : fields) {
    // Fields whose names start with "log." are not printed.
    if (field.name.starts_with("log."))
      continue;
    out += ' ';
    append_field(paint, field);
  }
  out += '\n';
}

} // namespace tarvelo::log
