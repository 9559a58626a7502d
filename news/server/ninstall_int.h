// Inside the install-script language: the running script's record, the writers every command
// reports through, and the command handlers of ninstall_cmd.cpp.
#pragma once
#include <stdio.h>

#include <string>
#include <vector>

#include "news/server/ninstall.h"

struct ni_label_entry {
  std::string name;
  int depth;
  int taken;
  int active;
  int line;  // index in the line list; -1 is the head before the first line
};

struct ni_script {
  char buf[NI_BUF];                  // the current line after expansion; the tokens point into it
  const char *tokens[NI_TOKENS + 1];  // slots past the last token are ""
  int token_count;
  int command;
  std::string path;
  std::vector<std::string> lines;  // every line read so far, replayed after a backward goto
  int cursor;                      // the line last executed; -1 before the first
  std::vector<ni_label_entry> labels;
  int staged;                      // files copy put into a "new" folder
  FILE *file;
  bool at_end;
  bool exit_asked;                 // exit or quit was run
};

// A handler gets the script and its parameter slots p[1]..p[minimum] ("" when not given); 1 goes
// on, 0 ends the script as failed.
typedef int (*ni_handler)(ni_script *s, const char *const *p);

int ni_error(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
int ni_inform(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// Through the message callback only (not logged); its result.
int ni_say(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// The message of a script that cannot go on.
int ni_script_error(void);

// The main log's path as the script and makelog set it.
const char *ni_log_path(void);
void ni_set_log_path(const char *path);

// Folders removed once the script has ended.
void ni_delay_delete_add(const std::string &folder);
void ni_delay_delete_run(void);

// 1 when systemd runs this machine and no other root is set: the service is then used.
int ni_systemd_live(void);

int ni_copy(ni_script *s, const char *const *p);
int ni_delete(ni_script *s, const char *const *p);
int ni_mkdir(ni_script *s, const char *const *p);
int ni_exist(ni_script *s, const char *const *p);
int ni_set(ni_script *s, const char *const *p);
int ni_convert(ni_script *s, const char *const *p);
int ni_config(ni_script *s, const char *const *p);
int ni_startup(ni_script *s, const char *const *p);
int ni_unstartup(ni_script *s, const char *const *p);
int ni_startmenu(ni_script *s, const char *const *p);
int ni_webuserpass(ni_script *s, const char *const *p);
int ni_sleep(ni_script *s, const char *const *p);
int ni_startit(ni_script *s, const char *const *p);
int ni_stopit(ni_script *s, const char *const *p);
int ni_shell(ni_script *s, const char *const *p);
int ni_loadconf(ni_script *s, const char *const *p);
int ni_makelog(ni_script *s, const char *const *p);
int ni_delaydelete(ni_script *s, const char *const *p);
int ni_nothing(ni_script *s, const char *const *p);
