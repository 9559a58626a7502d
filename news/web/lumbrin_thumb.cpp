// The thumbnail maker of the reader's article page and images view.
#include "news/web/lumbrin_thumb.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>

#include <gd.h>

#include <memory>
#include <string>
#include <vector>

#include "runtime/emsg.h"
#include "runtime/mutex.h"

namespace {

// Makes a scaled copy of a JPEG, GIF or PNG picture file in the same format. get_thumbnail takes
// the format from the name, checks the size on disk and the size announced in the header, and only
// then lets gd decode, resample and encode. The header reader works without gd, so an oversized
// picture is refused before memory is spent on its pixels. The width and height are filled in even
// when the call fails.
enum kind { K_NONE, K_JPEG, K_GIF, K_PNG };

// A ",jpg" ending counts when the last comma stands after the last dot: "a.b,jpg" is a JPEG, but
// "a,jpg.png" goes on to the dot tests and is a PNG.
kind kind_of(const char *path) {
  const char *dot = strrchr(path, '.');
  const char *comma = strrchr(path, ',');
  if (comma && (!dot || comma > dot) && strcasecmp(comma, ",jpg") == 0) return K_JPEG;
  if (!dot) return K_NONE;
  if (strcasecmp(dot, ".jpg") == 0) return K_JPEG;
  if (strcasecmp(dot, ".gif") == 0) return K_GIF;
  if (strcasecmp(dot, ".png") == 0) return K_PNG;
  return K_NONE;
}

struct image_free {
  void operator()(gdImage *im) const { gdImageDestroy(im); }
};
using image_ptr = std::unique_ptr<gdImage, image_free>;

int be16(const unsigned char *p) { return p[0] << 8 | p[1]; }

// Folders of a path below its first existing one, mode 0770.
void make_folders(const std::string &path) {
  // The search starts at 1 so that a leading '/' is not taken for a folder. "a/b/c.jpg" makes "a"
  // and "a/b"; mkdir failing on a folder that exists is ignored.
  for (size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1))
    mkdir(path.substr(0, at).c_str(), 0770);
}

}  // namespace

int lbr_is_resizable(const char *name) {
  const char *dot = strrchr(name, '.');
  return dot && (strcasecmp(dot, ".jpg") == 0 || strcasecmp(dot, ".jpeg") == 0 || strcasecmp(dot, ".gif") == 0 ||
                 strcasecmp(dot, ".png") == 0);
}

int lbr_image_header_size(const char *path, int *w, int *h) {
  *w = *h = 0;
  FILE *f = fopen(path, "rb");
  if (!f) return 0;
  unsigned char b[32];
  size_t n = fread(b, 1, sizeof b, f);
  int ok = 0;
  // GIF stores the size low byte first: 0x40 0x01 reads as 320.
  if (n >= 10 && memcmp(b, "GIF8", 4) == 0) {
    *w = b[6] | b[7] << 8;
    *h = b[8] | b[9] << 8;
    ok = 1;
  } else if (n >= 24 && memcmp(b, "\x89PNG", 4) == 0) {
    *w = (int)((unsigned)b[16] << 24 | b[17] << 16 | b[18] << 8 | b[19]);
    *h = (int)((unsigned)b[20] << 24 | b[21] << 16 | b[22] << 8 | b[23]);
    // A four-byte PNG side with its top bit set turns negative in an int and is refused.
    ok = *w >= 0 && *h >= 0;
  } else if (n >= 4 && b[0] == 0xFF && b[1] == 0xD8) {
    // Walk the segments to the first start-of-frame.
    fseek(f, 2, SEEK_SET);
    unsigned char s[9];
    while (fread(s, 1, 4, f) == 4 && s[0] == 0xFF) {
      int marker = s[1], len = be16(s + 2);
      if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) {
        if (fread(s, 1, 5, f) == 5) {
          *h = be16(s + 1);
          *w = be16(s + 3);
          ok = 1;
        }
        break;
      }
      // The length counts its own two bytes, already read: 16 skips 14. Below 2 the seek would not
      // move forward.
      if (len < 2 || fseek(f, len - 2, SEEK_CUR) != 0) break;
    }
  }
  fclose(f);
  return ok;
}

int get_thumbnail(const char *source, int box_w, int box_h, int *w, int *h, const char *thumb) {
  *w = box_w;
  *h = box_h;
  kind k = kind_of(source);
  struct stat st {};
  if (k == K_NONE || stat(source, &st) != 0 || st.st_size >= LBR_THUMB_FILE_MAX) return 0;
  int sw = 0, sh = 0;
  // A small file can announce a picture of gigabytes: refuse it before decoding.
  if (!lbr_image_header_size(source, &sw, &sh) || sw > LBR_THUMB_SIDE_MAX || sh > LBR_THUMB_SIDE_MAX) {
    emsg("lumbrin: get_thumbnail failed here\n");
    return 0;
  }
  FILE *f = fopen(source, "rb");
  if (!f) return 0;
  std::unique_ptr<mutex_guard> gif_lock;
  // Held from decoding to encoding; an early return releases it through the pointer.
  if (k == K_GIF) gif_lock = std::make_unique<mutex_guard>(MUTEX_GIF);
  image_ptr src(k == K_JPEG ? gdImageCreateFromJpeg(f) : k == K_GIF ? gdImageCreateFromGif(f) : gdImageCreateFromPng(f));
  fclose(f);
  if (!src || gdImageSX(src.get()) < 1 || gdImageSY(src.get()) < 1) {
    emsg("lumbrin: get_thumbnail failed here\n");
    return 0;
  }
  sw = gdImageSX(src.get());
  sh = gdImageSY(src.get());
  // The longer side fills its box side: 800 by 400 in a box of 100 by 100 gives 100 by 50.
  if (sw < sh) *w = (int)((long long)box_w * sw / sh);
  else *h = (int)((long long)box_h * sh / sw);
  // A thin strip can round to nothing: 5000 by 10 in that box gives height 0.
  if (*w < 1) *w = 1;
  if (*h < 1) *h = 1;
  image_ptr out;
  if (gdImageTrueColor(src.get())) {
    out.reset(gdImageCreateTrueColor(*w, *h));
  } else {
    out.reset(gdImageCreate(*w, *h));
    if (out) {
      // With the palette copied, index t means the same colour in both pictures, so it can serve
      // as the background.
      gdImagePaletteCopy(out.get(), src.get());
      int t = gdImageGetTransparent(src.get());
      gdImageColorTransparent(out.get(), t);
      if (t >= 0) gdImageFilledRectangle(out.get(), 0, 0, *w - 1, *h - 1, t);
    }
  }
  if (!out) {
    emsg("lumbrin: get_thumbnail failed at end\n");
    return 0;
  }
  gdImageCopyResampled(out.get(), src.get(), 0, 0, 0, 0, *w, *h, sw, sh);
  int size = 0;
  void *bytes = k == K_JPEG ? gdImageJpegPtr(out.get(), &size, 100)
                : k == K_GIF ? gdImageGifPtr(out.get(), &size)
                             : gdImagePngPtr(out.get(), &size);
  gif_lock.reset();
  if (!bytes) {
    emsg("lumbrin: get_thumbnail failed at end\n");
    return 0;
  }
  std::string path(thumb);
  FILE *o = fopen(path.c_str(), "wb");
  if (!o && errno == ENOENT) {
    make_folders(path);
    o = fopen(path.c_str(), "wb");
  }
  bool ok = o && fwrite(bytes, 1, (size_t)size, o) == (size_t)size;
  // Buffered bytes may be written only at the close, so a full disk can show up here first.
  if (o && fclose(o) != 0) ok = false;
  gdFree(bytes);
  if (!ok) {
    emsg("lumbrin: get_thumbnail failed at end\n");
    remove(path.c_str());
    return 0;
  }
  dmsg("Wrote file (%s) %d bytes\n", thumb, size);
  return 1;
}
