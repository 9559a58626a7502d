// PNG bar charts of a performance value store: bars and peaks, frame, dotted grid with value
// labels, time ticks and marks that suit the scale, time stamp and unit label.
#include "runtime/mlog_graph.h"

#include <gd.h>
#include <gdfonts.h>
#include <math.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <initializer_list>

#include "runtime/dfopen.h"
#include "runtime/dmalloc.h"
#include "runtime/emsg.h"
#include "runtime/lib_file.h"
#include "runtime/lib_text.h"

const perflog_unit perflog_units[] = {
    {"filler", 1}, {"s", 1},          {"min", 60},         {"hr", 3600},
    {"day", 86400}, {"week", 604800}, {"month", 2592000}, {nullptr, 0},
};

namespace {

const char *const k_prefix[] = {"", "k", "M", "G", "T"};

struct rgb {
  int r, g, b;
};

rgb parse_colour(const char *text) {
  unsigned r = 0, g = 0, b = 0;
  if (sscanf(text, "#%2x%2x%2x", &r, &g, &b) != 3) r = g = b = 0;
  return {(int)r, (int)g, (int)b};
}

// An index outside the table reads as seconds.
const perflog_unit &unit_of(int index) {
  int n = 0;
  while (perflog_units[n].name) n++;
  if (index < 0 || index >= n) index = 1;
  return perflog_units[index];
}

gdImagePtr make_brush(const char *colour) {
  gdImagePtr b = gdImageCreate(1, 2);
  if (!b) return nullptr;
  rgb c = parse_colour(colour);
  int ink = gdImageColorAllocate(b, c.r, c.g, c.b);
  gdImageLine(b, 0, 0, 0, 1, ink);
  return b;
}

struct plot {
  gdImagePtr im;
  int n;
  double xs, ys, base;
  int reversed;
  double x(double o) const { return reversed ? 81 + n * xs - o * xs : 81 + o * xs; }
  int xi(double o) const { return (int)x(o); }
  int yv(double rows_up) const { return (int)(base - rows_up * ys); }
};

void polyline(const plot &p, const perflog_point *pts, int which, gdImagePtr brush) {
  if (!brush) return;
  gdImageSetBrush(p.im, brush);
  for (int o = 0; o + 1 < p.n; o++) {
    const perflog_point &a = pts[o], &b = pts[o + 1];
    int va = which == 1 ? a.extra1 : which == 2 ? a.extra2 : a.extra3;
    int vb = which == 1 ? b.extra1 : which == 2 ? b.extra2 : b.extra3;
    gdImageLine(p.im, p.xi(o), p.yv(va), p.xi(o + 1), p.yv(vb), gdBrushed);
  }
}

// Tick, red mark and label of one column for the scale.
void time_marks(const struct tm &tm, int scale, int *tick, int *red, char *label, int size) {
  *tick = *red = 0;
  label[0] = 0;
  switch (scale) {
    case PERFLOG_HOUR:
      *tick = tm.tm_sec == 0 && tm.tm_min % 5 == 0;
      *red = *tick && tm.tm_min == 0;
      if (tm.tm_sec == 10 && tm.tm_min % 15 == 0) lib_snprintf(label, size, "%d:%.2d", tm.tm_hour, tm.tm_min);
      break;
    case PERFLOG_DAY:
      *tick = tm.tm_min < 5;
      *red = *tick && tm.tm_hour == 0;
      if (tm.tm_min < 5 && tm.tm_hour % 2 == 0) lib_snprintf(label, size, "%i", tm.tm_hour);
      break;
    case PERFLOG_WEEK:
      *tick = tm.tm_min < 30 && tm.tm_hour == 0;
      *red = *tick && tm.tm_wday == 1;
      if (tm.tm_min < 30 && tm.tm_hour == 12) strftime(label, size, "%a", &tm);
      break;
    case PERFLOG_MONTH:
      *tick = tm.tm_hour < 2 && tm.tm_wday == 1;
      *red = tm.tm_hour < 2 && tm.tm_mday == 1;
      if ((tm.tm_hour == 11 || tm.tm_hour == 12) && tm.tm_wday == 4) strftime(label, size, "Week %W", &tm);
      break;
    default:
      *tick = tm.tm_mday == 1;
      *red = *tick && tm.tm_yday == 0;
      if (tm.tm_mday == 15) strftime(label, size, "%b", &tm);
      break;
  }
}

}  // namespace

int perflog_graph_plain(const char *png_path, const graph_options *opt, perflog *log, int scale, int end, int unit_a,
                        int unit_b) {
  return perflog_graph_ex(png_path, opt, log, scale, end, unit_a, unit_b, 1.0);
}

int perflog_graph_ex(const char *png_path, const graph_options *opt, perflog *log, int scale, int end, int unit_a,
                     int unit_b, double factor) {
  if (!opt || !log || !png_path) return 0;
  if (scale < 0 || scale >= PERFLOG_SCALES) scale = perflog_get_scale();
  int n = opt->columns > 0 ? opt->columns : 1;
  int rows = opt->rows > 0 ? opt->rows : 1;
  if (factor == 0) factor = 1.0;
  perflog_point *pts = (perflog_point *)DCALLOC(n, sizeof(perflog_point));
  if (!pts) {
    emsg("perflog: graph failed to allocate memory (%s)\n", png_path);
    return 0;
  }
  int step = perflog_scales[scale].step;
  long long t0 = (long long)end / step * step;
  if (end < 0 && end % step) t0 -= step;
  if (scale == PERFLOG_HOUR) t0 -= step;
  double a_over_b = (double)unit_of(unit_a).seconds / unit_of(unit_b).seconds;

  // Top of the y axis in display units.
  double top = opt->fixed_top;
  if (opt->fixed_top == 0) {
    perflog_graph_points(log, (int)t0, scale, pts, n, 0, a_over_b / factor);
    int largest = 0;
    for (int i = 0; i < n; i++) {
      if (pts[i].value > largest) largest = pts[i].value;
      if (opt->show_peaks && pts[i].max > largest) largest = pts[i].max;
    }
    top = (int)(largest * 1.2);
  }
  double m = ceil(top / 4);
  if (m == 0) m = 1.0;
  int prefix = 0;
  while (m >= 1000 && prefix < 4) {
    m /= 1000;
    prefix++;
  }
  if (top < 500) top = 4 * (int)m;
  // Bucket values in rows: the top reaches the top of the plot.
  perflog_graph_points(log, (int)t0, scale, pts, n, 0, (top / rows) * a_over_b / factor);

  plot p;
  p.n = n;
  p.xs = opt->xscale;
  p.ys = opt->yscale;
  p.base = rows * p.ys + 14;
  p.reversed = (opt->flags & GRAPH_REVERSED) != 0;
  int width = (int)(n * p.xs + 100), height = (int)(rows * p.ys + 35);
  p.im = gdImageCreate(width > 0 ? width : 1, height > 0 ? height : 1);
  gdImagePtr brush1 = make_brush("#0000ff"), brush2 = make_brush("#ff00ff"), brush3 = make_brush("#000000");
  if (!p.im) {
    for (gdImagePtr b : {brush1, brush2, brush3})
      if (b) gdImageDestroy(b);
    DFREE(pts);
    emsg("perflog: graph failed to allocate memory (%s)\n", png_path);
    return 0;
  }
  gdImagePtr im = p.im;
  int background = gdImageColorAllocate(im, 245, 245, 245);
  int light = gdImageColorAllocate(im, 194, 194, 194);
  int dark = gdImageColorAllocate(im, 100, 100, 100);
  int red = gdImageColorAllocate(im, 255, 0, 0);
  rgb bc = parse_colour("#00cc00"), pc = parse_colour("#006600");
  int bars = gdImageColorAllocate(im, bc.r, bc.g, bc.b);
  int peaks = gdImageColorAllocate(im, pc.r, pc.g, pc.b);
  int black = gdImageColorAllocate(im, 0, 0, 0);
  if (opt->flags & GRAPH_TRANSPARENT) gdImageColorTransparent(im, background);
  gdImageInterlace(im, 1);
  int W = gdImageSX(im), H = gdImageSY(im);

  if (!(opt->flags & GRAPH_NO_FRAME)) {
    gdImageLine(im, 0, 0, W - 1, 0, light);
    gdImageLine(im, 1, 1, W - 2, 1, light);
    gdImageLine(im, 0, 0, 0, H - 1, light);
    gdImageLine(im, 1, 1, 1, H - 2, light);
    gdImageLine(im, W - 1, 0, W - 1, H - 1, dark);
    gdImageLine(im, W - 2, 1, W - 2, H - 2, dark);
    gdImageLine(im, 0, H - 1, W - 1, H - 1, dark);
    gdImageLine(im, 1, H - 2, W - 2, H - 2, dark);
  }
  if (opt->flags & GRAPH_BARS) {
    for (int o = 0; o < n; o++) {
      if (opt->show_peaks) gdImageLine(im, p.xi(o), p.yv(pts[o].value), p.xi(o), p.yv(pts[o].max), peaks);
      gdImageLine(im, p.xi(o), (int)p.base, p.xi(o), p.yv(pts[o].value), bars);
    }
  }
  if (opt->flags & GRAPH_LINE_EXTRA2) polyline(p, pts, 2, brush3);
  if (opt->flags & GRAPH_LINES) {
    if (opt->show_peaks) polyline(p, pts, 3, brush2);
    polyline(p, pts, 1, brush1);
  }
  gdFontPtr font = gdFontGetSmall();
  if (opt->title && opt->title[0]) gdImageString(im, font, 81, 1, (unsigned char *)const_cast<char *>(opt->title), black);
  if (opt->flags & GRAPH_STAMP) {
    time_t te = end;
    struct tm tm;
    char stamp[100] = "";
    if (lib_localtime_r(&te, &tm)) strftime(stamp, sizeof stamp, "%b %d %Y %H:%M", &tm);
    int x = (int)(n * p.xs + 81) - (int)strlen(stamp) * 6;
    gdImageString(im, font, x, 1, (unsigned char *)stamp, black);
  }
  gdImageRectangle(im, 81, 14, (int)(81 + n * p.xs), (int)p.base, black);
  int style[3] = {black, gdTransparent, gdTransparent};
  gdImageSetStyle(im, style, 3);

  char unit[300];
  const char *label = opt->ylabel && opt->ylabel[0] ? opt->ylabel : "Bytes/s";
  lib_snprintf(unit, sizeof unit, "%s%s%s", label, unit_b != 0 ? "/" : "", unit_b != 0 ? unit_of(unit_b).name : "");
  int len = (int)strlen(unit);
  gdImageStringUp(im, font, 8, (int)(p.base - p.ys * ((rows - len * 6) / 2)), (unsigned char *)unit, black);

  for (int i = 0; i <= 4; i++) {
    int r = i * rows / 4;
    int y = p.yv(r);
    gdImageLine(im, p.xi(-2), y, p.xi(1), y, black);
    gdImageLine(im, p.xi(n + 2), y, p.xi(n - 1), y, black);
    gdImageLine(im, p.xi(0), y, p.xi(n), y, gdStyled);
    char text[100];
    lib_snprintf(text, sizeof text, "%6.1f %s", i * m, k_prefix[prefix]);
    gdImageString(im, font, 23, p.yv(r + 6), (unsigned char *)text, black);
  }

  for (int o = 0; o < n; o++) {
    time_t t = (time_t)(t0 - (long long)o * step);
    struct tm tm;
    if (!lib_localtime_r(&t, &tm)) {
      emsg("perflog: safe_localtime failed for t=[%d]\n", (int)t);
      continue;
    }
    int tick, mark;
    char text[100];
    time_marks(tm, scale, &tick, &mark, text, sizeof text);
    int x = p.xi(o);
    if (text[0]) {
      int tx = x - (int)strlen(text) * 6 / 2;
      gdImageString(im, font, tx, (int)(p.base + 4 * p.ys), (unsigned char *)text, black);
    }
    if (tick) {
      gdImageLine(im, x, (int)(p.base + 2 * p.ys), x, (int)(p.base - p.ys), black);
      gdImageLine(im, x, (int)p.base, x, 14, gdStyled);
    }
    if (mark) gdImageLine(im, x, (int)p.base, x, 14, red);
  }

  remove(png_path);
  FILE *f = DFOPEN(png_path, "wb");
  if (!f) {
    emsg("perflog: cannot open image files (%s)\n", png_path);
  } else {
    int size = 0;
    void *png = gdImagePngPtr(im, &size);
    if (!png || size <= 0 || dfwrite(png, 1, (size_t)size, f, __FILE__, __LINE__) != (size_t)size)
      emsg("perflog: cannot write image file (%s)\n", png_path);
    if (png) gdFree(png);
    DFCLOSE(f);
  }
  gdImageDestroy(im);
  for (gdImagePtr b : {brush1, brush2, brush3})
    if (b) gdImageDestroy(b);
  DFREE(pts);
  return 1;
}
