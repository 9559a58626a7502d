// The NNTP service reaches the control protocol, the index network and the pulls through this
// table: those sit above it.
#include "news/server/nntp_plug.h"

#include "news/control/tarnil.h"
#include "news/feed/feed.h"
#include "news/feed/pull.h"
#include "news/feed/xindex.h"
#include "news/nntp/nntp.h"

int nntp_plug_install(void) {
  nntp_plug plug{};
  plug.tarnil_command = tarnil_command;
  plug.xindex_command = xindex_command;
  plug.pull_trigger_wait = pull_trigger_wait;
  plug.fetch_body = pull_body_on_fly;
  nntp_plug_set(&plug);
  feed_plug back{};
  back.write = nntp_write;
  back.reply_text = nntp_reply_text;
  back.reply = nntp_printf;
  feed_plug_set(&back);
  return 1;
}
