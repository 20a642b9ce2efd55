// The multipart parser with a boundary taken from the input: the first line is a Content-Type value, the rest
// the body. The body fed whole and fed in pieces (sizes from the first byte) must give the same parts.
#include "fuzz_input.hpp"

#include "http/multipart.hpp"

#include <string>

namespace {

using namespace bx;
using Kind = http::MultipartEvent::Kind;

// What the parser hands out, data runs joined; pieces of `piece` bytes at most, part data of `max_data`.
std::string Transcript(const std::string& boundary, std::string_view body, std::size_t piece, std::size_t max_data) {
  http::MultipartParser parser(boundary);
  std::string out;
  std::size_t fed = 0;
  bool in_data = false;
  for (;;) {
    http::MultipartEvent event = parser.Next(max_data);
    if (event.kind != Kind::part_data && event.kind != Kind::need_more) in_data = false;
    switch (event.kind) {
      case Kind::need_more:
        if (fed == body.size()) {
          parser.FeedEnd();
        } else {
          const std::size_t n = std::min(piece, body.size() - fed);
          parser.Feed(body.substr(fed, n));
          fed += n;
        }
        break;
      case Kind::part_begin:
        out += "|begin " + event.headers->form_name + " " + event.headers->file_name + " " +
               std::to_string(event.headers->fields.size());
        break;
      case Kind::part_data:
        fuzz::Require(!event.data.empty() && event.data.size() <= max_data, "part data within its bound");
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
        fuzz::Require(parser.Next().kind == Kind::error, "an error stays");
        return out + "|error:" + event.error.message();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::QuietLogs();
  if (size == 0) return 0;
  const std::size_t piece = 1 + data[0] % 61;
  const std::string_view text = fuzz::Text(data + 1, size - 1);
  const std::size_t newline = text.find('\n');
  const std::string_view content_type = text.substr(0, newline);
  const std::string_view body = newline == std::string_view::npos ? std::string_view() : text.substr(newline + 1);

  http::ParseContentDisposition(content_type);
  const std::string boundary = http::MultipartBoundary(content_type).value_or("b");
  fuzz::Require(boundary.size() <= http::kMaxBoundaryLength, "boundary within its bound");

  const std::string whole = Transcript(boundary, body, body.size() + 1, static_cast<std::size_t>(-1));
  const std::string pieces = Transcript(boundary, body, piece, 1 + piece % 7);
  fuzz::Require(whole == pieces, "every split of the body gives the same parts");
  return 0;
}
