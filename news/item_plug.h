// What the intake pipeline hands articles to in modules that are not built yet: the pulls and
// the on-the-fly body fetch. Each stands in unconfigured (nothing taken) until its module
// replaces it here. The outgoing feeds (news/feed.h), news to mail (news/tomail.h) and the
// index-server network (news/xindex.h) are built.
#pragma once
#include "news/item.h"

#include "news/feed.h"
#include "news/tomail.h"

// Pulls from upstream sites: the next number to fetch of a group from site slot 0 to 3; 0 while
// no site is configured.
int pull_upto_get(int slot, int gid);

// The on-the-fly fetch of a body that was never stored.
int pull_body_on_fly(mlink *conn, header_set *hs, int gid, int number, const char *head, int head_length, int sent);
