/*
 * Checks the framing of a request head and of a chunked body while the bytes arrive in pieces of
 * any size, and splits a finished head into its parts. Each Feed returns how many bytes it
 * accepted and keeps its place in members, so the caller goes on from there; once the state leaves
 * kMore, it accepts nothing more. ParseHead instead needs the whole head at once and checks no
 * limits.
 */
#include "tools/orv_local/framing.h"

#include <algorithm>

namespace orv::local {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Bytes of a line before its "\n": the line itself and a "\r" that ends it.
constexpr size_t kMaxLineBeforeBreak = kMaxChunkLineBytes + 1;
// More hex digits than this would overflow the size.
constexpr size_t kMaxSizeDigits = 15;

std::string_view Trim(std::string_view text) {
  const size_t begin = text.find_first_not_of(" \t");
  if (begin == std::string_view::npos) return {};
  return text.substr(begin, text.find_last_not_of(" \t\r") + 1 - begin);
}

}  // namespace

size_t HeadScanner::Feed(char* data, size_t size) {
  if (state_ != State::kMore) return 0;
  for (size_t i = 0; i < size; ++i) {
    ++line_bytes_;
    if (++bytes_ > max_bytes_ || line_bytes_ > kMaxHeadLineBytes) {
      if (first_line_) {
        // The byte over the limit becomes a line break and is accepted, so the reader gets a
        // request line that ends. On later lines the scan stops before that byte instead.
        state_ = State::kTargetTooLong;
        data[i] = '\n';
        return i + 1;
      }
      state_ = State::kHeadTooLarge;
      return i;
    }
    if (data[i] == '\n') {
      // line_bytes_ counts the "\n", so only a line of exactly "\r\n" ends the head; a bare "\n"
      // or an empty first line does not.
      if (!first_line_ && line_bytes_ == 2 && cr_) {
        state_ = State::kDone;
        return i + 1;
      }
      first_line_ = false;
      line_bytes_ = 0;
      cr_ = false;
    } else {
      cr_ = line_bytes_ == 1 && data[i] == '\r';
    }
  }
  return size;
}

bool ChunkedFraming::Count(size_t& total, size_t limit, State breach) {
  if (total >= limit) {
    state_ = breach;
    return false;
  }
  ++total;
  return true;
}

size_t ChunkedFraming::Feed(const char* data, size_t size) {
  size_t i = 0;
  while (i < size && state_ == State::kMore) {
    if (part_ == Part::kData) {
      // Cannot wrap, as body_bytes_ never passes max_body_. With a limit of 10, 8 counted and 5
      // bytes of the chunk at hand, 2 are accepted and the state becomes kTooLarge.
      const size_t allowed = max_body_ - body_bytes_;
      const size_t take = static_cast<size_t>(std::min<std::uint64_t>(chunk_, size - i));
      if (take > allowed) {
        state_ = State::kTooLarge;
        return i + allowed;
      }
      body_bytes_ += take;
      chunk_ -= take;
      i += take;
      if (chunk_ == 0) {
        part_ = Part::kDataEnd;
        line_bytes_ = 0;
      }
      continue;
    }
    const char c = data[i];
    if (c != '\n' && ++line_bytes_ > kMaxLineBeforeBreak) {
      state_ = State::kLineTooLong;
      return i;
    }
    switch (part_) {
      case Part::kDataEnd:
        if (c == '\n') {
          part_ = Part::kSize;
          line_bytes_ = 0;
        } else if (c != '\r' || line_bytes_ != 1) {
          state_ = State::kMalformed;
          return i;
        }
        break;
      case Part::kSize:
        if (const int digit = HexValue(c); digit >= 0) {
          if (++digits_ > kMaxSizeDigits) {
            state_ = State::kMalformed;
            return i;
          }
          // chunk_ is 0 at the start of each size line, as the data before ran it down; "1a" then
          // gives 1 * 16 + 10 = 26.
          chunk_ = chunk_ * 16 + static_cast<std::uint64_t>(digit);
          break;
        }
        // Only an extension or the line end may follow the size: the HTTP
        // layer would read "0x5" or "5z" otherwise than as written here.
        if (digits_ == 0 || (c != ';' && c != ' ' && c != '\t' && c != '\r' && c != '\n')) {
          state_ = State::kMalformed;
          return i;
        }
        part_ = Part::kExtension;
        // Undoes the count made above, as the loop meets the byte again; for "\n", which was not
        // counted, the line end resets it anyway.
        --line_bytes_;
        continue;  // the same byte again, as part of the extension
      case Part::kExtension:
        if (c == '\n') {
          pending_cr_ = false;
          digits_ = 0;
          line_bytes_ = 0;
          part_ = chunk_ == 0 ? Part::kTrailer : Part::kData;
          break;
        }
        // A "\r" is counted only once the next byte shows that it did not end the line: ";a\r\n"
        // costs 2 bytes and ";a\rb" costs 4.
        if (pending_cr_ && !Count(body_bytes_, max_body_, State::kTooLarge)) return i;
        pending_cr_ = c == '\r';
        if (!pending_cr_ && !Count(body_bytes_, max_body_, State::kTooLarge)) return i;
        break;
      case Part::kTrailer:
        if (!Count(trailer_bytes_, max_trailers_, State::kTrailersTooLarge)) return i;
        if (c == '\n') {
          // line_bytes_ leaves out the "\n" here, so 0 is a bare "\n", and 1 with pending_cr_ is
          // "\r\n".
          const bool empty = line_bytes_ == 0 || (line_bytes_ == 1 && pending_cr_);
          line_bytes_ = 0;
          pending_cr_ = false;
          if (empty) state_ = State::kDone;
        } else {
          pending_cr_ = c == '\r';
        }
        break;
      case Part::kData:
        break;
    }
    ++i;
  }
  return i;
}

Request ParseHead(std::string_view head) {
  Request request;
  size_t line_end = head.find('\n');
  const std::string_view first = Trim(head.substr(0, line_end));
  const size_t method_end = first.find(' ');
  request.method = std::string(first.substr(0, method_end));
  if (method_end != std::string_view::npos) {
    const std::string_view rest = first.substr(method_end + 1);
    request.target = std::string(rest.substr(0, rest.find(' ')));
  }
  while (line_end != std::string_view::npos) {
    const size_t begin = line_end + 1;
    line_end = head.find('\n', begin);
    const std::string_view line = head.substr(begin, line_end == std::string_view::npos ? line_end : line_end - begin);
    const size_t colon = line.find(':');
    // The closing blank line has no colon and is skipped here. Repeated names are kept as separate
    // entries, in order.
    if (colon == std::string_view::npos) continue;
    request.headers.emplace_back(std::string(line.substr(0, colon)), std::string(Trim(line.substr(colon + 1))));
  }
  return request;
}

}  // namespace orv::local
