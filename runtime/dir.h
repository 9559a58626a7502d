// Folder utilities: listings, tree walks (optionally mirrored into a target folder), copies,
// tree deletes and folder creation. Failures leave a text for dir_last_error.
#pragma once

enum { DIR_LIST_MAX = 9000, DIR_ERROR_MAX = 999, DIR_PATH_MAX = 1000 };

// Walk callbacks: (path, target) and (path, target, extra).
typedef int (*dir_file_fn)(const char *path, const char *target);
typedef int (*dir_walk_fn)(const char *path, const char *target, int extra);

int dir_list_files(const char *pattern, char **array, int max, long long *total);
int dir_list_dirs(const char *pattern, char **array, int max);
int dir_free_list(char **array, int count);
int dir_walk(const char *pattern, const char *target, int extra, dir_walk_fn fn);
int dir_walk_files(const char *pattern, const char *target, dir_file_fn fn);
int dir_walk_flag(const char *pattern, const char *target, int extra, dir_walk_fn fn);
int dir_copy_file(const char *src, const char *dst, int overwrite);  // 1, 0, or -1 when it exists
int dir_copy_to(const char *path, const char *folder, int overwrite);
int dir_copy_to2(const char *path, const char *folder, int overwrite);
int do_copy_exe_busy(const char *path, const char *folder, int overwrite);
int dir_copy_files(const char *pattern, const char *folder, int must_exist);
int dir_install_files(const char *pattern, const char *folder, const char *marker, const char *replacement);
int dir_remove_files(const char *pattern);
// Deletes the folder's tree; a symbolic link in it is removed as a link, never followed.
int dir_delete_tree(const char *folder);
int dir_make(const char *path);  // 0 when the folder exists afterwards, -1 on failure
int dir_set_owner(int owner, int group);
const char *dir_last_error(void);
