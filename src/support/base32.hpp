// Standard Base32 (RFC 4648: A-Z and 2-7) with "=" padding.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace bx::support {

std::string Base32Encode(std::string_view bytes);
// None when the text is not padded standard Base32.
std::optional<std::string> Base32Decode(std::string_view text);

}  // namespace bx::support
