// A request's framing, followed as its bytes arrive: where the head ends and
// where a chunked body ends, with every line and the whole held to a limit
// before the HTTP layer would buffer it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tools/orv_local/http_types.h"

namespace orv::local {

// The library's own limit on a line of the head is 8192 bytes with its line end.
inline constexpr size_t kMaxHeadLineBytes = 8190;
// A chunk-size line or a trailer line, without its line end.
inline constexpr size_t kMaxChunkLineBytes = 8192;

class HeadScanner {
 public:
  enum class State { kMore, kDone, kTargetTooLong, kHeadTooLarge };

  explicit HeadScanner(size_t max_bytes = 64 * 1024) : max_bytes_(max_bytes) {}

  // Takes bytes up to the head's end or its first breach; returns how many.
  // An overlong request line is ended by a line break written over its last
  // byte taken, so that the HTTP layer answers it instead of reading on.
  size_t Feed(char* data, size_t size);
  State state() const { return state_; }
  size_t bytes() const { return bytes_; }

 private:
  size_t max_bytes_;
  State state_ = State::kMore;
  size_t bytes_ = 0;
  size_t line_bytes_ = 0;
  bool first_line_ = true;
  bool cr_ = false;  // the line so far is exactly "\r"
};

class ChunkedFraming {
 public:
  enum class State { kMore, kDone, kLineTooLong, kMalformed, kTooLarge, kTrailersTooLarge };

  // `max_body`: data and chunk extensions together; `max_trailers`: the trailer
  // section with its line ends.
  ChunkedFraming(size_t max_body, size_t max_trailers)
      : max_body_(max_body), max_trailers_(max_trailers) {}

  // Takes bytes up to the body's end or its first fault; returns how many.
  size_t Feed(const char* data, size_t size);
  State state() const { return state_; }

 private:
  enum class Part { kSize, kExtension, kData, kDataEnd, kTrailer };
  bool Count(size_t& total, size_t limit, State breach);

  size_t max_body_;
  size_t max_trailers_;
  State state_ = State::kMore;
  Part part_ = Part::kSize;
  std::uint64_t chunk_ = 0;  // the chunk's size, then what is left of its data
  size_t digits_ = 0;
  size_t line_bytes_ = 0;
  size_t body_bytes_ = 0;
  size_t trailer_bytes_ = 0;
  bool pending_cr_ = false;  // a "\r" that counts unless a line break follows
};

// The request line and header fields of a complete head, read leniently: the
// listener plans the body's read with them, and the HTTP layer reads the head
// again for the answer.
Request ParseHead(std::string_view head);

}  // namespace orv::local
