#include "platform/lzstring.hpp"

#include <gtest/gtest.h>

#include "support/pcare.hpp"

namespace {

using platform::lzstring::DecompressFromEncodedURIComponent;

// Texts compressed by the reference package (tests/data/bpjs/make_vectors.sh):
// ASCII JSON, Indonesian text, emoji and other characters beyond the BMP, a
// lone surrogate (U+FFFD here), one character and a long text.
TEST(LzString, DecompressesTheReferenceVectors) {
  const auto& vectors = testsupport::pcare::LzVectors();
  ASSERT_GE(vectors.size(), 9u);
  for (const auto& [name, v] : vectors) {
    auto got = DecompressFromEncodedURIComponent(v.compressed);
    ASSERT_TRUE(got) << name << ": " << got.error().Text();
    EXPECT_EQ(*got, v.utf8) << name;
  }
  // The emoji vector really holds a character beyond the BMP.
  EXPECT_NE(vectors.at("emoji").utf8.find("\xF0\x9F\x98\x80"), std::string::npos);
}

TEST(LzString, SpaceCountsAsPlus) {
  for (const auto& [name, v] : testsupport::pcare::LzVectors()) {
    if (v.compressed.find('+') == std::string::npos) continue;
    std::string spaced = v.compressed;
    for (auto& c : spaced)
      if (c == '+') c = ' ';
    auto got = DecompressFromEncodedURIComponent(spaced);
    ASSERT_TRUE(got) << name;
    EXPECT_EQ(*got, v.utf8) << name;
  }
}

TEST(LzString, RefusesBrokenInput) {
  const std::string good = testsupport::pcare::LzVectors().at("diagnosa").compressed;
  struct Case {
    const char* name;
    std::string in;
  };
  const std::vector<Case> cases = {
      {"empty", ""},
      {"character outside the alphabet", "N4Ig*xg9"},
      {"standard base64 slash", good.substr(0, 10) + "/" + good.substr(11)},
      {"cut short", good.substr(0, good.size() / 2)},
  };
  for (const auto& tc : cases) EXPECT_FALSE(DecompressFromEncodedURIComponent(tc.in)) << tc.name;
  // A result beyond the limit fails instead of growing without end.
  EXPECT_FALSE(DecompressFromEncodedURIComponent(testsupport::pcare::LzVectors().at("long").compressed, 100));
}

}  // namespace
