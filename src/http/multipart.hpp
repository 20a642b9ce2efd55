// Streaming multipart/form-data (RFC 7578, RFC 2046): a push parser fed bytes as they arrive that hands out
// each part's headers and then its bytes in pieces, and a reader that pulls the parser's input from a body.
// Nothing is buffered beyond one read's worth of input and one part's header block, except where a caller asks
// for a part whole.
#pragma once

#include "http/message.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace bx::http {

// A part's header block above this is refused: browsers send a few hundred bytes, and the bound keeps a
// client from making the server buffer an endless header line.
inline constexpr std::size_t kMaxPartHeaderBytes = 16 * 1024;
// The most a part may hold when it is read whole (the upload's "file_data" envelope is a few hundred bytes).
inline constexpr std::size_t kMaxWholePartBytes = 1024 * 1024;
// Bytes asked of the body per read: big enough that a 200 KB chunk takes a few reads, small enough to be
// irrelevant next to the chunk buffer.
inline constexpr std::size_t kMultipartReadBytes = 64 * 1024;
// RFC 2046 allows 70 characters; a longer boundary is not multipart.
inline constexpr std::size_t kMaxBoundaryLength = 70;

enum class MultipartError {
  end_of_part = 1,   // not a failure: the part has no more bytes
  not_multipart,     // no multipart/form-data Content-Type with a boundary
  malformed,         // a broken delimiter line or part header
  header_too_large,  // a part's header block above kMaxPartHeaderBytes
  truncated,         // the body ended before the closing delimiter
  part_too_large,    // a part read whole is above its limit
  no_part,           // the body has no (further) part
};
const boost::system::error_category& multipart_category();
boost::system::error_code make_error_code(MultipartError error);

// The boundary of a "multipart/form-data" Content-Type, or none when the type is another or has no valid one.
std::optional<std::string> MultipartBoundary(std::string_view content_type);

struct PartHeaders {
  std::vector<std::pair<std::string, std::string>> fields;  // in order, names as sent
  // From Content-Disposition "form-data": name and filename (empty when absent).
  std::string form_name;
  std::string file_name;
  bool has_file_name = false;

  // The first field of that name (case does not count), or none.
  std::optional<std::string_view> Get(std::string_view name) const;
};

struct ContentDisposition {
  std::string type;  // lower case: "form-data", "attachment", ...
  std::vector<std::pair<std::string, std::string>> params;  // names lower case, values unquoted
};
// Parameters are tokens or quoted strings. Inside quotes a backslash escapes only '"' or '\' and is kept
// before any other byte, so a Windows path sent unescaped ("C:\Users\a.pdf") arrives whole; bytes outside
// ASCII are kept as sent. None when the header cannot be read or a parameter repeats.
std::optional<ContentDisposition> ParseContentDisposition(std::string_view value);

// The bytes after "\r\n--" and the boundary make a delimiter only when their line is complete (RFC 2046):
// blanks and CRLF, or "--", blanks and CRLF (or the body's end) for the last one. Anything else is content, so
// a file holding CRLF "--", the boundary and another byte keeps all its bytes.
struct DelimiterLine {
  enum class Kind { open, close, content, undecided };
  Kind kind = Kind::undecided;
  std::size_t length = 0;  // of the line after the boundary, CRLF included, for open and close
};
// ended: no more bytes will follow after.
DelimiterLine ReadDelimiterLine(std::string_view after, bool ended);

struct MultipartEvent {
  enum class Kind {
    need_more,   // feed more input (or FeedEnd)
    part_begin,  // headers is set
    part_data,   // data holds the next bytes of the part
    part_end,
    done,        // the closing delimiter was read; what follows is ignored
    error,       // error is set; every later call gives the same
  };
  Kind kind = Kind::need_more;
  const PartHeaders* headers = nullptr;  // valid until the next part begins
  std::string_view data;                 // valid until the next Feed or Next
  boost::system::error_code error;
};

class MultipartParser {
 public:
  explicit MultipartParser(std::string boundary);

  // Call only after Next gave need_more (or before the first Next).
  void Feed(std::string_view bytes);
  // The body has ended: a parser that still needs input fails with truncated.
  void FeedEnd();
  // part_data carries at most max_data bytes; the rest stays for the next call.
  MultipartEvent Next(std::size_t max_data = static_cast<std::size_t>(-1));

 private:
  enum class State { preamble, headers, body, done, error };
  struct Found {
    std::size_t at = std::string_view::npos;  // where the first delimiter that is not content begins
    DelimiterLine line;
  };
  Found FindDelimiter(std::string_view pending) const;
  // Moves past a delimiter of that kind; true when it was the last.
  bool TakeDelimiter(DelimiterLine::Kind kind);
  MultipartEvent Fail(MultipartError error);
  MultipartEvent NeedMore();
  std::string_view Pending() const { return std::string_view(buffer_).substr(consumed_); }

  std::string delimiter_;  // "\r\n--" + boundary
  std::string buffer_;
  std::size_t consumed_ = 0;
  bool ended_ = false;
  bool at_start_ = true;  // the first delimiter may open the body without its CRLF
  State state_ = State::preamble;
  PartHeaders headers_;
  boost::system::error_code error_;
};

// Reads the body's bytes: n > 0, or 0 with no error at the end of the body, or an error.
using BodySource = std::function<asio::awaitable<std::size_t>(std::span<char> into, boost::system::error_code& ec)>;
// A body held in memory; the text must outlive the source.
BodySource MemorySource(std::string_view text);

// Pulls parts from a body source one after the other.
class MultipartReader {
 public:
  MultipartReader(BodySource source, std::string boundary);

  // A reader over the request's body, streamed or buffered by the core; not_multipart when its Content-Type has
  // no boundary.
  static std::optional<MultipartReader> FromRequest(Request& request, boost::system::error_code& ec);

  // Skips what is left of the current part and gives the next part's headers. no_part when the body is over.
  asio::awaitable<const PartHeaders*> NextPart(boost::system::error_code& ec);
  // Up to into.size() bytes of the current part; 0 and end_of_part once the part is over.
  asio::awaitable<std::size_t> ReadPart(std::span<char> into, boost::system::error_code& ec);
  // The rest of the current part; part_too_large beyond limit.
  asio::awaitable<std::string> ReadWhole(std::size_t limit, boost::system::error_code& ec);

 private:
  // The next event, reading from the source as long as the parser needs input.
  asio::awaitable<MultipartEvent> Pull(std::size_t max_data);

  BodySource source_;
  MultipartParser parser_;
  std::vector<char> read_buffer_;
  bool in_part_ = false;
  bool part_over_ = false;
  boost::system::error_code failed_;  // a failed read of the body, given again to every later call
};

}  // namespace bx::http

template <>
struct boost::system::is_error_code_enum<bx::http::MultipartError> : std::true_type {};
