// What the intake pipeline hands articles to in modules that are not built yet: the outgoing
// feeds, the news-to-mail gateway, the index-server network, the pulls and the on-the-fly body
// fetch. Each stands in unconfigured (no feeds, no mail rules, nothing taken) until its module
// replaces it here.
#pragma once
#include "news/item.h"

// Outgoing feeds: no feed is configured, so no entry collects the text.
QEntry *feed_new_entry(void);
int feed_add_data(QEntry *e, const char *bytes, int length);
int feed_add(QEntry *e, const char *mid, const group_list *groups, int header_only, const char *path);
int feed_entry_free(QEntry *e, const char *tag);
// The slot of the g_feed_hash split: the id's two history words added, modulo g_feed_hash.
int feed_hash_slot(const char *message_id);

// News-to-mail: no rule or subscription exists, so nothing is captured.
tomail_capture *tomail_new(void);
int tomail_write(tomail_capture *c, const char *bytes, int length);
int tomail_add_done(tomail_capture *c, const char *mid, const group_list *groups, int header_only, const char *path);
int tomail_free(tomail_capture *c);

// Index-server network: 1 (told).
int xindex_wegotit(const char *mid, int bucket, int bucket_id);
// A bucket this server held is gone: 1 (told).
int xindex_expired(const char *host, int bucket_id);

// Pulls from upstream sites: the next number to fetch of a group from site slot 0 to 3; 0 while
// no site is configured.
int pull_upto_get(int slot, int gid);

// The on-the-fly fetch of a body that was never stored.
int pull_body_on_fly(mlink *conn, header_set *hs, int gid, int number, const char *head, int head_length, int sent);
