// The web reader's images view and article page against what they cost without the reader, on
// the built zarvonews in a home of its own.
// - Images view: groups of 15 articles, each a MIME post of one JPEG (about 1 MB a group). The
//   first view of a group fetches, takes apart and thumbnails every article; a second view finds
//   them all in the group's index and only lists them. Goal: the second >= 10x faster.
// - Article page: a text article's page, N connections (8) each asking one after another, against
//   GROUP and ARTICLE of the same article over NNTP on a new connection each time (the reader's
//   own link does the same). Goal: >= 0.3x.
// - Thumbnail: a 1 MB photo-like JPEG made into a 140x140 thumbnail by the reader's thumbnail
//   maker against ImageMagick's `convert -thumbnail 140x140` (skipped without /usr/bin/convert).
//   Goal: >= 0.5x convert's speed.
//   bench_lumbrin_images [seconds] [connections]
#include <gd.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <random>

#include "bench/web_bench_util.h"
#include "news/web/lumbrin_thumb.h"
#include "runtime/decode.h"

namespace {

using namespace web_bench;
using clock_type = std::chrono::steady_clock;

const int k_pictures = 15;
const int k_first_views = 3;

// A noisy JPEG (noise keeps it from shrinking) of about bytes.
std::string noisy_jpeg(size_t bytes, unsigned seed) {
  std::mt19937 rnd(seed);
  for (int side = 120;; side += 10) {
    gdImagePtr im = gdImageCreateTrueColor(side * 4 / 3, side);
    for (int y = 0; y < gdImageSY(im); y++)
      for (int x = 0; x < gdImageSX(im); x++) gdImageSetPixel(im, x, y, (int)(rnd() & 0xFFFFFF));
    int size = 0;
    void *data = gdImageJpegPtr(im, &size, 80);
    std::string out((const char *)data, (size_t)size);
    gdFree(data);
    gdImageDestroy(im);
    if (out.size() >= bytes) return out;
  }
}

// A photo-like JPEG of about bytes: smooth colour with a little grain, so its size comes from
// its points as a camera's picture's does, not from noise.
std::string photo_jpeg(size_t bytes) {
  std::mt19937 rnd(7);
  for (int side = 600;; side += 100) {
    gdImagePtr im = gdImageCreateTrueColor(side * 4 / 3, side);
    for (int y = 0; y < gdImageSY(im); y++)
      for (int x = 0; x < gdImageSX(im); x++) {
        int r = (x * 255 / gdImageSX(im)) ^ (int)(rnd() & 15), g = (y * 255 / side) ^ (int)(rnd() & 15);
        gdImageSetPixel(im, x, y, gdTrueColor(r, g, ((x + y) / 3) & 255));
      }
    int size = 0;
    void *data = gdImageJpegPtr(im, &size, 85);
    std::string out((const char *)data, (size_t)size);
    gdFree(data);
    gdImageDestroy(im);
    if (out.size() >= bytes) return out;
  }
}

std::string mime_picture(const std::string &group, const std::string &name, const std::string &jpeg) {
  std::string text = "From: bench@bench.test\r\nNewsgroups: " + group + "\r\nSubject: Picture " + name +
                     "\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"B\"\r\n\r\n--B\r\n"
                     "Content-Type: text/plain\r\n\r\nA picture.\r\n--B\r\nContent-Type: image/jpeg; name=\"" +
                     name + "\"\r\nContent-Transfer-Encoding: base64\r\n\r\n";
  char line[80];
  for (size_t at = 0; at < jpeg.size(); at += 57) {
    int n = decode_base64_put((const unsigned char *)jpeg.data() + at, (int)std::min<size_t>(57, jpeg.size() - at), line);
    text.append(line, (size_t)n);
    text += "\r\n";
  }
  return text + "--B--\r\n";
}

// prefix, the number, suffix (GCC 12 at -O3 warns falsely on a literal plus a temporary string).
std::string numbered(const char *prefix, long n, const char *suffix = "") {
  char text[200];
  snprintf(text, sizeof text, "%s%ld%s", prefix, n, suffix);
  return text;
}

double seconds_of(const std::function<void()> &f) {
  auto t0 = clock_type::now();
  f();
  return std::chrono::duration<double>(clock_type::now() - t0).count();
}

// Medians over rounds of the thumbnail maker and of convert on the same file, in ms; convert's is
// 0 when it is not installed.
void thumbnail_times(const std::string &dir, double *ours_ms, double *convert_ms, size_t *source_bytes) {
  const int rounds = 9;
  std::string source = dir + "/photo.jpg", out = dir + "/photo.th.jpg", convert_out = dir + "/photo.im.jpg";
  std::string jpeg = photo_jpeg(1000000);
  *source_bytes = jpeg.size();
  if (FILE *f = fopen(source.c_str(), "wb")) {
    fwrite(jpeg.data(), 1, jpeg.size(), f);
    fclose(f);
  }
  std::vector<double> ours, theirs;
  for (int i = 0; i < rounds; i++) {
    int w = 0, h = 0;
    ours.push_back(seconds_of([&] { get_thumbnail(source.c_str(), 140, 140, &w, &h, out.c_str()); }));
  }
  if (access("/usr/bin/convert", X_OK) == 0) {
    for (int i = 0; i < rounds; i++) {
      const char *argv[] = {"convert", source.c_str(), "-thumbnail", "140x140", convert_out.c_str(), nullptr};
      theirs.push_back(seconds_of([&] {
        pid_t pid = 0;
        if (posix_spawn(&pid, "/usr/bin/convert", nullptr, nullptr, (char *const *)argv, environ) == 0)
          waitpid(pid, nullptr, 0);
      }));
    }
  }
  std::sort(ours.begin(), ours.end());
  std::sort(theirs.begin(), theirs.end());
  *ours_ms = ours[rounds / 2] * 1000;
  *convert_ms = theirs.empty() ? 0 : theirs[rounds / 2] * 1000;
}

}  // namespace

int main(int argc, char **argv) {
  double seconds = argc > 1 ? atof(argv[1]) : 5;
  int connections = argc > 2 ? atoi(argv[2]) : 8;
  reader_server s;
  if (!s.start()) return 1;
  auto fail = [&](const std::string &why) {
    fprintf(stderr, "%s\n", why.c_str());
    s.stop();
    return 1;
  };
  const std::string cookie = "Cookie: lumbrin=00000000000000bf_cookie\r\n";
  auto request = [&](const std::string &query) {
    return "GET /lumbrin?" + query + " HTTP/1.0\r\nHost: 127.0.0.1\r\n" + cookie + "\r\n";
  };

  // ---- Images view ----
  size_t group_bytes = 0;
  for (int g = 0; g < k_first_views; g++) {
    std::string group = numbered("bench.pics", g);
    if (!s.newgroup(group)) return fail(group);
    for (int i = 0; i < k_pictures; i++) {
      std::string jpeg = noisy_jpeg(1000000 / k_pictures, (unsigned)(g * 100 + i));
      if (g == 0) group_bytes += jpeg.size();
      if (!s.post(mime_picture(group, numbered("p", i, ".jpg"), jpeg))) return fail("post picture");
    }
  }
  // The reader answers once the listener is up.
  zn_test::wait_until([&] { return fetch(s.web, request("cmd=index")).find("200 OK") != std::string::npos; },
                      std::chrono::seconds(60));
  std::vector<double> first, second;
  std::string page;
  for (int g = 0; g < k_first_views; g++) {
    std::string view = request(numbered("cmd=images&group=bench.pics", g));
    first.push_back(seconds_of([&] { page = fetch(s.web, view); }));
    if (count(page, "cmd=thumb&amp;") != k_pictures) return fail("first view: " + page.substr(0, 2000));
  }
  std::string view = request("cmd=images&group=bench.pics0");
  for (int i = 0; i < 30; i++) {
    second.push_back(seconds_of([&] { page = fetch(s.web, view); }));
    if (count(page, "cmd=thumb&amp;") != k_pictures) return fail("second view: " + page.substr(0, 2000));
  }
  std::sort(first.begin(), first.end());
  std::sort(second.begin(), second.end());
  double first_ms = first[first.size() / 2] * 1000, second_ms = second[second.size() / 2] * 1000;

  // ---- Article page ----
  if (!s.newgroup("bench.text")) return fail("newgroup bench.text");
  std::string body;
  for (int i = 0; body.size() < 3000; i++)
    body += numbered("Line ", i, " of an ordinary article with a link http://example.test/") + numbered("", i, "\r\n");
  if (!s.post("From: Bench <bench@bench.test>\r\nNewsgroups: bench.text\r\nSubject: An ordinary article\r\n\r\n" + body))
    return fail("post text");
  std::string group = nntp_talk(s.nntp, {"GROUP bench.text\r\n"});
  int n = 0, low = 0, high = 0;
  if (sscanf(group.c_str(), "211 %d %d %d", &n, &low, &high) != 3) return fail("group: " + group);
  const std::string item = request(numbered("cmd=body&group=bench.text&item=", high));
  const std::vector<std::string> direct = {"GROUP bench.text\r\n", numbered("ARTICLE ", high, "\r\n")};
  std::string item_page = fetch(s.web, item), article = nntp_talk(s.nntp, direct, true);
  if (item_page.find("ordinary article") == std::string::npos) return fail("item: " + item_page.substr(0, 1000));
  if (article.find("Line 3 of") == std::string::npos) return fail("article: " + article.substr(0, 400));
  auto item_one = [&] { return fetch(s.web, item).find("Line 3 of") != std::string::npos; };
  auto direct_one = [&] { return nntp_talk(s.nntp, direct, true).find("Line 3 of") != std::string::npos; };
  load(item_one, connections, 1);  // warm
  result d = load(direct_one, connections, seconds);
  result p = load(item_one, connections, seconds);

  double ours_ms = 0, convert_ms = 0;
  size_t photo_bytes = 0;
  thumbnail_times(s.home, &ours_ms, &convert_ms, &photo_bytes);

  double load1 = 0;
  if (FILE *f = fopen("/proc/loadavg", "r")) {
    if (fscanf(f, "%lf", &load1) != 1) load1 = 0;
    fclose(f);
  }
  printf("images view: %d pictures, %zu bytes of JPEG a group, %d first views, 30 second views (medians)\n", k_pictures,
         group_bytes, k_first_views);
  printf("  first view   : %8.1f ms\n", first_ms);
  printf("  second view  : %8.2f ms  speed-up %.1fx (goal 10x)\n", second_ms, first_ms / second_ms);
  printf("article page: %d connections, %.0f s each, page %zu bytes, article %zu bytes\n", connections, seconds,
         item_page.size(), article.size());
  printf("  GROUP+ARTICLE direct : %8.0f /s\n", d.rate());
  printf("  article page         : %8.0f /s  ratio %.2f (goal 0.30)\n", p.rate(), p.rate() / d.rate());
  if (d.short_answers + p.short_answers) printf("  short answers: %ld direct, %ld page\n", d.short_answers, p.short_answers);
  printf("thumbnail 140x140 of a %zu-byte JPEG (medians of 9)\n", photo_bytes);
  printf("  thumbnail maker      : %8.1f ms\n", ours_ms);
  if (convert_ms > 0)
    printf("  convert -thumbnail   : %8.1f ms  speed %.2fx convert's (goal 0.5)\n", convert_ms, convert_ms / ours_ms);
  else
    printf("  convert -thumbnail   : not installed (Debian's imagemagick)\n");
  printf("load average at the end: %.1f\n", load1);
  s.stop();
  bool thumb_ok = convert_ms == 0 || convert_ms / ours_ms >= 0.5;
  return first_ms / second_ms >= 10 && p.rate() / d.rate() >= 0.3 && thumb_ok ? 0 : 2;
}
