#pragma once
// The strict JSON reader: one value read from the start of a byte buffer, every fault named
// with a fixed text and the line and column of the byte that gave it away.
//
// The record readers walk the text step by step with it; skipping and parsing a whole value
// do not recurse, so the nesting of untrusted input never becomes native stack depth.

#include "json/value.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tarvelo::json {

// A failure of reading. `message` carries the " at line L column C" suffix when the failure
// has a place in the text; `path` names the value being read ("products[1].price", "[9]",
// empty for the outermost value); `syntax` tells text that is not well-formed JSON (and
// surplus positional elements) from well-formed JSON of the wrong shape.
struct ReadError {
  std::string message;
  std::string path;
  bool syntax = false;
  bool operator==(const ReadError &) const = default;
};

template <class T> using Read = std::expected<T, ReadError>;
using Status = Read<void>;

// Deeper than any request of ours nests, shallow enough that a tree of that depth is cheap
// to walk and to destroy.
inline constexpr std::size_t DEFAULT_MAX_DEPTH = 127;

class TextReader {
public:
  // `max_depth` bounds how deeply the arrays and objects that are read (not skipped) may
  // nest; the outermost container is the first level.
  explicit TextReader(std::string_view text, std::size_t max_depth = DEFAULT_MAX_DEPTH)
      : text_(text), max_depth_(max_depth) {}

  // --- Tokens -------------------------------------------------------------------------
  // Skips whitespace and shows the next byte without taking it; nothing at the end.
  std::optional<char> peek_token();
  // Takes the byte that `peek_token` showed.
  void advance() { ++index_; }
  std::size_t offset() const { return index_; }
  // After a value: anything but whitespace up to the end is "trailing characters".
  Status expect_end();

  // --- Scalars (the first byte has been peeked, not taken) ------------------------------
  // At '"': reads the string and decodes its escapes into `out` (cleared first).
  Status read_string(std::string &out);
  // At '-' or a digit.
  Read<Number> read_number();
  // At 'n', 't' or 'f'.
  Status read_literal(char first);

  // --- Containers --------------------------------------------------------------------------
  // At '[' or '{': counts a level of nesting and takes the bracket.
  Status open_container();
  // Takes the closing bracket (already peeked by `next_element` / `next_key`).
  void close_container();
  // Whether another element follows in an array; takes the comma before it. `first` is
  // true for the first call after the opening bracket.
  Read<bool> next_element(bool first);
  // Whether another member follows in an object; takes the comma and reads the key into
  // `key`. The colon is left for `read_colon`.
  Read<bool> next_key(bool first, std::string &key);
  Status read_colon();
  // After the last element that a fixed-length array (a record by position) takes: the
  // closing bracket, or "trailing characters" / "trailing comma" for surplus elements.
  Status close_fixed_array();

  // --- Whole values ------------------------------------------------------------------------
  // Reads any value and drops it; nesting is not limited.
  Status skip_value();
  // Reads any value into a tree, within the depth limit (which also bounds the depth of
  // the tree, and so of everything that later walks or destroys it).
  Read<ParsedValue> parse_value();

  // --- Failures ---------------------------------------------------------------------------
  // The failure of a value of the wrong kind at the current (peeked) byte: scalars are read
  // to their end first (and their own syntax faults win), arrays and objects are not.
  ReadError invalid_type(std::string_view expected);
  // A reading (not syntax) failure placed at the last byte taken.
  ReadError reading_error(std::string text) const;
  // A syntax failure that names the peeked byte (or the last byte at the end of the text).
  ReadError syntax_at_peek(std::string_view text) const;

  // --- Path of the value being read -----------------------------------------------------
  // Keys must outlive their segment (they are viewed, not copied).
  void push_key(std::string_view key) { path_.push_back({key, 0}); }
  void push_index(std::size_t index) { path_.push_back({{}, index + 1}); }
  void pop_path() { path_.pop_back(); }

  std::string_view text() const { return text_; }

private:
  struct Segment {
    std::string_view key;
    std::size_t index_plus_one; // 0 for a key
  };

  ReadError error_at(std::string_view text, std::size_t count, bool syntax) const;
  ReadError syntax_here(std::string_view text) const;
  std::string path_text() const;
  template <bool Keep> Status string_body(std::string *out);
  // One walk for both: `Keep` builds the value into `out`, otherwise it is only checked.
  template <bool Keep> Status walk_value(ParsedValue *out);
  Status escape(std::string *out);
  Read<std::uint32_t> hex4();
  Status ident(std::string_view rest);
  Read<std::string_view> utf8_sequence();

  std::string_view text_;
  std::size_t index_ = 0;
  std::size_t depth_ = 0;
  std::size_t max_depth_;
  std::vector<Segment> path_;
  std::string scratch_key_;
};

} // namespace tarvelo::json
