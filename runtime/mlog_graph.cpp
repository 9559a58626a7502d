// PNG bar charts of a performance value store: bars and peaks, frame, dotted grid with value
// labels, time ticks and marks that suit the scale, time stamp and unit label.
#include "runtime/mlog_graph.h"

#include <gd.h>
#include <gdfonts.h>
#include <math.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "runtime/dfopen.h"
#include "runtime/dmalloc.h"
#include "runtime/emsg.h"
#include "runtime/lib_file.h"
#include "runtime/lib_text.h"

// Draws one scale of a performance store as a PNG chart. The public calls meet in
// perflog_graph_ex, which fills one graph_job with checked settings and runs the functions of
// k_steps on it in order. The first step fetches the bucket values and settles the value axis, the
// next creates the canvas and colours, and the later ones draw on it until the last writes the
// file. A step that returns false ends the run, and the buckets, brushes and canvas are released
// on that path too.
const perflog_unit perflog_units[] = {
    {"filler", 1}, {"s", 1},          {"min", 60},         {"hr", 3600},
    {"day", 86400}, {"week", 604800}, {"month", 2592000}, {nullptr, 0},
};

namespace {

// Indexed by graph_job.prefix. step_points stops dividing by 1000 at index 4, so a longer table
// needs a new limit there as well.
const char *const k_prefix[] = {"", "k", "M", "G", "T"};

struct rgb {
  int r, g, b;
};

// Unless all three components parse the colour is black, so a half-read text leaves no odd mix.
rgb parse_colour(const char *text) {
  unsigned r = 0, g = 0, b = 0;
  if (sscanf(text, "#%2x%2x%2x", &r, &g, &b) != 3) r = g = b = 0;
  return {(int)r, (int)g, (int)b};
}

// An index outside the table reads as seconds.
const perflog_unit &unit_of(int index) {
  // Counts the seven named rows, so 0 to 6 are valid and 7, the end row with its null name and
  // zero seconds, is turned into 1. That keeps the division by seconds in perflog_graph_ex away
  // from zero.
  int n = 0;
  while (perflog_units[n].name) n++;
  if (index < 0 || index >= n) index = 1;
  return perflog_units[index];
}

// The caller owns the brush and destroys it; null is a valid result that polyline skips.
gdImagePtr make_brush(const char *colour) {
  gdImagePtr b = gdImageCreate(1, 2);
  if (!b) return nullptr;
  rgb c = parse_colour(colour);
  int ink = gdImageColorAllocate(b, c.r, c.g, c.b);
  gdImageLine(b, 0, 0, 0, 1, ink);
  return b;
}

// Turns bucket numbers and row values into pixels. The plot starts at x = 81, and base is the y
// pixel of value 0; pixel rows grow downwards, so yv subtracts.
struct plot {
  gdImagePtr im;
  int n;
  double xs, ys, base;
  int reversed;
  // With n = 100 and xs = 2, bucket 0 lies at 81 and bucket 100 at 281; reversed, the two change
  // places.
  double x(double o) const { return reversed ? 81 + n * xs - o * xs : 81 + o * xs; }
  int xi(double o) const { return (int)x(o); }
  int yv(double rows_up) const { return (int)(base - rows_up * ys); }
};

// Any which other than 1 or 2 selects extra3. It joins n points with n - 1 segments, so a single
// column draws nothing.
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
  // An empty label tells step_times to draw no text, so it must be cleared for columns that no
  // case below labels.
  label[0] = 0;
  switch (scale) {
    case PERFLOG_HOUR:
      *tick = tm.tm_sec == 0 && tm.tm_min % 5 == 0;
      *red = *tick && tm.tm_min == 0;
      // The text belongs to the column 10 s after the quarter hour, one step beside the tick.
      if (tm.tm_sec == 10 && tm.tm_min % 15 == 0) lib_snprintf(label, size, "%d:%.2d", tm.tm_hour, tm.tm_min);
      break;
    // Columns are 300 s apart, so a minute below 5 picks one column per hour.
    case PERFLOG_DAY:
      *tick = tm.tm_min < 5;
      *red = *tick && tm.tm_hour == 0;
      if (tm.tm_min < 5 && tm.tm_hour % 2 == 0) lib_snprintf(label, size, "%i", tm.tm_hour);
      break;
    case PERFLOG_WEEK:
      *tick = tm.tm_min < 30 && tm.tm_hour == 0;
      *red = *tick && tm.tm_wday == 1;
      // Noon is the middle of the day, which puts the weekday name between two midnight ticks.
      if (tm.tm_min < 30 && tm.tm_hour == 12) strftime(label, size, "%a", &tm);
      break;
    case PERFLOG_MONTH:
      *tick = tm.tm_hour < 2 && tm.tm_wday == 1;
      *red = tm.tm_hour < 2 && tm.tm_mday == 1;
      // Columns are two hours apart, and their local hours are even or odd depending on the time
      // zone; accepting 11 and 12 catches one column either way. Thursday noon is the middle of a
      // week that starts on Monday.
      if ((tm.tm_hour == 11 || tm.tm_hour == 12) && tm.tm_wday == 4) strftime(label, size, "Week %W", &tm);
      break;
    default:
      *tick = tm.tm_mday == 1;
      *red = *tick && tm.tm_yday == 0;
      if (tm.tm_mday == 15) strftime(label, size, "%b", &tm);
      break;
  }
}

// One drawing: what the steps below share.
struct graph_job {
  const char *png_path;
  const graph_options *opt;
  perflog *log;
  int scale, end, unit_a, unit_b;
  double factor;
  int n, rows, step;
  long long t0;       // time of bucket 0
  // Minutes over seconds, for instance, gives 60 / 1 = 60.
  double a_over_b;    // seconds of unit_a over those of unit_b
  double m;           // value step of the grid in display units, after the prefix
  int prefix;
  perflog_point *pts;
  plot p;
  gdImagePtr brush[3];  // blue, magenta, black
  int light, dark, red, bars, peaks, black;
};

// The top of the y axis and the grid step; the bucket values then in rows.
bool step_points(graph_job &j) {
  const graph_options *opt = j.opt;
  double top = opt->fixed_top;
  if (opt->fixed_top == 0) {
    // This first fill leaves out the row scale, so the largest value is found in display units.
    // step_points fills the same array again once the top is known.
    perflog_graph_points(j.log, (int)j.t0, j.scale, j.pts, j.n, 0, j.a_over_b / j.factor);
    int largest = 0;
    for (int i = 0; i < j.n; i++) {
      if (j.pts[i].value > largest) largest = j.pts[i].value;
      if (opt->show_peaks && j.pts[i].max > largest) largest = j.pts[i].max;
    }
    // Leaves a fifth of headroom: a largest value of 1000 gives a top of 1200 and a grid step of
    // 300.
    top = (int)(largest * 1.2);
  }
  j.m = ceil(top / 4);
  // An all-zero graph would otherwise have a top of 0 and hand a zero divisor to the second fill;
  // this way the axis runs from 0 to 4.
  if (j.m == 0) j.m = 1.0;
  j.prefix = 0;
  // A step of 2500000 becomes 2.5 with prefix 2, shown as M.
  while (j.m >= 1000 && j.prefix < 4) {
    j.m /= 1000;
    j.prefix++;
  }
  // Small tops are raised to a multiple of the whole grid step so that labels and lines agree: 14
  // gives a step of 4 and a top of 16. Below 500 the step is at most 125, so no prefix has been
  // split off yet.
  if (top < 500) top = 4 * (int)j.m;
  // The top reaches the top of the plot.
  perflog_graph_points(j.log, (int)j.t0, j.scale, j.pts, j.n, 0, (top / j.rows) * j.a_over_b / j.factor);
  return true;
}

bool step_image(graph_job &j) {
  const graph_options *opt = j.opt;
  j.p.n = j.n;
  j.p.xs = opt->xscale;
  j.p.ys = opt->yscale;
  j.p.base = j.rows * j.p.ys + 14;
  j.p.reversed = (opt->flags & GRAPH_REVERSED) != 0;
  // The margins are 81 pixels left, 19 right, 14 above and 21 below. 600 columns and 100 rows at
  // scale 1 make a picture of 700 by 135 with base at 114.
  int width = (int)(j.n * j.p.xs + 100), height = (int)(j.rows * j.p.ys + 35);
  j.p.im = gdImageCreate(width > 0 ? width : 1, height > 0 ? height : 1);
  j.brush[0] = make_brush("#0000ff");
  j.brush[1] = make_brush("#ff00ff");
  j.brush[2] = make_brush("#000000");
  if (!j.p.im) {
    emsg("perflog: graph failed to allocate memory (%s)\n", j.png_path);
    return false;
  }
  gdImagePtr im = j.p.im;
  // In a palette image the first colour allocated becomes the background, so this call must stay
  // ahead of the others.
  int background = gdImageColorAllocate(im, 245, 245, 245);
  j.light = gdImageColorAllocate(im, 194, 194, 194);
  j.dark = gdImageColorAllocate(im, 100, 100, 100);
  j.red = gdImageColorAllocate(im, 255, 0, 0);
  rgb bc = parse_colour("#00cc00"), pc = parse_colour("#006600");
  j.bars = gdImageColorAllocate(im, bc.r, bc.g, bc.b);
  j.peaks = gdImageColorAllocate(im, pc.r, pc.g, pc.b);
  j.black = gdImageColorAllocate(im, 0, 0, 0);
  if (opt->flags & GRAPH_TRANSPARENT) gdImageColorTransparent(im, background);
  gdImageInterlace(im, 1);
  return true;
}

// Light lines at the top and left and dark ones at the bottom and right give a raised edge two
// pixels wide. The dark lines come last and take the shared corners.
bool step_frame(graph_job &j) {
  if (j.opt->flags & GRAPH_NO_FRAME) return true;
  gdImagePtr im = j.p.im;
  int W = gdImageSX(im), H = gdImageSY(im);
  gdImageLine(im, 0, 0, W - 1, 0, j.light);
  gdImageLine(im, 1, 1, W - 2, 1, j.light);
  gdImageLine(im, 0, 0, 0, H - 1, j.light);
  gdImageLine(im, 1, 1, 1, H - 2, j.light);
  gdImageLine(im, W - 1, 0, W - 1, H - 1, j.dark);
  gdImageLine(im, W - 2, 1, W - 2, H - 2, j.dark);
  gdImageLine(im, 0, H - 1, W - 1, H - 1, j.dark);
  gdImageLine(im, 1, H - 2, W - 2, H - 2, j.dark);
  return true;
}

bool step_data(graph_job &j) {
  const graph_options *opt = j.opt;
  const plot &p = j.p;
  if (opt->flags & GRAPH_BARS) {
    for (int o = 0; o < j.n; o++) {
      // The peak segment runs from the value up to the peak and is drawn before the bar, which
      // then covers the pixel they share.
      if (opt->show_peaks) gdImageLine(p.im, p.xi(o), p.yv(j.pts[o].value), p.xi(o), p.yv(j.pts[o].max), j.peaks);
      gdImageLine(p.im, p.xi(o), (int)p.base, p.xi(o), p.yv(j.pts[o].value), j.bars);
    }
  }
  if (opt->flags & GRAPH_LINE_EXTRA2) polyline(p, j.pts, 2, j.brush[2]);
  if (opt->flags & GRAPH_LINES) {
    if (opt->show_peaks) polyline(p, j.pts, 3, j.brush[1]);
    polyline(p, j.pts, 1, j.brush[0]);
  }
  return true;
}

// Title, time stamp, plot rectangle and the unit label up the left side.
bool step_labels(graph_job &j) {
  const graph_options *opt = j.opt;
  gdImagePtr im = j.p.im;
  gdFontPtr font = gdFontGetSmall();
  if (opt->title && opt->title[0]) gdImageString(im, font, 81, 1, (unsigned char *)const_cast<char *>(opt->title), j.black);
  if (opt->flags & GRAPH_STAMP) {
    time_t te = j.end;
    struct tm tm;
    char stamp[100] = "";
    if (lib_localtime_r(&te, &tm)) strftime(stamp, sizeof stamp, "%b %d %Y %H:%M", &tm);
    // The small font is 6 pixels wide per character, so this ends the stamp at the right edge of
    // the plot.
    int x = (int)(j.n * j.p.xs + 81) - (int)strlen(stamp) * 6;
    gdImageString(im, font, x, 1, (unsigned char *)stamp, j.black);
  }
  gdImageRectangle(im, 81, 14, (int)(81 + j.n * j.p.xs), (int)j.p.base, j.black);
  char unit[300];
  const char *label = opt->ylabel && opt->ylabel[0] ? opt->ylabel : "Bytes/s";
  lib_snprintf(unit, sizeof unit, "%s%s%s", label, j.unit_b != 0 ? "/" : "", j.unit_b != 0 ? unit_of(j.unit_b).name : "");
  int len = (int)strlen(unit);
  // Upward text starts at its lower end. With 100 rows, a yscale of 1 and the 7 characters of
  // "Bytes/s" it starts (100 - 42) / 2 = 29 rows above the base, which centres it.
  gdImageStringUp(im, font, 8, (int)(j.p.base - j.p.ys * ((j.rows - len * 6) / 2)), (unsigned char *)unit, j.black);
  return true;
}

// Dotted value lines with their labels, five from the bottom to the top.
bool step_grid(graph_job &j) {
  const plot &p = j.p;
  // One black pixel and two skipped ones. The image keeps this style, and step_times draws its
  // dotted lines with it, so the grid has to come first.
  int style[3] = {j.black, gdTransparent, gdTransparent};
  gdImageSetStyle(p.im, style, 3);
  gdFontPtr font = gdFontGetSmall();
  for (int i = 0; i <= 4; i++) {
    // Whole rows only: 50 rows put the lines at 0, 12, 25, 37 and 50.
    int r = i * j.rows / 4;
    int y = p.yv(r);
    gdImageLine(p.im, p.xi(-2), y, p.xi(1), y, j.black);
    gdImageLine(p.im, p.xi(j.n + 2), y, p.xi(j.n - 1), y, j.black);
    gdImageLine(p.im, p.xi(0), y, p.xi(j.n), y, gdStyled);
    char text[100];
    lib_snprintf(text, sizeof text, "%6.1f %s", i * j.m, k_prefix[j.prefix]);
    gdImageString(p.im, font, 23, p.yv(r + 6), (unsigned char *)text, j.black);
  }
  return true;
}

bool step_times(graph_job &j) {
  const plot &p = j.p;
  gdFontPtr font = gdFontGetSmall();
  for (int o = 0; o < j.n; o++) {
    time_t t = (time_t)(j.t0 - (long long)o * j.step);
    struct tm tm;
    if (!lib_localtime_r(&t, &tm)) {
      emsg("perflog: safe_localtime failed for t=[%d]\n", (int)t);
      // A time that cannot be converted loses its marks only; the other columns are still handled.
      continue;
    }
    int tick, mark;
    char text[100];
    time_marks(tm, j.scale, &tick, &mark, text, sizeof text);
    int x = p.xi(o);
    if (text[0]) {
      int tx = x - (int)strlen(text) * 6 / 2;
      gdImageString(p.im, font, tx, (int)(p.base + 4 * p.ys), (unsigned char *)text, j.black);
    }
    if (tick) {
      gdImageLine(p.im, x, (int)(p.base + 2 * p.ys), x, (int)(p.base - p.ys), j.black);
      gdImageLine(p.im, x, (int)p.base, x, 14, gdStyled);
    }
    // Tested apart from tick because on the month scale the first of a month need not be a Monday.
    // Drawn last, it covers the dotted line.
    if (mark) gdImageLine(p.im, x, (int)p.base, x, 14, j.red);
  }
  return true;
}

// The picture goes in under a temporary name and is renamed over the old one, so that a request
// sending the file while another draws it never reads half a picture. A picture that cannot be
// written is logged; the drawing still counts as done and the previous picture stays.
bool step_write(graph_job &j) {
  char tmp[1100];
  lib_snprintf(tmp, sizeof tmp, "%s_tmp", j.png_path);
  remove(tmp);
  FILE *f = DFOPEN(tmp, "wb");
  if (!f) {
    emsg("perflog: cannot open image files (%s)\n", j.png_path);
    return true;
  }
  int size = 0;
  // Encoding to memory first gives one buffer whose size can be checked against what was written;
  // it belongs to gd and goes back through gdFree.
  void *png = gdImagePngPtr(j.p.im, &size);
  bool ok = png && size > 0 && dfwrite(png, 1, (size_t)size, f, __FILE__, __LINE__) == (size_t)size;
  if (png) gdFree(png);
  // Buffered data may fail to reach the disk only at the close, so its result decides about the
  // rename too.
  if (DFCLOSE(f) != 0) ok = false;
  if (!ok || rename(tmp, j.png_path) != 0) {
    emsg("perflog: cannot write image file (%s)\n", j.png_path);
    remove(tmp);
  }
  return true;
}

const struct {
  const char *name;
  bool (*fn)(graph_job &);
} k_steps[] = {
    {"points", step_points}, {"image", step_image}, {"frame", step_frame}, {"data", step_data},
    {"labels", step_labels}, {"grid", step_grid},   {"times", step_times}, {"write", step_write},
};

}  // namespace

int perflog_graph_plain(const char *png_path, const graph_options *opt, perflog *log, int scale, int end, int unit_a,
                        int unit_b) {
  return perflog_graph_ex(png_path, opt, log, scale, end, unit_a, unit_b, 1.0);
}

int perflog_graph_ex(const char *png_path, const graph_options *opt, perflog *log, int scale, int end, int unit_a,
                     int unit_b, double factor) {
  if (!opt || !log || !png_path) return 0;
  graph_job j{};
  j.png_path = png_path;
  j.opt = opt;
  j.log = log;
  // A scale out of range falls back to the current default scale, which also keeps the index into
  // perflog_scales valid.
  j.scale = scale < 0 || scale >= PERFLOG_SCALES ? perflog_get_scale() : scale;
  j.end = end;
  j.unit_a = unit_a;
  j.unit_b = unit_b;
  // The factor is used as a divisor in step_points, so 0 is read as 1.
  j.factor = factor == 0 ? 1.0 : factor;
  j.n = opt->columns > 0 ? opt->columns : 1;
  j.rows = opt->rows > 0 ? opt->rows : 1;
  j.pts = (perflog_point *)DCALLOC(j.n, sizeof(perflog_point));
  if (!j.pts) {
    emsg("perflog: graph failed to allocate memory (%s)\n", png_path);
    return 0;
  }
  j.step = perflog_scales[j.scale].step;
  // Rounds down to the step: end 1003 with a step of 300 gives 900. Division truncates towards
  // zero, so the next line moves negative times one step further, -100 to -300.
  j.t0 = (long long)end / j.step * j.step;
  if (end < 0 && end % j.step) j.t0 -= j.step;
  if (j.scale == PERFLOG_HOUR) j.t0 -= j.step;
  j.a_over_b = (double)unit_of(unit_a).seconds / unit_of(unit_b).seconds;
  bool ok = true;
  for (const auto &s : k_steps)
    if (!(ok = s.fn(j))) break;
  if (j.p.im) gdImageDestroy(j.p.im);
  for (gdImagePtr b : j.brush)
    if (b) gdImageDestroy(b);
  DFREE(j.pts);
  return ok ? 1 : 0;
}
