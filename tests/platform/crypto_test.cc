/*
 * Checks SHA-256 and HMAC-SHA-256 against known digests, in both raw and hex form, plus hex
 * encoding and constant_time_equal. Expected digests are written in hex, and unhex turns them into
 * raw bytes so that sha256 can be compared directly. constant_time_equal is checked in both
 * argument orders for each pair.
 */
#include "platform/crypto.h"

#include <string>

#include <gtest/gtest.h>

namespace quorvel::crypto {
namespace {

// Reads two hex digits at a time, so "0aff" becomes the bytes 0x0a and 0xff; a lone trailing digit
// is dropped.
std::string unhex(std::string_view h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) {
    // The cast folds values 128 to 255 into char, so "ff" gives the byte '\xff'.
    out.push_back(static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

TEST(Sha256, PublishedVectors) {
  struct Case {
    std::string input, digest;
  };
  // The 56-byte input leaves too little room for the padding byte and the 8-byte length in one
  // 64-byte block, so a second block is needed; the million-byte input runs through many blocks.
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      // Embedded NUL and high bytes are data like any other.
      {std::string("\0\xff", 2),
       "06eb7d6a69ee19e5fbdf749018d3d2abfa04bcbd1365db312eb86dc7169389b8"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sha256_hex(c.input), c.digest) << c.input.size() << " bytes";
    // Raw bytes are checked as well, so sha256 and sha256_hex must agree.
    EXPECT_EQ(sha256(c.input), unhex(c.digest));
  }
}

// RFC 4231 test cases 1, 2, 3, 4, 6 and 7 (6 and 7 have keys longer than the block size).
TEST(HmacSha256, Rfc4231Vectors) {
  struct Case {
    std::string key, data, mac;
  };
  // 131 bytes is more than the 64-byte block, so HMAC must hash this key before using it.
  const std::string long_key(131, '\xaa');
  const Case cases[] = {
      {std::string(20, '\x0b'), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::string(20, '\xaa'), std::string(50, '\xdd'),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {unhex("0102030405060708090a0b0c0d0e0f10111213141516171819"), std::string(50, '\xcd'),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {long_key, "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {long_key,
       "This is a test using a larger than block-size key and a larger than block-size data. "
       "The key needs to be hashed before being used by the HMAC algorithm.",
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hex(hmac_sha256(c.key, c.data)), c.mac) << c.data;
  }
}

TEST(HmacSha256, EmptyKeyAndMessage) {
  // Computed outside this code with Python: hmac.new(b"", b"", hashlib.sha256).
  EXPECT_EQ(hex(hmac_sha256("", "")),
            "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
  // The output length stays 32 bytes, the SHA-256 digest size, even when the message is empty.
  EXPECT_EQ(hmac_sha256("k", "").size(), 32u);
}

TEST(Hex, LowercaseTwoDigitsPerByte) {
  EXPECT_EQ(hex(""), "");
  // Leading zeros are kept: 0x00 gives "00" and 0x0f gives "0f".
  EXPECT_EQ(hex(std::string("\x00\x0f\x10\xab\xff", 5)), "000f10abff");
}

TEST(ConstantTimeEqual, Table) {
  struct Case {
    std::string a, b;
    bool equal;
  };
  const Case cases[] = {
      {"", "", true},
      {"abc", "abc", true},
      {"abc", "abd", false},
      {"abc", "ab", false},  // a prefix is not equal
      {"", "a", false},
      {"ABC", "abc", false},                                    // case matters
      {std::string("a\0b", 3), std::string("a\0c", 3), false},  // bytes after a NUL count
  };
  for (const auto& c : cases) {
    EXPECT_EQ(constant_time_equal(c.a, c.b), c.equal) << c.a << " vs " << c.b;
    // Swapping the arguments must not change the result, including for unequal lengths.
    EXPECT_EQ(constant_time_equal(c.b, c.a), c.equal);
  }
}

}  // namespace
}  // namespace quorvel::crypto
