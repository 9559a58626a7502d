// The group record and the table, shared by the group modules only; others go through group.h.
#pragma once
#include <stdint.h>
#include <stdio.h>

struct Group {
  char *name;         // in the names arena; NULL when active.namegid had no line for the gid
  char *description;  // in the names arena
  uint8_t expire_sync_count;
  uint8_t expire_sync_due;
  int32_t gid;
  int32_t low;
  int32_t high;
  int32_t count;
  int32_t items_added;
  double bytes_in;
  int32_t upstream_count;
  int32_t pull_new;
  int32_t pull_checked;
  int32_t reads;
  int32_t kbytes_read;
  uint8_t moderated;
  uint8_t days_unread;
  uint8_t has_overview;
  uint8_t upstream_range;
  uint8_t popular;
  uint32_t ctime;
  // Memory only. The journal's records carry reserved as the high mark: numbers up to it are
  // handed out without a write, and a start after a kill takes it as the high mark (the unused
  // ones become a gap). journaled is what a record known written holds; a number above it waits
  // for one.
  int32_t reserved;
  int32_t journaled;
  // Memory only: the load found its record (loaded), or found its name without one (lost): its
  // marks are then recounted from its index records.
  uint8_t loaded;
  uint8_t lost;
};

// Table of group_max_gid() slots, fixed from the load to the process end.
extern Group **g_group_slots;
extern int g_group_size;

// The record of gid, NULL outside the table or when the slot is empty.
Group *group_get(int gid);
// The record of gid, created empty (low 10, high 9) when the slot is free; lock 73 held.
// NULL outside the table.
Group *group_take(int gid);
// Makes an empty table of size slots with empty hash and arenas (the previous one is dropped).
void group_table_alloc(int size);
// After a load: the last-gid cursor on the highest gid that has a record, so that new groups
// are numbered above every group already there (NEWGROUPS walks down from the top); lock 73 held.
void group_cursor_to_top(void);
// Numbers one journal record reserves ahead of the one that needed it: a record per 64 articles
// of a group is lost in the other writes of storing them. The next run is reserved once half of
// one is used, so a kill leaves at most GROUP_RESERVE_MOST - 1 unused.
enum { GROUP_RESERVE_AHEAD = 64, GROUP_RESERVE_MOST = GROUP_RESERVE_AHEAD + GROUP_RESERVE_AHEAD / 2 };
// Set by the orderly stop once it has written the real marks: a number given after it reserves
// nothing ahead, so the next start shows no gap. Lock 73.
extern int g_group_reserve_closed;
// The value written into active.maxgid.
extern int g_group_maxgid_save;

// Appends "gid name description" to active.namegid (lock 73 held); 1 when written.
int group_namegid_append(int gid, const char *name, const char *description);
// A description changed: the orderly close writes active.namegid anew.
void group_titles_changed(void);
