/*
 * Writes a Value as compact JSON by visiting its variant with Writer, which recurses through write
 * for array items and member values. Object and Ordered share one member loop, so key order comes
 * from the container: the sorted map, or the vector as given. write_string copies runs of plain
 * bytes with one append each and escapes only the quote, the backslash and bytes below 0x20. Bytes
 * 0x80 and above pass through unchanged.
 */
#include "json/writer.hpp"

namespace tarvelo::json {

namespace {
constexpr char HEX[] = "0123456789abcdef";

struct Writer {
  std::string &out;

  void operator()(std::nullptr_t) const { out += "null"; }
  void operator()(bool b) const { out += b ? "true" : "false"; }
  void operator()(const std::string &s) const { write_string(out, s); }
  void operator()(const Value::Array &items) const {
    out += '[';
    bool first = true;
    for (const auto &item : items) {
      if (!first)
        out += ',';
      first = false;
      write(out, item);
    }
    out += ']';
  }
  template <class Members> void members(const Members &ms) const {
    out += '{';
    bool first = true;
    for (const auto &[key, value] : ms) {
      if (!first)
        out += ',';
      first = false;
      write_string(out, key);
      out += ':';
      write(out, value);
    }
    out += '}';
  }
  void operator()(const Value::Object &o) const { members(o); }
  void operator()(const Value::Ordered &o) const { members(o); }
};
} // namespace

void write_string(std::string &out, std::string_view text) {
  out += '"';
  std::size_t plain_from = 0;
  auto flush = [&](std::size_t upto) { out.append(text.data() + plain_from, upto - plain_from); };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const char *esc = nullptr;
    switch (c) {
    case '"': esc = "\\\""; break;
    case '\\': esc = "\\\\"; break;
    case '\b': esc = "\\b"; break;
    case '\t': esc = "\\t"; break;
    case '\n': esc = "\\n"; break;
    case '\f': esc = "\\f"; break;
    case '\r': esc = "\\r"; break;
    default:
      if (c >= 0x20)
        continue;
    }
    flush(i);
    // The escaped byte is left out of the next plain run.
    plain_from = i + 1;
    if (esc) {
      out += esc;
    } else {
      out += "\\u00";
      out += HEX[c >> 4];
      out += HEX[c & 0xF];
    }
  }
  flush(text.size());
  out += '"';
}

void write(std::string &out, const Value &value) { std::visit(Writer{out}, value.variant()); }

std::string to_string(const Value &value) {
  std::string out;
  write(out, value);
  return out;
}

} // namespace tarvelo::json
