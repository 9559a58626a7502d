// What the intake pipeline hands articles to in modules that are not built yet: the index-server
// network, the pulls and the on-the-fly body fetch. Each stands in unconfigured (nothing taken)
// until its module replaces it here. The outgoing feeds (news/feed.h) and news to mail
// (news/tomail.h) are built.
#pragma once
#include "news/item.h"

#include "news/feed.h"
#include "news/tomail.h"

// Index-server network: 1 (told).
int xindex_wegotit(const char *mid, int bucket, int bucket_id);
// A bucket this server held is gone: 1 (told).
int xindex_expired(const char *host, int bucket_id);

