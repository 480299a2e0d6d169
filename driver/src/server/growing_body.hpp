#pragma once
// A request body read into a string that grows with the bytes as they arrive: memory is
// taken for what a client has sent, never up front for the length it announces.

#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/optional.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

namespace tarvelo::server {

struct GrowingStringBody {
  using value_type = std::string;

  // The capacity a body takes to hold `needed` bytes: doubling, as a string does, but never
  // past the announced length (0 when none), since no more than that reaches the body (bytes
  // read past it are the next request's); a body that arrives whole holds exactly its size.
  static std::size_t grown_capacity(std::size_t capacity, std::size_t needed,
                                    std::size_t announced) {
    if (announced != 0)
      needed = std::min(needed, announced);
    if (needed <= capacity)
      return capacity;
    const std::size_t grown = std::max(needed, 2 * capacity);
    return announced != 0 ? std::min(grown, announced) : grown;
  }

  // Gives `body` exactly `capacity`: a string's own reserve may round up to twice what it
  // had, past the announced length.
  static void grow(std::string &body, std::size_t capacity) {
    std::string grown;
    grown.reserve(capacity);
    grown.append(body);
    body.swap(grown);
  }

  static std::uint64_t size(const value_type &body) { return body.size(); }

  class reader {
  public:
    template <bool isRequest, class Fields>
    reader(boost::beast::http::header<isRequest, Fields> &, value_type &body) : body_(body) {}

    void init(const boost::optional<std::uint64_t> &length, boost::beast::error_code &error) {
      announced_ =
          length ? static_cast<std::size_t>(std::min<std::uint64_t>(*length, body_.max_size())) : 0;
      error = {};
    }

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence &buffers, boost::beast::error_code &error) {
      const std::size_t extra = boost::asio::buffer_size(buffers);
      const std::size_t size = body_.size();
      if (extra > body_.max_size() - size) {
        error = boost::beast::http::error::buffer_overflow;
        return 0;
      }
      const std::size_t needed = size + extra;
      if (needed > body_.capacity())
        grow(body_, grown_capacity(body_.capacity(), needed, announced_));
      for (const auto buffer : boost::beast::buffers_range_ref(buffers))
        body_.append(static_cast<const char *>(buffer.data()), buffer.size());
      error = {};
      return extra;
    }

    void finish(boost::beast::error_code &error) { error = {}; }

  private:
    value_type &body_;
    std::size_t announced_ = 0;
  };

  // Bodies are only read with this type, never written.
  using writer = boost::beast::http::string_body::writer;
};

} // namespace tarvelo::server
