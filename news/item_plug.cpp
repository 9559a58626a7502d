// Stand-ins for the modules the intake pipeline hands articles to, until each is built; see
// news/item_plug.h. The intake checks not built yet stand in here too, passing as an
// unconfigured server would.
#include "news/item_plug.h"

tomail_capture *tomail_new(void) { return nullptr; }
int tomail_write(tomail_capture *, const char *, int) { return 1; }
int tomail_add_done(tomail_capture *, const char *, const group_list *, int, const char *) { return 1; }
int tomail_free(tomail_capture *) { return 1; }

int xindex_wegotit(const char *, int, int) { return 1; }

int part_offer(item *) { return 0; }

int post_local_headers(item *) { return 1; }


int pull_body_on_fly(mlink *, header_set *, int, int, const char *, int, int) { return 0; }

// ---- Intake checks not built yet: each passes, as with none of its settings given ----

int process_rules(item *it) {
  it->attach_rule[0] = 0;
  return 1;
}
int item_cancel(item *) { return 1; }
int post_age(item *) { return 1; }
int item_body_filter(item *) { return 1; }
int item_hash_split(item *) { return 1; }
int item_attach_scan(item *, const char *, int) { return 1; }
int item_attach_name(const char *, char *out) {
  out[0] = 0;
  return 0;
}
int item_yenc_check(item *) { return 1; }
int item_moderator_tmp(item *it) {
  it->mod_file = nullptr;
  return 1;
}
int item_moderated_send(item *) { return 1; }
int item_to_moderator(item *, const char *) { return 1; }
int item_filtered_count(void) { return 0; }
int yenc_bad_count(void) { return 0; }
int yenc_size_count(void) { return 0; }
int yenc_ok_count(void) { return 0; }
