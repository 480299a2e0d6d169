#include "server/framing.hpp"

#include "text/text.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>

#include <algorithm>
#include <charconv>
#include <iterator>

namespace tarvelo::server {

namespace {
namespace asio = boost::asio;
namespace beast = boost::beast;

constexpr std::string_view HTTP2_PREFACE = "PRI * HTTP/2.0\r\n";
// A fixed answer's status line and fields up to the length's value, per version.
constexpr std::string_view FIXED_HEAD_10 =
    "HTTP/1.0 200 OK\r\ncontent-type: application/json\r\ncontent-length: ";
constexpr std::string_view FIXED_HEAD_11 =
    "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: ";

// The end of a fixed answer's head: the field that Beast's keep_alive() adds to a response
// of this version, and the blank line.
std::string_view fixed_head_end(unsigned version, bool keep_alive) {
  if (version == 10)
    return keep_alive ? "Connection: keep-alive\r\n\r\n" : "\r\n";
  return keep_alive ? "\r\n" : "Connection: close\r\n\r\n";
}
constexpr std::string_view BODY_READ_FAILURE = "error reading a body from connection: ";

BodyFailure unreadable(const beast::error_code &error) {
  return BodyFailure{BodyFailure::Kind::Unreadable,
                     std::string(BODY_READ_FAILURE) + error.message()};
}

bool is_token_byte(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_target_byte(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte > 0x20 && byte != 0x7f;
}
} // namespace

bool host_fields_refused(const http::request_header<> &header) {
  const auto fields = header.equal_range(http::field::host);
  const auto count = std::distance(fields.first, fields.second);
  return count > 1 || (count == 0 && header.version() == 11);
}

Request read_request_line(std::string_view head) {
  Request request;
  const auto end = head.find('\n');
  if (end == std::string_view::npos)
    return request;
  std::string_view line = head.substr(0, end);
  if (line.ends_with('\r'))
    line.remove_suffix(1);
  const auto first = line.find(' ');
  const auto last = line.rfind(' ');
  if (first == std::string_view::npos || first == last)
    return request;
  const std::string_view method = line.substr(0, first);
  const std::string_view target = line.substr(first + 1, last - first - 1);
  const std::string_view version = line.substr(last + 1);
  const bool shaped = !method.empty() && std::ranges::all_of(method, is_token_byte) &&
                      !target.empty() && std::ranges::all_of(target, is_target_byte) &&
                      version.size() == 8 && version.starts_with("HTTP/") && version[6] == '.';
  if (!shaped)
    return request;
  request.message.method_string(method);
  request.message.target(target);
  request.message.version(version == "HTTP/1.0" ? 10 : 11);
  return request;
}

std::optional<http::status> transfer_coding_refusal(const http::request_header<> &header) {
  const auto fields = header.equal_range(http::field::transfer_encoding);
  if (fields.first == fields.second)
    return std::nullopt;
  if (header.version() == 10)
    return http::status::bad_request; // the field has no meaning before HTTP/1.1
  // The codings of every field in order, as one list; empty elements are allowed by the list
  // syntax and skipped.
  std::size_t codings = 0;
  bool chunked_last = false;
  bool chunked_earlier = false;
  bool other_earlier = false;
  for (auto field = fields.first; field != fields.second; ++field) {
    std::string_view rest = field->value();
    while (!rest.empty()) {
      const auto comma = rest.find(',');
      const std::string_view coding = text::trim_blanks(rest.substr(0, comma));
      rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
      if (coding.empty())
        continue;
      if (codings++ > 0) {
        chunked_earlier = chunked_earlier || chunked_last;
        other_earlier = other_earlier || !chunked_last;
      }
      // chunked takes no parameters: "chunked;x=1" is a coding the server does not know.
      chunked_last = text::equals_ascii_ignoring_case(coding, "chunked");
    }
  }
  if (!chunked_last || chunked_earlier)
    return http::status::bad_request;
  if (other_earlier)
    return http::status::not_implemented;
  return std::nullopt;
}

RequestFramer::RequestFramer() { start(); }

void RequestFramer::start() {
  parser_.emplace();
  parser_->header_limit(REQUEST_HEADER_LIMIT_BYTES);
  parser_->body_limit(boost::none); // the limit is applied once the head is known
  in_body_ = false;
  failure_.reset();
}

FrameStep RequestFramer::feed(std::string_view bytes, bool peer_done) {
  return in_body_ ? feed_body(bytes, peer_done) : feed_head(bytes, peer_done);
}

FrameStep RequestFramer::feed_head(std::string_view bytes, bool peer_done) {
  beast::error_code error = http::error::need_more;
  std::size_t used = 0;
  if (!bytes.empty())
    used = parser_->put(asio::buffer(bytes.data(), bytes.size()), error);
  if (error == http::error::need_more)
    // A head cut short by the peer's close is left unanswered, like a connection that
    // closes before its first byte.
    return {peer_done ? FrameOutcome::Dropped : FrameOutcome::NeedMore, used};
  if (error) {
    // HTTP/2 is not offered, not even by upgrade from its preface. The parser refuses any
    // version but 1.0 and 1.1, so the others end here as bad requests too.
    if (bytes.starts_with(HTTP2_PREFACE))
      return {FrameOutcome::Dropped, used};
    // The parser takes the request line as soon as it is whole, and keeps it; else the
    // line, if it is there at all, is still in front of the bytes.
    const auto &parsed = parser_->get();
    if (parsed.method_string().empty()) {
      refused_ = read_request_line(bytes);
    } else {
      refused_ = Request{};
      refused_.message.method_string(parsed.method_string());
      refused_.message.target(parsed.target());
      refused_.message.version(parsed.version());
    }
    refusal_ = error == http::error::header_limit ? http::status::request_header_fields_too_large
                                                  : http::status::bad_request;
    return {FrameOutcome::Refused, used};
  }
  // The parser reads a body it does not recognise as chunked as no body at all; the bytes
  // of such a body would be taken for the next request.
  if (const auto refusal = transfer_coding_refusal(parser_->get()))
    return refuse_parsed(*refusal, used);
  // Without one Host, which host is meant is not known; the host rule of a loopback
  // listener could be got round with a second field.
  if (host_fields_refused(parser_->get()))
    return refuse_parsed(http::status::bad_request, used);
  const auto length = parser_->content_length();
  if (length && *length > REQUEST_BODY_LIMIT_BYTES) {
    // Refused from its announced length, before a byte of it is read.
    failure_ = BodyFailure{BodyFailure::Kind::TooLarge, {}};
    return {FrameOutcome::Complete, used};
  }
  if (parser_->is_done())
    return {FrameOutcome::Complete, used};
  parser_->body_limit(REQUEST_BODY_LIMIT_BYTES);
  in_body_ = true;
  return {FrameOutcome::BodyNext, used};
}

FrameStep RequestFramer::refuse_parsed(http::status status, std::size_t used) {
  refused_ = Request{};
  // The head alone is what a refusal shows: its body, if any, was never read.
  refused_.message = http::request<http::string_body>(std::move(parser_->release().base()));
  refusal_ = status;
  return {FrameOutcome::Refused, used};
}

FrameStep RequestFramer::feed_body(std::string_view bytes, bool peer_done) {
  // The body grows once for all that came, to what body_capacity_after() said it would: a
  // chunked body reaches it in several pieces, and growing for each could pass that.
  std::string &body = parser_->get().body();
  if (const std::size_t capacity = body_capacity_after(bytes.size()); capacity > body.capacity())
    GrowingStringBody::grow(body, capacity);
  std::size_t used = 0;
  while (!parser_->is_done()) {
    beast::error_code error;
    if (bytes.empty()) {
      if (!peer_done)
        return {FrameOutcome::NeedMore, used};
      parser_->put_eof(error);
      if (error)
        failure_ = unreadable(error);
      break;
    }
    const std::size_t step = parser_->put(asio::buffer(bytes.data(), bytes.size()), error);
    bytes.remove_prefix(step);
    used += step;
    if (error == http::error::need_more) {
      if (step == 0)
        bytes = {}; // the rest is an incomplete piece of framing (a chunk's size line)
      continue;
    }
    if (error == http::error::body_limit) {
      failure_ = BodyFailure{BodyFailure::Kind::TooLarge, {}};
      break;
    }
    if (error) {
      failure_ = unreadable(error);
      break;
    }
  }
  return {FrameOutcome::Complete, used};
}

void RequestFramer::abandon_body(BodyFailure failure) { failure_ = std::move(failure); }

bool RequestFramer::expects_continue() const {
  const auto &header = parser_->get();
  const auto expect = header.find(http::field::expect);
  return header.version() == 11 && expect != header.end() &&
         text::equals_ascii_ignoring_case(expect->value(), "100-continue");
}

std::optional<std::uint64_t> RequestFramer::content_length() const {
  const auto length = parser_->content_length();
  return length ? std::optional<std::uint64_t>(*length) : std::nullopt;
}

std::size_t RequestFramer::body_capacity_after(std::size_t incoming) const {
  const std::string &body = parser_->get().body();
  return GrowingStringBody::grown_capacity(body.capacity(), body.size() + incoming,
                                           static_cast<std::size_t>(content_length().value_or(0)));
}

FramedRequest RequestFramer::take() {
  FramedRequest framed;
  framed.version = parser_->get().version();
  framed.keep_alive = parser_->get().keep_alive() && !failure_;
  auto parsed = parser_->release();
  framed.request.message =
      http::request<http::string_body>(std::move(parsed.base()), std::move(parsed.body()));
  framed.request.body_failure = std::move(failure_);
  if (framed.request.body_failure)
    std::string().swap(framed.request.message.body()); // gives back what it held
  start();
  return framed;
}

void serialize_response(const Response &response, std::string &out) {
  out.clear();
  out += response.version() == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  out += std::to_string(response.result_int());
  out += ' ';
  out += http::obsolete_reason(response.result());
  out += "\r\n";
  for (const auto &field : response) {
    out += field.name_string();
    out += ": ";
    out += field.value();
    out += "\r\n";
  }
  out += "\r\n";
  out += response.body();
}

FixedAnswerBytes::FixedAnswerBytes(std::string_view cors_lines, std::string_view body,
                                   unsigned version, bool keep_alive, bool head) {
  const auto [end, ignored] =
      std::to_chars(length_.data(), length_.data() + length_.size() - 2, body.size());
  char *const length_end = std::copy_n("\r\n", 2, end);
  pieces_ = {
      asio::buffer(version == 10 ? FIXED_HEAD_10 : FIXED_HEAD_11),
      asio::buffer(length_.data(), static_cast<std::size_t>(length_end - length_.data())),
      asio::buffer(cors_lines),
      asio::buffer(fixed_head_end(version, keep_alive)),
      asio::buffer(head ? std::string_view() : body),
  };
}

std::size_t FixedAnswerBytes::size() const { return asio::buffer_size(pieces_); }

} // namespace tarvelo::server
