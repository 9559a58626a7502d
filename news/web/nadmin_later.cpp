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

int java_request(mlink *) { return 0; }


int nadmin_status_page(mlink *m) { return not_yet(m, "status"); }
int nadmin_log_page(mlink *m) { return not_yet(m, "log"); }
int nadmin_status_queue_page(mlink *m) { return not_yet(m, "queue"); }
int nadmin_status_qstats_page(mlink *m) { return not_yet(m, "queue statistics"); }
int nadmin_shutdown_page(mlink *m) { return not_yet(m, "shutdown"); }
int nadmin_spamlist_page(mlink *m) { return not_yet(m, "spam filter"); }
int nadmin_tarnil_page(mlink *m) { return not_yet(m, "control console"); }
int nadmin_test_cmd(mlink *m) { return not_yet(m, "helper restart"); }
int cmd_crash(mlink *m) { return not_yet(m, "crash"); }
int nadmin_groups_top_page(mlink *m) { return not_yet(m, "groups"); }
int nadmin_groups_page(mlink *m) { return not_yet(m, "groups"); }
int nadmin_group_read_page(mlink *m) { return not_yet(m, "group"); }
int nadmin_group_item_page(mlink *m) { return not_yet(m, "article"); }
int nadmin_pull_log_page(mlink *m) { return not_yet(m, "pull log"); }
int nadmin_pull_page(mlink *m) { return not_yet(m, "pull"); }
int nadmin_feedsin_clear(mlink *m) { return not_yet(m, "incoming feeds"); }
int nadmin_feedsin_page(mlink *m) { return not_yet(m, "incoming feeds"); }
int nadmin_feedsout_page(mlink *m) { return not_yet(m, "outgoing feeds"); }
int nadmin_feedsout_clear(mlink *m) { return not_yet(m, "outgoing feeds"); }
int nadmin_shutdown_now(mlink *m) { return not_yet(m, "shutdown"); }

int nadmin_spam_rows(void *s, const char *l) { return no_rows(s, l); }
int nadmin_status_hook(void *s, const char *l) { return no_rows(s, l); }
int nadmin_feedsin_hook(void *s, const char *l) { return no_rows(s, l); }
int nadmin_feedsout_hook(void *s, const char *l) { return no_rows(s, l); }
int nadmin_groups_hook(void *s, const char *l) { return no_rows(s, l); }
int nadmin_body_hook(void *s, const char *l) { return no_rows(s, l); }
int nadmin_pull_hook(void *s, const char *l) { return no_rows(s, l); }
int nadmin_tarnil_hook(void *s, const char *l) { return no_rows(s, l); }
int nadmin_log_hook(void *s, const char *l) { return no_rows(s, l); }
int nadmin_pull_log_hook(void *s, const char *l) { return no_rows(s, l); }

