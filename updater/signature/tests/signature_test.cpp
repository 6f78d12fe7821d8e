/*
 * Exercises the parsing and checking of minisign keys and signatures, the hashing, the reading of
 * a trusted comment's seq and the bounded file reader. The malformed files come from tables: a
 * test makes fresh signing keys, a case builds or alters the text, and the result is compared
 * together with the start of the reason given. The signature checks instead run through one helper
 * that parses, finds the key, checks the trusted comment and then the data, and whose negative
 * result tells which step refused.
 */
#include "signature.h"

#include "common.h"
#include "sigwriter.h"
#include "testutil.h"

#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// This id is also written out in the expected reason of two_keys_with_one_id and, byte by byte, in
// the key id test, so a new value here must be carried to both.
const uint64_t kFirstId = 0x1D13A2329959EDECull;
const uint64_t kSecondId = 0x0123456789ABCDEFull;

// The length goes along with the pointer, so a zero byte inside the text reaches the parser
// instead of ending the text early. The zero_byte cases depend on this.
int parse_keys(const std::string &text, std::vector<SigPublicKey> *keys, std::string *why) {
  return sig_parse_public_keys(text.data(), text.size(), keys, why);
}

int parse_sig(const std::string &text, SigFile *sig, std::string *why) {
  return sig_parse_signature(text.data(), text.size(), sig, why);
}

// Gives the 64 raw hash bytes in a string, not hex digits; the string is a container that may hold
// zero bytes.
std::string hash_of(const std::string &data) {
  SigHasher hasher;
  hasher.Update(reinterpret_cast<const uint8_t *>(data.data()), data.size());
  uint8_t hash[kSigHashSize];
  hasher.Final(hash);
  return std::string(reinterpret_cast<const char *>(hash), sizeof(hash));
}

// Both checks of a parsed signature over data with the keys of a key file, as the updater makes
// them: 0 when both hold.
int verify(const std::string &keyFile, const std::string &sigFile, const std::string &data) {
  std::vector<SigPublicKey> keys;
  SigFile sig;
  std::string why;
  // Each step has its own number, so a test can tell which check refused: -1 for parsing, -2 for
  // an unknown key id, -3 for the trusted comment, -4 for the data. The first failure wins: a
  // signature wrong in both comment and data gives -3.
  if (parse_keys(keyFile, &keys, &why) != kResultOk || parse_sig(sigFile, &sig, &why) != 0)
    return -1;
  const SigPublicKey *key = sig_find_key(keys, sig);
  if (!key)
    return -2;
  if (sig_check_trusted_comment(*key, sig) != kResultOk)
    return -3;
  std::string hash = hash_of(data);
  // The hash and the bytes are both handed over, so this one call serves both algorithms: a hashed
  // signature is checked over the 64-byte hash, a legacy one over the data itself.
  return sig_check_data(*key, sig, reinterpret_cast<const uint8_t *>(hash.data()),
                        reinterpret_cast<const uint8_t *>(data.data()), data.size()) == kResultOk
             ? 0
             : -4;
}

// The two lines of a key file that each case changes in one place.
struct KeyCase {
  // Becomes part of the test's name through the lambda that ends the table, so it must be unique
  // there and hold letters, digits and underscores alone, as GoogleTest demands.
  const char *what;
  // A function rather than a fixed string, because the keys do not exist until the test body makes
  // them and hands them in.
  std::function<std::string(const TestSigningKey &, const TestSigningKey &)> text;
  int result;
  size_t count;    // keys parsed when the result is 0
  const char *why; // the start of the reason when it is not
};

// GoogleTest finds this by its name and argument type when it prints a parameter; without it, a
// failure would show the bytes of the struct.
void PrintTo(const KeyCase &c, std::ostream *os) { *os << c.what; }

class KeyFile : public ::testing::TestWithParam<KeyCase> {};

TEST_P(KeyFile, ParsesOnlyWellFormedLinePairs) {
  TestSigningKey first(kFirstId);
  TestSigningKey second(kSecondId);
  std::vector<SigPublicKey> keys;
  std::string why;
  EXPECT_EQ(GetParam().result, parse_keys(GetParam().text(first, second), &keys, &why));
  if (GetParam().result == kResultOk) {
    EXPECT_EQ(GetParam().count, keys.size());
    EXPECT_EQ("", why);
    // Stops the test here when nothing was parsed, since the next line reads keys[0]. Each
    // accepted case puts the first key first, so that line holds for all of them.
    ASSERT_FALSE(keys.empty());
    EXPECT_EQ(kFirstId, sig_key_id(keys[0].id));
  } else {
    EXPECT_TRUE(keys.empty());
    EXPECT_EQ(0u, why.find(GetParam().why)) << why;
  }
}

std::string key_line(const TestSigningKey &key) {
  std::string text = key.PublicKeyFile();
  // Takes the second line without its line end. For "ab\ncd\n" the size is 6 and the first line
  // end is at 2, so it takes 6 - 2 - 2 = 2 characters from position 3: "cd".
  return text.substr(text.find('\n') + 1, text.size() - text.find('\n') - 2);
}

std::string replace_char(std::string text, size_t pos, char c) {
  text[pos] = c;
  return text;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, KeyFile,
    ::testing::Values(
        KeyCase{"one_key", [](auto &a, auto &) { return a.PublicKeyFile(); }, 0, 1, ""},
        KeyCase{"two_keys",
                [](auto &a, auto &b) { return a.PublicKeyFile() + b.PublicKeyFile(); }, 0, 2, ""},
        KeyCase{"one_key_twice",
                [](auto &a, auto &) { return a.PublicKeyFile() + a.PublicKeyFile(); }, 0, 1, ""},
        KeyCase{"no_final_line_end",
                [](auto &a, auto &) {
                  std::string t = a.PublicKeyFile();
                  return t.substr(0, t.size() - 1);
                },
                0, 1, ""},
        KeyCase{"two_keys_with_one_id",
                [](auto &a, auto &) {
                  // A second object with the same id holds a different key, so the id would be
                  // ambiguous. The same key given twice is no conflict: one_key_twice passes and
                  // counts one key.
                  TestSigningKey other(kFirstId);
                  return a.PublicKeyFile() + other.PublicKeyFile();
                },
                9, 0, "line 4: key id 1D13A2329959EDEC names two different keys"},
        KeyCase{"empty", [](auto &, auto &) { return std::string(); }, 9, 0, "holds no key"},
        KeyCase{"comment_alone",
                [](auto &, auto &) {
                  return std::string("untrusted comment: minisign public key 1\n");
                },
                9, 0, "line 1: a comment without its key line"},
        KeyCase{"key_line_alone", [](auto &a, auto &) { return key_line(a) + "\n"; }, 9, 0,
                "line 1: not \"untrusted comment: \""},
        KeyCase{"comment_without_its_space",
                [](auto &a, auto &) { return "untrusted comment:x\n" + key_line(a) + "\n"; }, 9,
                0, "line 1: not \"untrusted comment: \""},
        KeyCase{"zero_byte_in_comment",
                [](auto &a, auto &) {
                  // The explicit length of 23 keeps the zero byte and what follows it; built from
                  // the literal alone, the string would end after the 20 characters before the
                  // zero.
                  return std::string("untrusted comment: a\0b\n", 23) + key_line(a) + "\n";
                },
                9, 0, "line 1: not"},
        KeyCase{"crlf_line_ends",
                [](auto &a, auto &) {
                  return "untrusted comment: k\r\n" + key_line(a) + "\r\n";
                },
                9, 0, "line 2: not the base64 of a public key"},
        KeyCase{"blank_line_after",
                [](auto &a, auto &) { return a.PublicKeyFile() + "\n"; }, 9, 0,
                "line 3: not \"untrusted comment: \""},
        KeyCase{"blank_line_between",
                [](auto &a, auto &b) { return a.PublicKeyFile() + "\n" + b.PublicKeyFile(); }, 9,
                0, "line 3: not \"untrusted comment: \""},
        KeyCase{"key_line_one_char_short",
                [](auto &a, auto &) {
                  std::string line = key_line(a);
                  return "untrusted comment: k\n" + line.substr(0, line.size() - 1) + "\n";
                },
                9, 0, "line 2: not the base64"},
        KeyCase{"key_line_with_trailing_space",
                [](auto &a, auto &) { return "untrusted comment: k\n" + key_line(a) + " \n"; }, 9,
                0, "line 2: not the base64"},
        KeyCase{"key_line_with_a_non_base64_char",
                [](auto &a, auto &) {
                  return "untrusted comment: k\n" + replace_char(key_line(a), 20, '*') + "\n";
                },
                9, 0, "line 2: not the base64"},
        KeyCase{"key_line_with_a_url_safe_char",
                [](auto &a, auto &) {
                  // '-' stands in for '+' in the URL-safe alphabet, so a decoder that took both
                  // alphabets would let this line through.
                  return "untrusted comment: k\n" + replace_char(key_line(a), 5, '-') + "\n";
                },
                9, 0, "line 2: not the base64"},
        KeyCase{"key_of_a_signature_line",
                [](auto &a, auto &) {
                  return "untrusted comment: k\n" + base64(a.SignatureBytes("x", false)) + "\n";
                },
                9, 0, "line 2: not the base64 of a public key"},
        KeyCase{"algorithm_ED",
                [](auto &a, auto &) {
                  std::string bytes(42, '\0');
                  sodium_base642bin(reinterpret_cast<unsigned char *>(&bytes[0]), 42,
                                    key_line(a).c_str(), 56, nullptr, nullptr, nullptr,
                                    sodium_base64_VARIANT_ORIGINAL);
                  // The line is encoded again from 42 bytes, so its length and base64 are good and
                  // the algorithm check is what must refuse it. "ED" marks a hashed signature; a
                  // minisign public key carries "Ed".
                  bytes[1] = 'D';
                  return "untrusted comment: k\n" + base64(bytes) + "\n";
                },
                9, 0, "line 2: not an Ed25519 public key"}),
    [](const ::testing::TestParamInfo<KeyCase> &info) { return std::string(info.param.what); });

// A signature file built from its parts, each case changing one of them.
struct SigParts {
  std::string untrusted = "untrusted comment: signature from minisign secret key";
  std::string sigLine;
  std::string trusted = "trusted comment: seq=5";
  std::string globalLine;
  // What follows the fourth line's text: "" leaves out the last line end, and "\nmore\n" adds a
  // fifth line.
  std::string end = "\n";
  // Needed because Text() would still write line ends between the parts if all of them were empty,
  // which is not an empty file.
  bool emptyFile = false;
  std::string Text() const {
    if (emptyFile)
      return std::string();
    return untrusted + "\n" + sigLine + "\n" + trusted + "\n" + globalLine + end;
  }
};

// Standard base64 in value order, so a character's position is its 6-bit value; the stray_bits
// cases set the lowest bit through it.
const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

struct SigCase {
  const char *what;
  std::function<void(SigParts *)> change;
  const char *why; // empty when the file parses
};

void PrintTo(const SigCase &c, std::ostream *os) { *os << c.what; }

class SignatureFile : public ::testing::TestWithParam<SigCase> {};

TEST_P(SignatureFile, ParsesOnlyFourWellFormedLines) {
  TestSigningKey key(kFirstId);
  std::string bytes = key.SignatureBytes("data", false);
  SigParts parts;
  parts.sigLine = base64(bytes);
  parts.globalLine = base64(key.GlobalSignature(bytes, "seq=5"));
  // Runs after both base64 lines are filled in, since several cases cut or alter them. Nothing
  // here checks the signatures themselves, so empty_trusted_comment parses although its global
  // signature was made for "seq=5".
  GetParam().change(&parts);
  SigFile sig;
  std::string why;
  int rc = parse_sig(parts.Text(), &sig, &why);
  if (*GetParam().why == '\0') {
    EXPECT_EQ(kResultOk, rc) << why;
    EXPECT_EQ(kFirstId, sig_key_id(sig.keyId));
  } else {
    EXPECT_EQ(kResultBadSignature, rc);
    EXPECT_EQ(0u, why.find(GetParam().why)) << why;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SignatureFile,
    ::testing::Values(
        SigCase{"well_formed", [](SigParts *) {}, ""},
        SigCase{"no_final_line_end", [](SigParts *p) { p->end = ""; }, ""},
        SigCase{"empty_trusted_comment", [](SigParts *p) { p->trusted = "trusted comment: "; }, ""},
        SigCase{"empty_file", [](SigParts *p) { p->emptyFile = true; }, "has 0 lines, not 4"},
        SigCase{"a_fifth_line", [](SigParts *p) { p->end = "\nmore\n"; }, "has 5 lines, not 4"},
        SigCase{"a_blank_fifth_line", [](SigParts *p) { p->end = "\n\n"; }, "has 5 lines, not 4"},
        SigCase{"untrusted_prefix_misspelt",
                [](SigParts *p) { p->untrusted = "untrusted comments: x"; }, "line 1: not"},
        SigCase{"trusted_prefix_missing", [](SigParts *p) { p->trusted = "seq=5"; },
                "line 3: not \"trusted comment: \""},
        SigCase{"zero_byte_in_trusted_comment",
                [](SigParts *p) { p->trusted += std::string("\0", 1); }, "line 3: not"},
        SigCase{"signature_line_cut", [](SigParts *p) { p->sigLine.resize(p->sigLine.size() - 4); },
                "line 2: not the base64 of a signature"},
        SigCase{"signature_line_padding_missing", [](SigParts *p) { p->sigLine.pop_back(); },
                "line 2: not the base64"},
        SigCase{"signature_line_stray_bits",
                [](SigParts *p) {
                  // The last character before "=" carries 2 bits that must be zero.
                  char &c = p->sigLine[p->sigLine.size() - 2];
                  // The 74 signature bytes leave two over after 24 groups of three: 16 bits in
                  // three characters of 18. The two spare bits were zero, so setting the lowest
                  // one always changes the character, for example 'E' (4) to 'F' (5).
                  c = kAlphabet[(strchr(kAlphabet, c) - kAlphabet) | 1];
                },
                "line 2: not the base64"},
        SigCase{"signature_line_of_a_key",
                [](SigParts *p) {
                  TestSigningKey k(kFirstId);
                  // Valid base64, but of 42 bytes where a signature has 74, so the length has to
                  // be checked as well as the alphabet.
                  p->sigLine = key_line(k);
                },
                "line 2: not the base64"},
        SigCase{"unknown_algorithm",
                [](SigParts *p) {
                  TestSigningKey k(kFirstId);
                  std::string bytes = k.SignatureBytes("data", false);
                  bytes[1] = 'x';
                  p->sigLine = base64(bytes);
                },
                "line 2: an unknown signature algorithm"},
        SigCase{"global_line_stray_bits",
                [](SigParts *p) {
                  // 64 bytes end in "==": the character before carries 4 bits that must be zero.
                  char &c = p->globalLine[p->globalLine.size() - 3];
                  c = kAlphabet[(strchr(kAlphabet, c) - kAlphabet) | 1];
                },
                "line 4: not the base64 of a signature"},
        SigCase{"global_line_missing",
                [](SigParts *p) {
                  // Both are emptied: with the final "\n" left in place, the file would have a
                  // blank fourth line instead of three lines.
                  p->globalLine = "";
                  p->end = "";
                },
                "has 3 lines, not 4"},
        SigCase{"crlf_line_ends",
                [](SigParts *p) {
                  p->untrusted += "\r";
                  p->sigLine += "\r";
                },
                "line 2: not the base64"}),
    [](const ::testing::TestParamInfo<SigCase> &info) { return std::string(info.param.what); });

TEST(SignatureCheck, BothKindsVerifyAndAnyChangeIsRefused) {
  TestSigningKey first(kFirstId);
  TestSigningKey second(kSecondId);
  std::string keys = first.PublicKeyFile() + second.PublicKeyFile();
  std::string data = "KOB1 and some bytes of an archive\n";
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy" : "hashed");
    // Signed by the second key in the file, so the lookup has to go by id and not take the first
    // key.
    std::string sig = second.Sign(data, "seq=7", legacy);
    EXPECT_EQ(0, verify(keys, sig, data));
    EXPECT_EQ(0, verify(second.PublicKeyFile(), sig, data));
    EXPECT_EQ(-2, verify(first.PublicKeyFile(), sig, data)) << "the other key only";

    std::string flipped = data;
    // Turns the '1' of "KOB1" (0x31) into '0' (0x30), a change of one bit.
    flipped[3] ^= 1;
    EXPECT_EQ(-4, verify(keys, sig, flipped));
    EXPECT_EQ(-4, verify(keys, sig, data + "x"));
    EXPECT_EQ(-4, verify(keys, sig, ""));

    std::string edited = sig;
    edited.replace(edited.find("seq=7"), 5, "seq=8");
    // The data is untouched, yet the edit is refused: the global signature covers the trusted
    // comment, so a seq cannot be raised by rewriting the text.
    EXPECT_EQ(-3, verify(keys, edited, data));

    // The first key under the second key's id: the id matches, the signature does not.
    TestSigningKey impostor(kSecondId);
    // The result is -3 and not -4 because the trusted comment is checked before the data, and its
    // global signature already fails with the wrong key.
    EXPECT_EQ(-3, verify(first.PublicKeyFile() + impostor.PublicKeyFile(), sig, data));

    // A trusted comment and global signature taken from another signature by the same key.
    std::string other = second.Sign("other data", "seq=99", legacy);
    std::string mixed = sig.substr(0, sig.find("\ntrusted comment: ")) +
                        other.substr(other.find("\ntrusted comment: "));
    EXPECT_EQ(-3, verify(keys, mixed, data));
  }
}

TEST(SignatureCheck, AnEmptyFileCanBeSignedBothWays) {
  TestSigningKey key(kFirstId);
  for (bool legacy : {false, true})
    EXPECT_EQ(0, verify(key.PublicKeyFile(), key.Sign("", "seq=1", legacy), ""));
}

TEST(SignatureCheck, KeyIdIsPrintedAsALittleEndianNumber) {
  // The bytes ec ed 59 99 32 a2 13 1d, as minisign shows them; and one whose last byte is below
  // 0x10, which minisign shows without the leading zero.
  const uint8_t id[kSigKeyIdSize] = {0xec, 0xed, 0x59, 0x99, 0x32, 0xa2, 0x13, 0x1d};
  const uint8_t low[kSigKeyIdSize] = {0x12, 0x11, 0x49, 0xae, 0xd2, 0x6e, 0xc8, 0x0f};
  char text[32];
  snprintf(text, sizeof(text), "%llX", sig_key_id(id));
  EXPECT_STREQ("1D13A2329959EDEC", text);
  snprintf(text, sizeof(text), "%llX", sig_key_id(low));
  EXPECT_STREQ("FC86ED2AE491112", text);
}

TEST(SignatureCheck, HashIsBlake2b512InAnyPieces) {
  // b2sum of "abc".
  const char *kAbc = "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d1"
                     "7d87c5392aab792dc252d5de4533cc9518d38aa8dbf1925ab92386edd4009923";
  SigHasher hasher;
  hasher.Update(reinterpret_cast<const uint8_t *>("a"), 1);
  // An empty piece with a null pointer, between two real ones, must leave the hash as it was.
  hasher.Update(nullptr, 0);
  hasher.Update(reinterpret_cast<const uint8_t *>("bc"), 2);
  uint8_t hash[kSigHashSize];
  hasher.Final(hash);
  // Each snprintf below writes two digits and a zero that the next one overwrites; the extra byte
  // holds the last zero.
  char hex[2 * kSigHashSize + 1];
  for (size_t i = 0; i < kSigHashSize; ++i)
    snprintf(hex + 2 * i, 3, "%02x", hash[i]);
  EXPECT_STREQ(kAbc, hex);
}

struct SeqCase {
  const char *comment;
  int result;
  unsigned long long seq;
};

TEST(TrustedComment, SeqIsOneDecimalWord) {
  // The limit is 19 digits, which always fit in 64 bits. A number of 20 digits is refused by its
  // length, even 18446744073709551615, which would still fit. A second seq is refused even when it
  // repeats the same number.
  const SeqCase cases[] = {
      {"seq=42", 0, 42},
      {"seq=0", 0, 0},
      {"seq=007", 0, 7},
      {"timestamp:1700000000 seq=9 file:update.kob", 0, 9},
      {"seq=9\tfile:update.kob", 0, 9},
      {"  seq=3  ", 0, 3},
      {"seq=9999999999999999999", 0, 9999999999999999999ull},
      {"", 9, 0},
      {"release 5", 9, 0},
      {"seq=", 9, 0},
      {"seq=-1", 9, 0},
      {"seq=+1", 9, 0},
      {"seq=1x", 9, 0},
      {"seq=0x10", 9, 0},
      {"seq =5", 9, 0},
      {"SEQ=5", 9, 0},
      {"xseq=5", 9, 0},
      {"seq=1 seq=2", 9, 0},
      {"seq=1 seq=1", 9, 0},
      {"seq=18446744073709551615", 9, 0}, // 20 digits
      {"seq=99999999999999999999", 9, 0},
  };
  for (const SeqCase &c : cases) {
    // A start value that no case expects, so the test sees that seq is written each time: the
    // number on success, 0 on refusal.
    unsigned long long seq = 12345;
    EXPECT_EQ(c.result, sig_parse_seq(c.comment, &seq)) << c.comment;
    EXPECT_EQ(c.seq, seq) << c.comment;
  }
}

TEST(SmallFile, ReadsWholeFilesUpToTheLimit) {
  TempDir dir;
  std::string text, why;
  // A missing file has a result of its own, apart from the refusals below, because
  // sig_load_signature and read_record rely on it, together with errno, to recognise that there is
  // no file.
  EXPECT_EQ(kResultCannotRead, sig_read_small_file((dir / "missing").c_str(), &text, &why));
  EXPECT_EQ("No such file or directory", why);
  EXPECT_EQ(kResultBadSignature, sig_read_small_file(dir.path().c_str(), &text, &why));
  EXPECT_EQ("not a regular file", why);

  // Tries both sides of the limit: exactly 65536 bytes are read whole, and one byte more is
  // refused.
  std::string limit(kSigMaxFileSize, 'k');
  ASSERT_TRUE(write_file(dir / "limit", limit));
  EXPECT_EQ(kResultOk, sig_read_small_file((dir / "limit").c_str(), &text, &why));
  EXPECT_EQ(limit, text);
  ASSERT_TRUE(write_file(dir / "over", limit + "k"));
  EXPECT_EQ(kResultBadSignature, sig_read_small_file((dir / "over").c_str(), &text, &why));
  // The read before left 65536 characters in text, so this shows that a refusal empties it and
  // leaves no old or partial content.
  EXPECT_EQ("", text);
  EXPECT_EQ("larger than 65536 bytes", why);
  ASSERT_TRUE(write_file(dir / "empty", ""));
  // An empty file is read without complaint; refusing it is left to the parsers, which answer
  // "holds no key" or "has 0 lines, not 4".
  EXPECT_EQ(kResultOk, sig_read_small_file((dir / "empty").c_str(), &text, &why));
  EXPECT_EQ("", text);
}

} // namespace
