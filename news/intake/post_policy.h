// The local posting policy that the intake runs on every local post: required and obsolete
// headers, the headers the server stamps, address hiding, the body filter, moderation, and the
// site's header removals and additions.
#pragma once

struct item;

enum {
  POST_FILTER_SILENT_AFTER = 2,  // consecutive filtered posts answered as refused
};

// 1 when the post may go on; 0 with the item rejected and its error text set.
int post_local_headers(item *it);
// The moderation step; 0 when it rejected the post.
int post_moderation(item *it);
int post_hdr_strip(item *it);
int post_hdr_add(item *it);
// Posts refused by the body filter since start.
int post_filtered_count(void);
