// Bodies on demand and reader-triggered pulls: the body of an article pulled as a head only is
// fetched from an upstream site while the reader waits, relayed as it arrives and stored; a
// reader selecting a group that is not pulled regularly queues a pull of it.
#include <stdio.h>
#include <string.h>

#include <string>

#include "news/feed/feed.h"
#include "news/feed/pull.h"
#include "news/feed/pull_int.h"
#include "news/intake/item.h"
#include "news/link/mlink.h"
#include "news/settings/nini.h"
#include "news/settings/nlib.h"
#include "news/store/group.h"
#include "news/store/index.h"
#include "runtime/dmalloc.h"
#include "runtime/emsg.h"
#include "runtime/lib.h"
#include "runtime/lib_match.h"
#include "runtime/lib_text.h"
#include "runtime/mutex.h"
#include "runtime/tcplib.h"

namespace {

// Gets the body of an article held here as a head only from an upstream site while the reader
// waits, and lets a reader's group selection wait briefly for a pull. pull_body_on_fly picks the
// sites, first the one named in the article's own header, then those whose groups match, and runs
// fetch_body on one after another until one delivers. fetch_body holds one link for GROUP and BODY
// and hands a good reply to body_store, which relays and stores in one pass. A fetch_state carries
// a refusal across the attempts, and the local article is deleted only when none of them
// delivered.
enum { READ_WAIT_S = 300, SITE_POSITIONS = 20, TRIGGER_POLLS = 60 };

// What the attempts of one body fetch learn about the upstream.
struct fetch_state {
  // Stays set through later attempts, so one refusal is enough once no site has delivered.
  int deleted;         // a site with expire refused the article
  // Comes from the GROUP reply before the refused BODY; a later refusing site overwrites it.
  int upstream_count;  // that site's article count of the group
  int gid;             // the local group
};

// Gives an empty string for a null set or an absent slot, so callers test the first character and
// not the pointer.
const char *value_of(const header_set *hs, int slot) {
  const char *v = hs ? hs->slot[slot].value : nullptr;
  return v ? v : "";
}

// Relays the upstream body to the reader, lead (reply line and head) first in the same write,
// and stores it body-only. 1 when nothing failed.
int body_store(mlink *m, pull_site *s, pull_link *l, const header_set *hs, const char *mid, const std::string &lead) {
  long long limit = pull_msg_max();
  item *it = item_new(nullptr);
  bool failed = false;
  const char *xref = value_of(hs, HDR_XREF);
  int matched = xref[0] ? item_parse_xref(it, xref) : 0;
  for (int i = 0; i < it->groups.count; i++)
    dmsg("xref: [%d] gid=%d num=%d\n", i, it->groups.gid[i], it->groups.number[i]);
  if (xref[0]) {
    std::string line = std::string("Xref: ") + xref + "\r\n";
    it->xref_line = DSTRDUP(line.c_str());
  }
  // Without an Xref naming a group here there is no place to store the body. The item is finished
  // as failed, but the reader is still served.
  if (matched <= 0) failed = true;
  it->body_only = 1;
  // BODY sends no header, so the blank line that parts header and body is put in first.
  item_add_data(it, "\r\n", 2);
  // Shared with the relay callback: out is the text not yet sent, last the final byte seen. last
  // starts as a newline so that an empty body gets no extra line break before the end line.
  struct relay_state {
    mlink *m;
    std::string out;
    char last;
  } rs{m, lead, '\n'};
  // The reply line and head leave with the first piece of the body.
  auto relay = [](void *ctx, const char *chunk, int len) {
    relay_state *r = (relay_state *)ctx;
    dmsg("Reading data from upstream - got %d bytes\n", len);
    r->out.append(chunk, (size_t)len);
    // pull_read_text calls the relay only for len above 0, so this index is in range.
    r->last = chunk[len - 1];
    feed_plug_get()->write(r->m, r->out.data(), (int)r->out.size());
    r->out.clear();
  };
  dmsg("Reading data from upstream\n");
  pull_text t{};
  // Pace 0 leaves out the pauses between chunks, since a reader is waiting.
  bool broken = !pull_read_text(l, it, limit, 0, &t, relay, &rs);
  if (t.failed || broken) failed = true;
  bool oversize = t.oversize;
  long long bytes = t.bytes;
  std::string &out = rs.out;
  char last = rs.last;
  if (broken) {
    // The reader has part of an article: ending it with the end line would pass it off as
    // whole. The session closes instead.
    if (!out.empty()) feed_plug_get()->write(m, out.data(), (int)out.size());
    set_closing(m, 1);
  } else {
    // The end dot counts only at the start of a line, so a body ending in mid-line gets its line
    // break first.
    if (last != '\n') out += "\r\n";
    out += ".\r\n";
    feed_plug_get()->write(m, out.data(), (int)out.size());
  }
  pull_log(s, "%s --> got body of %d bytes\n", mid, (int)bytes);
  char reason[ITEM_REASON_SIZE] = "";
  if (oversize) lib_ncpy(reason, "message size exceeded", ITEM_REASON_SIZE - 1);
  item_finish(it, failed || oversize ? 1 : 0, reason);
  if (it->failed) failed = true;
  item_free(it);
  return failed || oversize ? 0 : 1;
}

// One site's attempt; 1 when the reader got the article.
int fetch_body(mlink *m, const header_set *hs, const char *host, const char *group, int number, const char *head,
               int head_length, const char *reply_line, char *failure, fetch_state *st) {
  lib_ncpy(failure, "None", PULL_TEXT_SIZE - 1);
  imsg("pull: find pull (%s)\n", host);
  // The site comes back with a reference held; each return below this point has to release it.
  pull_site *s = pull_find_pull(host);
  if (!s) {
    lib_snprintf(failure, PULL_TEXT_SIZE, "Cannot find host to pull from (%s) (%s)", host, group);
    return 0;
  }
  const char *mid = value_of(hs, HDR_MESSAGE_ID);
  // Without a message-id no reply can be told to be the right one.
  if (!mid[0]) {
    lib_snprintf(failure, PULL_TEXT_SIZE, "Article has no message-id (%s) (%s)", host, group);
    pull_site_release(s);
    return 0;
  }
  imsg("pull: get link (%s)\n", host);
  char link_failure[PULL_TEXT_SIZE] = "";
  // The urgent flag asks for the short wait of a reader's request.
  pull_link *l = pull_get_link(s, 1, link_failure);
  imsg("pull: pull_get_link %p\n", (void *)l);
  if (!l) {
    lib_snprintf(failure, PULL_TEXT_SIZE, "Cannot get a link to pull message (%s) (%s) %s", host, group, link_failure);
    pull_site_release(s);
    return 0;
  }
  l->gid = st->gid;
  int result = 0;
  char reply[PULL_TEXT_SIZE];
  int count = 0, low = 0, high = 0;
  bool selected = false;
  // At most two rounds. Code 999 in the first leads to link_open and a second GROUP, because a
  // reopened link has no group selected; another refusal or a failed reopen ends the attempt.
  for (int round = 0; round < 2 && !selected; round++) {
    if (!pull_write(l, "GROUP %s\r\n", group)) {
      lib_snprintf(failure, PULL_TEXT_SIZE, "Group command failed (%s) (%s)", host, group);
      break;
    }
    if (pull_response(l, group, reply)) {
      selected = true;
      break;
    }
    lib_snprintf(failure, PULL_TEXT_SIZE, "Group (%s) (%s) %s", host, group, reply);
    pull_log(s, "body[%d]: %s", round, failure);
    if (round == 0 && atoi(reply) == 999 && link_open(l)) continue;
    break;
  }
  // A GROUP reply without a range gives no count to delete by: the attempt ends.
  if (selected && !pull_decode(reply, &count, &low, &high)) {
    lib_snprintf(failure, PULL_TEXT_SIZE, "Group (%s) (%s) %s", host, group, reply);
    selected = false;
  }
  // A number of 0 or more is tried first and the message-id second. With number -1, by_mid starts
  // at 1 and only the message-id is sent.
  for (int by_mid = number >= 0 ? 0 : 1; selected && by_mid <= 1; by_mid++) {
    char request[PULL_TEXT_SIZE];
    if (by_mid)
      lib_snprintf(request, PULL_TEXT_SIZE, "BODY %s", mid);
    else
      lib_snprintf(request, PULL_TEXT_SIZE, "BODY %d", number);
    imsg("pull: chan2 %p %s\n", (void *)l->channel, request);
    pull_log(s, "--> %s\n", request);
    if (!pull_write(l, "%s\r\n", request)) {
      lib_snprintf(failure, PULL_TEXT_SIZE, "%s (%s) (%s) write failed", request, mid, host);
      break;
    }
    if (pull_response(l, "Article body fetch", reply)) {
      // Article numbers belong to one server and may have moved, so the reply must also show the
      // wanted message-id before a byte goes to the reader.
      if (atoi(reply) == 222 && strstr(reply, mid)) {
        std::string lead = reply_line ? reply_line : "";
        // The head must end in one blank line. A head ending in a newline gets one line break
        // more, a head without one gets two.
        if (head) {
          lead.append(head, (size_t)head_length);
          if (head_length == 0 || head[head_length - 1] != '\n') lead += "\r\n";
          lead += "\r\n";
        }
        // The result is not used: the reply line has already gone to the reader, so no other site
        // can be tried even if storing failed.
        body_store(m, s, l, hs, mid, lead);
        result = 1;
        break;
      }
      lib_snprintf(failure, PULL_TEXT_SIZE, "Wrong mid from (%s) (%s) g=(%s) want=(%s) got=(%s)", request, host, group,
                   mid, reply);
      // A text follows only a reply that says one does.
      int code = atoi(reply);
      // The unwanted text is read to its end and dropped. Otherwise its lines would be taken for
      // the reply to the next request.
      if (code >= 220 && code <= 222 && !l->unread) {
        int len = 0, end = 0, nul = 0;
        for (int first = 1;; first = 0) {
          if (!tcp_read_dot_chunk(l->channel, &len, &end, &nul, READ_WAIT_S, first)) {
            l->unread = 1;
            break;
          }
          if (end) break;
        }
      }
      if (l->unread) break;
      continue;
    }
    int code = atoi(reply);
    // A refusal of the session (a fault, a login wanted) says nothing about the article.
    if (code >= 401 && code <= 498 && !nlib_session_refusal(code)) {
      pull_log(s, "Item will be deleted (%s)\n", group);
      // Only a site with expire set may bring about a deletion. It is merely noted here, because
      // the message-id request or another site may still deliver.
      if (s->expire) {
        st->deleted = 1;
        st->upstream_count = count;
        if (st->gid >= 0 && group_request_pull(st->gid)) {
          pull_log(s, "Triggering xhdr sync for this group (%s)\n", group);
          pull_update_group(st->gid, 0);
        }
      }
    }
    lib_snprintf(failure, PULL_TEXT_SIZE, "%s (%s) (%s) %s", request, host, group, reply);
    // Such a code is no answer about the article, so the link is not used for a second request. A
    // 423 to the number, for example, goes on to the message-id.
    if (code == 999 || code < 100) break;
    if (!by_mid) pull_log(s, "item not found, trying request via mid (%s) %s\n", group, mid);
  }
  if (!result) pull_log(s, "body: %s\n", failure);
  l->gid = -1;
  // The link goes back before the site reference is dropped, since pull_free_link still needs the
  // site.
  pull_free_link(s, l);
  pull_site_release(s);
  return result;
}

}  // namespace

// Returns 1 once a site's reply has gone to the reader, even if the body then broke off. Returns 0
// after sending a 430 itself, so the caller must not send a reply of its own in either case.
int pull_body_on_fly(mlink *m, header_set *hs, int gid, int number, const char *head, int head_length,
                     const char *reply) {
  char reason[PULL_TEXT_SIZE] = "no matching pull host";
  imsg("pull: Fetch body on fly\n");
  fetch_state st{0, 0, gid};
  char gname[GROUP_TEXT_SIZE];
  group_name(gid, gname);
  bool tried_xbody = false;
  if (!nini_int(nullptr, NINI_G_PULL_NOXBODY)) {
    char host[PULL_TEXT_SIZE], group[PULL_TEXT_SIZE];
    int upstream_number = 0;
    if (pull_xbody_parse(value_of(hs, HDR_XBODY), host, group, &upstream_number)) {
      // Set before the attempt, so a failure here also keeps the other sites out unless
      // NINI_G_PULL_TRYALL is on.
      tried_xbody = true;
      lib_ncpy(reason, "tried from xbody host", PULL_TEXT_SIZE - 1);
      imsg("pull: Found 'xbody' header so attempting that first %s %s %d\n", host, group, upstream_number);
      if (fetch_body(m, hs, host, group, upstream_number, head, head_length, reply, reason, &st)) return 1;
    }
  }
  if (!tried_xbody || nini_int(nullptr, NINI_G_PULL_TRYALL)) {
    lib_ncpy(reason, "no matching pull host", PULL_TEXT_SIZE - 1);
    bool any = false;
    // A 0 from pull_site_host_for can mean a site that does not carry the group, so the scan goes
    // on to the next position and does not stop there.
    for (int pos = 0; pos < SITE_POSITIONS; pos++) {
      char host[PULL_TEXT_SIZE];
      if (!pull_site_host_for(gname, pos, host)) continue;
      any = true;
      lib_snprintf(reason, PULL_TEXT_SIZE, "host %s", host);
      imsg("pull: find host worked (%s) %s\n", host, gname);
      // The local number means nothing to another server, so -1 asks by message-id only.
      if (fetch_body(m, hs, host, gname, -1, head, head_length, reply, reason, &st)) return 1;
    }
    if (!any && !nini_int(nullptr, NINI_G_EXPIRE_NOBODY))
      emsg("Could not find host to get body from, so g_exire_nobody should probably be 'true' \n");
  }
  // Reached only when no attempt delivered. A refusal by number followed by a success by
  // message-id has returned 1 above and deletes nothing.
  if (st.deleted) {
    imsg("Item deleted as not available upstream (%s %d)\n", gname, number);
    emsg_channel(EMSG_CH_BODY, "Item deleted as not available upstream (%s %d) %s\n", gname, number, reason);
    idx_delete(gid, number);
    if (st.upstream_count > 0) {
      imsg("Expire nitems %d %s\n", st.upstream_count, gname);
      // No site and no range are at hand, only the count. With NINI_G_EXPIRE_REPLICATE on, the low
      // of 0 becomes the cut and nothing is deleted.
      pull_expire_range(nullptr, gid, st.upstream_count, 0, 0);
      imsg("Expire nitems - done %d %s\n", st.upstream_count, gname);
    }
    feed_plug_get()->reply(m, "430 Expired Upstream %s (%s)\r\n", tried_xbody ? "found_xbody" : "noxbody", reason);
  } else {
    imsg("Not deleting as didn't contact a site %d:%d\n", gid, number);
    emsg_channel(EMSG_CH_BODY, "Not deleting as didn't contact a site %s:%d %s\n", gname, number, reason);
    feed_plug_get()->reply(m, "430 Upstream (%s)\r\n", reason);
  }
  return 0;
}

// Looks for the exact host list or site name first, then for a match within the list. The site
// returned keeps its reference and the caller must release it; sites passed over are released on
// the way.
pull_site *pull_find_pull(const char *name) {
  mutex_guard lock(MUTEX_PULL);
  pull_site *found = nullptr;
  for (int pos = 0; !found; pos++) {
    pull_site *s = pull_site_at(pos);
    if (!s) break;
    imsg("pull_find_pull(%s,%s) %d\n", name, s->hosts, pos);
    if (strcmp(s->hosts, name) == 0 || (s->name[0] && strcmp(s->name, name) == 0)) {
      found = s;
      break;
    }
    if (lib_list_match(s->hosts, name)) {
      imsg("pull_find_pull matched list %s %s\n", s->hosts, name);
      found = s;
      break;
    }
    imsg("match_list failed (%s) (%s) \n", s->hosts, name);
    pull_site_release(s);
  }
  imsg("pull find pull finished (%s) %p\n", name, (void *)found);
  return found;
}

// Returns 0 both for a position past the end and for a site that does not match the group; host is
// written only with a 1.
int pull_site_host_for(const char *group, int position, char *host) {
  mutex_guard lock(MUTEX_PULL);
  pull_site *s = pull_site_at(position);
  if (!s) return 0;
  pull_site *use = s;
  // next is borrowed without a reference of its own, so it is used only under the lock and just
  // its host text leaves. It may be null, which gives 0.
  if (use->maxbody == -2) use = use->next;
  int ok = 0;
  if (use && pull_groups_match(use, group)) {
    lib_ncpy(host, use->hosts, PULL_TEXT_SIZE - 1);
    ok = 1;
  }
  pull_site_release(s);
  return ok;
}

// Takes apart the text that read_one puts into xbody: "hostx misc.test 42" gives the host, the
// group and 42. With fewer than three words it returns 0 and leaves the outputs unset; words after
// the third are ignored.
int pull_xbody_parse(const char *value, char *host, char *group, int *number) {
  char text[3 * PULL_TEXT_SIZE];
  lib_ncpy(text, value ? value : "", (int)sizeof text - 1);
  char *w[3];
  int n = 0;
  char *save = nullptr;
  for (char *t = strtok_r(text, "\r\n \t", &save); t && n < 3; t = strtok_r(nullptr, "\r\n \t", &save)) w[n++] = t;
  if (n < 3) return 0;
  lib_ncpy(host, w[0], PULL_TEXT_SIZE - 1);
  lib_ncpy(group, w[1], PULL_TEXT_SIZE - 1);
  *number = atoi(w[2]);
  return 1;
}

// The result is 1 on each path, whether or not anything was pulled, so it tells only that the wait
// is over.
int pull_trigger_wait(int gid) {
  if (gid < 0 || group_recently_read(gid)) return 1;
  if (pull_site_count() == 0) return 1;
  // Set before the update is queued, so that pull_fetch_new sees it and starts with a small batch
  // whose articles show up sooner.
  g_pull_waiting_gid = gid;
  pull_update_group(gid, 1);
  int low = 0, high = 0, count = 0;
  group_range(gid, &low, &high, &count);
  // Gives a pull thread time to take up the group; until it has, the loop would see another
  // current group and end at once.
  lib_sleep_ms(20);
  imsg("pull: trigger (%d) group started %d\n", gid, g_pull_current_gid.load());
  // Waits 6 seconds at most, 60 polls of 100 ms. Three articles in the group, or a pull thread no
  // longer on it, end the wait early.
  for (int i = 0; i < TRIGGER_POLLS; i++) {
    group_range(gid, &low, &high, &count);
    if (count >= 3 || g_pull_current_gid.load() != gid) break;
    lib_sleep_ms(100);
  }
  return 1;
}
