// The declining stand-ins of the web routes, commands and hooks that later modules fill in.
#include "news/web/nadmin_later.h"

#include "common/webio.h"
#include "news/link/mlink.h"
#include "news/web/lumbrin.h"
#include "news/web/nadmin.h"

namespace {

// A command whose page is not part of this server yet: said plainly, nothing done.
int not_yet(mlink *m, const char *what) {
  web_context *w = m->web;
  web_printf(w,
             "<html><head><title>Not available</title></head><body><h3>The %s page is not part of this "
             "server yet.</h3><p><a href=\"/cgi/admin.cgi?cmd=global\">Settings</a></p></body></html>\r\n",
             what);
  return 1;
}

int no_rows(void *, const char *) { return 1; }

}  // namespace

int nadmin_later_init(void) { return 1; }

int lumbrin_item_hook(void *s, const char *l) { return no_rows(s, l); }

int web_show_exe(mlink *, const char *, const char *) { return 0; }
int hallast_command_named(mlink *, const char *) { return 0; }
int hallast_command_form(mlink *) { return 0; }
int perflog_graph(const char *) { return 0; }


int nadmin_perflog_page(mlink *m) { return not_yet(m, "performance counter"); }
int nadmin_perflog_addsys(mlink *m) { return not_yet(m, "performance counter"); }
int nadmin_perflog_addzarvo(mlink *m) { return not_yet(m, "performance counter"); }
int nadmin_perflog_remove(mlink *m) { return not_yet(m, "performance counter"); }
int nadmin_perflog_defaults(mlink *m) { return not_yet(m, "performance counter"); }

int perflog_graphpage_hook(void *s, const char *l) { return no_rows(s, l); }

