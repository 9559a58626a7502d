// Start-menu entries as XDG desktop entries: program groups are folders and shortcuts are
// ".desktop" files under $XDG_DATA_HOME/applications/ (or ~/.local/share/applications/).
#pragma once

// A group folder; the text ends in '/'. Plain heap.
struct startmenu_rec {
  char *path;
};

// entry_path is "group/name" (or "name"); target empty makes a group folder named after the entry.
int startmenu_add(const char *entry_path, const char *target, const char *args, const char *workdir,
                  startmenu_rec **out);
int startmenu_del(const char *entry_path, startmenu_rec **out);
// The record of the group's folder; NULL when it is missing and create is 0 (or it cannot be made).
startmenu_rec *startmenu_folder(const char *group, int create);
void startmenu_folder_free(startmenu_rec *rec);
int startmenu_make(startmenu_rec *rec, const char *name, const char *target, const char *args,
                   const char *workdir);
int startmenu_remove(startmenu_rec *rec, const char *name);
// Splits in place at the last '/' or '\': path keeps the group and *name points after the
// separator. Without a separator *name is path itself and the group is empty. Returns 1.
int startmenu_split(char *path, char **name);
// The applications folder (with the group when given), ending in '/'; returns buf.
char *startmenu_programs_path(const char *group, char *buf, int size);
// Writes a desktop entry for target at link_path; 1 when it was saved.
int startmenu_link(const char *target, const char *args, const char *link_path, const char *description,
                   const char *workdir);
