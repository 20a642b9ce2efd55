// The token endpoint's checks of a client assertion (form, header, claims, times), with a fixed clock and
// host. The input is the assertion; a first line "form:" makes the input the three form values, one a line.
#include "fuzz_input.hpp"

#include "signon/oauth2_token.hpp"

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace bx;
  fuzz::QuietLogs();
  std::string_view text = fuzz::Text(data, size);
  signon::TokenForm form{std::string(signon::kClientCredentials), std::string(signon::kJwtBearerAssertionType),
                         std::string(text)};
  if (text.starts_with("form:\n")) {
    text.remove_prefix(6);
    std::string* values[] = {&form.grant_type, &form.client_assertion_type, &form.client_assertion};
    for (std::string* value : values) {
      const std::size_t newline = text.find('\n');
      *value = std::string(text.substr(0, newline));
      text.remove_prefix(newline == std::string_view::npos ? text.size() : newline + 1);
    }
  }
  // 2026-01-01 00:00:00 UTC; the seed assertions are made for it.
  const signon::TokenCheckContext context{"gw.example", false, "/brindlex",
                                          std::chrono::system_clock::time_point(std::chrono::seconds(1767225600))};
  const signon::TokenCheck check = signon::CheckTokenRequest(form, context);
  if (!check.failure) {
    fuzz::Require(form.client_assertion.size() <= signon::kMaxAssertionBytes, "an accepted assertion is within its bound");
    fuzz::Require(check.exp > 1767225600, "an accepted assertion has not expired");
  }
  return 0;
}
