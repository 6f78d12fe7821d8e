// The two picture files as they lie in the source tree: their kinds, sizes and colour
// properties, read from their bytes, and what an image reader makes of them.
#include <QColor>
#include <QFile>
#include <QImage>
#include <QRegularExpression>
#include <QSet>

#include <gtest/gtest.h>

#include <stdint.h>

#include <map>
#include <string>
#include <vector>

namespace {

// A file that cannot be opened comes back as an empty array, just like an empty file, so the
// failure shows up in the caller's size, chunk or load check.
QByteArray read_file(const char *name) {
  QFile f(QString(PARVEK_LAUNCHER_RESOURCES "/") + name);
  if (!f.open(QIODevice::ReadOnly))
    return QByteArray();
  return f.readAll();
}

// Each byte is widened before its shift, since a promoted int shifted by 24 could run into the
// sign bit. The bytes 00 00 01 2c give 256 + 44 = 300.
uint32_t be32(const unsigned char *p) {
  return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

// Works bit by bit without a table: the register starts as all ones, takes the reflected
// polynomial whenever a one is shifted out, and is inverted at the end, as PNG's chunk check
// requires.
uint32_t crc32(const unsigned char *p, size_t n) {
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; i++) {
    crc ^= p[i];
    for (int k = 0; k < 8; k++)
      crc = crc & 1 ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
  }
  return ~crc;
}

// Reducing both sums at every byte keeps them below 65536, so they fit the two halves of the
// result. The single byte 1 gives a = 2 and b = 2, hence 0x00020002.
uint32_t adler32(const unsigned char *p, size_t n) {
  uint32_t a = 1, b = 0;
  for (size_t i = 0; i < n; i++) {
    a = (a + p[i]) % 65521;
    b = (b + a) % 65521;
  }
  return b << 16 | a;
}

// Holds the four-letter type and the payload alone; the length and CRC are checked while splitting
// and then dropped.
struct Chunk {
  std::string kind;
  QByteArray data;
};

// Splits a PNG file into its chunks, checking each length against what remains and each CRC.
bool read_chunks(const QByteArray &file, std::vector<Chunk> *chunks) {
  const unsigned char *p = (const unsigned char *)file.constData();
  size_t size = (size_t)file.size();
  static const unsigned char kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (size < 8 || memcmp(p, kSignature, 8) != 0)
    return false;
  size_t off = 8;
  while (off < size) {
    // Twelve bytes are the least a chunk takes: length, type and CRC of four each. This also keeps
    // the subtraction in the next check from wrapping.
    if (size - off < 12)
      return false;
    uint32_t len = be32(p + off);
    if (size - off - 12 < len)
      return false;
    // The CRC covers the type and the data but not the length field, hence the start at off + 4
    // and the 4 + len bytes.
    if (crc32(p + off + 4, 4 + len) != be32(p + off + 8 + len))
      return false;
    // Chunks are added as they pass, so after a false return the vector still holds those before
    // the bad one.
    chunks->push_back({std::string((const char *)p + off + 4, 4),
                       QByteArray((const char *)p + off + 8, (int)len)});
    off += 12 + len;
  }
  return true;
}

TEST(LauncherPictures, BannerFileHasItsKindAndDescriptiveChunks) {
  QByteArray file = read_file("autorun.png");
  EXPECT_EQ(file.size(), 240722);
  std::vector<Chunk> chunks;
  ASSERT_TRUE(read_chunks(file, &chunks));
  std::vector<std::string> kinds;
  QByteArray stream;
  for (const Chunk &c : chunks) {
    if (c.kind == "IDAT")
      stream += c.data;
    // Neighbouring chunks of one kind count once, so the expected list holds for any number of
    // IDAT chunks in a row, while a kind that returns later would show up again.
    if (kinds.empty() || kinds.back() != c.kind)
      kinds.push_back(c.kind);
  }
  EXPECT_EQ(kinds,
            (std::vector<std::string>{"IHDR", "sRGB", "bKGD", "pHYs", "tIME", "IDAT", "IEND"}));

  std::map<std::string, QByteArray> by;
  for (const Chunk &c : chunks)
    by[c.kind] = c.data;
  // Width 300, height 200, 8 bits, RGB with alpha, deflate, adaptive filters, not interlaced.
  EXPECT_EQ(by["IHDR"], QByteArray("\0\0\x01\x2c\0\0\0\xc8\x08\x06\0\0\0", 13));
  EXPECT_EQ(by["sRGB"], QByteArray("\0", 1)); // perceptual
  EXPECT_EQ(by["bKGD"], QByteArray("\0\xff\0\xff\0\xff", 6));
  EXPECT_EQ(by["pHYs"], QByteArray("\0\0\x0b\x13\0\0\x0b\x13\x01", 9)); // 2835 per metre
  // Year in two bytes, then month, day, hour, minute and second. Only the ranges are checked, and
  // a second of 60 is allowed for leap seconds.
  const QByteArray &t = by["tIME"];
  ASSERT_EQ(t.size(), 7);
  EXPECT_GE((unsigned char)t[2], 1);
  EXPECT_LE((unsigned char)t[2], 12);
  EXPECT_GE((unsigned char)t[3], 1);
  EXPECT_LE((unsigned char)t[3], 31);
  EXPECT_LT((unsigned char)t[4], 24);
  EXPECT_LT((unsigned char)t[5], 60);
  EXPECT_LE((unsigned char)t[6], 60);

  // The zlib stream holds only stored deflate blocks: the pixel data is not compressed.
  const unsigned char *z = (const unsigned char *)stream.constData();
  size_t zsize = (size_t)stream.size();
  // Two header bytes and the four of the closing checksum are the least a zlib stream can have.
  ASSERT_GE(zsize, 6u);
  EXPECT_EQ(z[0] & 0x0F, 8); // deflate
  EXPECT_EQ((z[0] << 8 | z[1]) % 31, 0);
  EXPECT_EQ(z[1] & 0x20, 0); // no preset dictionary
  QByteArray raw;
  size_t off = 2;
  bool last = false;
  while (!last) {
    ASSERT_LE(off, zsize);
    ASSERT_GE(zsize - off, 5u);
    last = z[off] & 1;
    // Comparing all seven upper bits checks the padding as well as the two type bits. Stored
    // blocks end on a byte boundary, so each header starts at a whole byte.
    EXPECT_EQ(z[off] >> 1, 0) << "a block that is not stored at " << off;
    unsigned len = z[off + 1] | z[off + 2] << 8;
    unsigned nlen = z[off + 3] | z[off + 4] << 8;
    // The length is stored a second time with its bits inverted; a mismatch must stop the test,
    // because the length decides where the next block is read.
    ASSERT_EQ(len ^ 0xFFFF, nlen);
    off += 5;
    ASSERT_GE(zsize - off, len);
    raw.append((const char *)z + off, (int)len);
    off += len;
  }
  ASSERT_EQ(zsize - off, 4u);
  EXPECT_EQ(be32(z + off), adler32((const unsigned char *)raw.constData(), (size_t)raw.size()));
  // Each row has one filter byte before its 300 four-byte pixels: 200 * 1201 = 240200.
  EXPECT_EQ(raw.size(), 200 * (1 + 300 * 4));
}

TEST(LauncherPictures, BannerIsOpaqueWhiteWithItsContentInsideItsMargins) {
  QImage banner;
  ASSERT_TRUE(banner.loadFromData(read_file("autorun.png"), "PNG"));
  EXPECT_EQ(banner.size(), QSize(300, 200));
  EXPECT_TRUE(banner.hasAlphaChannel());
  // The bounds start inside out, so the first pixel that is not white sets all four. A wholly
  // white picture leaves bottom at -1 and fails below.
  int left = 300, right = -1, top = 200, bottom = -1;
  bool opaque = true;
  for (int y = 0; y < 200; y++) {
    for (int x = 0; x < 300; x++) {
      QRgb px = banner.pixel(x, y);
      opaque = opaque && qAlpha(px) == 255;
      if ((px & 0xFFFFFF) != 0xFFFFFF) {
        left = std::min(left, x);
        right = std::max(right, x);
        top = std::min(top, y);
        bottom = std::max(bottom, y);
      }
    }
  }
  EXPECT_TRUE(opaque);
  EXPECT_GE(left, 30);
  EXPECT_LE(right, 270);
  EXPECT_GE(top, 10);
  EXPECT_EQ(bottom, 199);
  // Something is drawn on both halves: the product's emblem and the collection's.
  EXPECT_LT(left, 100);
  EXPECT_GT(right, 200);
}

// The strings of a C array of strings, in order; the text outside them is what XPM calls C.
QStringList c_strings(const QString &text) {
  // Quotes are simply paired off in order, so a stray or escaped one would shift every later
  // string; the caller's count check guards against that.
  QStringList out;
  QRegularExpressionMatchIterator it = QRegularExpression("\"([^\"]*)\"").globalMatch(text);
  while (it.hasNext())
    out.append(it.next().captured(1));
  return out;
}

TEST(LauncherPictures, IconIsAnXpm3ArrayOf3810TwoCharacterColours) {
  QByteArray file = read_file("parvek.xpm");
  EXPECT_EQ(file.size(), 87385);
  QString text = QString::fromLatin1(file);
  EXPECT_TRUE(text.startsWith("/* XPM */\n"));
  EXPECT_TRUE(text.contains(QRegularExpression("^static char \\* ?parvek_xpm\\[\\] = \\{$",
                                               QRegularExpression::MultilineOption)));
  QStringList s = c_strings(text);
  // One header line, one line per colour and one per pixel row.
  ASSERT_EQ(s.size(), 1 + 3810 + 128);
  EXPECT_EQ(s[0], "101 128 3810 2");
  QSet<QString> keys;
  QString noneKey;
  int nones = 0, hex = 0;
  QRegularExpression colourLine("^(..)\\tc (#[0-9A-Fa-f]{6}|None)$");
  for (int i = 1; i <= 3810; i++) {
    QRegularExpressionMatch m = colourLine.match(s[i]);
    ASSERT_TRUE(m.hasMatch()) << s[i].toStdString();
    keys.insert(m.captured(1));
    if (m.captured(2) == "None") {
      nones++;
      noneKey = m.captured(1);
    } else {
      hex++;
    }
  }
  // A repeated key would make the set smaller than the number of colour lines.
  EXPECT_EQ(keys.size(), 3810);
  EXPECT_EQ(hex, 3809);
  EXPECT_EQ(nones, 1);
  EXPECT_EQ(noneKey, "  ");
  int transparent = 0;
  for (int y = 0; y < 128; y++) {
    const QString &row = s[1 + 3810 + y];
    // 101 pixels of two characters each, which is why the loop below moves in steps of two.
    ASSERT_EQ(row.size(), 202);
    for (int x = 0; x < 202; x += 2) {
      QString key = row.mid(x, 2);
      ASSERT_TRUE(keys.contains(key)) << y << " " << x;
      transparent += key == noneKey;
    }
  }
  EXPECT_EQ(transparent, 6981);
}

// The None colour shows as transparency, every other pixel is opaque, and the colours stay
// distinct after reading.
TEST(LauncherPictures, IconReadsAsTransparentBackgroundAndOpaqueEmblem) {
  QImage icon;
  ASSERT_TRUE(icon.loadFromData(read_file("parvek.xpm"), "XPM"));
  EXPECT_EQ(icon.size(), QSize(101, 128));
  EXPECT_TRUE(icon.hasAlphaChannel());
  // A partly transparent pixel is counted in neither total, so the exact sums below also rule
  // those out.
  int transparent = 0, opaque = 0;
  QSet<QRgb> colours;
  for (int y = 0; y < 128; y++) {
    for (int x = 0; x < 101; x++) {
      QRgb px = icon.pixel(x, y);
      if (qAlpha(px) == 0) {
        transparent++;
      } else if (qAlpha(px) == 255) {
        opaque++;
        colours.insert(px);
      }
    }
  }
  EXPECT_EQ(transparent, 6981);
  EXPECT_EQ(opaque, 101 * 128 - 6981);
  // As many colours as the file has hex entries, so each entry is used by some pixel and no two
  // read as the same colour.
  EXPECT_EQ(colours.size(), 3809);
  // The background is transparent at the corners and the emblem fills the middle.
  EXPECT_EQ(qAlpha(icon.pixel(0, 0)), 0);
  EXPECT_EQ(qAlpha(icon.pixel(100, 127)), 0);
  EXPECT_EQ(qAlpha(icon.pixel(50, 64)), 255);
}

} // namespace
