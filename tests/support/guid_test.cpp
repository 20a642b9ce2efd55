/*
 * Checks which spellings ParseGuid accepts and that FormatGuid turns them all into the lower-case
 * dashed form. The sixteen bytes of the sample differ from one another, so a swapped or lost byte
 * would show.
 */
#include "support/guid.hpp"

#include <gtest/gtest.h>

namespace bx::support {
namespace {

TEST(Guid, Forms) {
  const std::string canonical = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
  // Several refused texts have the length of an accepted form: a dash moved by one, a plus for a
  // dash, "urn:uid::" for "urn:uuid:". Length alone must not decide. Braces and the urn prefix go
  // only with the dashed form.
  const std::pair<const char*, bool> cases[] = {
      {"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0", true},
      {"0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0", true},
      {"0f1e2d3c4b5a69788796a5b4c3d2e1f0", true},
      {"0F1E2D3C4B5A69788796a5b4c3d2e1f0", true},
      {"{0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0}", true},
      {"urn:uuid:0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0", true},
      {"URN:UUID:0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0", true},
      {"", false},
      {"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f", false},
      {"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f00", false},
      {"0f1e2d3c4-b5a-6978-8796-a5b4c3d2e1f0", false},
      {"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1g0", false},
      {"0f1e2d3c+4b5a-6978-8796-a5b4c3d2e1f0", false},
      {"0f1e2d3c4b5a69788796a5b4c3d2e1f", false},
      {"0f1e2d3c4b5a69788796a5b4c3d2e1fz", false},
      {"(0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0}", false},
      {"{0f1e2d3c4b5a69788796a5b4c3d2e1f0}", false},
      {"urn:uid::0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0", false},
      {"urn:uuid:0f1e2d3c4b5a69788796a5b4c3d2e1f0", false},
  };
  for (const auto& [text, ok] : cases) {
    SCOPED_TRACE(text);
    const auto guid = ParseGuid(text);
    ASSERT_EQ(guid.has_value(), ok);
    if (ok) {
      EXPECT_EQ(FormatGuid(*guid), canonical);
    }
  }
  const auto guid = ParseGuid(canonical);
  ASSERT_TRUE(guid);
  // A parser and formatter that both reversed the bytes would still pass the round trip, so the
  // order is fixed here: the first two digits are byte 0.
  EXPECT_EQ((*guid)[0], 0x0f);
  EXPECT_EQ((*guid)[15], 0xf0);
}

}  // namespace
}  // namespace bx::support
