#include "driver/protocol/escape.hpp"

#include <array>
#include <utility>

namespace tarvelo::mcf {

namespace {

using Replacement = std::pair<std::string_view, std::string_view>;

// Line breaks follow the "^x<hex code>;" form of the comma's escape: LF is 0x0A, CR is 0x0D.
constexpr std::array<Replacement, 6> ESCAPES{{
    {"&", "^amp;"},
    {"<", "^lt;"},
    {">", "^gt;"},
    {"\r", "^xd;"},
    {"\n", "^xa;"},
    {",", "^x2c;"},
}};

// "^amp;" comes back last, so that "^amp;lt;" reads as "&lt;" and not as "<".
constexpr std::array<Replacement, 6> UNESCAPES{{
    {"^x2c;", ","},
    {"^xa;", "\n"},
    {"^xd;", "\r"},
    {"^lt;", "<"},
    {"^gt;", ">"},
    {"^amp;", "&"},
}};

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  std::size_t start = 0;
  for (std::size_t hit = text.find(from); hit != std::string_view::npos;
       hit = text.find(from, start)) {
    out.append(text.substr(start, hit - start));
    out.append(to);
    start = hit + from.size();
  }
  out.append(text.substr(start));
  return out;
}

// Each replacement works on the result of the one before, as the MCF applies them.
template <std::size_t N>
std::string apply_in_order(std::string_view text, const std::array<Replacement, N> &table) {
  std::string out(text);
  for (const auto &[from, to] : table)
    if (out.find(from) != std::string::npos)
      out = replace_all(out, from, to);
  return out;
}

} // namespace

std::string escape_field(std::string_view field) { return apply_in_order(field, ESCAPES); }

std::string unescape_field(std::string_view data) { return apply_in_order(data, UNESCAPES); }

} // namespace tarvelo::mcf
