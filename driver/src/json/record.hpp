#pragma once
// Reading records (plain structs of texts, numbers, lists of records and records) from JSON,
// from text or from a parsed value, by key or by position, with one set of rules for both:
// unknown keys are dropped, a repeated known key fails before its value is read, missing
// required members are reported in declared order, null is an absent optional.
//
// A record type R is readable when it lists its `members` (records/members.hpp) and names
// itself with a `phrase` ("struct ProductInput") for the failures.

#include "records/members.hpp"
#include "json/found.hpp"
#include "json/reader.hpp"
#include "json/syntax.hpp"
#include "json/value.hpp"

#include <bitset>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarvelo::json {

// The member number of `key` (compared byte for byte with the member names), if any.
template <class Record> std::optional<std::size_t> identify_field(std::string_view key) {
  const auto &names = member_names_v<Record>;
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == key)
      return i;
  return std::nullopt;
}

namespace record_detail {
inline std::string quoted_field(std::string_view what, std::string_view name) {
  std::string text(what);
  text += " `";
  text += name;
  text += '`';
  return text;
}
inline std::string too_few(std::size_t count, std::string_view phrase, std::size_t fields) {
  return "invalid length " + std::to_string(count) + ", expected " + std::string(phrase) +
         " with " + std::to_string(fields) + " elements";
}
// The first required member not in `seen`, in declared order.
template <class Record, std::size_t N>
std::optional<std::string_view> first_missing(const std::bitset<N> &seen) {
  for (std::size_t i = 0; i < N; ++i)
    if (member_presences_v<Record>[i] == Presence::Required && !seen[i])
      return member_names_v<Record>[i];
  return std::nullopt;
}
// Whether a positional form may end before member `from`.
template <class Record> bool rest_defaulted(std::size_t from) {
  const auto &presences = member_presences_v<Record>;
  for (std::size_t i = from; i < presences.size(); ++i)
    if (presences[i] != Presence::Defaulted)
      return false;
  return true;
}
} // namespace record_detail

template <class T>
concept Described = requires {
  T::members;
};

// --- Objects in text ------------------------------------------------------------------------

// Reads an object standing at '{' member by member, for every reader of objects. For each key,
// `repeats(key)` tells a known key seen before, which fails before its value is read;
// otherwise `value(key)` reads the value after the colon (and may take the key's text). At
// the closing brace, `missing()` names the first required member never seen, if any.
template <class Repeats, class Value, class Missing>
Status read_object(TextReader &reader, Repeats &&repeats, Value &&value, Missing &&missing) {
  if (auto opened = reader.open_container(); !opened)
    return opened;
  std::string key;
  for (bool first = true;; first = false) {
    auto more = reader.next_key(first, key);
    if (!more)
      return std::unexpected(std::move(more.error()));
    if (!*more)
      break;
    if (repeats(std::as_const(key))) {
      // Placed after the key and the whitespace that follows it.
      if (reader.peek_token() == '}')
        reader.advance();
      return std::unexpected(
          reader.reading_error(record_detail::quoted_field("duplicate field", key)));
    }
    if (auto colon = reader.read_colon(); !colon)
      return colon;
    if (auto read = value(key); !read)
      return read;
  }
  if (const std::optional<std::string_view> absent = missing()) {
    reader.advance(); // placed on the closing brace
    return std::unexpected(
        reader.reading_error(record_detail::quoted_field("missing field", *absent)));
  }
  reader.close_container();
  return {};
}

// --- From text ----------------------------------------------------------------------------

Status read_text_field(TextReader &reader, std::string &out);
Status read_text_field(TextReader &reader, std::optional<std::string> &out);
Status read_text_field(TextReader &reader, double &out);
Status read_text_field(TextReader &reader, std::optional<double> &out);
template <class Element> Status read_text_field(TextReader &reader, std::vector<Element> &out);
template <Described Record> Status read_text_record(TextReader &reader, Record &out);

template <Described Record> Status read_text_record(TextReader &reader, Record &out) {
  constexpr std::size_t N = member_count_v<Record>;
  const auto next = reader.peek_token();
  if (!next)
    return std::unexpected(reader.syntax_at_peek(syntax::EOF_VALUE));
  auto read_field = [&](std::size_t field) {
    return visit_member<Record, Status>(
        field, [&](const auto &member) { return read_text_field(reader, out.*member.pointer); });
  };

  if (*next == '{') {
    std::bitset<N> seen;
    std::optional<std::size_t> field; // of the key being read
    return read_object(
        reader,
        [&](std::string_view key) {
          field = identify_field<Record>(key);
          return field && seen[*field];
        },
        [&](const std::string &key) -> Status {
          if (!field) {
            reader.push_key(key);
            auto skipped = reader.skip_value();
            reader.pop_path();
            return skipped;
          }
          seen.set(*field);
          reader.push_key(member_names_v<Record>[*field]);
          auto read = read_field(*field);
          reader.pop_path();
          return read;
        },
        [&] { return record_detail::first_missing<Record>(seen); });
  }

  if (*next == '[') {
    if (auto opened = reader.open_container(); !opened)
      return opened;
    for (std::size_t i = 0; i < N; ++i) {
      auto more = reader.next_element(i == 0);
      if (!more)
        return std::unexpected(std::move(more.error()));
      if (!*more) {
        if (!record_detail::rest_defaulted<Record>(i)) {
          reader.advance(); // placed on the closing bracket
          return std::unexpected(
              reader.reading_error(record_detail::too_few(i, Record::phrase, N)));
        }
        reader.close_container();
        return {};
      }
      reader.push_index(i);
      auto read = read_field(i);
      reader.pop_path();
      if (!read)
        return read;
    }
    return reader.close_fixed_array();
  }

  return std::unexpected(reader.invalid_type(Record::phrase));
}

template <class Element> Status read_text_field(TextReader &reader, std::vector<Element> &out) {
  const auto next = reader.peek_token();
  if (!next)
    return std::unexpected(reader.syntax_at_peek(syntax::EOF_VALUE));
  if (*next != '[')
    return std::unexpected(reader.invalid_type("a sequence"));
  if (auto opened = reader.open_container(); !opened)
    return opened;
  for (bool first = true;; first = false) {
    auto more = reader.next_element(first);
    if (!more)
      return std::unexpected(std::move(more.error()));
    if (!*more)
      break;
    reader.push_index(out.size());
    Element element;
    auto read = read_text_record(reader, element);
    reader.pop_path();
    if (!read)
      return read;
    out.push_back(std::move(element));
  }
  reader.close_container();
  return {};
}

// --- From a parsed value ------------------------------------------------------------------
// Failures are bare texts: a parsed value has no place in a text.

using ValueStatus = std::expected<void, std::string>;

ValueStatus read_value_field(ParsedValue &&value, std::string &out);
ValueStatus read_value_field(ParsedValue &&value, std::optional<std::string> &out);
ValueStatus read_value_field(ParsedValue &&value, double &out);
ValueStatus read_value_field(ParsedValue &&value, std::optional<double> &out);
template <class Element>
ValueStatus read_value_field(ParsedValue &&value, std::vector<Element> &out);
template <Described Record> ValueStatus read_value_record(ParsedValue &&value, Record &out);
template <Described Record> ValueStatus read_value_field(ParsedValue &&value, Record &out);

std::string invalid_type_text(const ParsedValue &found, std::string_view expected);

template <Described Record> ValueStatus read_value_record(ParsedValue &&value, Record &out) {
  constexpr std::size_t N = member_count_v<Record>;
  auto read_field = [&](std::size_t field, ParsedValue &&field_value) {
    return visit_member<Record, ValueStatus>(field, [&](const auto &member) {
      return read_value_field(std::move(field_value), out.*member.pointer);
    });
  };

  if (auto *members = value.get<ParsedValue::Members>()) {
    std::bitset<N> seen;
    for (auto &[key, member_value] : *members) {
      const auto field = identify_field<Record>(key);
      if (!field)
        continue;
      if (seen[*field])
        return std::unexpected(record_detail::quoted_field("duplicate field", key));
      seen.set(*field);
      if (auto read = read_field(*field, std::move(member_value)); !read)
        return read;
    }
    if (const auto missing = record_detail::first_missing<Record>(seen))
      return std::unexpected(record_detail::quoted_field("missing field", *missing));
    return {};
  }

  if (auto *items = value.get<ParsedValue::Array>()) {
    for (std::size_t i = 0; i < N; ++i) {
      if (i == items->size()) {
        if (!record_detail::rest_defaulted<Record>(i))
          return std::unexpected(record_detail::too_few(i, Record::phrase, N));
        return {};
      }
      if (auto read = read_field(i, std::move((*items)[i])); !read)
        return read;
    }
    if (items->size() > N)
      return std::unexpected("invalid length " + std::to_string(items->size()) + ", expected " +
                             std::to_string(N) + " elements in sequence");
    return {};
  }

  return std::unexpected(invalid_type_text(value, Record::phrase));
}

template <Described Record> ValueStatus read_value_field(ParsedValue &&value, Record &out) {
  return read_value_record(std::move(value), out);
}

template <class Element>
ValueStatus read_value_field(ParsedValue &&value, std::vector<Element> &out) {
  auto *items = value.get<ParsedValue::Array>();
  if (!items)
    return std::unexpected(invalid_type_text(value, "a sequence"));
  out.reserve(items->size());
  for (auto &item : *items) {
    Element element;
    if (auto read = read_value_record(std::move(item), element); !read)
      return read;
    out.push_back(std::move(element));
  }
  return {};
}

} // namespace tarvelo::json
