// What the intake pipeline hands articles to in modules that are not built yet: the news-to-mail
// gateway, the index-server network, the pulls and the on-the-fly body fetch. Each stands in
// unconfigured (no mail rules, nothing taken) until its module replaces it here. The outgoing
// feeds are built: news/feed.h.
#pragma once
#include "news/item.h"

#include "news/feed.h"

// News-to-mail: no rule or subscription exists, so nothing is captured.
tomail_capture *tomail_new(void);
int tomail_write(tomail_capture *c, const char *bytes, int length);
int tomail_add_done(tomail_capture *c, const char *mid, const group_list *groups, int header_only, const char *path);
int tomail_free(tomail_capture *c);

// Index-server network: 1 (told).
int xindex_wegotit(const char *mid, int bucket, int bucket_id);
// A bucket this server held is gone: 1 (told).
int xindex_expired(const char *host, int bucket_id);

