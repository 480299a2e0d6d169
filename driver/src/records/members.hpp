#pragma once
// A record's members listed once, on the record itself (`static constexpr auto members`), for
// the code that reads, checks and writes records to walk. A member forgotten by one of them
// would be read but never checked, or checked but never written; walking one list, none can.

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

namespace tarvelo {

// How a text member may reach the device. A code goes into DATA as a value, never as
// separators: no control character at all. A free text is escaped, which carries its line
// breaks but no other control character. Numbers, lists and the texts the device itself
// gave carry none.
enum class TextKind { None, Code, FreeText };

// Whether a member must be given: an optional one is absent when missing (or null); a
// defaulted list is the empty list when missing, also at the end of the positional form.
enum class Presence { Required, Optional, Defaulted };

template <class T> inline constexpr bool is_optional_v = false;
template <class T> inline constexpr bool is_optional_v<std::optional<T>> = true;

template <class Record, class T> struct Member {
  using Value = T;
  std::string_view name;
  T Record::*pointer;
  Presence presence;
  TextKind text;
  // For a list, the name its elements go by in the text check ("product" in "product.tax").
  std::string_view element = {};
};

// A record held whole, whose members count among its holder's own.
template <class Record, class T> struct Part {
  using Value = T;
  T Record::*pointer;
};

template <class T> inline constexpr bool is_part_v = false;
template <class Record, class T> inline constexpr bool is_part_v<Part<Record, T>> = true;

template <class Record, class T>
constexpr Member<Record, T> member(std::string_view name, T Record::*pointer,
                                   TextKind text = TextKind::None) {
  return {name, pointer, is_optional_v<T> ? Presence::Optional : Presence::Required, text};
}

template <class Record, class T>
constexpr Member<Record, std::vector<T>>
list(std::string_view name, std::vector<T> Record::*pointer, std::string_view element,
     Presence presence = Presence::Required) {
  return {name, pointer, presence, TextKind::None, element};
}

template <class Record, class T> constexpr Part<Record, T> part(T Record::*pointer) {
  return {pointer};
}

template <class Record>
inline constexpr std::size_t member_count_v =
    std::tuple_size_v<std::remove_cvref_t<decltype(Record::members)>>;

namespace member_detail {
// Stands for a value of any type; only ever named in unevaluated code.
struct AnyValue {
  template <class T> operator T() const;
};
// How many values the aggregate `Record` takes in braces: its number of members.
template <class Record, class... Values> constexpr std::size_t aggregate_size() {
  if constexpr (requires { Record{Values{}..., AnyValue{}}; })
    return aggregate_size<Record, Values..., AnyValue>();
  else
    return sizeof...(Values);
}
} // namespace member_detail

// Calls `visit` with each member of `Record`, in declared order.
template <class Record, class Visit> constexpr void for_each_member(Visit &&visit) {
  static_assert(member_detail::aggregate_size<Record>() == member_count_v<Record>,
                "every member of the record stands in its list of members");
  std::apply([&](const auto &...members) { (visit(members), ...); }, Record::members);
}

// Calls `visit` with the member at `index` (below `member_count_v<Record>`); returns what it
// returns.
template <class Record, class Result, class Visit>
constexpr Result visit_member(std::size_t index, Visit &&visit) {
  Result result{};
  std::size_t at = 0;
  for_each_member<Record>([&](const auto &member) {
    if (at++ == index)
      result = visit(member);
  });
  return result;
}

// The names of the members, in declared order.
template <class Record>
inline constexpr auto member_names_v = std::apply(
    [](const auto &...members) {
      return std::array<std::string_view, sizeof...(members)>{members.name...};
    },
    Record::members);

template <class Record>
inline constexpr auto member_presences_v = std::apply(
    [](const auto &...members) {
      return std::array<Presence, sizeof...(members)>{members.presence...};
    },
    Record::members);

} // namespace tarvelo
