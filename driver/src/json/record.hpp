#pragma once
// Reading records (plain structs of texts, numbers and lists of records) from JSON, from
// text or from a parsed value, by key or by position, with one set of rules for both:
// unknown keys are dropped, a repeated known key fails before its value is read, missing
// required fields are reported in declared order, null is an absent optional.
//
// A record type R is made readable by specialising `RecordTraits<R>` with its `phrase`
// ("struct ProductInput") and its `fields` (an array of `RecordField`, in declared order).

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
#include <variant>
#include <vector>

namespace tarvelo::json {

enum class Presence {
  Required,
  Optional,  // absent when missing or null
  Defaulted, // the empty list when missing, also at the end of the positional form
};

// One field of a record as JSON reads it: its key, the member it fills, whether it must be
// there. `ListElements` are the record types of the record's list members.
template <class Record, class... ListElements> struct RecordField {
  using Member =
      std::variant<std::string Record::*, std::optional<std::string> Record::*, double Record::*,
                   std::optional<double> Record::*, std::vector<ListElements> Record::*...>;
  std::string_view name;
  Member member;
  Presence presence;
};

template <class Record> struct RecordTraits;

// The field number of `key` (compared byte for byte with the field names), if any.
template <class Record> std::optional<std::size_t> identify_field(std::string_view key) {
  const auto &fields = RecordTraits<Record>::fields;
  for (std::size_t i = 0; i < fields.size(); ++i)
    if (fields[i].name == key)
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
// The first required field not in `seen`, in declared order.
template <class Record, std::size_t N>
std::optional<std::string_view> first_missing(const std::bitset<N> &seen) {
  for (std::size_t i = 0; i < N; ++i) {
    const auto &field = RecordTraits<Record>::fields[i];
    if (field.presence == Presence::Required && !seen[i])
      return field.name;
  }
  return std::nullopt;
}
// Whether a positional form may end before field `from`.
template <class Record> bool rest_defaulted(std::size_t from) {
  const auto &fields = RecordTraits<Record>::fields;
  for (std::size_t i = from; i < fields.size(); ++i)
    if (fields[i].presence != Presence::Defaulted)
      return false;
  return true;
}
} // namespace record_detail

// --- From text ----------------------------------------------------------------------------

Status read_text_field(TextReader &reader, std::string &out);
Status read_text_field(TextReader &reader, std::optional<std::string> &out);
Status read_text_field(TextReader &reader, double &out);
Status read_text_field(TextReader &reader, std::optional<double> &out);
template <class Element> Status read_text_field(TextReader &reader, std::vector<Element> &out);

template <class Record> Status read_text_record(TextReader &reader, Record &out) {
  using Traits = RecordTraits<Record>;
  constexpr std::size_t N = Traits::fields.size();
  const auto next = reader.peek_token();
  if (!next)
    return std::unexpected(reader.syntax_at_peek(syntax::EOF_VALUE));
  auto read_field = [&](std::size_t field) {
    return std::visit([&](auto member) { return read_text_field(reader, out.*member); },
                      Traits::fields[field].member);
  };

  if (*next == '{') {
    if (auto opened = reader.open_container(); !opened)
      return opened;
    std::bitset<N> seen;
    std::string key;
    for (bool first = true;; first = false) {
      auto more = reader.next_key(first, key);
      if (!more)
        return std::unexpected(std::move(more.error()));
      if (!*more)
        break;
      const auto field = identify_field<Record>(key);
      if (field && seen[*field]) {
        // Placed after the key and the whitespace that follows it.
        if (reader.peek_token() == '}')
          reader.advance();
        return std::unexpected(
            reader.reading_error(record_detail::quoted_field("duplicate field", key)));
      }
      if (auto colon = reader.read_colon(); !colon)
        return colon;
      if (!field) {
        reader.push_key(key);
        auto skipped = reader.skip_value();
        reader.pop_path();
        if (!skipped)
          return skipped;
        continue;
      }
      seen.set(*field);
      reader.push_key(Traits::fields[*field].name);
      auto read = read_field(*field);
      reader.pop_path();
      if (!read)
        return read;
    }
    if (const auto missing = record_detail::first_missing<Record>(seen)) {
      reader.advance(); // placed on the closing brace
      return std::unexpected(
          reader.reading_error(record_detail::quoted_field("missing field", *missing)));
    }
    reader.close_container();
    return {};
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
              reader.reading_error(record_detail::too_few(i, Traits::phrase, N)));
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

  return std::unexpected(reader.invalid_type(Traits::phrase));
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

std::string invalid_type_text(const ParsedValue &found, std::string_view expected);

template <class Record> ValueStatus read_value_record(ParsedValue &&value, Record &out) {
  using Traits = RecordTraits<Record>;
  constexpr std::size_t N = Traits::fields.size();
  auto read_field = [&](std::size_t field, ParsedValue &&field_value) {
    return std::visit(
        [&](auto member) { return read_value_field(std::move(field_value), out.*member); },
        Traits::fields[field].member);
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
          return std::unexpected(record_detail::too_few(i, Traits::phrase, N));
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

  return std::unexpected(invalid_type_text(value, Traits::phrase));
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
