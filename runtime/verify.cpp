// Verification codes: a table of random public ids with secret five-digit codes, and PNG pictures
// of the codes drawn from a font sheet ("verify_fonts.png") or with libgd's built-in font.
#include "runtime/verify.h"

#include <gd.h>
#include <gdfontg.h>
#include <math.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <stdio.h>
#include <string.h>

#include "runtime/dfopen.h"
#include "runtime/dmalloc.h"
#include "runtime/emsg.h"
#include "runtime/lib_hash.h"
#include "runtime/lib_text.h"
#include "runtime/lib_url.h"
#include "runtime/mutex.h"
#include "runtime/thread.h"

namespace {

const char k_font_file[] = "verify_fonts.png";
// The first pixel line of each sheet row marks where the glyphs lie; the 44 lines below it are the
// glyphs themselves.
enum { k_row_height = 45, k_glyph_height = 44, k_wait_ms = 60000 };

// Guards the table and the loading of the font sheet.
th_mutex *g_mutex = nullptr;
// Each entry sits in two lists at once: its bucket's chain through next, and the add order through
// older and newer. Both must change together, along with g_count.
verify_entry *g_buckets[VERIFY_BUCKETS];
verify_entry *g_newest = nullptr;  // add order
verify_entry *g_oldest = nullptr;
int g_count = 0;
int g_force_old = 0;
int g_overlap = 0;
verify_now_fn g_now_fn = nullptr;

// The font sheet, loaded once.
gdImagePtr g_sheet = nullptr;
int g_rows = 0;
int *g_glyphs = nullptr;  // per row, per digit: start and end-plus-one x

time_t now_time(void) { return g_now_fn ? g_now_fn() : time(nullptr); }

void table_take(const char *file, int line) { th_mutex_wait_or_die(g_mutex, k_wait_ms, file, line); }
void table_release(void) { th_mutex_release(g_mutex); }

int bucket_of(const char *id) { return lib_hash_str(id, VERIFY_BUCKETS); }

// The entry owns its id and code, so they go with it.
void free_entry(verify_entry *e) {
  DFREE(e->id);
  DFREE(e->code);
  DFREE(e);
}

// Takes the entry out of its bucket and the add order, and frees it. Table lock held.
void remove_entry(verify_entry *e) {
  // link points at the pointer that leads to the entry, so the head of a bucket needs no case of
  // its own. The id is needed to find the bucket, so the entry is freed last.
  verify_entry **link = &g_buckets[bucket_of(e->id)];
  while (*link && *link != e) link = &(*link)->next;
  if (*link) *link = e->next;
  if (e->newer)
    e->newer->older = e->older;
  else if (g_newest == e)
    g_newest = e->older;
  if (e->older)
    e->older->newer = e->newer;
  else if (g_oldest == e)
    g_oldest = e->newer;
  g_count--;
  free_entry(e);
}

// An entry exactly VERIFY_LIFETIME seconds old is still valid.
int expired(const verify_entry *e, time_t now) { return (long long)now - e->created > VERIFY_LIFETIME; }

// Call with the table lock held; the entry may be freed by another thread once the lock is
// released.
verify_entry *find_entry(const char *id) {
  if (!id) return nullptr;
  for (verify_entry *e = g_buckets[bucket_of(id)]; e; e = e->next)
    if (strcmp(e->id, id) == 0) return e;
  return nullptr;
}

// Codes are added in time order, so the expired ones sit at the old end.
void drop_expired(time_t now) {
  while (g_oldest && expired(g_oldest, now)) remove_entry(g_oldest);
}

// n counts numbers, not bytes. On 0 the contents of out must not be used.
int secure_numbers(unsigned *out, int n) {
  return RAND_bytes(reinterpret_cast<unsigned char *>(out), (int)(sizeof(unsigned) * n)) == 1;
}

// A pseudo-random integer from low up to, not including, high.
int verify_rand(int low, int high) {
  // Widened first, since high - low can overflow an int.
  long long width = (long long)high - low;
  if (width <= 0) return low;
  long long sum = 0, weight = 1;
  for (int step = 0; step < 4; step++) {
    long long r = lib_rand();
    // Wide ranges are built from base-10000 digits, lowest first. For width 3141592 the first step
    // adds r % 10000 and leaves width 314; the second adds 10000 * (r % 314), so the largest
    // result is 9999 + 3130000 = 3139999, still below high.
    if (width <= 10000) return (int)(low + sum + weight * (r % width));
    sum += weight * (r % 10000);
    weight *= 10000;
    width /= 10000;
  }
  return (int)(low + sum);
}

// Gives 0 for anything that is not a digit. A zero c is caught first, because strchr would find
// the terminator and yield 10, past the glyph table's ten digits.
int verify_digit(int c) {
  const char *digits = "0123456789";
  const char *p = c ? strchr(digits, c) : nullptr;
  return p ? (int)(p - digits) : 0;
}

// A wave with a period of 60: it climbs over 0 to 10, stays high to 30, falls until 40 and then
// stays low. Callers pass offsets 0, 20 and 40 for red, green and blue. Phase 5 between 27 and 135
// gives 81, 135 and 27. It wraps only once, and a v still above 60 after that gives low.
int verify_wave(int phase, int offset, int low, int high) {
  int v = phase + offset;
  if (v < 0) v += 60;
  if (v > 60) v -= 60;
  if (v < 10) return low + (high - low) * v / 10;
  if (v < 30) return high;
  if (v < 40) return low + (high - low) * (40 - v) / 10;
  return low;
}

// In gd, alpha runs from 0 for opaque to 127 for transparent.
int alpha_at(gdImagePtr im, int x, int y) { return gdImageAlpha(im, gdImageGetPixel(im, x, y)); }

// Loads the font sheet and its glyph table. Table lock held. 1 when loaded.
int load_sheet(void) {
  FILE *f = DFOPEN(k_font_file, "rb");
  if (!f) return 0;
  gdImagePtr im = gdImageCreateFromPng(f);
  DFCLOSE(f);
  if (!im) return 0;
  // The sheet needs one pixel line beyond its last row: 451 lines make ten rows, 450 only nine.
  int rows = (gdImageSY(im) - 1) / k_row_height;
  // Ten digits with two numbers each. The zeroed memory gives a digit that is not found in the
  // sheet a width of 0.
  int *glyphs = rows > 0 ? (int *)DCALLOC(rows * 20, sizeof(int)) : nullptr;
  if (!glyphs) {
    gdImageDestroy(im);
    return 0;
  }
  gdImageAlphaBlending(im, 1);
  for (int c = 0; c < rows; c++) {
    // Along the marker line each unbroken run of non-transparent pixels spans one glyph, and the
    // runs stand for 0 to 9 from left to right.
    int y = c * k_row_height, digit = 0, x = 0, w = gdImageSX(im);
    while (x < w && digit < 10) {
      while (x < w && alpha_at(im, x, y) == gdAlphaTransparent) x++;
      if (x >= w) break;
      int start = x;
      while (x < w && alpha_at(im, x, y) != gdAlphaTransparent) x++;
      // The end is exclusive, so end - start is the width. Digit 3 of row 1 is at indexes 26 and
      // 27.
      glyphs[(c * 10 + digit) * 2] = start;
      glyphs[(c * 10 + digit) * 2 + 1] = x;
      digit++;
    }
  }
  // The globals are set only once everything has succeeded, so after a failure g_sheet stays null
  // and the next verify_image tries again.
  g_sheet = im;
  g_rows = rows;
  g_glyphs = glyphs;
  return 1;
}

// The returned memory belongs to gd and must be released through verify_free_png.
void *encode(gdImagePtr im, int *size) {
  int n = 0;
  void *png = gdImagePngPtr(im, &n);
  *size = png ? n : 0;
  return png;
}

int old_style(const char *code, void **png, int *size) {
  gdImagePtr im = gdImageCreate(64, 28);
  if (!im) return 0;
  // In a palette image the first colour allocated fills the background.
  int background = gdImageColorAllocate(im, 245, 245, 245);
  gdImageColorAllocate(im, 194, 194, 194);
  gdImageColorAllocate(im, 100, 100, 100);
  gdImageColorTransparent(im, background);
  gdImageInterlace(im, 1);
  int phase = lib_rand() % 60;
  int n = (int)strlen(code);
  // Characters are placed 10 pixels apart from x = 10, so a sixth would run past the 64-pixel
  // width.
  if (n > 5) n = 5;
  for (int i = 0; i < n; i++) {
    // The phase steps back by 5 for each line and forward again for each digit, so it ends where
    // it began. It can go below zero, which verify_wave wraps. The lines are drawn first and in
    // paler colours, so the digits stay readable on top.
    phase -= 5;
    int c = gdImageColorAllocate(im, verify_wave(phase, 0, 177, 226), verify_wave(phase, 20, 177, 226),
                                 verify_wave(phase, 40, 177, 226));
    int y1 = lib_rand() % 28;
    int y2 = lib_rand() % 28;
    gdImageLine(im, 0, y1, 64, y2, c);
  }
  gdFontPtr font = gdFontGetGiant();
  for (int i = 0; i < n; i++) {
    phase += 5;
    int c = gdImageColorAllocate(im, verify_wave(phase, 0, 27, 135), verify_wave(phase, 20, 27, 135),
                                 verify_wave(phase, 40, 27, 135));
    gdImageChar(im, font, 10 * i + 10, 9, (unsigned char)code[i], c);
  }
  *png = encode(im, size);
  gdImageDestroy(im);
  return 1;
}

// One channel is enough, as the drawing code treats the canvas as grey: 255 is bare and 0 is full
// ink.
int blue_at(gdImagePtr im, int x, int y) { return gdTrueColorGetBlue(gdImageGetTrueColorPixel(im, x, y)); }

// Smallest shift that brings the glyph up against the ink already on the canvas.
int overlap_gap(gdImagePtr canvas, int row, int start, int end, int x, int f) {
  int best = -1;
  for (int line = 7; line <= 24; line++) {
    int sy = row * k_row_height + line;
    int col = start - 1 < 0 ? 0 : start - 1;
    while (col <= end && alpha_at(g_sheet, col, sy) == gdAlphaTransparent) col++;
    if (col > end) continue;
    // Where this ink would land on the canvas without a shift.
    int r = x + (col - start);
    int cy = line + f;
    if (cy > 60) continue;
    int sheet_alpha = alpha_at(g_sheet, col, sy);
    int from = r < 119 ? r : 119, to = r - 11 < 0 ? 0 : r - 11;
    for (int l = from; l >= to; l--) {
      // Both pixels must be dark enough together: fully opaque sheet ink accepts a canvas level up
      // to 189, while alpha 100 accepts only up to 89.
      if (sheet_alpha + blue_at(canvas, l, cy) <= 189) {
        // With r = 40 and canvas ink at 36 the shift is 3, which puts the glyph's ink at 37, right
        // beside it.
        int candidate = r - l - 1;
        if (best < 0 || candidate < best) best = candidate;
        break;
      }
    }
  }
  // No ink was within reach on the lines checked, so a shift of 4 or 5 is used.
  return best >= 0 ? best : verify_rand(4, 6);
}

int new_style(const char *code, void **png, int *size) {
  int row = verify_rand(0, g_rows - 1);
  gdImagePtr canvas = gdImageCreateTrueColor(120, 60);
  gdImagePtr out = gdImageCreateTrueColor(120, 60);
  if (!canvas || !out) {
    if (canvas) gdImageDestroy(canvas);
    if (out) gdImageDestroy(out);
    return 0;
  }
  gdImageAlphaBlending(canvas, 1);
  int white = gdTrueColor(255, 255, 255);
  gdImageFilledRectangle(canvas, 0, 0, 119, 59, white);
  int x = 1;
  for (int i = 0; code[i]; i++) {
    int d = verify_digit((unsigned char)code[i]);
    int start = g_glyphs[(row * 10 + d) * 2], end = g_glyphs[(row * 10 + d) * 2 + 1];
    int f = verify_rand(-5, 5) + (60 - 45) / 2 + 2;
    int h = 0;
    // A positive h pulls the glyph left towards the previous one, a negative one widens the gap.
    // The first glyph has no neighbour and is not shifted.
    if (i > 0) h = g_overlap ? overlap_gap(canvas, row, start, end, x, f) : verify_rand(-3, 5);
    // The + 1 skips the marker line of the sheet row.
    gdImageCopy(canvas, g_sheet, x - h, f, start, row * k_row_height + 1, end - start, k_glyph_height);
    x += (end - start) - h;
  }
  int text_width = x;
  // The picture is bent by sine waves: 0.075 to 0.12 radians per pixel make waves about 52 to 84
  // pixels long, and the phases below cover nearly a full turn. Two sines are added, so ax, at
  // most about 3.8, moves a pixel by up to about 7.6.
  double kx1 = verify_rand(750000, 1200000) / 10000000.0, kx2 = verify_rand(750000, 1200000) / 10000000.0;
  double ky1 = verify_rand(750000, 1200000) / 10000000.0, ky2 = verify_rand(750000, 1200000) / 10000000.0;
  double qx1 = verify_rand(0, 3141592) / 500000.0, qy1 = verify_rand(0, 3141592) / 500000.0;
  double qx2 = verify_rand(0, 3141592) / 500000.0, qy2 = verify_rand(0, 3141592) / 500000.0;
  double ax = verify_rand(330, 420) / 110.0, ay = verify_rand(330, 450) / 110.0;
  int r0 = verify_rand(0, 100), g0 = verify_rand(0, 100), b0 = verify_rand(0, 100);
  gdImageAlphaBlending(out, 1);
  for (int px = 0; px < 120; px++) {
    // The colour moves one step every three columns, so it drifts across the text.
    int ir = verify_wave(r0 + px / 3, 0, 27, 135), ig = verify_wave(g0 + px / 3, 20, 27, 135),
        ib = verify_wave(b0 + px / 3, 40, 27, 135);
    for (int py = 0; py < 60; py++) {
      // Works backwards from each output pixel to its place on the canvas, so the bending leaves
      // no holes. The last terms centre the text: column 60 reads from about text_width / 2.
      double sx = (sin(px * kx1 + qx1) + sin(py * ky1 + qy1)) * ax + px - 60 + text_width / 2 + 1;
      double sy = (sin(px * kx2 + qx2) + sin(py * ky2 + qy2)) * ay + py;
      int c00 = 255, c10 = 255, c01 = 255, c11 = 255;
      double dx = 0, dy = 0;
      // The limits stop one short of the canvas size because the right and lower neighbours are
      // read too. Points outside keep the value 255 and come out white.
      if (sx >= 0 && sx < 119 && sy >= 0 && sy < 59) {
        int fx = (int)floor(sx), fy = (int)floor(sy);
        dx = sx - fx;
        dy = sy - fy;
        c00 = blue_at(canvas, fx, fy);
        c10 = blue_at(canvas, fx + 1, fy);
        c01 = blue_at(canvas, fx, fy + 1);
        c11 = blue_at(canvas, fx + 1, fy + 1);
      }
      int colour;
      if (c00 == 0 && c10 == 0 && c01 == 0 && c11 == 0) {
        colour = gdTrueColor(ir, ig, ib);
      } else if (c00 == 255 && c10 == 255 && c01 == 255 && c11 == 255) {
        colour = white;
      } else {
        // Weights the four neighbours by nearness, then uses the result to mix white with the wave
        // colour. Half ink and half white gives a = 0.5, so a red of 135 becomes 127.5 + 67.5 =
        // 195.
        double v = c00 * (1 - dx) * (1 - dy) + c10 * dx * (1 - dy) + c01 * (1 - dx) * dy + c11 * dx * dy;
        if (v > 255) v = 255;
        double a = v / 255;
        colour = gdTrueColor((int)(a * 255 + (1 - a) * ir), (int)(a * 255 + (1 - a) * ig), (int)(a * 255 + (1 - a) * ib));
      }
      gdImageSetPixel(out, px, py, colour);
    }
  }
  *png = encode(out, size);
  gdImageDestroy(canvas);
  gdImageDestroy(out);
  return 1;
}

}  // namespace

// Returns the previous function so that the caller can put it back; null selects the system clock.
verify_now_fn verify_set_now_fn(verify_now_fn fn) {
  verify_now_fn old = g_now_fn;
  g_now_fn = fn;
  return old;
}

// Must run before the calls that take the table lock. Calling it again keeps the existing mutex.
int verify_init(void) {
  if (!g_mutex) g_mutex = TH_MUTEX_NEW("mutex_init");
  return 1;
}

// Only builds the entry; it cannot be looked up until verify_add takes it. Returns null if random
// numbers or memory cannot be had.
verify_entry *verify_new(void) {
  unsigned r[10];
  if (!secure_numbers(r, 10)) return nullptr;
  verify_entry *e = (verify_entry *)DCALLOC(1, sizeof(verify_entry));
  if (!e) return nullptr;
  char id[40], code[20];
  // Two letters and six digits on each side of the dash, 17 characters in all, such as
  // "ab012345-cd678901".
  lib_snprintf(id, sizeof id, "%c%c%03u%03u-%c%c%03u%03u", 'a' + (int)(r[0] % 26), 'a' + (int)(r[1] % 26),
               r[2] % 1000, r[3] % 1000, 'a' + (int)(r[4] % 26), 'a' + (int)(r[5] % 26), r[6] % 1000, r[7] % 1000);
  // The first digit is 1 to 9 and the rest is zero-padded, so the code always has five digits: 4
  // and 27 give "50027".
  lib_snprintf(code, sizeof code, "%01u%04u", r[8] % 9 + 1, r[9] % 10000);
  // r still holds the numbers behind the code. OPENSSL_cleanse is used because a plain memset of a
  // buffer that is not read again may be optimized away.
  OPENSSL_cleanse(r, sizeof r);
  e->created = (int)now_time();
  e->id = DSTRDUP(id);
  e->code = DSTRDUP(code);
  OPENSSL_cleanse(code, sizeof code);
  if (!e->id || !e->code) {
    if (e->id) DFREE(e->id);
    if (e->code) DFREE(e->code);
    DFREE(e);
    return nullptr;
  }
  return e;
}

// On 1 the table owns e and frees it on removal, possibly from another thread, so the caller
// should no longer use the pointer. On 0 it stays with the caller.
int verify_add(verify_entry *e) {
  if (!e || !e->id) return 0;
  mutex_guard lock(table_take, table_release);
  // Expired entries go first; live ones are dropped, oldest first, only if the table is still
  // full.
  drop_expired(now_time());
  while (g_count >= VERIFY_MAX_ENTRIES && g_oldest) remove_entry(g_oldest);
  int b = bucket_of(e->id);
  e->next = g_buckets[b];
  g_buckets[b] = e;
  e->older = g_newest;
  e->newer = nullptr;
  if (g_newest) g_newest->newer = e;
  g_newest = e;
  if (!g_oldest) g_oldest = e;
  g_count++;
  return 1;
}

// Reading a code does not use it up, unlike verify_check. The copy limit is 999, so buf must be
// sized for that.
int verify_code(const char *id, char *buf) {
  mutex_guard lock(table_take, table_release);
  verify_entry *e = find_entry(id);
  if (e && expired(e, now_time())) {
    remove_entry(e);
    e = nullptr;
  }
  if (!e) {
    if (buf) lib_ncpy(buf, "NONE", 999);
    return 0;
  }
  if (buf) lib_ncpy(buf, e->code, 999);
  return 1;
}

// An id is good for one try: a right, wrong, missing or late answer all remove the entry.
int verify_check(const char *id, const char *answer) {
  mutex_guard lock(table_take, table_release);
  verify_entry *e = find_entry(id);
  if (!e) return 0;
  int ok = 0;
  if (!expired(e, now_time()) && answer) {
    size_t n = strlen(e->code);
    // The lengths are compared first because CRYPTO_memcmp reads n bytes from both texts. Its
    // running time does not depend on where they differ.
    ok = strlen(answer) == n && CRYPTO_memcmp(answer, e->code, n) == 0;
  }
  remove_entry(e);
  return ok;
}

int verify_purge(void) {
  mutex_guard lock(table_take, table_release);
  time_t now = now_time();
  // Checks the whole list instead of stopping at the first live entry, so entries left out of time
  // order by a clock change are found too. The newer link is read before e may be freed.
  for (verify_entry *e = g_oldest; e;) {
    verify_entry *newer = e->newer;
    if (expired(e, now)) remove_entry(e);
    e = newer;
  }
  return 1;
}

int verify_clear(void) {
  mutex_guard lock(table_take, table_release);
  while (g_oldest) remove_entry(g_oldest);
  return 1;
}

// With force_old_style set the font sheet is not used at all; overlap selects overlap_gap instead
// of random spacing.
int verify_settings(int force_old_style, int overlap) {
  g_force_old = force_old_style;
  g_overlap = overlap;
  return 1;
}

void verify_free_png(void *png) {
  if (png) gdFree(png);
}

// A 1 does not promise a picture: if drawing or encoding fails, *png stays null and *size 0, so
// callers need to test *png.
int verify_image(const char *code, void **png, int *size) {
  if (!png || !size) return 0;
  *png = nullptr;
  *size = 0;
  if (!code) code = "";
  if (!g_force_old) {
    imsg("generating new style verification image");
    // The lock covers only the loading. The sheet and glyph table are not changed once loaded, so
    // several threads can draw from them at once.
    int loaded;
    {
      mutex_guard lock(table_take, table_release);
      if (!g_sheet) load_sheet();
      loaded = g_sheet != nullptr;
    }
    if (loaded) {
      if (new_style(code, png, size)) return 1;
    } else {
      emsg("verify: cannot open image files (%s)", k_font_file);
    }
    emsg("new verify function failed, trying old style verification image instead");
    imsg("generating old style verification image");
  }
  old_style(code, png, size);
  return 1;
}
