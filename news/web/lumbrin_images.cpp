// The images view: the per-group thumbnail cache and its index, the filter that keeps the rows of a
// group page carrying a picture, and the commands images, cmd_set_pagesizei, thumb and image.
#include "news/web/lumbrin_images.h"

#include <dirent.h>
#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "common/webio.h"
#include "news/settings/nini.h"
#include "news/store/group.h"
#include "news/web/lumbrin.h"
#include "news/web/lumbrin_item.h"
#include "news/web/lumbrin_thumb.h"
#include "runtime/coding.h"
#include "runtime/dfopen.h"
#include "runtime/dmalloc.h"
#include "runtime/emsg.h"
#include "runtime/lib_clock.h"
#include "runtime/lib_file.h"
#include "runtime/lib_match.h"
#include "runtime/lib_text.h"
#include "runtime/tcplib.h"
#include "runtime/thread.h"

namespace {

long long real_now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
long long (*g_now_ms)(void) = real_now_ms;

constexpr unsigned long long k_room = 256 * 1024;

// What examining one article came to.
enum look { LOOK_FAILED = -1, LOOK_NONE = 0, LOOK_PICTURE = 1 };

std::string thumb_folder() {
  const char *set = nini_str(nullptr, NINI_G_THUMB_PATH);
  if (set && set[0]) return set;
  return lbr_home_file("thumb");
}

std::string group_folder(int gid) { return thumb_folder() + "/" + std::to_string(gid); }

void make_folders(const std::string &folder) {
  mkdir(thumb_folder().c_str(), 0770);
  mkdir(folder.c_str(), 0770);
}

// Every thumbnail of a group's folder goes: a rebuilt index remakes them as it meets them.
void remove_thumbnails(int gid) {
  std::string folder = group_folder(gid);
  DIR *d = opendir(folder.c_str());
  if (!d) return;
  while (dirent *e = readdir(d)) {
    size_t n = strlen(e->d_name);
    if (n > 4 && strcmp(e->d_name + n - 4, ".jpg") == 0) unlink((folder + "/" + e->d_name).c_str());
  }
  closedir(d);
}

// A thumbnail or an article taken apart on a full disk says nothing about the article: it is not
// recorded. (A write can fail unseen, inside a stream's buffer, so the room is asked of the disk.)
bool folder_has_room(const std::string &folder) {
  struct statvfs st {};
  return statvfs(folder.c_str(), &st) == 0 && (unsigned long long)st.f_bavail * st.f_frsize >= k_room;
}

bool maker_reads(const std::string &name) {
  size_t n = name.size();
  for (const char *ext : {".jpg", ",jpg", ".gif", ".png"})
    if (n >= 4 && strcasecmp(name.c_str() + n - 4, ext) == 0) return true;
  return false;
}

bool subject_has_jpeg(const char *subject) {
  return lib_stristr(subject, ".jpg") != nullptr || lib_stristr(subject, ".jpeg") != nullptr;
}

// A save cut short by a kill leaves "<file>.<process>_<thread>.tmp". Such a file is stale when its
// process is gone, or is this one and its thread is gone; a live writer's stays.
bool stale_tmp(const char *name) {
  size_t n = strlen(name);
  if (n < 8 || strcmp(name + n - 4, ".tmp") != 0) return false;
  std::string stem(name, n - 4);
  size_t dot = stem.rfind('.'), bar = stem.rfind('_');
  if (dot == std::string::npos || bar == std::string::npos || bar < dot + 2 || bar + 1 == stem.size()) return false;
  std::string pid = stem.substr(dot + 1, bar - dot - 1), tid = stem.substr(bar + 1);
  for (const std::string &ids : {pid, tid})
    if (ids.size() > 9 || ids.find_first_not_of("0123456789") != std::string::npos) return false;
  if (atoi(pid.c_str()) == (int)getpid()) return access(("/proc/self/task/" + tid).c_str(), F_OK) != 0;
  return kill(atoi(pid.c_str()), 0) != 0 && errno == ESRCH;
}

// Looks through a group's folder for stale temporary files, again only once the folder changed.
void remove_stale_tmp(const std::string &folder) {
  static std::mutex lock;
  static std::map<std::string, long long> looked;
  struct stat st {};
  if (stat(folder.c_str(), &st) != 0) return;
  long long changed = (long long)st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
  {
    std::lock_guard<std::mutex> hold(lock);
    auto [at, added] = looked.emplace(folder, changed);
    if (!added && at->second == changed) return;
    at->second = changed;
  }
  DIR *d = opendir(folder.c_str());
  if (!d) return;
  while (dirent *e = readdir(d)) {
    if (!stale_tmp(e->d_name)) continue;
    std::string path = folder + "/" + e->d_name;
    if (unlink(path.c_str()) == 0) emsg("lumbrin: removed (%s) left by a save that was cut short\n", path.c_str());
  }
  closedir(d);
}

void row_drop(lbr_row &row) {
  lbr_row gone = row;
  int one = 1;
  lbr_rows_free(&gone, &one);
  row = lbr_row{};
}

}  // namespace

void lbr_images_clock_set(long long (*now_ms)(void)) { g_now_ms = now_ms ? now_ms : real_now_ms; }

std::string lbr_thumb_path(int gid, int number) { return group_folder(gid) + "/" + std::to_string(number) + ".jpg"; }

std::string lbr_thumb_index_path(int gid) { return group_folder(gid) + "/index.dat"; }

// ---- Index ----

lbr_thumb_index *lbr_thumb_index_load(const char *group, int low, int high) {
  int gid = group_find(group);
  if (gid < 0) return nullptr;
  auto *x = new lbr_thumb_index{};
  x->gid = gid;
  x->low = low;
  x->high = high;
  remove_stale_tmp(group_folder(gid));
  std::string path = lbr_thumb_index_path(gid);
  char *bytes = nullptr;
  long long size = 0;
  if (!lib_file_load(path.c_str(), &bytes, &size)) {
    x->recs.reserve(LBR_THUMB_INDEX_ROOM);
    return x;
  }
  // Every record must be one a view could have written: a whole record, flags of 0 or 1, a number
  // of 1 or more not seen twice. (A number above high is no damage: a later view may have seen a
  // newer article.)
  const char *damage = nullptr;
  if (size % LBR_THUMB_RECORD) damage = "a cut record";
  std::set<int> seen;
  long long n = size / LBR_THUMB_RECORD;
  // Room for the records read only: a group numbered near 2^31 would ask gigabytes for its range.
  x->recs.reserve((size_t)n);
  for (long long i = 0; i < n && !damage; i++) {
    const unsigned char *p = (const unsigned char *)bytes + i * LBR_THUMB_RECORD;
    lbr_thumb_rec rec{(int32_t)coding_get32(p), p[4], p[5]};
    if (rec.has_picture > 1 || rec.checked > 1) damage = "a flag that is neither 0 nor 1";
    else if (rec.number < 1) damage = "a number below 1";
    else if (!seen.insert(rec.number).second) damage = "a number twice";
    else x->recs.push_back(rec);
  }
  DFREE(bytes);
  if (damage) {
    emsg("lumbrin: thumbnail index (%s) holds %s, rebuilding it\n", path.c_str(), damage);
    x->recs.clear();
    x->changed = 1;
    remove_thumbnails(gid);
    return x;
  }
  size_t kept = 0;
  for (const lbr_thumb_rec &rec : x->recs) {
    std::string thumb = lbr_thumb_path(gid, rec.number);
    if (rec.number < low) {
      x->changed = 1;
      if (rec.has_picture) {
        imsg("lumbrin: expiring old thumbnail (%s)\n", thumb.c_str());
        unlink(thumb.c_str());
      }
      continue;
    }
    // A picture record whose thumbnail is gone or empty is examined again.
    struct stat st {};
    if (rec.has_picture && (stat(thumb.c_str(), &st) != 0 || st.st_size == 0)) {
      emsg("lumbrin: thumbnail (%s) missing, examining the article again\n", thumb.c_str());
      x->changed = 1;
      continue;
    }
    x->recs[kept++] = rec;
  }
  x->recs.resize(kept);
  return x;
}

int lbr_thumb_index_save(lbr_thumb_index *x) {
  if (!x || !x->changed) return 1;
  std::string path = lbr_thumb_index_path(x->gid);
  make_folders(group_folder(x->gid));
  std::vector<unsigned char> bytes(x->recs.size() * LBR_THUMB_RECORD, 0);
  for (size_t i = 0; i < x->recs.size(); i++) {
    unsigned char *p = bytes.data() + i * LBR_THUMB_RECORD;
    coding_put32(p, (uint32_t)x->recs[i].number);
    p[4] = x->recs[i].has_picture;
    p[5] = x->recs[i].checked;
  }
  // Two views of one group may save at once: each its own temporary file, the later rename wins.
  std::string tmp = path + "." + std::to_string(getpid()) + "_" + std::to_string(th_thread_id()) + ".tmp";
  FILE *f = dfopen(tmp.c_str(), "wb", __FILE__, __LINE__);
  bool ok = f && (bytes.empty() || fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size());
  if (f) ok = lib_file_finish_tmp(f, __FILE__, __LINE__) && ok;
  if (ok) ok = lib_file_commit_tmp(tmp.c_str(), path.c_str(), __FILE__, __LINE__) == 1;
  if (!ok) {
    emsg("lumbrin: could not write index (%s) %s\n", path.c_str(), strerror(errno));
    unlink(tmp.c_str());
    return 0;
  }
  x->changed = 0;
  dmsg("lumbrin: wrote index (%s)\n", path.c_str());
  return 1;
}

void lbr_thumb_index_free(lbr_thumb_index **x) {
  delete *x;
  *x = nullptr;
}

namespace {
lbr_thumb_rec *find_rec(lbr_thumb_index *x, int number) {
  for (lbr_thumb_rec &rec : x->recs)
    if (rec.number == number) return &rec;
  return nullptr;
}
}  // namespace

int lbr_thumb_index_set(lbr_thumb_index *x, int number, int has_picture) {
  x->changed = 1;
  if (lbr_thumb_rec *rec = find_rec(x, number)) {
    rec->has_picture = has_picture ? 1 : 0;
    rec->checked = 1;
    return 1;
  }
  x->recs.push_back({number, (uint8_t)(has_picture ? 1 : 0), 1});
  return 1;
}

int lbr_thumb_index_has_picture(const lbr_thumb_index *x, int number) {
  lbr_thumb_rec *rec = find_rec(const_cast<lbr_thumb_index *>(x), number);
  return rec && rec->has_picture;
}

int lbr_thumb_index_checked(const lbr_thumb_index *x, int number) {
  lbr_thumb_rec *rec = find_rec(const_cast<lbr_thumb_index *>(x), number);
  return rec && rec->checked;
}

// ---- Thumbnails ----

namespace {

// LOOK_PICTURE when made, LOOK_NONE when the article holds no picture the maker reads,
// LOOK_FAILED when a full disk kept it from being made.
look thumb_of(const char *group, int item, const std::vector<std::string> &parts) {
  int gid = group_find(group);
  if (gid < 0) return LOOK_FAILED;
  for (const std::string &p : parts) {
    if (p.empty()) continue;
    if (!lbr_is_resizable(p.c_str())) {
      dmsg("lumbrin: not a resizeable file (%s)\n", p.c_str());
      continue;
    }
    std::string folder = group_folder(gid), final_path = lbr_thumb_path(gid, item);
    make_folders(folder);
    std::string tmp = final_path + "." + std::to_string(getpid()) + "_" + std::to_string(th_thread_id()) + ".tmp";
    int w = 0, h = 0;
    bool made = get_thumbnail(lbr_home_file(p).c_str(), LBR_THUMB_SIDE, LBR_THUMB_SIDE, &w, &h, tmp.c_str());
    if (made) {
      FILE *f = dfopen(tmp.c_str(), "rb", __FILE__, __LINE__);
      made = f && lib_file_finish_tmp(f, __FILE__, __LINE__) &&
             lib_file_commit_tmp(tmp.c_str(), final_path.c_str(), __FILE__, __LINE__);
    }
    if (made) {
      imsg("lumbrin: created thumbnail %s:%d (%s)\n", group, item, p.c_str());
      return LOOK_PICTURE;
    }
    unlink(tmp.c_str());
    emsg("lumbrin: xfile_create_thumbnail_cache failed\n");
    // A ".jpeg" is never made (the maker reads only these): no picture, whatever the disk.
    if (maker_reads(p) && (!folder_has_room(folder) || !folder_has_room(lbr_home_file("lbrtmp")))) {
      emsg("lumbrin: no room for thumbnails, %s:%d left unchecked\n", group, item);
      return LOOK_FAILED;
    }
    return LOOK_NONE;
  }
  return LOOK_NONE;
}

std::vector<std::string> paths_of(const lbr_parts &parts) {
  std::vector<std::string> out;
  for (const lbr_part &p : parts) out.push_back(p.path);
  return out;
}

look examine(lbr_request *r, const char *group, int item, const char *subject, std::string &file) {
  file.clear();
  // The same set the article page links: an article is taken apart once for both.
  char name[LBR_TEXT], given[LBR_TEXT];
  int part = 0, total = 0;
  bool series = lib_subject_part(subject, name, given, &part, &total) && total > 1;
  int gid = group_find(group);
  std::string key = lbr_set_key(gid, item, series);
  lbr_parts parts;
  if (!lbr_set_find(key, parts)) {
    // The join of a multi-part post reads its article and group from the form.
    std::string asked_item = web_form_get(r->w, "item"), asked_group = web_form_get(r->w, "group");
    web_form_set(r->w, "item", std::to_string(item).c_str());
    web_form_set(r->w, "group", group);
    std::string path;
    bool fetched = lbr_get_item_or_parts(r, group, item, path, subject);
    web_form_set(r->w, "item", asked_item.c_str());
    web_form_set(r->w, "group", asked_group.c_str());
    if (!fetched) {
      emsg("lumbrin: lbr_get_item_or_parts failed\n");
      if (!path.empty()) unlink(lbr_home_file(path).c_str());
      // A lost link or a full disk says nothing about the article; a refusal by the server does.
      return r->link && tcp_isopen(r->link) && folder_has_room(lbr_home_file("lbrtmp")) ? LOOK_NONE : LOOK_FAILED;
    }
    lbr_extract(r, key, path, parts, file);
    unlink(lbr_home_file(path).c_str());
    int stored = lbr_set_store(key, gid, parts);
    lbr_parts_discard(parts);
    // Kept from the folder by its bound: the article is not examined this time.
    if (stored < 0) return LOOK_FAILED;
  }
  file = lbr_first_picture(parts);
  look got = thumb_of(group, item, paths_of(parts));
  if (got == LOOK_NONE && !folder_has_room(lbr_home_file("lbrtmp"))) {
    emsg("lumbrin: no room to take %s:%d apart, left unchecked\n", group, item);
    got = LOOK_FAILED;
  }
  if (got == LOOK_FAILED) emsg("lumbrin: get_thumb failed\n");
  if (got != LOOK_PICTURE) imsg("lumbrin: no image found I guess\n");
  return got;
}

}  // namespace

int get_thumb(lbr_request *, const char *group, int item, const std::vector<std::string> &parts) {
  return thumb_of(group, item, parts) == LOOK_PICTURE;
}

int lbr_get_image(lbr_request *r, const char *group, int item, const char *subject, std::string &file) {
  return examine(r, group, item, subject, file) == LOOK_PICTURE;
}

int lbr_xover_field(lbr_request *r, const char *, int item, int field, char *out, int out_size) {
  out[0] = 0;
  char line[16000], end[LBR_TEXT];
  if (!lbr_link_send(r, "XOVER %d", item) || !lbr_link_line(r, line, LBR_TEXT) || atoi(line) != 224 ||
      !lbr_link_line(r, line, (int)sizeof line) || strcmp(line, ".") == 0) {
    emsg("xover fetch of item failed\n");
    return 0;
  }
  lbr_link_line(r, end, LBR_TEXT);
  std::vector<std::string> fields = lbr_split_tabs(line);
  if (fields.size() <= 6 || field < 0 || field >= (int)fields.size()) {
    emsg("xover fetch of item failed\n");
    return 0;
  }
  lib_ncpy(out, fields[(size_t)field].c_str(), out_size - 1);
  return 1;
}

// ---- The filter ----

int lbr_images_filter(lbr_request *r, const char *group, lbr_row *rows, int count, int low, int high) {
  imsg("lumbrin: images fetch (%s) min=%d max=%d\n", group, low, high);
  lbr_thumb_index *x = lbr_thumb_index_load(group, low, high);
  if (!x) {
    for (int i = 0; i < count; i++) row_drop(rows[i]);
    return 0;
  }
  long long start = g_now_ms();
  int skipped = 0, kept = 0;
  char text[200];
  for (int i = 0; i < count; i++) {
    lbr_row &row = rows[i];
    if (row.partial) {
      if (!subject_has_jpeg(row.subject)) {
        imsg("lumbrin: images ispart %s:%d\n", group, row.number);
        row_drop(row);
        continue;
      }
      imsg("lumbrin: images ispart but still considering it %s:%d\n", group, row.number);
    }
    if (!lbr_thumb_index_checked(x, row.number)) {
      if (g_now_ms() - start > LBR_IMAGES_BUDGET_MS) {
        skipped++;
        lib_snprintf(text, (int)sizeof text, "%d more items to check for images, press reload to check more", skipped);
        web_var_set(r->w, "warning", text);
        imsg("lumbrin: images not done yet %s:%d SKIPPING ran out of time\n", group, row.number);
      } else {
        std::string file;
        look got = examine(r, group, row.number, row.subject, file);
        if (got == LOOK_FAILED) {
          imsg("lumbrin: images could not check %s:%d\n", group, row.number);
        } else {
          lbr_thumb_index_set(x, row.number, got == LOOK_PICTURE);
          imsg(got == LOOK_PICTURE ? "lumbrin: images got an image %s:%d\n" : "lumbrin: images didn't get an image %s:%d\n",
               group, row.number);
        }
      }
    }
    if (lbr_thumb_index_has_picture(x, row.number)) {
      if (kept != i) {
        rows[kept] = row;
        row = lbr_row{};
      }
      kept++;
    } else {
      row_drop(row);
    }
  }
  imsg("lumbrin: images done\n");
  lbr_thumb_index_save(x);
  lbr_thumb_index_free(&x);
  return kept;
}

// ---- Commands ----

int lbr_cmd_images(lbr_request *r) {
  r->images = 1;
  return lbr_list(r);
}

int lbr_cmd_set_pagesizei(lbr_request *r) {
  int n = atoi(web_form_get(r->w, "pagesizei"));
  if (n < 1) n = 1;
  if (n > LBR_PAGESIZE_MAX) n = LBR_PAGESIZE_MAX;
  lumbrin_user_set(r, "pagesizei", std::to_string(n).c_str());
  return lbr_cmd_images(r);
}

namespace {
// The article number of the form, or 0.
int form_item(lbr_request *r) {
  const char *text = web_form_get(r->w, "item");
  char *end = nullptr;
  long n = strtol(text, &end, 10);
  return end != text && *end == 0 && n > 0 && n <= 0x7fffffff ? (int)n : 0;
}
}  // namespace

int lbr_cmd_thumb(lbr_request *r) {
  char group[LBR_TEXT];
  lbr_cut_eol(web_form_get(r->w, "group"), group, LBR_TEXT);
  int item = form_item(r);
  int low = 0, high = 0, count = 0;
  // Only a group this user's GROUP opens: the cache holds thumbnails of every reader's groups.
  int gid = group_find(group);
  if (!item || gid < 0 || !lbr_group_range(r, group, &low, &high, &count, 0)) {
    r->w->status = 404;
    return lbr_error(r, "No such picture");
  }
  std::string path = lbr_thumb_path(gid, item);
  web_send_file(r->w, path.c_str(), nullptr, 0, 0, 0, 0, 0);
  return 1;
}

int lbr_cmd_image(lbr_request *r) {
  char group[LBR_TEXT];
  lbr_cut_eol(web_form_get(r->w, "group"), group, LBR_TEXT);
  int item = form_item(r);
  int low = 0, high = 0, count = 0;
  if (!lbr_group_range(r, group, &low, &high, &count, 1)) return 1;
  char subject[LBR_TEXT];
  if (!lbr_xover_field(r, group, item, 1, subject, LBR_TEXT))
    return lbr_error(r, "xover fetch failed, item expired probably");
  std::string file;
  if (!lbr_get_image(r, group, item, subject, file)) return lbr_error(r, "lbr_get_image failed");
  if (file.empty()) return lbr_error(r, "File name was blank");
  web_send_file(r->w, lbr_home_file(file).c_str(), nullptr, 0, 0, 0, 0, 0);
  return 1;
}
