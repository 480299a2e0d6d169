#pragma once
// HTTP/1 on the wire: requests cut out of a connection's bytes, with the server's limits and
// the refusals that follow from a head, and answers put into bytes. No socket, no clock and
// no shared state: the connection feeds the framer what it reads, the fuzz target what it
// is given, and both take the same steps.

#include "server/growing_body.hpp"
#include "server/http/http.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/parser.hpp>

#include <array>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarvelo::server {

// The header of one request (request line and fields) is read up to this size.
inline constexpr std::size_t REQUEST_HEADER_LIMIT_BYTES = 64 * 1024;

enum class FrameOutcome {
  NeedMore, // feed more bytes, or the end of the input
  BodyNext, // the head is complete and a body follows: the connection may answer
            // "100 Continue", or refuse the body unread (abandon_body); then feed again
  Complete, // take() the request
  Refused,  // answer with refusal() and close; the rest of the bytes is not read
  Dropped,  // close without an answer: nothing was asked that can be answered
};

struct FrameStep {
  FrameOutcome outcome;
  std::size_t used; // bytes taken from the front of the input
};

// A complete request and how the connection goes on after answering it.
struct FramedRequest {
  Request request;
  unsigned version = 11;
  bool keep_alive = false;
};

class RequestFramer {
public:
  RequestFramer();

  // Feeds the bytes that arrived and were not used yet, from the front; `peer_done` says
  // that no more will come (then the outcome is never NeedMore).
  FrameStep feed(std::string_view bytes, bool peer_done);

  // After BodyNext: the request is complete without its body, which is refused unread.
  void abandon_body(BodyFailure failure);

  // After BodyNext: the client waits for "100 Continue" before it sends the body.
  bool expects_continue() const;
  // After BodyNext: the announced length; none for a chunked body.
  std::optional<std::uint64_t> content_length() const;
  // After BodyNext: the memory that the body being read holds once `incoming` more of its
  // bytes have arrived.
  std::size_t body_capacity_after(std::size_t incoming) const;

  // After Refused: the status of the answer.
  http::status refusal() const { return refusal_; }
  // After Refused: what the head showed of the request, for its log line and the headers of
  // its answer: the whole head when it was parsed; only the method, target and version when
  // just its request line could be read; else nothing (an empty method).
  const Request &refused_request() const { return refused_; }

  // After Complete: the request; the framer starts over for the next one.
  FramedRequest take();

private:
  using Parser = http::request_parser<GrowingStringBody>;

  FrameStep feed_head(std::string_view bytes, bool peer_done);
  FrameStep feed_body(std::string_view bytes, bool peer_done);
  FrameStep refuse_parsed(http::status status, std::size_t used);
  void start();

  std::optional<Parser> parser_;
  bool in_body_ = false;
  std::optional<BodyFailure> failure_;
  http::status refusal_ = http::status::bad_request;
  Request refused_;
};

// Why a request's Transfer-Encoding makes its body unreadable, as a refusal: 400 when the
// last coding is not chunked (the body's end cannot be known) or chunked is applied twice,
// or when an HTTP/1.0 request carries the field at all; 501 for a coding before chunked,
// none of which the server decodes. None for a request without the field or with chunked
// alone.
std::optional<http::status> transfer_coding_refusal(const http::request_header<> &header);

// Whether a head names its host in a way that cannot be served: an HTTP/1.1 request without
// a Host field, or any request with more than one, is refused with 400.
bool host_fields_refused(const http::request_header<> &header);

// The method, target and version of the request line at the front of `head`, when that line
// is whole and has the shape of one; else a request with an empty method.
Request read_request_line(std::string_view head);

// The bytes of an answer, in one buffer so that it leaves in one write.
void serialize_response(const Response &response, std::string &out);

// The bytes of a fixed answer (200, JSON) as the pieces of one gathered write: the status
// line and the fields up to the length, built once; the length; the CORS lines, built once
// per origin choice; the end of the head with the field that keep-alive calls for; and the
// body, none for HEAD. The same bytes as serialize_response would write for that answer.
class FixedAnswerBytes {
public:
  FixedAnswerBytes(std::string_view cors_lines, std::string_view body, unsigned version,
                   bool keep_alive, bool head);
  FixedAnswerBytes(const FixedAnswerBytes &) = delete;
  FixedAnswerBytes &operator=(const FixedAnswerBytes &) = delete;

  using Pieces = std::array<boost::asio::const_buffer, 5>;
  const Pieces &pieces() const { return pieces_; }
  std::size_t size() const;

private:
  std::array<char, 24> length_;
  Pieces pieces_;
};

} // namespace tarvelo::server
