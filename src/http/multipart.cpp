/*
 * Splits a multipart/form-data body into its parts in two layers. MultipartParser does no input of
 * its own: bytes go in through Feed, and Next gives one event at a time or asks for more.
 * MultipartReader fetches bytes from a source whenever the parser asks, and turns the events into
 * calls that go to the next part and read its content. NextPart must succeed before a part can be
 * read, and it may be called early to skip what is left. Headers and data in an event point into
 * the parser, so they must be used or copied before it moves on.
 */
#include "http/multipart.hpp"

#include "support/ascii.hpp"

#include <boost/beast/core/string.hpp>

#include <algorithm>
#include <cstring>
#include <memory>

namespace bx::http {

namespace {

class MultipartCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "multipart"; }
  std::string message(int value) const override {
    switch (static_cast<MultipartError>(value)) {
      case MultipartError::end_of_part: return "end of part";
      case MultipartError::not_multipart: return "request Content-Type isn't multipart/form-data";
      case MultipartError::malformed: return "malformed multipart body";
      case MultipartError::header_too_large: return "multipart part header too large";
      case MultipartError::truncated: return "multipart body ended before its closing boundary";
      case MultipartError::part_too_large: return "multipart part too large";
      case MultipartError::no_part: return "no more parts";
    }
    // Reached for a number that matches none of the enumerators, since an error code can carry any
    // int.
    return "multipart error";
  }
};


bool IsTokenChar(unsigned char c) {
  if (c >= 0x80) return true;  // lenient: bytes of UTF-8 names sent unquoted
  if (c <= 0x20 || c == 0x7f) return false;
  return std::strchr("()<>@,;:\\\"/[]?={}", c) == nullptr;
}

bool IsBoundaryChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         std::strchr("'()+_,-./:=? ", c) != nullptr;
}

void SkipBlanks(std::string_view& text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
}

// Cuts the longest run of token characters off the front of text. The result is empty when the
// first byte is no token character, which the callers take as a syntax error where a token is
// required.
std::string_view TakeToken(std::string_view& text) {
  std::size_t n = 0;
  while (n < text.size() && IsTokenChar(static_cast<unsigned char>(text[n]))) ++n;
  std::string_view token = text.substr(0, n);
  text.remove_prefix(n);
  return token;
}

// A quoted string at the front of text (text begins with '"'). With any_escape a backslash escapes every byte
// (RFC 7230); without, only '"' and '\', and is kept before anything else.
std::optional<std::string> TakeQuoted(std::string_view& text, bool any_escape) {
  std::string value;
  // Starts behind the opening quote. The caller's text moves on only when the closing quote is
  // found.
  std::size_t i = 1;
  while (i < text.size()) {
    char c = text[i];
    if (c == '"') {
      text.remove_prefix(i + 1);
      return value;
    }
    // Without any_escape a file name sent as "C:\dir\a.txt" keeps its backslashes; with it they
    // would be dropped, giving "C:dira.txt". A backslash before a quote gives the quote in both
    // modes.
    if (c == '\\' && i + 1 < text.size() && (any_escape || text[i + 1] == '"' || text[i + 1] == '\\')) {
      value += text[i + 1];
      i += 2;
      continue;
    }
    if (c == '\r' || c == '\n') return std::nullopt;
    value += c;
    ++i;
  }
  return std::nullopt;  // no closing quote
}

struct MediaValue {
  std::string type;  // lower case
  std::vector<std::pair<std::string, std::string>> params;
};

// type [";" name "=" (token | quoted-string)]*, blanks allowed around the separators.
std::optional<MediaValue> ParseMediaValue(std::string_view text, bool any_escape) {
  MediaValue result;
  SkipBlanks(text);
  std::string_view type = TakeToken(text);
  if (type.empty()) return std::nullopt;
  result.type = support::AsciiLower(type);
  // The subtype is optional, so one parser serves both "multipart/form-data" and the plain
  // "form-data" of a Content-Disposition.
  if (!text.empty() && text.front() == '/') {
    text.remove_prefix(1);
    std::string_view subtype = TakeToken(text);
    if (subtype.empty()) return std::nullopt;
    result.type += '/';
    result.type += support::AsciiLower(subtype);
  }
  for (;;) {
    SkipBlanks(text);
    if (text.empty()) return result;
    if (text.front() != ';') return std::nullopt;
    text.remove_prefix(1);
    SkipBlanks(text);
    if (text.empty()) return result;  // a trailing ";"
    std::string name = support::AsciiLower(TakeToken(text));
    if (name.empty()) return std::nullopt;
    SkipBlanks(text);
    if (text.empty() || text.front() != '=') return std::nullopt;
    text.remove_prefix(1);
    SkipBlanks(text);
    std::string value;
    // An empty value must be quoted: a="" is accepted, while a= with nothing after it fails below.
    if (!text.empty() && text.front() == '"') {
      std::optional<std::string> quoted = TakeQuoted(text, any_escape);
      if (!quoted) return std::nullopt;
      value = std::move(*quoted);
    } else {
      std::string_view token = TakeToken(text);
      if (token.empty()) return std::nullopt;
      value = std::string(token);
    }
    // A repeated parameter refuses the whole value. Names are already in lower case here, so
    // "Name=a; name=b" fails too, and Param can take the first match as the only one.
    for (const auto& [existing, unused] : result.params)
      if (existing == name) return std::nullopt;
    result.params.emplace_back(std::move(name), std::move(value));
  }
}

// Keys were stored in lower case, so name must be given in lower case. The pointer holds as long
// as params is neither changed nor destroyed.
const std::string* Param(const std::vector<std::pair<std::string, std::string>>& params, std::string_view name) {
  for (const auto& [key, value] : params)
    if (key == name) return &value;
  return nullptr;
}

// Header lines "Name: value", folded lines joined with a blank. False when a line is no header.
bool ParseHeaderBlock(std::string_view block, PartHeaders& headers) {
  while (!block.empty()) {
    // The block is cut off before its blank line, so its last header has no line break and takes
    // all that remains.
    std::size_t end = block.find("\r\n");
    std::string_view line = block.substr(0, end);
    block.remove_prefix(end == std::string_view::npos ? block.size() : end + 2);
    if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
      // A folded line continues the header before it, so it cannot come first.
      if (headers.fields.empty()) return false;
      headers.fields.back().second += ' ';
      headers.fields.back().second += support::TrimBlanks(line);
      continue;
    }
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    std::string_view name = line.substr(0, colon);
    // Stricter than the token rule alone, which lets bytes from 0x80 up pass. A blank before the
    // colon fails as well, since it is no token character.
    for (char c : name)
      if (!IsTokenChar(static_cast<unsigned char>(c)) || static_cast<unsigned char>(c) >= 0x80) return false;
    headers.fields.emplace_back(std::string(name), std::string(support::TrimBlanks(line.substr(colon + 1))));
  }
  // The first Content-Disposition counts. If it is missing or cannot be parsed, the part is still
  // accepted and its names stay empty.
  if (std::optional<std::string_view> value = headers.Get("Content-Disposition")) {
    std::optional<ContentDisposition> disposition = ParseContentDisposition(*value);
    // As browsers and other servers read it: names count only on a form-data part.
    if (disposition && disposition->type == "form-data") {
      if (const std::string* name = Param(disposition->params, "name")) headers.form_name = *name;
      if (const std::string* file = Param(disposition->params, "filename")) {
        headers.file_name = *file;
        // filename="" leaves the flag false, so such a part is treated like a plain field by code
        // that tests the flag.
        headers.has_file_name = !file->empty();
      }
    }
  }
  return true;
}

}  // namespace

// Judges the bytes right behind a boundary, and counts length from there. A line break gives open
// with length 2, "--" and a line break give close with length 4, and "x" gives content, because
// the boundary was then only the start of longer text.
DelimiterLine ReadDelimiterLine(std::string_view after, bool ended) {
  using Kind = DelimiterLine::Kind;
  // Until the line is complete the bytes may still be content; once the body is over they are.
  const Kind incomplete = ended ? Kind::content : Kind::undecided;
  bool close = false;
  std::size_t at = 0;
  if (after.starts_with("--")) {
    close = true;
    at = 2;
  } else if (after.empty() || after == "-") {
    return {incomplete, 0};
  }
  // The cap on blanks keeps an undecided line from making the parser buffer without end.
  while (at < after.size() && (after[at] == ' ' || after[at] == '\t'))
    if (++at > kMaxPartHeaderBytes) return {Kind::content, 0};
  // A closing "--" needs no line break when the body ends there; before the end it stays
  // undecided, as more bytes may follow.
  if (at == after.size()) return {close && ended ? Kind::close : incomplete, at};
  if (after[at] != '\r') return {Kind::content, 0};
  // A CR that is the last byte so far has to wait for its LF.
  if (at + 1 == after.size()) return {incomplete, 0};
  if (after[at + 1] != '\n') return {Kind::content, 0};
  return {close ? Kind::close : Kind::open, at + 2};
}

const boost::system::error_category& multipart_category() {
  // Error codes compare by the address of their category, so all of them must share this one
  // object.
  static const MultipartCategory category;
  return category;
}

boost::system::error_code make_error_code(MultipartError error) {
  // Lets an enumerator be assigned to or compared with an error_code, as in ec ==
  // MultipartError::end_of_part.
  return {static_cast<int>(error), multipart_category()};
}

std::optional<std::string> MultipartBoundary(std::string_view content_type) {
  std::optional<MediaValue> media = ParseMediaValue(content_type, true);
  if (!media || media->type != "multipart/form-data") return std::nullopt;
  const std::string* boundary = Param(media->params, "boundary");
  // A boundary may not end in a blank, because ReadDelimiterLine takes blanks behind the boundary
  // as padding.
  if (!boundary || boundary->empty() || boundary->size() > kMaxBoundaryLength || boundary->back() == ' ')
    return std::nullopt;
  if (!std::all_of(boundary->begin(), boundary->end(), IsBoundaryChar)) return std::nullopt;
  return *boundary;
}

std::optional<std::string_view> PartHeaders::Get(std::string_view name) const {
  // Names compare without regard to case and the first match wins; the view points into fields.
  for (const auto& [key, value] : fields)
    if (boost::beast::iequals(key, name)) return std::string_view(value);
  return std::nullopt;
}

std::optional<ContentDisposition> ParseContentDisposition(std::string_view value) {
  // Only escaped quotes and backslashes are resolved here, which keeps the backslashes of a path
  // in a file name.
  std::optional<MediaValue> media = ParseMediaValue(value, false);
  if (!media) return std::nullopt;
  return ContentDisposition{std::move(media->type), std::move(media->params)};
}

// The line break before a boundary belongs to the delimiter and not to the content. For the
// boundary "x" the delimiter is the 5 bytes CR, LF, "--x".
MultipartParser::MultipartParser(std::string boundary) : delimiter_("\r\n--" + boundary) {}

void MultipartParser::Feed(std::string_view bytes) {
  // Used bytes are removed only here. Next merely advances consumed_, so the view in a data event
  // stays readable until the parser is called again, and the buffer is not shifted for every
  // event.
  buffer_.erase(0, consumed_);
  consumed_ = 0;
  buffer_.append(bytes);
}

// Changes no state by itself: from now on Next takes an unfinished delimiter line as content, and
// reports missing bytes as truncated.
void MultipartParser::FeedEnd() { ended_ = true; }

MultipartEvent MultipartParser::Fail(MultipartError error) {
  // The error is final: later calls of Next return the same one, whatever is fed.
  state_ = State::error;
  error_ = make_error_code(error);
  buffer_.clear();
  consumed_ = 0;
  return MultipartEvent{MultipartEvent::Kind::error, nullptr, {}, error_};
}

MultipartEvent MultipartParser::NeedMore() {
  // Once the input has ended there is nothing to wait for, so the parser cannot ask for more
  // forever.
  if (ended_) return Fail(MultipartError::truncated);
  return MultipartEvent{};
}

MultipartEvent MultipartParser::Next(std::size_t max_data) {
  using Kind = MultipartEvent::Kind;
  // The first boundary may stand at the very start of the body with no line break before it, so it
  // is matched without the delimiter's first two bytes.
  const std::string_view dash_boundary = std::string_view(delimiter_).substr(2);
  for (;;) {
    std::string_view pending = Pending();
    switch (state_) {
      case State::preamble: {
        if (at_start_) {
          // Too short to decide while it matches so far. Empty input counts as a match as well, so
          // an empty body ends as truncated.
          if (pending.size() < dash_boundary.size() && dash_boundary.starts_with(pending)) return NeedMore();
          if (pending.starts_with(dash_boundary)) {
            DelimiterLine line = ReadDelimiterLine(pending.substr(dash_boundary.size()), ended_);
            if (line.kind == DelimiterLine::Kind::undecided) return NeedMore();
            // With the boundary "x" a body starting with "--xyz" is no delimiter; it falls through
            // and is searched as preamble.
            if (line.kind != DelimiterLine::Kind::content) {
              at_start_ = false;
              consumed_ += dash_boundary.size() + line.length;
              if (TakeDelimiter(line.kind)) return MultipartEvent{Kind::done, nullptr, {}, {}};
              continue;
            }
          }
          // Later input no longer begins at the start of the body, so the short form must not be
          // tried again.
          at_start_ = false;
        }
        Found found = FindDelimiter(pending);
        if (found.at != std::string_view::npos) {
          // Drops the preamble but keeps the delimiter, so an undecided line is found again at 0
          // when more bytes arrive.
          consumed_ += found.at;
          if (found.line.kind == DelimiterLine::Kind::undecided) return NeedMore();
          consumed_ += delimiter_.size() + found.line.length;
          if (TakeDelimiter(found.line.kind)) return MultipartEvent{Kind::done, nullptr, {}, {}};
          continue;
        }
        // The preamble is dropped but for a tail that may begin the delimiter.
        consumed_ += pending.size() - std::min(pending.size(), delimiter_.size() - 1);
        return NeedMore();
      }
      case State::headers: {
        std::string_view block;
        // A part without headers has its blank line right after the delimiter. Searching for the
        // double line break here would run into the content.
        if (pending.starts_with("\r\n")) {
          consumed_ += 2;
        } else {
          std::size_t end = pending.find("\r\n\r\n");
          if (end == std::string_view::npos) {
            // Checked before the end is found too, so headers without an end cannot fill the
            // buffer; the check below covers a block that arrived in one piece.
            if (pending.size() > kMaxPartHeaderBytes) return Fail(MultipartError::header_too_large);
            return NeedMore();
          }
          if (end > kMaxPartHeaderBytes) return Fail(MultipartError::header_too_large);
          block = pending.substr(0, end);
          consumed_ += end + 4;
        }
        // block still points at valid bytes, as consumed_ moved but nothing was erased.
        // TakeDelimiter emptied headers_ for this part.
        if (!ParseHeaderBlock(block, headers_)) return Fail(MultipartError::malformed);
        state_ = State::body;
        return MultipartEvent{Kind::part_begin, &headers_, {}, {}};
      }
      case State::body: {
        Found found = FindDelimiter(pending);
        // A delimiter at 0 means all content before it has been handed out.
        if (found.at == 0) {
          if (found.line.kind == DelimiterLine::Kind::undecided) return NeedMore();
          consumed_ += delimiter_.size() + found.line.length;
          // The result is not needed: the state is now headers or done, and the next call reports
          // that after this part_end.
          TakeDelimiter(found.line.kind);
          return MultipartEvent{Kind::part_end, nullptr, {}, {}};
        }
        // Content in front of a delimiter goes out first, over several calls if max_data is
        // smaller; the delimiter is then found at 0.
        std::size_t available = found.at;
        if (found.at == std::string_view::npos) {
          // Everything up to the first place where the tail could begin a delimiter.
          available = pending.size();
          // With the delimiter CR LF "--x" and pending "ab" CR LF "-", the last 4 bytes are
          // examined. The CR at 2 begins a possible delimiter, so "ab" is given out and the other
          // 3 bytes wait. Handing them out would put part of a boundary into the content.
          std::size_t tail = pending.size() - std::min(pending.size(), delimiter_.size() - 1);
          for (std::size_t at = pending.find('\r', tail); at != std::string_view::npos;
               at = pending.find('\r', at + 1)) {
            if (std::string_view(delimiter_).starts_with(pending.substr(at))) {
              available = at;
              break;
            }
          }
        }
        if (available == 0) return NeedMore();
        std::size_t n = std::min(available, max_data);
        consumed_ += n;
        return MultipartEvent{Kind::part_data, nullptr, pending.substr(0, n), {}};
      }
      case State::done:
        // Bytes fed after the closing boundary are never looked at.
        return MultipartEvent{Kind::done, nullptr, {}, {}};
      case State::error:
        return MultipartEvent{Kind::error, nullptr, {}, error_};
    }
  }
}

MultipartParser::Found MultipartParser::FindDelimiter(std::string_view pending) const {
  // Passes over matches whose line turns out to be content, such as "--xyz" for the boundary "x".
  // An undecided match is returned, so that the caller waits instead of giving it out as data.
  for (std::size_t from = 0;; ++from) {
    from = pending.find(delimiter_, from);
    if (from == std::string_view::npos) return Found{};
    DelimiterLine line = ReadDelimiterLine(pending.substr(from + delimiter_.size()), ended_);
    if (line.kind != DelimiterLine::Kind::content) return Found{from, line};
  }
}

bool MultipartParser::TakeDelimiter(DelimiterLine::Kind kind) {
  // Callers advance consumed_ before this call. The other way round, the reset to 0 would be
  // undone and consumed_ would point past an empty buffer.
  if (kind == DelimiterLine::Kind::close) {
    state_ = State::done;
    buffer_.clear();
    consumed_ = 0;
    return true;
  }
  state_ = State::headers;
  // Header pointers from the part before now show this empty set, so callers copy what they need
  // before they read a part to its end.
  headers_ = PartHeaders{};
  return false;
}

MultipartReader::MultipartReader(BodySource source, std::string boundary)
    : source_(std::move(source)), parser_(std::move(boundary)), read_buffer_(kMultipartReadBytes) {}

BodySource MemorySource(std::string_view text) {
  // The position is shared, so copies of the returned function go on from the same place. Only a
  // view of the text is held, and its owner must outlive the source.
  auto offset = std::make_shared<std::size_t>(0);
  return [text, offset](std::span<char> into, boost::system::error_code& ec) -> asio::awaitable<std::size_t> {
    ec = {};
    // At the end of the text n is 0 with no error, which Pull takes as the end of the body.
    const std::size_t n = std::min(into.size(), text.size() - *offset);
    std::memcpy(into.data(), text.data() + *offset, n);
    *offset += n;
    co_return n;
  };
}

std::optional<MultipartReader> MultipartReader::FromRequest(Request& request, boost::system::error_code& ec) {
  ec = {};
  auto content_type = request.header.find(bhttp::field::content_type);
  std::optional<std::string> boundary;
  if (content_type != request.header.end()) boundary = MultipartBoundary(content_type->value());
  if (!boundary) {
    ec = MultipartError::not_multipart;
    return std::nullopt;
  }
  BodySource source;
  if (request.exchange && !request.exchange->BodyDone()) {
    // Holds a reference to the request, which must therefore outlive the reader.
    source = [&request](std::span<char> into, boost::system::error_code& read_ec) {
      return request.ReadBody(into, read_ec);
    };
  } else {
    // The core buffered the body (a route without streaming), so the connection has nothing more to give.
    source = MemorySource(request.body);
  }
  return MultipartReader(std::move(source), std::move(*boundary));
}

asio::awaitable<MultipartEvent> MultipartReader::Pull(std::size_t max_data) {
  for (;;) {
    // Also reached by the continue below, so a failed read becomes an error event now and on later
    // calls, and the source is not asked again.
    if (failed_) co_return MultipartEvent{MultipartEvent::Kind::error, nullptr, {}, failed_};
    MultipartEvent event = parser_.Next(max_data);
    if (event.kind != MultipartEvent::Kind::need_more) co_return event;
    boost::system::error_code ec;
    std::size_t n = co_await source_(std::span<char>(read_buffer_), ec);
    if (ec) {
      // A failed read (time-out, reset) ends the body for good.
      failed_ = ec;
      continue;
    }
    // After FeedEnd the parser no longer answers need_more, so this loop ends with the next event.
    if (n == 0)
      parser_.FeedEnd();
    else
      parser_.Feed(std::string_view(read_buffer_.data(), n));
  }
}

// Discards events until a part begins, which skips unread content of the current part. The
// returned pointer refers to the parser's own headers.
asio::awaitable<const PartHeaders*> MultipartReader::NextPart(boost::system::error_code& ec) {
  ec = {};
  for (;;) {
    MultipartEvent event = co_await Pull(kMultipartReadBytes);
    switch (event.kind) {
      case MultipartEvent::Kind::part_begin:
        in_part_ = true;
        part_over_ = false;
        co_return event.headers;
      case MultipartEvent::Kind::part_data:
        continue;
      case MultipartEvent::Kind::part_end:
        part_over_ = true;
        continue;
      case MultipartEvent::Kind::done:
        // ReadPart answers no_part from here on, and a further NextPart gives the same end again.
        in_part_ = false;
        ec = MultipartError::no_part;
        co_return nullptr;
      case MultipartEvent::Kind::error:
      case MultipartEvent::Kind::need_more:
        in_part_ = false;
        ec = event.error ? event.error : make_error_code(MultipartError::truncated);
        co_return nullptr;
    }
  }
}

asio::awaitable<std::size_t> MultipartReader::ReadPart(std::span<char> into, boost::system::error_code& ec) {
  ec = {};
  if (!in_part_) {
    ec = MultipartError::no_part;
    co_return 0;
  }
  // Without this check another read would take the next part's part_begin event, and NextPart
  // would then miss that part.
  if (part_over_) {
    ec = MultipartError::end_of_part;
    co_return 0;
  }
  // An empty buffer would ask for at most 0 bytes and use up a read without progress.
  if (into.empty()) co_return 0;
  // The buffer's size is the limit for the event's data, so the copy below always fits.
  MultipartEvent event = co_await Pull(into.size());
  switch (event.kind) {
    case MultipartEvent::Kind::part_data:
      std::memcpy(into.data(), event.data.data(), event.data.size());
      co_return event.data.size();
    case MultipartEvent::Kind::part_end:
      part_over_ = true;
      ec = MultipartError::end_of_part;
      co_return 0;
    // Neither more headers nor the end of the body can come inside an open part, so what arrives
    // here is an error.
    default:
      ec = event.error ? event.error : make_error_code(MultipartError::malformed);
      co_return 0;
  }
}

// Collects the rest of the current part in memory. On failure the result is empty and the bytes
// already taken are lost, but after part_too_large NextPart can still go on to the following part.
asio::awaitable<std::string> MultipartReader::ReadWhole(std::size_t limit, boost::system::error_code& ec) {
  std::string whole;
  char piece[16 * 1024];
  for (;;) {
    std::size_t n = co_await ReadPart(std::span<char>(piece, sizeof piece), ec);
    // The end of the part is the success case here, so the caller sees no error.
    if (ec == MultipartError::end_of_part) {
      ec = {};
      co_return whole;
    }
    if (ec) co_return std::string();
    // Tested before appending, so whole never grows beyond the limit. With a limit of 10, 8 bytes
    // and then 2 pass, while 8 and then 3 are refused.
    if (whole.size() + n > limit) {
      ec = MultipartError::part_too_large;
      co_return std::string();
    }
    whole.append(piece, n);
  }
}

}  // namespace bx::http
