#include "platform/lzstring.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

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

// A stream of `steps` codes, each naming the entry about to be made (the
// previous piece and its own first character): the result grows by one
// character more at every step, so a few kilobytes ask for tens of millions
// of characters. Bits as the format packs them: values lowest bit first, six
// to a character, the highest first.
std::string ExpandingStream(size_t steps) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+-$";
  std::string out;
  int value = 0, used = 0;
  auto put = [&](uint32_t v, int n) {
    for (int k = 0; k < n; ++k) {
      value = (value << 1) | static_cast<int>((v >> k) & 1);
      if (++used == 6) {
        out.push_back(kAlphabet[value]);
        value = used = 0;
      }
    }
  };
  put(0, 2);  // an 8-bit character first
  put('a', 8);
  size_t dict = 4, enlarge_in = 4;
  int num_bits = 3;
  for (size_t i = 0; i < steps; ++i) {
    put(static_cast<uint32_t>(dict), num_bits);
    ++dict;
    if (--enlarge_in == 0) {
      enlarge_in = size_t{1} << num_bits;
      ++num_bits;
    }
  }
  put(2, num_bits);  // the end
  while (used != 0) put(0, 1);
  out.push_back('A');
  return out;
}

TEST(LzString, ExpansionStopsAtTheAnswerCap) {
  // Under the cap: 1 + 5700 * 5703 / 2 characters from about 10 KB.
  const std::string under = ExpandingStream(5700);
  auto got = DecompressFromEncodedURIComponent(under);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->size(), 1u + 5700u * 5703u / 2u);
  EXPECT_EQ(got->find_first_not_of('a'), std::string::npos);

  // 32 million characters from 18 KB: refused by default, not expanded.
  const std::string over = ExpandingStream(8000);
  EXPECT_LT(over.size(), 20000u);
  auto refused = DecompressFromEncodedURIComponent(over);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "result too long");
}

}  // namespace
