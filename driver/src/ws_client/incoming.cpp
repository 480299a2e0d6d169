// Reading one text message of the cloud platform. The kind is named by the member "type",
// which may stand anywhere in the object, so the other members are kept as parsed values
// until the whole object has been read.

#include "ws_client/incoming.hpp"

#include "json/bill_input.hpp"
#include "json/found.hpp"
#include "json/reader.hpp"
#include "json/record.hpp"
#include "json/syntax.hpp"

#include <array>
#include <optional>

namespace tarvelo::cloud {

namespace {
// The message itself is the first level.
constexpr std::size_t MESSAGE_MAX_DEPTH = 127;

enum class Kind { Certify, Check, Info, Ports, Pong };

constexpr std::array<std::pair<std::string_view, Kind>, 5> TAGS{{
    {"BILL", Kind::Certify},
    {"CHECK", Kind::Check},
    {"INFO", Kind::Info},
    {"PORTS", Kind::Ports},
    {"PONG", Kind::Pong},
}};

std::string failure(json::ReadError error) { return std::move(error.message); }

IncomingMsg without_members(Kind kind) {
  switch (kind) {
  case Kind::Check:
    return CheckMsg{};
  case Kind::Info:
    return InfoMsg{};
  case Kind::Ports:
    return PortsMsg{};
  default:
    return PongMsg{};
  }
}

// The members of a BILL message given as an object.
std::expected<IncomingMsg, std::string> certify_from_members(json::ParsedValue::Members members) {
  std::optional<std::string> invoice_id;
  std::optional<BillInput> payload;
  for (auto &[key, value] : members) {
    if (key == "invoiceId") {
      if (invoice_id)
        return std::unexpected("duplicate field `invoiceId`");
      auto *text = value.get<std::string>();
      if (!text)
        return std::unexpected(json::invalid_type_text(value, "a string"));
      invoice_id = std::move(*text);
    } else if (key == "payload") {
      if (payload)
        return std::unexpected("duplicate field `payload`");
      auto bill = read_bill_input_buffered(std::move(value));
      if (!bill)
        return std::unexpected(std::move(bill.error()));
      payload = std::move(*bill);
    }
  }
  if (!invoice_id)
    return std::unexpected("missing field `invoiceId`");
  if (!payload)
    return std::unexpected("missing field `payload`");
  return CertifyMsg{std::move(*invoice_id), std::move(*payload)};
}

// The elements after the tag of a message given as an array.
std::expected<IncomingMsg, std::string> from_elements(Kind kind,
                                                      std::vector<json::ParsedValue> elements) {
  const std::size_t count = elements.size();
  const std::size_t takes = kind == Kind::Certify ? 2 : 0;
  if (kind == Kind::Certify) {
    auto too_few = [&] {
      return std::unexpected("invalid length " + std::to_string(count) +
                             ", expected struct variant IncomingMsg::Certify with 2 elements");
    };
    if (count == 0)
      return too_few();
    auto *invoice_id = elements[0].get<std::string>();
    if (!invoice_id)
      return std::unexpected(json::invalid_type_text(elements[0], "a string"));
    if (count == 1)
      return too_few();
    auto bill = read_bill_input_buffered(std::move(elements[1]));
    if (!bill)
      return std::unexpected(std::move(bill.error()));
    if (count == takes)
      return CertifyMsg{std::move(*invoice_id), std::move(*bill)};
  } else if (count == takes) {
    return without_members(kind);
  }
  return std::unexpected("invalid length " + std::to_string(count) + ", expected " +
                         std::to_string(takes) + " elements in sequence");
}

class MessageReader {
public:
  explicit MessageReader(std::string_view text) : reader_(text, MESSAGE_MAX_DEPTH) {}

  std::expected<IncomingMsg, std::string> read() {
    const auto next = reader_.peek_token();
    if (!next)
      return std::unexpected(failure(reader_.syntax_at_peek(json::syntax::EOF_VALUE)));
    std::expected<IncomingMsg, std::string> message;
    if (*next == '{')
      message = read_object();
    else if (*next == '[')
      message = read_array();
    else
      return std::unexpected(failure(reader_.invalid_type("internally tagged enum IncomingMsg")));
    if (!message)
      return message;
    if (auto end = reader_.expect_end(); !end)
      return std::unexpected(failure(std::move(end.error())));
    return message;
  }

private:
  // The value of "type": one of the five tags, compared after its escapes are decoded.
  json::Read<Kind> parse_incoming_msg_tag() {
    const auto next = reader_.peek_token();
    if (!next)
      return std::unexpected(reader_.syntax_at_peek(json::syntax::EOF_VALUE));
    if (*next != '"')
      return std::unexpected(reader_.invalid_type("variant identifier"));
    std::string tag;
    if (auto read = reader_.read_string(tag); !read)
      return std::unexpected(std::move(read.error()));
    for (const auto &[name, kind] : TAGS)
      if (name == tag)
        return kind;
    return std::unexpected(reader_.reading_error(
        "unknown variant `" + tag + "`, expected one of `BILL`, `CHECK`, `INFO`, `PORTS`, `PONG`"));
  }

  std::expected<IncomingMsg, std::string> read_object() {
    if (auto opened = reader_.open_container(); !opened)
      return std::unexpected(failure(std::move(opened.error())));
    std::optional<Kind> kind;
    json::ParsedValue::Members kept;
    std::string key;
    for (bool first = true;; first = false) {
      auto more = reader_.next_key(first, key);
      if (!more)
        return std::unexpected(failure(std::move(more.error())));
      if (!*more)
        break;
      if (key == "type" && kind) {
        // Placed after the key and the whitespace that follows it.
        if (reader_.peek_token() == '}')
          reader_.advance();
        return std::unexpected(failure(reader_.reading_error("duplicate field `type`")));
      }
      if (auto colon = reader_.read_colon(); !colon)
        return std::unexpected(failure(std::move(colon.error())));
      if (key == "type") {
        auto tag = parse_incoming_msg_tag();
        if (!tag)
          return std::unexpected(failure(std::move(tag.error())));
        kind = *tag;
        continue;
      }
      auto value = reader_.parse_value();
      if (!value)
        return std::unexpected(failure(std::move(value.error())));
      kept.emplace_back(std::move(key), std::move(*value));
    }
    if (!kind) {
      reader_.advance(); // placed on the closing brace
      return std::unexpected(failure(reader_.reading_error("missing field `type`")));
    }
    reader_.close_container();
    if (*kind == Kind::Certify)
      return certify_from_members(std::move(kept));
    return without_members(*kind);
  }

  std::expected<IncomingMsg, std::string> read_array() {
    if (auto opened = reader_.open_container(); !opened)
      return std::unexpected(failure(std::move(opened.error())));
    auto more = reader_.next_element(true);
    if (!more)
      return std::unexpected(failure(std::move(more.error())));
    if (!*more) {
      reader_.advance(); // placed on the closing bracket
      return std::unexpected(failure(reader_.reading_error("missing field `type`")));
    }
    auto kind = parse_incoming_msg_tag();
    if (!kind)
      return std::unexpected(failure(std::move(kind.error())));
    std::vector<json::ParsedValue> elements;
    for (;;) {
      more = reader_.next_element(false);
      if (!more)
        return std::unexpected(failure(std::move(more.error())));
      if (!*more)
        break;
      auto value = reader_.parse_value();
      if (!value)
        return std::unexpected(failure(std::move(value.error())));
      elements.push_back(std::move(*value));
    }
    reader_.close_container();
    return from_elements(*kind, std::move(elements));
  }

  json::TextReader reader_;
};
} // namespace

std::expected<IncomingMsg, std::string> parse_incoming_msg(std::string_view text) {
  return MessageReader(text).read();
}

} // namespace tarvelo::cloud
