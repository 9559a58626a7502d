// PNG bar charts of one scale of a performance value store. Callers hold lock kind PERFLOG.
#pragma once
#include "runtime/mlog.h"

// Drawing switches of graph_options.flags.
enum {
  GRAPH_TRANSPARENT = 4,  // transparent background
  GRAPH_LINE_EXTRA2 = 8,  // polyline through extra2 with brush 3
  GRAPH_NO_FRAME = 16,
  GRAPH_BARS = 64,        // bars and peak segments
  GRAPH_LINES = 128,      // polylines through extra1 (brush 1) and, with peaks, extra3 (brush 2)
  GRAPH_STAMP = 256,      // time stamp at the top right
  GRAPH_REVERSED = 512    // bucket 0 (the newest) at the right end
};

struct graph_options {
  int columns;          // bars, one graph bucket each
  int rows;             // plot height in units before the y scale
  int show_peaks;
  unsigned short flags;
  double xscale;        // pixels per column
  double yscale;        // pixels per row
  const char *title;    // or NULL
  const char *ylabel;   // empty means "Bytes/s"
  int fixed_top;        // top of the y axis in display units; 0 = automatic
};

struct perflog_unit {
  const char *name;  // NULL ends the table
  int seconds;
};
// "filler", "s", "min", "hr", "day", "week", "month" and the end row.
extern const perflog_unit perflog_units[];

// Draws the graph and writes it as a PNG file; 1, or 0 when the buckets cannot be allocated.
int perflog_graph_ex(const char *png_path, const graph_options *opt, perflog *log, int scale,
                     int end, int unit_a, int unit_b, double factor);
int perflog_graph_plain(const char *png_path, const graph_options *opt, perflog *log, int scale,
                        int end, int unit_a, int unit_b);
