/*
 * Checks password hashing with Argon2id, the rule for password strength and the random strings
 * used for tokens. A hash is one text of the form $argon2id$v=..$m=..,t=..,p=..$salt$key, so
 * VerifyPassword takes its costs from the text and not from the current settings. Its result has
 * three outcomes that the tests keep apart: match, mismatch, and an error for a hash that cannot
 * be used.
 */
#include <argon2.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/auth/password.hpp"

namespace {

// These 31 characters are the start of each hash made with the default costs: 65536 KiB (64 MiB)
// of memory, 3 passes and 2 lanes. The offsets of 31 below depend on this length.
constexpr char kPrefix[] = "$argon2id$v=19$m=65536,t=3,p=2$";

TEST(Password, HashHasTheStoredFormAndVerifies) {
  auto h1 = auth::HashPassword("Rahasia#2024");
  auto h2 = auth::HashPassword("Rahasia#2024");
  ASSERT_TRUE(h1 && h2);
  // The parts add up as 31 for the prefix, 22 for a 16-byte salt, 1 for the '$' and 43 for a
  // 32-byte key.
  EXPECT_EQ(h1->size(), 97u);
  EXPECT_EQ(h1->substr(0, 31), kPrefix);
  EXPECT_EQ(h1->find('=', 31), std::string::npos);  // no padding
  EXPECT_EQ((*h1)[31 + 22], '$');
  EXPECT_NE(*h1, *h2);  // fresh salt

  for (const auto& h : {*h1, *h2}) {
    auto ok = auth::VerifyPassword("Rahasia#2024", h);
    ASSERT_TRUE(ok) << ok.error().Text();
    EXPECT_TRUE(*ok);
    auto wrong = auth::VerifyPassword("rahasia#2024", h);
    ASSERT_TRUE(wrong);  // a mismatch is not an error
    EXPECT_FALSE(*wrong);
  }
  auto empty = auth::VerifyPassword("", *h1);
  ASSERT_TRUE(empty);
  EXPECT_FALSE(*empty);
}

TEST(Password, OtherCostsVerifyFromTheirOwnParameters) {
  // Each cost differs from the default, so verification succeeds only if the values are read from
  // the hash itself.
  auth::PasswordConfig cfg;
  cfg.Memory = 32 * 1024;
  cfg.Iterations = 2;
  cfg.Parallelism = 1;
  cfg.KeyLength = 16;
  auto h = auth::HashPasswordWithConfig("Lain#Sandi9", cfg);
  ASSERT_TRUE(h) << h.error().Text();
  EXPECT_EQ(h->substr(0, 31), "$argon2id$v=19$m=32768,t=2,p=1$");
  // Salt and key are both 16 bytes here, which take 22 characters each without padding: 76 in
  // total.
  EXPECT_EQ(h->size(), 31u + 22 + 1 + 22);
  EXPECT_TRUE(*auth::VerifyPassword("Lain#Sandi9", *h));
  EXPECT_FALSE(*auth::VerifyPassword("Lain#Sandi8", *h));
}

// The text agrees with the reference implementation's own encoding both ways.
TEST(Password, AgreesWithTheReferenceEncoding) {
  const std::string pw = "Coba!Sandi123";
  const std::string salt = "0123456789abcdef";
  char encoded[256];
  // The arguments run passes, memory in KiB, lanes: 2, 8192 and 1. The library writes the text
  // here and our code reads it; further down the roles are reversed.
  ASSERT_EQ(argon2id_hash_encoded(2, 8 * 1024, 1, pw.data(), pw.size(), salt.data(), salt.size(), 32, encoded,
                                  sizeof encoded),
            ARGON2_OK);
  auto ours = auth::VerifyPassword(pw, encoded);
  ASSERT_TRUE(ours) << ours.error().Text();
  EXPECT_TRUE(*ours);

  auto h = auth::HashPassword(pw);
  ASSERT_TRUE(h);
  EXPECT_EQ(argon2id_verify(h->c_str(), pw.data(), pw.size()), ARGON2_OK);
}

TEST(Password, UnreadableHashesAreErrorsNeverMatches) {
  // Low costs keep the many calls below quick. The same numbers are spelled out as m=8192,t=1,p=1
  // in the strings of this test, so a change here must be made there too.
  auth::PasswordConfig cheap;
  cheap.Memory = 8 * 1024;
  cheap.Iterations = 1;
  cheap.Parallelism = 1;
  auto good = auth::HashPasswordWithConfig("Sandi!123", cheap);
  ASSERT_TRUE(good);
  // "$argon2id$v=19$m=8192,t=1,p=1$<salt>$<key>"
  const std::string g = *good;
  // The inner search finds the last '$', before the key, and the outer one starts just left of it
  // and finds the '$' before the salt. Here the salt starts at 30 and the key at 53.
  const size_t salt_at = g.rfind('$', g.rfind('$') - 1) + 1;
  const std::string salt = g.substr(salt_at, 22);
  const std::string key = g.substr(salt_at + 23);
  // Rebuilds the good hash with some fields replaced. An empty s or k keeps the original field, so
  // this cannot make an empty key; that case cuts the key off g instead.
  auto with = [&](const std::string& params, const std::string& s = "", const std::string& k = "") {
    return "$argon2id$v=19$" + params + "$" + (s.empty() ? salt : s) + "$" + (k.empty() ? key : k);
  };

  struct Case {
    std::string name;
    std::string hash;
    std::string error;  // exact text when it matters, else any error
  };
  // Each entry departs from a hash that verifies. "AAAA" decodes to 3 bytes, below Argon2's
  // minimum salt of 8. Two lanes need at least 16 KiB, so m=8 is too little. 4294967296 is 2 to
  // the 32nd, one more than 32 bits hold, and 1048577 KiB is one KiB over 1 GiB.
  const Case cases[] = {
      {"argon2i", "$argon2i$v=19$m=8192,t=1,p=1$" + salt + "$" + key, "invalid hash format"},
      {"upper-case id", "$ARGON2ID$v=19$m=8192,t=1,p=1$" + salt + "$" + key, "invalid hash format"},
      {"five fields", "$argon2id$v=19$m=8192,t=1,p=1$" + salt, "invalid hash format"},
      {"seven fields", g + "$x", "invalid hash format"},
      {"empty", "", "invalid hash format"},
      {"plain text", "Sandi!123", "invalid hash format"},
      {"version 16", "$argon2id$v=16$m=8192,t=1,p=1$" + salt + "$" + key, "incompatible argon2 version"},
      {"version negative", "$argon2id$v=-19$m=8192,t=1,p=1$" + salt + "$" + key, "incompatible argon2 version"},
      {"version missing", "$argon2id$v=$m=8192,t=1,p=1$" + salt + "$" + key, ""},
      {"version not a number", "$argon2id$v=x$m=8192,t=1,p=1$" + salt + "$" + key, ""},
      {"version field wrong", "$argon2id$19$m=8192,t=1,p=1$" + salt + "$" + key, ""},
      {"version overflow", "$argon2id$v=99999999999999999999$m=8192,t=1,p=1$" + salt + "$" + key, ""},
      {"params reordered", with("t=1,m=8192,p=1"), ""},
      {"memory not a number", with("m=abc,t=1,p=1"), ""},
      {"memory negative", with("m=-1,t=1,p=1"), ""},
      {"memory over 32 bits", with("m=4294967296,t=1,p=1"), ""},
      {"lanes over 8 bits", with("m=8192,t=1,p=256"), ""},
      {"params missing", with(""), ""},
      {"params cut short", with("m=8192,t=1"), ""},
      {"salt outside the alphabet", with("m=8192,t=1,p=1", "!!!!" + salt.substr(4)), ""},
      {"salt padded", with("m=8192,t=1,p=1", salt + "=="), ""},
      {"key outside the alphabet", with("m=8192,t=1,p=1", "", key.substr(1) + "*"), ""},
      {"salt of one character", with("m=8192,t=1,p=1", "Q"), ""},
      {"salt too short to derive", with("m=8192,t=1,p=1", "AAAA"), ""},
      {"empty key", g.substr(0, g.size() - key.size()), ""},
      {"zero passes", with("m=8192,t=0,p=1"), ""},
      {"zero lanes", with("m=8192,t=1,p=0"), ""},
      {"memory below the lanes' minimum", with("m=8,t=1,p=2"), ""},
      // Costs beyond the sane bounds are refused before anything is allocated.
      {"memory 4 TiB", with("m=4294967295,t=1,p=1"), "invalid hash format"},
      {"memory just over 1 GiB", with("m=1048577,t=1,p=1"), "invalid hash format"},
      {"passes beyond bound", with("m=8192,t=4294967295,p=1"), "invalid hash format"},
      {"lanes beyond bound", with("m=8192,t=1,p=255"), "invalid hash format"},
      {"huge key", with("m=8192,t=1,p=1", "", std::string(2000, 'A')), "invalid hash format"},
  };
  for (const auto& tc : cases) {
    auto r = auth::VerifyPassword("Sandi!123", tc.hash);
    // A match ends the test at once. The next check is separate because a plain "false" would also
    // be wrong: an unusable hash must be an error, not a mistyped password.
    ASSERT_FALSE(r.has_value() && *r) << tc.name;  // never a match
    EXPECT_FALSE(r.has_value()) << tc.name << " gave no error";
    if (!r && !tc.error.empty()) {
      EXPECT_EQ(r.error().Text(), tc.error) << tc.name;
    }
  }
  // The untouched hash still verifies.
  EXPECT_TRUE(*auth::VerifyPassword("Sandi!123", g));
  // Text after the last number is not examined, like a scanf.
  EXPECT_TRUE(*auth::VerifyPassword("Sandi!123", with("m=8192,t=1,p=1 ")));
}

TEST(Password, ConcurrentVerificationsAllComplete) {
  auth::PasswordConfig cheap;
  cheap.Memory = 8 * 1024;
  cheap.Iterations = 1;
  cheap.Parallelism = 1;
  auto h = auth::HashPasswordWithConfig("Sandi!123", cheap);
  ASSERT_TRUE(h);
  // Threads add to this concurrently, so it must be atomic. An error or a mismatch adds nothing
  // and shows up as a total below 24.
  std::atomic<int> matches{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 24; ++i) {
    threads.emplace_back([&] {
      auto r = auth::VerifyPassword("Sandi!123", *h);
      if (r && *r) ++matches;
    });
  }
  // The threads hold references to h and matches, so they must be joined before either is read for
  // the result or destroyed.
  for (auto& t : threads) t.join();
  EXPECT_EQ(matches.load(), 24);
}

TEST(Password, StrengthRule) {
  struct Case {
    std::string password;
    std::string error;  // empty: accepted
  };
  // Rules apply in a fixed order, and the first one broken gives the message: length, uppercase,
  // lowercase, number, special character. "abcdefgh!" lacks a number too, yet reports the
  // uppercase letter. The literal after \x89 is split because the letters b to f would otherwise
  // be read as more hex digits of the escape.
  const Case cases[] = {
      {"Ab1!xyz", "password must be at least 8 characters long"},
      {"", "password must be at least 8 characters long"},
      {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", "password must contain at least one uppercase letter"},  // 8 bytes
      {"abcdefgh!", "password must contain at least one uppercase letter"},  // first missing class decides
      {"ABCDEFG1!", "password must contain at least one lowercase letter"},
      {"Abcdefgh!", "password must contain at least one number"},
      {"Abcdefg1\\", "password must contain at least one special character"},
      {"Abcdefg1`", "password must contain at least one special character"},
      {"Abcdefg1~", "password must contain at least one special character"},
      {"Abcdefg1 ", "password must contain at least one special character"},
      {"\xC3\x89"
       "bcdefg1!",
       "password must contain at least one uppercase letter"},  // only ASCII counts
      {"Abcdefg1!", ""},
      {"Abcdefg1\"", ""},
      {"Abcdefg1'", ""},
      {"Abcdefg1?", ""},
      {"Abcdefg1|", ""},
      {"Zz9<>..........", ""},
  };
  for (const auto& tc : cases) {
    auto r = auth::ValidatePasswordStrength(tc.password);
    if (tc.error.empty()) {
      EXPECT_TRUE(r) << tc.password << ": " << r.error().Text();
    } else {
      ASSERT_FALSE(r) << tc.password;
      EXPECT_EQ(r.error().Text(), tc.error) << tc.password;
    }
  }
  // "Abcdefg1" meets every other rule, so each character of this list has to count as special on
  // its own.
  for (char c : std::string("!@#$%^&*()_+-=[]{}|;':\",./<>?")) {
    EXPECT_TRUE(auth::ValidatePasswordStrength(std::string("Abcdefg1") + c)) << c;
  }
}

TEST(Password, RandomStringsAreUrlSafe) {
  // Four base64 characters stand for three bytes, so the lengths around 4 and 32 catch errors in
  // rounding up and cutting back. Zero gives an empty string, not an error.
  for (size_t n : {0u, 1u, 2u, 3u, 4u, 31u, 32u, 33u, 100u}) {
    auto s = auth::GenerateRandomString(n);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->size(), n);
    for (char c : *s) {
      bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
      EXPECT_TRUE(ok) << "character " << c << " in " << *s;
    }
  }
  auto t1 = auth::GenerateResetToken();
  auto t2 = auth::GenerateResetToken();
  ASSERT_TRUE(t1 && t2);
  EXPECT_EQ(t1->size(), 32u);
  EXPECT_NE(*t1, *t2);
  EXPECT_EQ(t1->find_first_of("=+/"), std::string::npos);
}

}  // namespace
