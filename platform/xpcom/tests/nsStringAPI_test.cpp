// The host's string functions: what components append and replace must arrive byte for byte.
#include <string>

#include <gtest/gtest.h>

#include "nsStringAPI.h"

namespace {

// Copies by length, not up to a zero byte, so strings with zeros inside are compared in full.
std::string bytes_of(const nsACString &str) {
  const char *data = nullptr;
  uint32_t n = NS_CStringGetData(str, &data, nullptr);
  return std::string(data, n);
}

class StringTest : public ::testing::Test {
protected:
  void SetUp() override { ASSERT_EQ(NS_OK, NS_CStringContainerInit2(mStr, "abcdef", 6, 0)); }
  // Finishes mStr alone; a test that makes other containers has to finish them itself.
  void TearDown() override { NS_CStringContainerFinish(mStr); }
  nsCStringContainer mStr;
};

TEST_F(StringTest, SetDataRangeReplacesTheCutWithTheData) {
  // cutOffset and cutLength choose the bytes to remove, and data goes in at that place: from
  // abcdef, cutting 2 bytes at 2 removes cd, and XYZ put there gives abXYZef.
  struct Case {
    uint32_t cutOffset, cutLength;
    const char *data;
    uint32_t dataLength;
    std::string expected;
  } cases[] = {
      {NS_CSTRING_WHOLE, 0, "xy", 2, "abcdefxy"},                  // append
      {NS_CSTRING_WHOLE, 0, "x\0y", 3, {"abcdefx\0y", 9}},         // zero bytes are data
      {NS_CSTRING_WHOLE, 0, "xyz", NS_CSTRING_WHOLE, "abcdefxyz"}, // up to the zero byte
      {NS_CSTRING_WHOLE, 0, "xy", 0, "abcdef"},
      {0, NS_CSTRING_WHOLE, "new", 3, "new"}, // replace all
      {2, 2, "XYZ", 3, "abXYZef"},            // cut in the middle
      {2, 100, "", 0, "ab"},                  // cut length clamped
      {100, 0, "z", 1, "abcdefz"},            // offset clamped to the end
      {0, 0, "<", 1, "<abcdef"},
      {0, NS_CSTRING_WHOLE, nullptr, 0, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.expected);
    nsCStringContainer str;
    ASSERT_EQ(NS_OK, NS_CStringContainerInit2(str, "abcdef", NS_CSTRING_WHOLE, 0));
    EXPECT_EQ(NS_OK, NS_CStringSetDataRange(str, c.cutOffset, c.cutLength, c.data, c.dataLength));
    EXPECT_EQ(c.expected, bytes_of(str));
    bool terminated = false;
    const char *data = nullptr;
    NS_CStringGetData(str, &data, &terminated);
    EXPECT_TRUE(terminated);
    // This reads one byte past the counted length, so it sees the terminator and not a zero byte
    // of the data.
    EXPECT_EQ('\0', data[c.expected.size()]);
    NS_CStringContainerFinish(str);
  }
}

TEST_F(StringTest, ManyAppendsKeepEveryByte) {
  std::string expected = "abcdef";
  for (int i = 0; i < 2000; ++i) {
    // Lengths run from 0 to 299 and start again, so empty pieces occur too. The byte value wraps
    // at 256: i = 256 appends 256 zero bytes.
    std::string piece(static_cast<size_t>(i % 300), static_cast<char>(i));
    ASSERT_EQ(NS_OK, NS_CStringSetDataRange(mStr, NS_CSTRING_WHOLE, 0, piece.data(),
                                            static_cast<uint32_t>(piece.size())));
    expected += piece;
  }
  // The text is 289006 bytes long by now; comparing inside EXPECT_TRUE keeps it out of a failure
  // message.
  EXPECT_TRUE(expected == bytes_of(mStr));
}

TEST_F(StringTest, AppendingItsOwnBytesWorks) {
  std::string expected = "abcdef";
  const char *data = nullptr;
  for (int i = 0; i < 6; ++i) {
    uint32_t n = NS_CStringGetData(mStr, &data, nullptr);
    // The source lies inside the string being changed, so its bytes must survive any move of the
    // storage. Each pass turns n bytes into 2n - 1: 6 becomes 11, and after six passes there are
    // 321.
    ASSERT_EQ(NS_OK, NS_CStringSetDataRange(mStr, NS_CSTRING_WHOLE, 0, data + 1, n - 1));
    expected += expected.substr(1);
  }
  EXPECT_EQ(expected, bytes_of(mStr));
  uint32_t n = NS_CStringGetData(mStr, &data, nullptr);
  // Here the source is the string's own last 2 bytes, and they replace its first 3, so the tail
  // that holds them has to move as well.
  ASSERT_EQ(NS_OK, NS_CStringSetDataRange(mStr, 0, 3, data + n - 2, 2));
  EXPECT_EQ(expected.substr(expected.size() - 2) + expected.substr(3), bytes_of(mStr));
}

TEST_F(StringTest, DependentContainerRefersToTheText) {
  static const char text[] = "can not fopen";
  nsCStringContainer dep;
  ASSERT_EQ(NS_OK, NS_CStringContainerInit2(dep, text, 13, NS_CSTRING_CONTAINER_INIT_DEPEND));
  const char *data = nullptr;
  EXPECT_EQ(13u, NS_CStringGetData(dep, &data, nullptr));
  // The same address, not just equal bytes: the dependent container made no copy.
  EXPECT_EQ(text, data);
  EXPECT_EQ(NS_OK, NS_CStringCopy(mStr, dep));
  EXPECT_EQ("can not fopen", bytes_of(mStr));
  EXPECT_NE(text, mStr.mData) << "the copy owns its bytes";
  NS_CStringContainerFinish(dep);
  EXPECT_EQ("can not fopen", bytes_of(mStr));
  EXPECT_STREQ("can not fopen", text);
}

TEST_F(StringTest, ChangingADependentStringLeavesTheTextAlone) {
  // A writable array, so that a write through the container would show up in the comparison below.
  char text[] = "fixed";
  nsCStringContainer dep;
  ASSERT_EQ(NS_OK, NS_CStringContainerInit2(dep, text, 5, NS_CSTRING_CONTAINER_INIT_DEPEND));
  EXPECT_EQ(NS_OK, NS_CStringSetDataRange(dep, NS_CSTRING_WHOLE, 0, "!", 1));
  EXPECT_EQ("fixed!", bytes_of(dep));
  EXPECT_STREQ("fixed", text);
  NS_CStringContainerFinish(dep);
}

TEST_F(StringTest, LengthBeyond32BitsIsRefused) {
  // A dependent string that claims nearly 4 GiB: its bytes are never touched, because the
  // result could not be counted in 32 bits.
  static const char tiny[] = "x";
  nsCStringContainer big;
  ASSERT_EQ(NS_OK,
            NS_CStringContainerInit2(big, tiny, 0xFFFFFFF0u, NS_CSTRING_CONTAINER_INIT_DEPEND));
  // 0xFFFFFFF0 + 16 is 0x100000000, one more than the largest 32-bit length.
  EXPECT_EQ(NS_ERROR_OUT_OF_MEMORY,
            NS_CStringSetDataRange(big, NS_CSTRING_WHOLE, 0, "0123456789abcdef", 16));
  // A refused change leaves the string as it was, still pointing at the caller's byte.
  EXPECT_EQ(0xFFFFFFF0u, big.mLength);
  EXPECT_EQ(tiny, big.mData);
  NS_CStringContainerFinish(big);
}

TEST(StringEmpty, EmptyStringGivesAnEmptyText) {
  nsCStringContainer str;
  ASSERT_EQ(NS_OK, NS_CStringContainerInit2(str, nullptr, 0, 0));
  const char *data = nullptr;
  bool terminated = false;
  EXPECT_EQ(0u, NS_CStringGetData(str, &data, &terminated));
  // Stops the test on null, because the next check reads through data.
  ASSERT_NE(nullptr, data);
  EXPECT_EQ('\0', data[0]);
  EXPECT_TRUE(terminated);
  NS_CStringContainerFinish(str);
}

} // namespace
