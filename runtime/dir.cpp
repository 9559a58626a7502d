// Folder utilities.
#include "runtime/dir.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <memory>
#include <string>

#include "runtime/dfopen.h"
#include "runtime/dmalloc.h"
#include "runtime/emsg.h"
#include "runtime/lib_escape.h"
#include "runtime/lib_file.h"
#include "runtime/lib_text.h"
#include "runtime/lib_text_path.h"
#include "runtime/thread.h"

namespace {

// One text per thread, so a failure in one thread never replaces the message another is about to
// read.
thread_local th_lazy<std::array<char, DIR_ERROR_MAX + 1>> t_error;
int g_owner = -1;
int g_group = -1;

void set_error(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// errno is put back because vsnprintf may change it and do_copy_exe_busy decides on it after a
// failed copy.
void set_error(const char *fmt, ...) {
  int err = errno;
  va_list ap;
  va_start(ap, fmt);
  auto &text = t_error.get();
  vsnprintf(text.data(), text.size(), fmt, ap);
  va_end(ap);
  errno = err;
}

// The text gets a buffer apart from t_error: set_error formats this result into t_error, and a
// vsnprintf source must not overlap its destination.
const char *sys_text(int code) {
  static thread_local th_lazy<std::array<char, DIR_ERROR_MAX + 1>> room;
  auto &text = room.get();
  return lib_sys_errstr(code, text.data(), (int)text.size());
}

// The pattern with '/' separators, cut to the path size.
std::string native(const char *pattern) {
  std::string p = pattern ? pattern : "";
  if (p.size() > DIR_PATH_MAX - 1) p.resize(DIR_PATH_MAX - 1);
  for (char &c : p)
    if (c == '\\') c = '/';
  return p;
}

// Everything up to and including the last separator.
std::string folder_part(const std::string &pattern) {
  size_t slash = pattern.rfind('/');
  return slash == std::string::npos ? std::string() : pattern.substr(0, slash + 1);
}

const char *base_name(const char *path) {
  const char *base = path;
  for (const char *p = path; *p; p++)
    if (*p == '/' || *p == '\\') base = p + 1;
  return base;
}

bool is_dot(const char *name) { return !strcmp(name, ".") || !strcmp(name, ".."); }

// A scan through the timed find calls of the file layer.
struct scan {
  // h is NULL when nothing matched; callers test it before they read data or call next, which
  // overwrites data.
  explicit scan(const std::string &pattern) { h = dffindfirst(pattern.c_str(), &data, __FILE__, __LINE__); }
  ~scan() {
    if (h) dffindclose(h);
  }
  // A copy would close the same search handle twice.
  scan(const scan &) = delete;
  scan &operator=(const scan &) = delete;
  bool next() { return dffindnext(h, &data, __FILE__, __LINE__) != 0; }
  df_find *h;
  df_find_data data;
};

// Fills array with up to max allocated paths, which dir_free_list releases. Without dirs_only
// nothing is filtered by kind: folders, "." and ".." are listed too, and their sizes go into
// total.
int list(const char *pattern, char **array, int max, long long *total, bool dirs_only) {
  if (total) *total = 0;
  if (!array || max < 1) return 0;
  std::string pat = native(pattern);
  std::string folder = folder_part(pat);
  scan s(pat);
  if (!s.h) return 0;
  int n = 0;
  do {
    // In a do-while loop, continue jumps to the condition, so a skipped entry still advances the
    // search.
    if (dirs_only && (!s.data.is_dir || is_dot(s.data.name))) continue;
    std::string path = folder + s.data.name;
    if (path.size() > DIR_PATH_MAX - 1) continue;
    array[n++] = DSTRDUP(path.c_str());
    if (total && !dirs_only) *total += s.data.size;
  } while (n < max && s.next());
  return n;
}

// Lets walk serve both callback shapes. fn3 wins when set, and with neither set each call counts
// as 0.
struct walker {
  dir_walk_fn fn3;
  dir_file_fn fn2;
  int call(const char *path, const char *target, int extra) const {
    return fn3 ? fn3(path, target, extra) : fn2 ? fn2(path, target) : 0;
  }
};

// Joins with one separator; false when the result would not fit a path.
bool join(const std::string &folder, const char *name, std::string &out) {
  // The buffer takes 1000 characters while 999 is the longest path accepted, so a result that
  // fills it is refused.
  out.assign(DIR_PATH_MAX + 1, '\0');
  lib_path_join(folder.c_str(), name, out.data(), DIR_PATH_MAX + 1);
  out.resize(strlen(out.c_str()));
  return out.size() < DIR_PATH_MAX;
}

// Frames stay small (the scan lives on the heap): a folder that links to its own parent is walked
// until its paths no longer fit.
int walk(const char *pattern, const char *target, int extra, const walker &w) {
  std::string pat = native(pattern);
  std::unique_ptr<scan> s = std::make_unique<scan>(pat);
  if (!s->h) {
    set_error("Failed to copy (%s) no files found: %s", pat.c_str(), sys_text(errno));
    return 0;
  }
  std::string folder = folder_part(pat);
  // The same wildcard is used at every level, so a folder is entered only if its own name matches:
  // "*.txt" does not reach into "sub", while "*" does.
  std::string wild = pat.substr(folder.size());
  int sum = 0;
  do {
    // Following "." or ".." would walk the same folder or its parent again.
    if (is_dot(s->data.name)) continue;
    std::string path = folder + s->data.name;
    if (path.size() > DIR_PATH_MAX - 1) {
      set_error("Path too long (%.500s)", path.c_str());
      continue;
    }
    if (target && s->data.is_dir) {
      std::string next_pattern, next_target;
      if (!join(path, wild.c_str(), next_pattern) || !join(target, s->data.name, next_target)) {
        set_error("Path too long (%.500s)", path.c_str());
        continue;
      }
      // Made before the recursion, since callbacks are handed this folder as the target to work
      // in.
      dir_make(next_target.c_str());
      sum += walk(next_pattern.c_str(), next_target.c_str(), extra, w);
    } else {
      sum += w.call(path.c_str(), target, extra);
    }
  } while (s->next());
  return sum;
}

// Removes what the folder descriptor holds, never through a symbolic link: every step is made
// relative to a descriptor of a folder that was opened without following links.
int delete_contents(int dfd, const std::string &folder) {
  // fdopendir takes over its descriptor and closedir closes it. The duplicate keeps dfd open for
  // the calls below and for the caller, who closes it.
  int dup_fd = fcntl(dfd, F_DUPFD_CLOEXEC, 0);
  if (dup_fd < 0) return 0;
  DIR *d = fdopendir(dup_fd);
  if (!d) {
    close(dup_fd);
    return 0;
  }
  int count = 0;
  while (struct dirent *e = readdir(d)) {
    if (is_dot(e->d_name)) continue;
    std::string path = folder + "/" + e->d_name;
    struct stat st;
    // Not following links makes a link to a folder fail the S_ISDIR test, so it is unlinked as a
    // plain entry.
    if (fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISDIR(st.st_mode)) {
      dmsg("Delete [%s]\n", path.c_str());
      if (unlinkat(dfd, e->d_name, 0) == 0) count++;
      continue;
    }
    // Only folders need the length check: files are unlinked by bare name relative to dfd, and
    // their path serves just the log.
    if (path.size() > DIR_PATH_MAX - 1) {
      set_error("Path too long (%.500s)", path.c_str());
      continue;
    }
    // O_NOFOLLOW makes the open fail if the entry became a link after fstatat looked at it.
    int cfd = openat(dfd, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (cfd < 0) continue;
    dmsg("Delete all files in [%s]\n", path.c_str());
    // Each level keeps two descriptors open, its own and the duplicate, until the levels below
    // return.
    count += delete_contents(cfd, path);
    close(cfd);
    dmsg("Remove dir [%s]\n", path.c_str());
    // This succeeds only on an empty folder, so one that still holds something stays and is not
    // counted.
    if (unlinkat(dfd, e->d_name, AT_REMOVEDIR) == 0) count++;
  }
  closedir(d);
  return count;
}

}  // namespace

int dir_list_files(const char *pattern, char **array, int max, long long *total) {
  return list(pattern, array, max, total, false);
}

int dir_list_dirs(const char *pattern, char **array, int max) { return list(pattern, array, max, nullptr, true); }

// Frees the strings only; the array itself stays with the caller.
int dir_free_list(char **array, int count) {
  if (!array) return 0;
  for (int i = 0; i < count; i++) lib_free_null(&array[i]);
  return count;
}

int dir_walk(const char *pattern, const char *target, int extra, dir_walk_fn fn) {
  return walk(pattern, target, extra, walker{fn, nullptr});
}

// The two-argument callback never sees extra, so 0 is passed.
int dir_walk_files(const char *pattern, const char *target, dir_file_fn fn) {
  return walk(pattern, target, 0, walker{nullptr, fn});
}

int dir_walk_flag(const char *pattern, const char *target, int extra, dir_walk_fn fn) {
  return walk(pattern, target, extra, walker{fn, nullptr});
}

int dir_copy_file(const char *src, const char *dst, int overwrite) {
  if (!src || !dst) return 0;
  if (!overwrite && lib_file_exists(dst)) return -1;
  FILE *in = DFOPEN(src, "rb");
  if (in) {
    struct stat st;
    // On Linux a folder can be opened for reading and fails only at the first read, so it is
    // turned away here, before the destination is created or truncated.
    if (dffstat(fileno(in), &st, __FILE__, __LINE__) == 0 && S_ISDIR(st.st_mode)) {
      DFCLOSE(in);
      in = nullptr;
      // Set after the close, which could change errno.
      errno = EISDIR;  // a folder is no file to copy
    }
  }
  if (!in) {
    set_error("Failed to copy, unable to read '%s', %s", src, sys_text(errno));
    return 0;
  }
  FILE *out = DFOPEN(dst, "wb");
  if (!out) out = DFOPEN(dst, "wb");
  if (!out) {
    // Kept because sys_text and the close may change errno, and do_copy_exe_busy needs the reason
    // of the failed open.
    int err = errno;
    set_error("Failed to copy, unable to write '%s', %s", dst, sys_text(err));
    DFCLOSE(in);
    errno = err;
    return 0;
  }
  char buf[1000];
  for (;;) {
    size_t n = dfread(buf, 1, sizeof buf, in, __FILE__, __LINE__);
    if (n < 1) break;
    if (dfwrite(buf, 1, n, out, __FILE__, __LINE__) != n) perror(dst);
  }
  DFCLOSE(in);
  // Closing flushes the stream's buffer, so a write error such as a full disk may show only here.
  if (DFCLOSE(out) != 0) {
    set_error("Could not close destination file '%s', %s", dst, sys_text(errno));
    return 0;
  }
  lib_fix_owner(dst);
  return 1;
}

int dir_copy_to(const char *path, const char *folder, int overwrite) {
  if (!path || !folder) return 0;
  char dst[DIR_PATH_MAX + 8];
  // Each part is cut to 500 characters, so the longest result is 500 + 1 + 500 = 1001, which fits
  // the 1008-byte buffer.
  snprintf(dst, sizeof dst, "%.500s/%.500s", folder, base_name(path));
  return dir_copy_file(path, dst, overwrite);
}

int dir_copy_to2(const char *path, const char *folder, int overwrite) { return dir_copy_to(path, folder, overwrite); }

// Linux refuses to open a running program for writing but allows its rename. The busy file is
// moved to "<name>.old", where the running process keeps using it, and the copy is made again
// under the free name.
int do_copy_exe_busy(const char *path, const char *folder, int overwrite) {
  int r = dir_copy_to(path, folder, overwrite);
  // Success and -1 for an existing file are final, and moving the destination aside cannot cure a
  // missing source or folder.
  if (r != 0 || errno == ENOENT || !path || !folder) return r;
  char dst[DIR_PATH_MAX + 8], old[DIR_PATH_MAX + 16];
  snprintf(dst, sizeof dst, "%.500s/%.500s", folder, base_name(path));
  snprintf(old, sizeof old, "%s.old", dst);
  // No earlier ".old" file is the normal case, not an error.
  if (remove(old) != 0 && errno != ENOENT)
    set_error("do_copy_exe_busy: failed to remove(%s): %s", old, sys_text(errno));
  if (dfrename(dst, old, __FILE__, __LINE__) != 0 && errno != ENOENT)
    set_error("do_copy_exe_busy: failed to rename(%s,%s): %s", dst, old, sys_text(errno));
  // Failures of the remove or rename are only noted; this second copy decides the result.
  return dir_copy_to(path, folder, overwrite);
}

// Folders matched by the pattern, "." and ".." included, are refused by dir_copy_file and so are
// not counted. must_exist only adds an error text; the result for no match is 0 either way.
int dir_copy_files(const char *pattern, const char *folder, int must_exist) {
  char **list = (char **)DCALLOC(DIR_LIST_MAX, sizeof(char *));
  int n = dir_list_files(pattern, list, DIR_LIST_MAX, nullptr);
  int copied = 0;
  if (must_exist && n == 0) {
    set_error("Installation files missing {%.500s}", pattern ? pattern : "");
  } else {
    for (int i = 0; i < n; i++)
      if (dir_copy_to(list[i], folder, 1) == 1) copied++;
  }
  dir_free_list(list, n);
  DFREE(list);
  return copied;
}

int dir_install_files(const char *pattern, const char *folder, const char *marker, const char *replacement) {
  char **list = (char **)DCALLOC(DIR_LIST_MAX, sizeof(char *));
  int n = dir_list_files(pattern, list, DIR_LIST_MAX, nullptr);
  if (n == 0) printf("Installation files missing {%.500s} \n", pattern ? pattern : "");
  int copied = 0;
  for (int i = 0; i < n; i++) {
    char target[DIR_PATH_MAX + 120];
    // The bound is 1008 of the 1120 bytes, which leaves room for the replacement written below.
    snprintf(target, DIR_PATH_MAX + 8, "%.500s/%.500s", folder ? folder : "", base_name(list[i]));
    char *at = marker && marker[0] ? strstr(target, marker) : nullptr;
    // Everything from the first marker on is replaced, the rest of the name included: with ".new"
    // and ".exe", "bin/tool.new" and "bin/tool.new.txt" both become "bin/tool.exe". The marker
    // starts at offset 1000 at most, so 101 more bytes still fit.
    if (at) snprintf(at, 101, "%.100s", replacement ? replacement : "");
    if (dir_copy_file(list[i], target, 1) == 1) copied++;
  }
  dir_free_list(list, n);
  DFREE(list);
  return copied;
}

// Returns the number of matches, not of files removed: paths containing ".." are passed over, and
// a failed unlink still counts.
int dir_remove_files(const char *pattern) {
  lib_wild_delete_guard(pattern);
  char **list = (char **)DCALLOC(DIR_LIST_MAX, sizeof(char *));
  int n = dir_list_files(pattern, list, DIR_LIST_MAX, nullptr);
  for (int i = 0; i < n; i++)
    if (!strstr(list[i], "..")) unlink(list[i]);
  dir_free_list(list, n);
  DFREE(list);
  return n;
}

int dir_delete_tree(const char *folder) {
  if (!folder || !folder[0]) return 0;
  // Trailing slashes are dropped because lstat on "link/" would look at the link's target instead
  // of the link. A lone "/" is kept.
  std::string top = native(folder);
  while (top.size() > 1 && top.back() == '/') top.pop_back();
  lib_wild_delete_guard((top + "/*").c_str());
  dmsg("Delete all files in [%s]\n", top.c_str());
  struct stat st;
  if (lstat(top.c_str(), &st) != 0) {
    set_error("Failed to copy (%s/*) no files found: %s", top.c_str(), sys_text(errno));
    return 0;
  }
  if (!S_ISDIR(st.st_mode)) {
    // A link named as the folder goes, never what it points to.
    if (!S_ISLNK(st.st_mode)) {
      set_error("Failed to copy (%s/*) no files found: %s", top.c_str(), sys_text(ENOTDIR));
      return 0;
    }
    dmsg("Delete [%s]\n", top.c_str());
    return unlink(top.c_str()) == 0 ? 1 : 0;
  }
  int fd = open(top.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    set_error("Failed to copy (%s/*) no files found: %s", top.c_str(), sys_text(errno));
    return 0;
  }
  int count = delete_contents(fd, top);
  close(fd);
  // Works only once the contents are gone. The folder itself counts too: two files and an empty
  // subfolder give 4.
  if (rmdir(top.c_str()) == 0) count++;
  return count;
}

int dir_make(const char *path) {
  int r = lib_mkdir(path, 0700, __FILE__, __LINE__);
  if (r == 0) lib_fix_owner(path);
  return r;
}

int dir_set_owner(int owner, int group) {
  g_owner = owner;
  g_group = group;
  return 1;
}

// The text belongs to the calling thread and is overwritten by its next failure. Success does not
// clear it, so it has meaning only right after a call that failed.
const char *dir_last_error(void) { return t_error.get().data(); }
