/*
 * Decides how to answer a request for a regular file, then sends that answer. DecideFileAnswer
 * works only from the request header, size and modification time: preconditions come first, and
 * ranges, parsed by ParseRange, count only once those have passed. ServeFile acts on the decision
 * and is where the descriptor is used: it closes it for answers without file data, hands it to
 * SendFile for a single span, or reads from it piece by piece for a multipart body. Ranges travel
 * between these steps as start and length, already clipped to the file and, except for the whole
 * of an empty file, never empty.
 */
#include "http/file_response.hpp"

#include "http/http_date.hpp"
#include "support/ascii.hpp"
#include "support/log.hpp"

#include <openssl/rand.h>

#include <array>
#include <cctype>
#include <charconv>
#include <cstring>
#include <unistd.h>

namespace bx::http {

namespace {

// Multipart pieces of a file are read through user space in bounded pieces of this size.
constexpr std::size_t kMultipartPiece = 64 * 1024;
// More ranges than this in one request is no real client; the whole file is sent instead (as for
// overlapping ranges that add up to more than the file).
constexpr std::size_t kMaxRanges = 100;

// A number beyond 64 bits fails too, since from_chars reports it as out of range. ParseRange then
// rejects the whole header.
bool parseNumber(std::string_view text, std::uint64_t& value) {
  if (text.empty()) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && ptr == text.data() + text.size();
}

// True when the list of entity tags holds "*" (no ETag is sent, so nothing else can match).
bool matchesAny(std::string_view list) {
  while (!list.empty()) {
    std::size_t comma = list.find(',');
    if (support::TrimBlanks(list.substr(0, comma)) == "*") return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

// The end in the header is inclusive: start 0 and length 500 of a 1000-byte file give "bytes
// 0-499/1000". The length must be at least 1, or the subtraction would name a byte before the
// start; ParseRange adds no empty range.
std::string contentRange(const ByteRange& range, std::uint64_t size) {
  return "bytes " + std::to_string(range.start) + "-" + std::to_string(range.start + range.length - 1) + "/" +
         std::to_string(size);
}

std::string makeBoundary() {
  std::array<unsigned char, 12> raw{};
  RAND_bytes(raw.data(), static_cast<int>(raw.size()));
  static const char hex[] = "0123456789abcdef";
  std::string boundary;
  for (unsigned char b : raw) {
    boundary.push_back(hex[b >> 4]);
    boundary.push_back(hex[b & 15]);
  }
  return boundary;
}

}  // namespace

bool ParseRange(std::string_view header, std::uint64_t size, std::vector<ByteRange>& ranges) {
  ranges.clear();
  constexpr std::string_view unit = "bytes=";
  if (header.substr(0, unit.size()) != unit) return false;
  header.remove_prefix(unit.size());
  bool any = false;
  while (true) {
    std::size_t comma = header.find(',');
    std::string_view spec = support::TrimBlanks(header.substr(0, comma));
    // Empty list items are skipped: "bytes=0-1,,5-6" holds two ranges, while "bytes=," holds none
    // and counts as malformed.
    if (!spec.empty()) {
      any = true;
      std::size_t dash = spec.find('-');
      if (dash == std::string_view::npos) return false;
      std::string_view first = support::TrimBlanks(spec.substr(0, dash));
      std::string_view last = support::TrimBlanks(spec.substr(dash + 1));
      std::uint64_t start = 0, end = 0;
      if (first.empty()) {
        // A suffix: the last N bytes.
        if (!parseNumber(last, end)) return false;
        // A suffix longer than the file means all of it: "-500" on 200 bytes gives start 0, length
        // 200. "-0" is well formed but selects nothing, so alone it leads to a 416.
        if (end > 0 && size > 0) {
          std::uint64_t n = std::min(end, size);
          ranges.push_back({size - n, n});
        }
      } else {
        if (!parseNumber(first, start)) return false;
        if (last.empty()) {
          end = size ? size - 1 : 0;
        } else {
          // One reversed range such as "5-2" voids the whole header. Ranges parsed before it stay
          // in the vector, so callers must ignore the list when the result is false.
          if (!parseNumber(last, end) || end < start) return false;
          // With size 1000, "900-5000" is cut to end at 999 and becomes start 900, length 100.
          if (size && end >= size) end = size - 1;
        }
        // A start at or past the end drops just this range. The test also keeps end - start + 1
        // from wrapping, because end may be below start for an open range such as "2000-" on 1000
        // bytes.
        if (start < size) ranges.push_back({start, end - start + 1});
      }
    }
    if (comma == std::string_view::npos) break;
    header.remove_prefix(comma + 1);
  }
  return any;
}

FileDecision DecideFileAnswer(const bhttp::request_header<>& request, std::uint64_t size, std::time_t modified) {
  FileDecision decision;
  const bool getOrHead = request.method() == bhttp::verb::get || request.method() == bhttp::verb::head;
  auto header = [&](bhttp::field f) -> std::string_view {
    auto it = request.find(f);
    return it == request.end() ? std::string_view() : std::string_view(it->value());
  };

  // Preconditions in the order of RFC 9110 section 13.2.2.
  std::string_view ifMatch = header(bhttp::field::if_match);
  // A present If-Match hides If-Unmodified-Since, even when it passes. An empty field is treated
  // like an absent one.
  if (!ifMatch.empty()) {
    if (!matchesAny(ifMatch)) {
      decision.status = bhttp::status::precondition_failed;
      return decision;
    }
  } else if (std::string_view since = header(bhttp::field::if_unmodified_since); !since.empty()) {
    std::time_t limit = ParseHttpDate(since);
    if (limit != -1 && modified > limit) {
      decision.status = bhttp::status::precondition_failed;
      return decision;
    }
  }
  std::string_view ifNoneMatch = header(bhttp::field::if_none_match);
  // If-None-Match likewise hides If-Modified-Since: a tag that doesn't match goes on to a full or
  // partial answer without looking at the date.
  if (!ifNoneMatch.empty()) {
    if (matchesAny(ifNoneMatch)) {
      decision.status = getOrHead ? bhttp::status::not_modified : bhttp::status::precondition_failed;
      return decision;
    }
  } else if (getOrHead) {
    std::string_view since = header(bhttp::field::if_modified_since);
    std::time_t limit = since.empty() ? -1 : ParseHttpDate(since);
    if (limit != -1 && modified <= limit) {
      decision.status = bhttp::status::not_modified;
      return decision;
    }
  }

  std::string_view range = header(bhttp::field::range);
  if (!range.empty() && getOrHead) {
    bool useRange = true;
    if (std::string_view ifRange = header(bhttp::field::if_range); !ifRange.empty()) {
      // Only a date can match: no entity tag is ever sent.
      std::time_t date = ParseHttpDate(ifRange);
      // The date must be equal, not merely later, for the client's partial copy to belong to this
      // file. Otherwise the whole file is sent.
      useRange = date != -1 && date == modified;
    }
    std::vector<ByteRange> ranges;
    if (useRange && ParseRange(range, size, ranges)) {
      if (ranges.empty()) {
        decision.status = bhttp::status::range_not_satisfiable;
        return decision;
      }
      std::uint64_t total = 0;
      for (const auto& r : ranges) total += r.length;
      // For 1000 bytes, "0-599,400-999" adds up to 1200 and falls through to the whole file;
      // "0-599,500-899" adds up to exactly 1000 and is still served as ranges.
      if (total <= size && ranges.size() <= kMaxRanges) {
        decision.status = bhttp::status::partial_content;
        decision.ranges = std::move(ranges);
        return decision;
      }
    }
  }
  // The status is still the default 200. The entry is added even for an empty file, because
  // ServeFile reads ranges.front().
  decision.ranges.push_back({0, size});
  return decision;
}

asio::awaitable<void> ServeFile(Request& req, Response& resp, int fd, std::uint64_t size, std::time_t modified) {
  FileDecision decision = DecideFileAnswer(req.header, size, modified);
  resp.header.set(bhttp::field::last_modified, HttpDate(modified));
  switch (decision.status) {
    case bhttp::status::not_modified:
      ::close(fd);
      resp.set_status(decision.status);
      resp.header.erase(bhttp::field::content_type);
      resp.header.erase(bhttp::field::content_length);
      co_return;
    case bhttp::status::precondition_failed:
      ::close(fd);
      resp.set_status(decision.status);
      resp.header.erase(bhttp::field::content_type);
      co_return;
    case bhttp::status::range_not_satisfiable:
      ::close(fd);
      resp.header.set(bhttp::field::content_range, "bytes */" + std::to_string(size));
      resp.PlainText(decision.status, "invalid range: failed to overlap");
      co_return;
    default:
      break;
  }
  resp.header.set(bhttp::field::accept_ranges, "bytes");
  if (decision.status == bhttp::status::ok || decision.ranges.size() == 1) {
    const ByteRange& range = decision.ranges.front();
    resp.set_status(decision.status);
    if (decision.status == bhttp::status::partial_content)
      resp.header.set(bhttp::field::content_range, contentRange(range, size));
    // The core frames the answer itself; the field is for whoever reads the header before it is sent.
    resp.header.set(bhttp::field::content_length, std::to_string(range.length));
    resp.SendFile(fd, range.length, range.start);
    co_return;
  }

  // Several ranges: one multipart/byteranges body, streamed so no range is held whole.
  std::string boundary = makeBoundary();
  // Copied before the header's Content-Type is replaced by the multipart type; each part repeats
  // the original.
  std::string type(resp.header[bhttp::field::content_type]);
  std::vector<std::string> heads;
  heads.reserve(decision.ranges.size());
  const std::string last = "\r\n--" + boundary + "--\r\n";
  // All part heads are built before anything is sent, so the total is known for Content-Length:
  // the closing line, plus every head and its range's bytes.
  std::uint64_t length = last.size();
  for (const auto& range : decision.ranges) {
    std::string& part = heads.emplace_back("\r\n--" + boundary + "\r\n");
    if (!type.empty()) part += "Content-Type: " + type + "\r\n";
    part += "Content-Range: " + contentRange(range, size) + "\r\n\r\n";
    length += part.size() + range.length;
  }
  resp.set_status(decision.status);
  resp.header.set(bhttp::field::content_type, "multipart/byteranges; boundary=" + boundary);
  // The whole multipart body; sent chunked all the same, but a HEAD answer states it.
  resp.header.set(bhttp::field::content_length, std::to_string(length));
  // Closes the descriptor on every way out from here, including a failed write, the HEAD return
  // and destruction of the suspended coroutine.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  if (req.method() == bhttp::verb::head) co_return;
  boost::system::error_code ec;
  std::string piece;
  for (std::size_t i = 0; i < decision.ranges.size(); ++i) {
    const ByteRange& range = decision.ranges[i];
    co_await resp.WriteChunk(heads[i], ec);
    if (ec) co_return;
    for (std::uint64_t done = 0; done < range.length;) {
      // A range of 150000 bytes is read as 65536, 65536 and 18928.
      piece.resize(static_cast<std::size_t>(std::min<std::uint64_t>(kMultipartPiece, range.length - done)));
      ssize_t n = ::pread(fd, piece.data(), piece.size(), static_cast<off_t>(range.start + done));
      if (n <= 0) {
        resp.Abort();  // the file shrank or failed: a cut answer, never wrong bytes
        co_return;
      }
      co_await resp.WriteChunk(std::string_view(piece.data(), static_cast<std::size_t>(n)), ec);
      if (ec) co_return;
      // Advances by what was actually read, so after a short read the next pread resumes at the
      // right offset.
      done += static_cast<std::uint64_t>(n);
    }
  }
  co_await resp.WriteChunk(last, ec);
  if (!ec) co_await resp.FinishChunks(ec);
}

}  // namespace bx::http
