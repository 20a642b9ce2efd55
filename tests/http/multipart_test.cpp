/*
 * Checks the multipart parser, the reading of the boundary from a Content-Type, and the coroutine
 * reader. The parser tests feed a body in chosen pieces, pull events until the parser asks for
 * more, and write the events down as one line of text, which must not depend on where the input
 * was split. The reader tests take their bytes from a source that hands out a few at a time and
 * may fail at the end, and run each coroutine to its end on an io_context of its own. One boundary
 * is shared by nearly all bodies.
 */
#include "http/multipart.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace bx::http {
namespace {

using Kind = MultipartEvent::Kind;

const std::string kBoundary = "----WebKitFormBoundaryx7Q";

// Part data that comes close to the delimiter without being one: a CR LF "--" and most of the boundary.
std::string TrickyBytes() {
  using namespace std::string_literals;
  // The near misses are the boundary with its last character replaced, a doubled CR, a CR LF with
  // one dash, and a CR LF with two dashes and a NUL. The last CR lands right before the real
  // delimiter's CR LF, so a parser that starts matching at the first CR has to start again at the
  // second. The s suffix keeps the text from ending at the NUL.
  return "\r\n--" + kBoundary.substr(0, kBoundary.size() - 1) + "!\r\r\n-\r\n--\0\xff\0\r"s;
}

// The preamble, the blanks after the first delimiter and the epilogue must leave no trace in the
// transcript. ExpectedTranscript spells out the same two parts and has to change along with this
// body.
std::string TwoPartBody() {
  return "preamble to ignore\r\n--" + kBoundary + "  \r\n" +
         "Content-Disposition: form-data; name=\"file_data\"\r\n\r\n" + R"({"o":{"page_id":"p1"}})" + "\r\n--" +
         kBoundary + "\r\n" + "Content-Disposition: form-data; name=\"file\"; filename=\"a.bin\"\r\n" +
         "Content-Type: application/octet-stream\r\n\r\n" + TrickyBytes() + "\r\n--" + kBoundary + "--\r\nepilogue";
}

std::string ExpectedTranscript() {
  return "begin name=file_data file=-|data:" + std::string(R"({"o":{"page_id":"p1"}})") +
         "|end|begin name=file file=a.bin|data:" + TrickyBytes() + "|end|done";
}

// Feeds the body in the given pieces and writes down what the parser hands out, data runs joined.
std::string Transcript(const std::string& body, const std::vector<std::size_t>& cuts, std::size_t max_data) {
  MultipartParser parser(kBoundary);
  std::string out;
  std::size_t fed = 0;
  std::size_t next_cut = 0;
  // True while the last thing written was part data, so that data split over several events comes
  // out under one "|data:". A need_more in between doesn't reset it, because a run of data may
  // continue after the next feed.
  bool in_data = false;
  // Bounds the loop, so a parser that never reaches done or error fails the test with "|no end"
  // instead of hanging it.
  for (int guard = 0; guard < 1'000'000; ++guard) {
    MultipartEvent event = parser.Next(max_data);
    if (event.kind != Kind::part_data && event.kind != Kind::need_more) in_data = false;
    switch (event.kind) {
      case Kind::need_more: {
        if (fed == body.size()) {
          // The end is announced only when the parser asks for more after the last byte. The break
          // leaves the switch alone, so the loop goes on and collects what the parser makes of the
          // end.
          parser.FeedEnd();
          break;
        }
        // Cuts are offsets into the whole body, not lengths. Once they are used up, the rest goes
        // in as one piece.
        std::size_t until = next_cut < cuts.size() ? cuts[next_cut++] : body.size();
        // A cut that lies before what was already fed becomes an empty piece; without this the
        // subtraction below would wrap around.
        until = std::max(until, fed);
        parser.Feed(std::string_view(body).substr(fed, until - fed));
        fed = until;
        break;
      }
      case Kind::part_begin:
        if (!out.empty()) out += "|";
        out += "begin name=" + event.headers->form_name +
               " file=" + (event.headers->has_file_name ? event.headers->file_name : "-");
        break;
      case Kind::part_data:
        // Each data event must carry between 1 and max_data bytes. An empty one would also put
        // "|data:" into the transcript of a part without content.
        EXPECT_LE(event.data.size(), max_data);
        EXPECT_FALSE(event.data.empty());
        if (!in_data) out += "|data:";
        in_data = true;
        out += event.data;
        break;
      case Kind::part_end:
        out += "|end";
        break;
      case Kind::done:
        return out + "|done";
      case Kind::error:
        return out + "|error:" + event.error.message();
    }
  }
  return out + "|no end";
}

TEST(MultipartParser, EverySplitOfTheInputGivesTheSameParts) {
  const std::string body = TwoPartBody();
  const std::string expected = ExpectedTranscript();
  EXPECT_EQ(Transcript(body, {}, SIZE_MAX), expected);
  // One cut at every offset, both ends included, so that every delimiter, header line and near
  // miss is split at each of its bytes. A cut at 0 feeds an empty piece first.
  for (std::size_t cut = 0; cut <= body.size(); ++cut)
    ASSERT_EQ(Transcript(body, {cut}, SIZE_MAX), expected) << "cut at " << cut;
  // The middle piece is 7 bytes long and the delimiter with its CR LF is longer, so at some
  // offsets the delimiter is spread over three feeds. The data limit of 3 also breaks up the
  // content.
  for (std::size_t cut = 0; cut + 7 <= body.size(); ++cut)
    ASSERT_EQ(Transcript(body, {cut, cut + 7}, 3), expected) << "cuts at " << cut;
  // Cuts at 1, 2, 3 and so on up to the last byte make every feed a single byte.
  std::vector<std::size_t> bytewise;
  for (std::size_t at = 1; at < body.size(); ++at) bytewise.push_back(at);
  EXPECT_EQ(Transcript(body, bytewise, 1), expected);
}

TEST(MultipartParser, BodyWithoutPreambleAndEmptyParts) {
  // The first part has no headers, so its header block is just the blank line, and the CR LF after
  // that already belongs to the next delimiter. Neither part gives a data event, only begin and
  // end.
  std::string body = "--" + kBoundary + "\r\n\r\n\r\n--" + kBoundary + "\r\nContent-Disposition: form-data; name=x\r\n\r\n\r\n--" +
                     kBoundary + "--";
  EXPECT_EQ(Transcript(body, {}, SIZE_MAX), "begin name= file=-|end|begin name=x file=-|end|done");
}

// The transcript keeps what came out before the error: a part's first bytes may already be with
// the caller when the body turns out to be broken, so a begin or data event doesn't mean that the
// body is complete.
TEST(MultipartParser, BrokenBodiesFail) {
  const std::string open = "--" + kBoundary + "\r\n";
  const std::string disposition = "Content-Disposition: form-data; name=\"f\"\r\n\r\n";
  struct Case {
    const char* name;
    std::string body;
    std::string expected;
  };
  // The oversized header is the 8 bytes of "X-Long: " on top of the full limit, with no line end,
  // so the parser must give up without waiting for one. In the "garbage" row the final CR LF,
  // which could open a delimiter, isn't among the data handed out before the error.
  const Case cases[] = {
      {"empty body", "", "|error:multipart body ended before its closing boundary"},
      {"the boundary never comes", std::string(5000, 'a'), "|error:multipart body ended before its closing boundary"},
      {"cut in the part", open + disposition + "abc",
       "begin name=f file=-|data:abc|error:multipart body ended before its closing boundary"},
      {"cut in the headers", open + "Content-Disposition: form", "|error:multipart body ended before its closing boundary"},
      // A delimiter whose line never ends is content, and the body ends inside the part.
      {"no closing delimiter", open + disposition + "abc\r\n--" + kBoundary,
       "begin name=f file=-|data:abc\r\n--" + kBoundary + "|error:multipart body ended before its closing boundary"},
      {"closing dashes cut short", open + disposition + "abc\r\n--" + kBoundary + "-",
       "begin name=f file=-|data:abc\r\n--" + kBoundary + "-|error:multipart body ended before its closing boundary"},
      {"header line without colon", open + "Content-Disposition form-data\r\n\r\nx\r\n--" + kBoundary + "--",
       "|error:malformed multipart body"},
      {"garbage after the delimiter", open + disposition + "x\r\n--" + kBoundary + "xyz\r\n",
       "begin name=f file=-|data:x\r\n--" + kBoundary + "xyz|error:multipart body ended before its closing boundary"},
      {"header block too large", open + "X-Long: " + std::string(kMaxPartHeaderBytes, 'h'),
       "|error:multipart part header too large"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Transcript(c.body, {}, SIZE_MAX), c.expected) << c.name;
    // An error stays: the parser never hands out anything after it.
    MultipartParser parser(kBoundary);
    // Everything is fed before the first Next, so the loop below has nothing to answer when the
    // parser asks for more.
    parser.Feed(c.body);
    parser.FeedEnd();
    MultipartEvent event;
    // Stopping at done as well keeps a wrongly accepted body from looping forever; the check below
    // then fails.
    while ((event = parser.Next()).kind != Kind::error && event.kind != Kind::done) {
    }
    EXPECT_EQ(parser.Next().kind, Kind::error) << c.name;
  }
}

// A delimiter counts only when its line is complete; any other byte after the boundary makes the whole run
// content, whatever the split of the input.
TEST(MultipartParser, DelimiterLinesThatDoNotEndAreContent) {
  using namespace std::string_literals;
  const std::string open = "--" + kBoundary + "\r\n" + "Content-Disposition: form-data; name=\"f\"\r\n\r\n";
  // The CR LF belongs to the delimiter, not to the content before it. A content that starts with
  // this text therefore sits right behind the blank line that ends the headers.
  const std::string delimiter = "\r\n--" + kBoundary;
  struct Case {
    const char* name;
    std::string content;
  };
  // Each row goes wrong at a different point after the boundary, and the bytes matched so far must
  // all come back as data. In "blanks and CR without LF" the first CR is followed by another CR,
  // so the line doesn't end there although a CR LF follows. "Several in a row" checks that the
  // search starts afresh after each miss.
  const Case cases[] = {
      {"a letter after the boundary", delimiter + "X and more"},
      {"one dash and a letter", delimiter + "-X"},
      {"closing dashes and a letter", delimiter + "--X"},
      {"closing dashes, blanks, a letter", delimiter + "-- \tX\r\n"},
      {"blanks then a letter", delimiter + "  X\r\n"},
      {"CR without LF", delimiter + "\rX"},
      {"blanks and CR without LF", delimiter + " \r\r\n"},
      {"a NUL after the boundary", delimiter + "\0\r\n"s},
      {"several in a row", delimiter + "A" + delimiter + "-B" + delimiter + "--C" + delimiter + "\rD"},
      {"a longer boundary's start", delimiter + "Extra\r\n"},
  };
  for (const Case& c : cases) {
    // A real last delimiter follows the near miss directly, so the test also fails if giving up on
    // the one swallows the start of the other.
    const std::string body = open + c.content + delimiter + "--\r\n";
    const std::string expected = "begin name=f file=-|data:" + c.content + "|end|done";
    EXPECT_EQ(Transcript(body, {}, SIZE_MAX), expected) << c.name;
    // Starts where the content starts, since the splits that matter here lie in the false
    // delimiter and the real one after it.
    for (std::size_t cut = open.size(); cut <= body.size(); ++cut)
      ASSERT_EQ(Transcript(body, {cut}, 4), expected) << c.name << ", cut at " << cut;
  }
}

// Blanks and tabs may stand between the boundary and the CR LF. The last delimiter may also end
// with the body: since "--X" would be content, the parser can settle a bare "--" only once FeedEnd
// has told it that nothing follows.
TEST(MultipartParser, DelimiterLinesThatEnd) {
  const std::string disposition = "Content-Disposition: form-data; name=\"f\"\r\n\r\n";
  const std::string delimiter = "\r\n--" + kBoundary;
  struct Case {
    const char* name;
    std::string body;
    std::string expected;
  };
  // A delimiter that doesn't count before the first part is dropped with the preamble, so the last
  // two rows show no data for it. A body with only the last delimiter is valid and goes straight
  // to done.
  const Case cases[] = {
      {"blanks before the CRLF", "--" + kBoundary + " \t\r\n" + disposition + "a" + delimiter + "\t \r\n" +
                                     disposition + "b" + delimiter + "--\r\n",
       "begin name=f file=-|data:a|end|begin name=f file=-|data:b|end|done"},
      {"last delimiter at the body's end", "--" + kBoundary + "\r\n" + disposition + "a" + delimiter + "--",
       "begin name=f file=-|data:a|end|done"},
      {"last delimiter and blanks at the body's end", "--" + kBoundary + "\r\n" + disposition + "a" + delimiter + "--  ",
       "begin name=f file=-|data:a|end|done"},
      {"last delimiter, blanks, epilogue", "--" + kBoundary + "\r\n" + disposition + "a" + delimiter + "-- \r\nrest",
       "begin name=f file=-|data:a|end|done"},
      {"no parts at all", "--" + kBoundary + "--\r\n", "|done"},
      {"a preamble that holds a broken delimiter", "pre" + delimiter + "X\r\n" + delimiter + "\r\n" + disposition +
                                                       "a" + delimiter + "--",
       "begin name=f file=-|data:a|end|done"},
      {"a body that opens with a broken delimiter", "--" + kBoundary + "X" + delimiter + "\r\n" + disposition + "a" +
                                                        delimiter + "--",
       "begin name=f file=-|data:a|end|done"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Transcript(c.body, {}, SIZE_MAX), c.expected) << c.name;
    for (std::size_t cut = 0; cut <= c.body.size(); ++cut)
      ASSERT_EQ(Transcript(c.body, {cut}, 3), c.expected) << c.name << ", cut at " << cut;
  }
}

// A boundary is accepted only from multipart/form-data, compared without case. An empty or
// repeated one, one that ends in a space and one with a character such as "<" all give nullopt, as
// if none had been sent.
TEST(MultipartBoundary, FromContentType) {
  struct Case {
    const char* content_type;
    std::optional<std::string> boundary;
  };
  const Case cases[] = {
      {"multipart/form-data; boundary=----WebKitFormBoundaryx7Q", "----WebKitFormBoundaryx7Q"},
      {"Multipart/Form-Data;boundary=\"quoted: with space\"", "quoted: with space"},
      {"multipart/form-data ; charset=utf-8; boundary=abc", "abc"},
      {"multipart/form-data", std::nullopt},
      {"multipart/form-data; boundary=", std::nullopt},
      {"multipart/form-data; boundary=\"ends with space \"", std::nullopt},
      {"multipart/form-data; boundary=\"bad<char\"", std::nullopt},
      {"multipart/form-data; boundary=a; boundary=b", std::nullopt},
      {"application/json; boundary=abc", std::nullopt},
      {"multipart/mixed; boundary=abc", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(MultipartBoundary(c.content_type), c.boundary) << c.content_type;
  // 70 characters is the longest boundary accepted.
  EXPECT_TRUE(MultipartBoundary("multipart/form-data; boundary=" + std::string(70, 'b')));
  EXPECT_FALSE(MultipartBoundary("multipart/form-data; boundary=" + std::string(71, 'b')));
}

// Names as browsers send them, read through a whole part header.
TEST(MultipartParser, DispositionNamesAndFileNames) {
  struct Case {
    const char* name;
    std::string disposition;
    std::string expected;  // "name=... file=..." as the transcript writes it
  };
  // A backslash escapes only a quote or another backslash, so the path in the first row keeps its
  // single backslashes, while "dir\\" with two before the quote gives one and the quote still
  // closes the value. A disposition that can't be read doesn't fail the body: the names stay empty
  // and the content is still handed out. An empty file name counts as none.
  const Case cases[] = {
      {"Windows full path kept whole", R"(form-data; name="file"; filename="C:\Users\me\report.final.PDF")",
       R"(name=file file=C:\Users\me\report.final.PDF)"},
      {"escaped quote and backslash", R"(form-data; name="a\"b"; filename="x\\y\"z.txt")", R"(name=a"b file=x\y"z.txt)"},
      {"backslash before the closing quote", R"(form-data; name="f"; filename="dir\\")", R"(name=f file=dir\)"},
      {"UTF-8 name as sent", "form-data; name=\"f\"; filename=\"\xE6\x8A\xA5\xE5\x91\x8A \xC3\x9C.pdf\"",
       "name=f file=\xE6\x8A\xA5\xE5\x91\x8A \xC3\x9C.pdf"},
      {"tokens and odd spacing", "FORM-DATA ;name=file_data ;  filename = plain.txt ;", "name=file_data file=plain.txt"},
      {"semicolon inside quotes", R"(form-data; name="f"; filename="a;b.txt")", "name=f file=a;b.txt"},
      {"no file name", R"(form-data; name="file_data")", "name=file_data file=-"},
      {"empty file name", R"(form-data; name="f"; filename="")", "name=f file=-"},
      {"not form-data", R"(attachment; name="f"; filename="a.txt")", "name= file=-"},
      {"repeated parameter", R"(form-data; name="a"; name="b")", "name= file=-"},
      {"unterminated quote", R"(form-data; name="f"; filename="a.txt)", "name= file=-"},
  };
  for (const Case& c : cases) {
    std::string body = "--" + kBoundary + "\r\nContent-Disposition: " + c.disposition + "\r\n\r\nx\r\n--" + kBoundary + "--";
    EXPECT_EQ(Transcript(body, {}, SIZE_MAX), "begin " + c.expected + "|data:x|end|done") << c.name;
  }
}

// A body source that hands out the body in pieces of a fixed size, then fails or ends.
struct PieceSource {
  // The tests fill body, piece and fail_at_end by position, so these three must stay first and in
  // this order.
  std::string body;
  std::size_t piece = 5;
  boost::system::error_code fail_at_end;
  std::size_t offset = 0;
  // Counts every call, also those that return nothing or fail, so a test can tell whether the
  // reader touched the body again.
  std::size_t reads = 0;

  asio::awaitable<std::size_t> operator()(std::span<char> into, boost::system::error_code& ec) {
    ++reads;
    ec = {};
    // Limited by the caller's buffer, the piece size and what is left, so at the end of the body
    // it is 0. That is the plain end without an error, unless fail_at_end is set.
    std::size_t n = std::min({into.size(), piece, body.size() - offset});
    if (n == 0 && fail_at_end) ec = fail_at_end;
    std::memcpy(into.data(), body.data() + offset, n);
    offset += n;
    co_return n;
  }
};

template <class T>
T RunTask(asio::awaitable<T> task) {
  asio::io_context context;
  auto future = asio::co_spawn(context, std::move(task), asio::use_future);
  // Nothing else drives the context, so this has to run before get, which would otherwise wait
  // forever. An exception from the coroutine comes out of get.
  context.run();
  return future.get();
}

TEST(MultipartReader, PartsWholeAndInPieces) {
  // The callback holds a shared pointer to the source, so the offset carries on from call to call
  // even if the callback is copied.
  auto source = std::make_shared<PieceSource>(PieceSource{TwoPartBody(), 7});
  MultipartReader reader([source](std::span<char> into, boost::system::error_code& ec) { return (*source)(into, ec); },
                         kBoundary);
  // The lambda is a temporary that is called at once, and its coroutine reads the captures through
  // it. This works because the temporary lives until the full expression ends, and RunTask
  // finishes the coroutine within it; a task kept for later would outlive its captures.
  std::string log = RunTask([&]() -> asio::awaitable<std::string> {
    std::string out;
    boost::system::error_code ec;
    const PartHeaders* first = co_await reader.NextPart(ec);
    if (!first) co_return "no first part: " + ec.message();
    out += first->form_name + "=" + co_await reader.ReadWhole(kMaxWholePartBytes, ec) + ";";
    const PartHeaders* second = co_await reader.NextPart(ec);
    if (!second) co_return out + "no second part: " + ec.message();
    out += second->file_name + " type " + std::string(second->Get("content-type").value_or("?")) + ":";
    std::string bytes;
    // Smaller than the source's pieces of 7 bytes, so what one read of the body brings in has to
    // be handed out over several calls.
    char buffer[4];
    for (;;) {
      std::size_t n = co_await reader.ReadPart(buffer, ec);
      // The bytes are added before ec is looked at, so any that came along with the error would
      // still count. The end of the part is reported through ec too and is the normal way out of
      // this loop.
      bytes.append(buffer, n);
      if (ec) break;
    }
    out += (bytes == TrickyBytes() ? "bytes ok" : "bytes differ") + std::string(";") + ec.message() + ";";
    // Reading on after the end keeps saying so.
    co_await reader.ReadPart(buffer, ec);
    out += ec.message() + ";";
    co_await reader.NextPart(ec);
    co_return out + ec.message();
  }());
  EXPECT_EQ(log, R"(file_data={"o":{"page_id":"p1"}};a.bin type application/octet-stream:bytes ok;end of part;)"
                 "end of part;no more parts");
}

// Neither part's content is read here, so NextPart has to pass over it by itself, near misses in
// the second part included. A null part ends the loop, and ec then tells the end of the body from
// a failure.
TEST(MultipartReader, NextPartSkipsWhatWasNotRead) {
  auto source = std::make_shared<PieceSource>(PieceSource{TwoPartBody(), 3});
  MultipartReader reader([source](std::span<char> into, boost::system::error_code& ec) { return (*source)(into, ec); },
                         kBoundary);
  std::string names = RunTask([&]() -> asio::awaitable<std::string> {
    std::string out;
    boost::system::error_code ec;
    while (const PartHeaders* part = co_await reader.NextPart(ec)) out += part->form_name + ",";
    co_return out + ec.message();
  }());
  EXPECT_EQ(names, "file_data,file,no more parts");
}

// ReadWhole gives all or nothing: 10 bytes pass a limit of 10, while the eleventh makes the result
// empty instead of cut to size. The same holds when the body ends or fails after "0123", and an
// error from the source reaches the caller unchanged.
TEST(MultipartReader, WholePartLimitAndFailedReads) {
  struct Case {
    const char* name;
    std::size_t limit;
    std::string body;
    boost::system::error_code fail_at_end;
    std::string expected;
  };
  const std::string part = "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"file_data\"\r\n\r\n";
  const auto timed_out = make_error_code(boost::system::errc::timed_out);
  const Case cases[] = {
      {"at the limit", 10, part + "0123456789\r\n--" + kBoundary + "--", {}, "0123456789|Success"},
      {"above the limit", 10, part + "0123456789A\r\n--" + kBoundary + "--", {}, "|multipart part too large"},
      {"body cut short", 100, part + "0123", {}, "|multipart body ended before its closing boundary"},
      {"read fails", 100, part + "0123", timed_out, "|" + timed_out.message()},
  };
  for (const Case& c : cases) {
    auto source = std::make_shared<PieceSource>(PieceSource{c.body, 4, c.fail_at_end});
    MultipartReader reader(
        [source](std::span<char> into, boost::system::error_code& ec) { return (*source)(into, ec); }, kBoundary);
    std::string got = RunTask([&]() -> asio::awaitable<std::string> {
      boost::system::error_code ec;
      if (!co_await reader.NextPart(ec)) co_return "no part: " + ec.message();
      std::string whole = co_await reader.ReadWhole(c.limit, ec);
      co_return whole + "|" + ec.message();
    }());
    EXPECT_EQ(got, c.expected) << c.name;
    // After a failure nothing more is read from the body.
    std::size_t reads = source->reads;
    RunTask([&]() -> asio::awaitable<int> {
      boost::system::error_code ec;
      co_await reader.NextPart(ec);
      co_return 0;
    }());
    // The two rows with a limit of 100 are those where the body itself ended early or failed. The
    // rows with a limit of 10 have an intact body, which the next NextPart may still need to read.
    if (c.limit == 100) {
      EXPECT_EQ(source->reads, reads) << c.name;
    }
  }
}

// A wrong content type is reported through ec together with an empty optional, before any body is
// looked at. Setting the header again replaces the old value, so the same request then serves for
// the buffered case.
TEST(MultipartReader, FromRequestNeedsAMultipartContentType) {
  Request request;
  boost::system::error_code ec;
  request.header.set(bhttp::field::content_type, "application/json");
  EXPECT_FALSE(MultipartReader::FromRequest(request, ec));
  EXPECT_EQ(ec, MultipartError::not_multipart);

  // A buffered body is read from memory.
  request.header.set(bhttp::field::content_type, "multipart/form-data; boundary=" + kBoundary);
  request.body = TwoPartBody();
  std::optional<MultipartReader> reader = MultipartReader::FromRequest(request, ec);
  ASSERT_TRUE(reader) << ec.message();
  std::string first = RunTask([&]() -> asio::awaitable<std::string> {
    boost::system::error_code read_ec;
    const PartHeaders* part = co_await reader->NextPart(read_ec);
    co_return part ? part->form_name : read_ec.message();
  }());
  EXPECT_EQ(first, "file_data");
}

}  // namespace
}  // namespace bx::http
