// Base64 in every form and Base32: encoding then decoding gives the bytes back, and a text that decodes in a
// strict form (padding, or zero spare bits) is the one text of its bytes.
#include "fuzz_input.hpp"

#include "support/base32.hpp"
#include "support/base64.hpp"

#include <string>

namespace {

using namespace bx;
using support::Base64Form;

// Drops the characters that a form with skip_line_breaks passes over, so that the input can be
// compared with freshly encoded text, which must come out the same without them.
std::string WithoutLineBreaks(std::string_view text) {
  std::string out;
  for (char c : text)
    if (c != '\r' && c != '\n') out.push_back(c);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::QuietLogs();
  const std::string_view input = fuzz::Text(data, size);
  const Base64Form forms[] = {support::kBase64Std, support::kBase64RawStd, support::kBase64Url,
                              support::kBase64RawUrl, support::kBase64SignOn};
  for (const Base64Form& form : forms) {
    const std::string text = support::Base64Encode(input, form);
    const support::Base64Decoded back = support::Base64Decode(text, form);
    fuzz::Require(!back.error && back.bytes == input, "Base64 gives the bytes back");

    const support::Base64Decoded decoded = support::Base64Decode(input, form);
    // Most random inputs aren't valid in a given form. That ends the check for this form only, and
    // the others still get their turn.
    if (decoded.error) continue;
    // Forms that don't insist on zero spare bits accept several texts for the same bytes: "AB=="
    // and "AA==" both stand for one zero byte. So the text is compared only for strict forms, and
    // the bytes for all.
    const std::string again = support::Base64Encode(decoded.bytes, form);
    const std::string given = form.skip_line_breaks ? WithoutLineBreaks(input) : std::string(input);
    if (form.zero_spare_bits) fuzz::Require(again == given, "a strict Base64 text is the one text of its bytes");
    fuzz::Require(support::Base64Decode(again, form).bytes == decoded.bytes, "Base64 decodes its own text");
  }

  const std::string text32 = support::Base32Encode(input);
  const std::optional<std::string> back32 = support::Base32Decode(text32);
  fuzz::Require(back32 && *back32 == input, "Base32 gives the bytes back");
  // Only the bytes are compared here, not the text. Both sides are optionals, so a second decode
  // that fails counts as a difference.
  if (std::optional<std::string> decoded = support::Base32Decode(input)) {
    fuzz::Require(support::Base32Decode(support::Base32Encode(*decoded)) == decoded, "Base32 decodes its own text");
  }
  return 0;
}
