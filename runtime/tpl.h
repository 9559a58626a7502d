// A small page template engine: process-wide variables, "||name||" markers, conditional
// sections and blocks handed to registered callbacks. Meant for one thread.
#pragma once
#include <stdio.h>

typedef int (*tpl_block_fn)(const char *text);

enum {
  TPL_DIR_MAX = 199,        // characters of the template folder
  TPL_PATH_SIZE = 1000,     // tpl_path buffers
  TPL_WORK_SIZE = 80000,    // line work buffer (heap)
  TPL_BLOCK_SIZE = 32000,   // an open block's text (heap)
  TPL_CALLBACKS = 100,
  TPL_NAME_MAX = 100,       // characters of an ifdef name
};

int tpl_set(const char *name, const char *text);
const char *tpl_get(const char *name);  // "" when unset
int tpl_checked(const char *name, int flag);
int tpl_free_all(void);
int tpl_expand(const char *src, char *dst, int size);
int tpl_set_dir(const char *folder);
char *tpl_path(char *buf, const char *name);  // buf: TPL_PATH_SIZE bytes
int tpl_show(const char *name);
int tpl_error(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
int tpl_line(const char *text);
int tpl_piece(const char *text);
int tpl_add_callback(const char *name, tpl_block_fn fn);  // 0 when 100 are registered
int tpl_run_callback(const char *block, const char *text);
int tpl_set_output(FILE *f);
int tpl_reset_output(void);
