// The thumbnail maker on real picture files: fitting into the box, formats, and the sources it
// refuses before decoding them.
#include <gd.h>
#include <gtest/gtest.h>

#include <string>

#include "news/web/lumbrin_thumb.h"
#include "tests/support/zn_test.h"

namespace {

std::string write_picture(const std::string &path, int w, int h, const char *kind) {
  // GIF is a palette format, so it gets a palette image; the other kinds get true colour. The
  // content follows `kind` alone, which lets a test store a JPEG under any file name.
  gdImagePtr im = std::string(kind) == "gif" ? gdImageCreate(w, h) : gdImageCreateTrueColor(w, h);
  gdImageFilledRectangle(im, 0, 0, w - 1, h - 1, gdImageColorAllocate(im, 10, 200, 30));
  int size = 0;
  void *bytes = std::string(kind) == "gif" ? gdImageGifPtr(im, &size)
                : std::string(kind) == "png" ? gdImagePngPtr(im, &size)
                                             : gdImageJpegPtr(im, &size, 80);
  std::string data((const char *)bytes, (size_t)size);
  // The encoded bytes belong to gd and need gdFree; `data` already holds a copy.
  gdFree(bytes);
  gdImageDestroy(im);
  EXPECT_TRUE(zn_test::write_file(path, data));
  return path;
}

// A PNG head announcing w by h points, with nothing behind it to decode.
std::string png_head(int w, int h) {
  // The length is given because the text contains zero bytes, at which a plain C string would end.
  std::string s("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16);
  // Width and height follow as four bytes each, highest first: 20000 is written as 00 00 4E 20.
  for (int v : {w, h})
    for (int shift = 24; shift >= 0; shift -= 8) s += (char)(v >> shift & 255);
  return s + std::string("\x08\x02\0\0\0", 5);
}

}  // namespace

TEST(LumbrinThumb, FitsTheBoxKeepingTheShapeInEachFormat) {
  zn_test::TempDir dir;
  struct Case {
    const char *name;
    int w, h;
    const char *kind;
    int tw, th;
    bool made;
  } cases[] = {
      {"wide.jpg", 400, 200, "jpg", 140, 70, true},   {"tall.jpg", 200, 400, "jpg", 70, 140, true},
      {"square.png", 300, 300, "png", 140, 140, true}, {"small.gif", 64, 32, "gif", 140, 70, true},
      {"line.jpg", 1000, 1, "jpg", 140, 1, true},      {"comma,jpg", 400, 200, "jpg", 140, 70, true},
      {"UPPER.JPG", 400, 200, "jpg", 140, 70, true},   {"photo.jpeg", 400, 200, "jpg", 0, 0, false},
      {"photo.bmp", 40, 20, "jpg", 0, 0, false},
  };
  for (const Case &c : cases) {
    // The longer side is scaled to 140 and the other follows: 400 by 200 gives 140 by 70, and 64
    // by 32 is enlarged to the same. For 1000 by 1 the height would be 0.14, so it is held at 1.
    // The last two files contain JPEG data and are refused for their names.
    std::string src = write_picture(dir.file(c.name), c.w, c.h, c.kind);
    std::string out = dir.file(std::string("th/") + c.name + ".th");
    int w = 0, h = 0;
    EXPECT_EQ(c.made ? 1 : 0, get_thumbnail(src.c_str(), 140, 140, &w, &h, out.c_str())) << c.name;
    if (!c.made) continue;
    EXPECT_EQ(c.tw, w) << c.name;
    EXPECT_EQ(c.th, h) << c.name;
    int rw = 0, rh = 0;
    // The size is read back from the written file, so the reported numbers and the real picture
    // have to agree.
    ASSERT_EQ(1, lbr_image_header_size(out.c_str(), &rw, &rh)) << c.name;
    EXPECT_EQ(c.tw, rw) << c.name;
    EXPECT_EQ(c.th, rh) << c.name;
  }
}

TEST(LumbrinThumb, RefusesHugeSourcesBeforeDecoding) {
  zn_test::TempDir dir;
  int w = 0, h = 0;
  // A small file that announces 20000 by 20000 points (1.6 GB once decoded).
  ASSERT_TRUE(zn_test::write_file(dir.file("bomb.png"), png_head(20000, 20000)));
  EXPECT_EQ(0, get_thumbnail(dir.file("bomb.png").c_str(), 140, 140, &w, &h, dir.file("bomb.th.png").c_str()));
  // A file of exactly 2,000,000 bytes is refused by its size.
  std::string big = png_head(100, 100);
  // Fills the 29 bytes of the head up with zeros to exactly the limit.
  big.resize(LBR_THUMB_FILE_MAX, '\0');
  ASSERT_TRUE(zn_test::write_file(dir.file("big.png"), big));
  EXPECT_EQ(0, get_thumbnail(dir.file("big.png").c_str(), 140, 140, &w, &h, dir.file("big.th.png").c_str()));
  // A refused source leaves no output file behind.
  EXPECT_FALSE(zn_test::file_exists(dir.file("bomb.th.png")));
}
