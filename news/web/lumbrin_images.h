// The images view: a group shown as a page of thumbnails. Each group keeps a thumbnail folder
// "<thumb folder>/<gid>/" holding "<n>.jpg" per article with a picture (in the picture's own
// format whatever the name says) and "index.dat", 8-byte records of every article examined, so an
// article is fetched and taken apart for the view only once.
//
// index.dat is a store of its own: it is replaced whole (temporary file, fsync, rename), and one
// that does not read back as records of this group is reported and rebuilt, never trusted.
#pragma once
#include <stdint.h>

#include <string>
#include <vector>

struct lbr_request;
struct lbr_row;

enum {
  LBR_THUMB_RECORD = 8,           // bytes of one index record
  LBR_IMAGES_BUDGET_MS = 4000,    // time a view spends examining unchecked articles
  LBR_THUMB_INDEX_ROOM = 1000,    // records an empty index starts with room for
};

// One record of index.dat: number (32-bit little-endian, signed), has-picture, checked, two
// unused bytes.
struct lbr_thumb_rec {
  int32_t number;
  uint8_t has_picture;
  uint8_t checked;
};

// A group's index in memory (lbr_thumb_index_load / _free).
struct lbr_thumb_index {
  int gid;
  std::vector<lbr_thumb_rec> recs;
  int changed;
  int low, high;  // the group's numbers at loading
};

// "<folder>/<gid>/<n>.jpg" and "<folder>/<gid>/index.dat".
std::string lbr_thumb_path(int gid, int number);
std::string lbr_thumb_index_path(int gid);

// The group's index with records below low expired (their thumbnails removed); NULL for an
// unknown group. A damaged file is reported and the index starts empty.
lbr_thumb_index *lbr_thumb_index_load(const char *group, int low, int high);
// Writes the index when it changed. 1 when written or unchanged.
int lbr_thumb_index_save(lbr_thumb_index *x);
void lbr_thumb_index_free(lbr_thumb_index **x);
int lbr_thumb_index_set(lbr_thumb_index *x, int number, int has_picture);
int lbr_thumb_index_has_picture(const lbr_thumb_index *x, int number);
int lbr_thumb_index_checked(const lbr_thumb_index *x, int number);

// Makes the group thumbnail of article item from the first picture of parts. 1 on success.
int get_thumb(lbr_request *r, const char *group, int item, const std::vector<std::string> &parts);
// Fetches the article (or its joined post), takes it apart and makes its group thumbnail; file
// gets its first extracted picture. 1 when a thumbnail was made.
int lbr_get_image(lbr_request *r, const char *group, int item, const char *subject, std::string &file);
// Field index of article item's overview line into out (out_size bytes). 1 on success.
int lbr_xover_field(lbr_request *r, const char *group, int item, int field, char *out, int out_size);
// Keeps the rows that carry a picture, examining unchecked articles for at most the budget.
// How many rows are kept.
int lbr_images_filter(lbr_request *r, const char *group, lbr_row *rows, int count, int low, int high);

// Commands.
int lbr_cmd_images(lbr_request *r);
int lbr_cmd_set_pagesizei(lbr_request *r);
int lbr_cmd_thumb(lbr_request *r);
int lbr_cmd_image(lbr_request *r);

// Tests: the clock the budget is measured by (milliseconds); NULL restores the real one.
void lbr_images_clock_set(long long (*now_ms)(void));
