// Reading one text message of the cloud platform. The kind is named by the member "type",
// which may stand anywhere in the object, so the other members are kept as parsed values
// until the whole object has been read.

#include "ws_client/incoming.hpp"

#include "json/reader.hpp"
#include "json/record.hpp"
#include "json/syntax.hpp"

#include <array>
#include <optional>

namespace tarvelo::cloud {

namespace {
// The message itself is the first level.
constexpr std::size_t MESSAGE_MAX_DEPTH = 127;

// The kinds a message's "type" can name; Certify is BILL.
enum class Kind { Certify, Check, Info, Ports, Pong };

// Tags are compared byte for byte in a linear search, so "bill" or "Bill" is an unknown variant.
constexpr std::array<std::pair<std::string_view, Kind>, 5> TAGS{{
    {"BILL", Kind::Certify},
    {"CHECK", Kind::Check},
    {"INFO", Kind::Info},
    {"PORTS", Kind::Ports},
    {"PONG", Kind::Pong},
}};

std::string failure(json::ReadError error) { return std::move(error.message); }

// Both callers send Certify to read_certify before they get here, so the default branch only ever
// sees Pong.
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

// A BILL message's members, given as an object or as the elements after the tag.
std::expected<IncomingMsg, std::string> read_certify(json::ParsedValue members) {
  // Fills invoiceId and payload through CertifyMsg's member table; any error from
  // read_value_record comes back as the message's error text.
  CertifyMsg message;
  if (auto read = json::read_value_record(std::move(members), message); !read)
    return std::unexpected(std::move(read.error()));
  return message;
}

// The elements after the tag of a message given as an array.
std::expected<IncomingMsg, std::string> from_elements(Kind kind,
                                                      std::vector<json::ParsedValue> elements) {
  // A kind without members takes no further elements: ["CHECK"] is read, but ["CHECK",1] fails
  // with "invalid length 1, expected 0 elements in sequence".
  if (kind == Kind::Certify)
    return read_certify(std::move(elements));
  if (elements.empty())
    return without_members(kind);
  return std::unexpected("invalid length " + std::to_string(elements.size()) +
                         ", expected 0 elements in sequence");
}

class MessageReader {
public:
  explicit MessageReader(std::string_view text) : reader_(text, MESSAGE_MAX_DEPTH) {}

  // The top-level value must be an object or an array, and only the end of the text may follow it,
  // so a well-formed message with trailing text still fails. Empty text fails at the first peek
  // with the end-of-value syntax error.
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
    // A "type" that is not a JSON string, such as a number, fails as an invalid type "variant
    // identifier".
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

  // Because "type" may come last, every other member is parsed whole into kept. For BILL the kept
  // members are read as its record; for other kinds they are dropped. For example,
  // {"payload":{…},"type":"BILL","invoiceId":"A1"} keeps payload and invoiceId. The first callback
  // is true only for a "type" met after a tag was already read. The last callback names "type" as
  // missing while no tag has been read.
  std::expected<IncomingMsg, std::string> read_object() {
    std::optional<Kind> kind;
    json::ParsedValue::Members kept;
    auto read = json::read_object(
        reader_, [&](std::string_view key) { return key == "type" && kind; },
        [&](std::string &key) -> json::Status {
          if (key == "type") {
            auto tag = parse_incoming_msg_tag();
            if (!tag)
              return std::unexpected(std::move(tag.error()));
            kind = *tag;
            return {};
          }
          auto value = reader_.parse_value();
          if (!value)
            return std::unexpected(std::move(value.error()));
          kept.emplace_back(std::move(key), std::move(*value));
          return {};
        },
        [&] { return kind ? std::nullopt : std::optional<std::string_view>("type"); });
    if (!read)
      return std::unexpected(failure(std::move(read.error())));
    if (*kind == Kind::Certify)
      return read_certify(std::move(kept));
    return without_members(*kind);
  }

  // The array form puts the tag first and the members after it. An empty array fails with missing
  // field `type`, reported after advancing onto its closing bracket.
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

// Each call reads with a fresh reader over the text, so no state carries from one message to the
// next.
std::expected<IncomingMsg, std::string> parse_incoming_msg(std::string_view text) {
  return MessageReader(text).read();
}

} // namespace tarvelo::cloud
