/*
 * Builds the text of one log line: the timestamp, the padded level, the enclosing spans with their
 * fields, the target, the message and then the event's fields, ending in a line feed. Each piece
 * goes through Painter, which wraps it in an escape sequence only when colour is on, so the plain
 * line holds exactly the same characters. Field values pass through text::append_escaped, while
 * names, the target and the message are appended as given.
 */
#include "logging/logging_format.hpp"

#include "text/text.hpp"
#include "text/time.hpp"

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
    // Each piece is followed by a reset, so a style never runs into the next piece or line.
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
    // INFO and WARN carry a leading space so that every level takes five columns and what follows
    // lines up.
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
  text::append_escaped(paint.out, field.value);
}

} // namespace

void format_time(std::string &out, EventTime time) {
  if (!time) {
    out += "<unknown time>";
    return;
  }
  // Microseconds match the resolution of EventTime, so no digit is lost or invented.
  text::append_rfc3339_utc(out, *time, text::SecondFraction::Microseconds, "Z");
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
  if (!spans.empty())
    out += ' ';

  paint(DIM, target);
  paint(DIM, ":");
  out += ' ';
  out += message;
  for (const Field &field : fields) {
    // Fields whose names start with "log." are left out of the line.
    if (field.name.starts_with("log."))
      continue;
    out += ' ';
    append_field(paint, field);
  }
  out += '\n';
}

} // namespace tarvelo::log
