// Start-menu entries for the current user as XDG desktop entries: a program group is a folder
// below the applications folder and a shortcut is a ".desktop" file.
#include "runtime/startmenu.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>


#include "platform/linux_desktop.h"
#include "runtime/lib_clock.h"
#include "runtime/lib_file.h"
#include "runtime/lib_text.h"
#include "runtime/lib_text_path.h"

namespace {

// Size of the path and text buffers used here.
enum { k_text = 1000 };

// The place of an entry: in the group's folder, or straight in the applications folder.
void entry_path(startmenu_rec *rec, const char *name, const char *suffix, char *out, int size) {
  if (rec) {
    // rec->path already ends in '/', because startmenu_programs_path put it there, so the name
    // follows directly.
    lib_snprintf(out, size, "%s%s%s", rec->path, name, suffix);
  } else {
    char programs[k_text];
    startmenu_programs_path(nullptr, programs, sizeof programs);
    lib_snprintf(out, size, "%s%s%s", programs, name, suffix);
  }
}

}  // namespace

// The result ends in '/' so that a name can be appended. Backslashes in the group separate folders
// too: Games\Tools becomes applications/Games/Tools/ below the data folder.
char *startmenu_programs_path(const char *group, char *buf, int size) {
  if (!buf || size <= 0) return buf;
  char home[k_text];
  linux_desktop_data_home(home, sizeof home);
  if (group && group[0]) {
    char g[k_text];
    lib_snprintf(g, sizeof g, "%s", group);
    for (char *p = g; *p; p++)
      if (*p == '\\') *p = '/';
    lib_snprintf(buf, size, "%s/applications/%s/", home, g);
  } else {
    lib_snprintf(buf, size, "%s/applications/", home);
  }
  return buf;
}

// Cuts path in place at its last separator of either kind: Games\Tools\Editor leaves Games\Tools
// in path and Editor in *name. Without a separator *name is path itself, which open_entry uses to
// recognise an entry without a group.
int startmenu_split(char *path, char **name) {
  char *sep = nullptr;
  for (char *p = path; p && *p; p++)
    if (*p == '/' || *p == '\\') sep = p;
  if (sep) {
    *sep = 0;
    *name = sep + 1;
  } else {
    *name = path;
  }
  return 1;
}

// The caller owns the returned record and releases it with startmenu_folder_free. Null means that
// the folder is missing, could not be made, or memory ran out.
startmenu_rec *startmenu_folder(const char *group, int create) {
  char path[k_text];
  startmenu_programs_path(group, path, sizeof path);
  if (!lib_is_dir2(path)) {
    if (!create) return nullptr;
    lib_mkdir_path_cb(path, 0700, nullptr, nullptr, __FILE__, __LINE__);
    // Whether the folder now exists decides, not the result of the call that makes it.
    if (!lib_is_dir2(path)) return nullptr;
  }
  startmenu_rec *rec = (startmenu_rec *)malloc(sizeof(startmenu_rec));
  if (!rec) return nullptr;
  rec->path = strdup(path);
  if (!rec->path) {
    free(rec);
    return nullptr;
  }
  return rec;
}

void startmenu_folder_free(startmenu_rec *rec) {
  if (!rec) return;
  free(rec->path);
  free(rec);
}

int startmenu_link(const char *target, const char *args, const char *link_path, const char *description,
                   const char *workdir) {
  if (!target || !target[0] || !link_path) return 0;
  const char *name = description && description[0] ? description : lib_path_base(link_path);
  return linux_desktop_write(link_path, target, args, workdir, name);
}

// With a target this writes a shortcut; with a null or empty one it makes a folder of that name
// instead. A null rec means the applications folder itself.
int startmenu_make(startmenu_rec *rec, const char *name, const char *target, const char *args, const char *workdir) {
  if (!name || !name[0]) return 0;
  if (!rec) {
    // The applications folder itself may not exist yet on a fresh account.
    char programs[k_text];
    startmenu_programs_path(nullptr, programs, sizeof programs);
    if (!lib_is_dir2(programs)) lib_mkdir_path_cb(programs, 0700, nullptr, nullptr, __FILE__, __LINE__);
  }
  char path[k_text];
  if (target && target[0]) {
    char native[k_text];
    // A target with a scheme is kept as it stands. Others go through lib_path_forward_copy, which
    // is given no buffer size, so the length must be checked first.
    if (strstr(target, "://"))
      lib_snprintf(native, sizeof native, "%s", target);
    else if (strlen(target) < sizeof native)
      lib_path_forward_copy(target, native);
    else
      return 0;
    entry_path(rec, name, ".desktop", path, sizeof path);
    // Only a null workdir falls back to the group's folder; an empty one is passed on as it is.
    const char *dir = workdir ? workdir : rec ? rec->path : "";
    return startmenu_link(native, args ? args : "", path, name, dir);
  }
  entry_path(rec, name, "", path, sizeof path);
  return lib_mkdir(path, 0700, __FILE__, __LINE__) == 0;
}

// The name does not say whether it is a folder or a shortcut, so both are tried. rmdir takes only
// an empty folder; when it fails, the shortcut of the same name is removed instead.
int startmenu_remove(startmenu_rec *rec, const char *name) {
  if (!name || !name[0]) return 0;
  char path[k_text];
  entry_path(rec, name, "", path, sizeof path);
  if (rmdir(path) == 0) return 1;
  entry_path(rec, name, ".desktop", path, sizeof path);
  return unlink(path) == 0;
}

namespace {

// Splits the entry into its group folder record and its name; 0 when the entry is missing or
// its group folder is missing (and not to be made).
int open_entry(const char *entry, int create, char *copy, int size, char **name, startmenu_rec **rec) {
  *rec = nullptr;
  if (!entry) return 0;
  lib_snprintf(copy, size, "%s", entry);
  startmenu_split(copy, name);
  // An entry such as \Editor has a separator but an empty group; it is treated like plain Editor,
  // with *rec left null for the applications folder.
  if (*name != copy && copy[0]) {
    *rec = startmenu_folder(copy, create);
    if (!*rec) return 0;
  }
  return 1;
}

// Hands the record to the caller when asked for, else frees it.
void hand_over(startmenu_rec *rec, startmenu_rec **out) {
  if (out)
    *out = rec;
  else
    startmenu_folder_free(rec);
}

}  // namespace

// Makes the group folder when needed. For an entry without a group *out is null on success too, so
// judge by the return value. A record received through out belongs to the caller.
int startmenu_add(const char *entry, const char *target, const char *args, const char *workdir, startmenu_rec **out) {
  if (out) *out = nullptr;
  char copy[k_text], *name = nullptr;
  startmenu_rec *rec = nullptr;
  if (!open_entry(entry, 1, copy, sizeof copy, &name, &rec)) return 0;
  if (!startmenu_make(rec, name, target ? target : "", args, workdir)) {
    startmenu_folder_free(rec);
    return 0;
  }
  hand_over(rec, out);
  return 1;
}

// Never creates the group folder; when that is missing the result is 0. Unlike in startmenu_add,
// the record is handed over even if the removal fails, so the caller must free it in both cases.
int startmenu_del(const char *entry, startmenu_rec **out) {
  if (out) *out = nullptr;
  char copy[k_text], *name = nullptr;
  startmenu_rec *rec = nullptr;
  if (!open_entry(entry, 0, copy, sizeof copy, &name, &rec)) return 0;
  int ok = startmenu_remove(rec, name);
  hand_over(rec, out);
  return ok;
}
