// The status pages read the feeds, the pulls and the NNTP side through this table: those sit
// beside the web pages, not below them.
#include "news/server/nadmin_plug.h"

#include "news/control/tarnil.h"
#include "news/feed/feed.h"
#include "news/feed/pull.h"
#include "news/news_hooks.h"
#include "news/nntp/nntp.h"
#include "news/nntp/nntp_read.h"
#include "news/nntp/proxy.h"
#include "news/server/news_idle.h"
#include "news/web/nadmin_status.h"

int nadmin_plug_install(void) {
  nadmin_plug plug{};
  plug.pull_status_text = pull_status_text;
  plug.pull_stats = pull_stats;
  plug.pull_status = pull_status;
  plug.pull_log_name = pull_log_name;
  plug.feed_status_table = feed_status_table;
  plug.feed_reset_stats = feed_reset_stats;
  plug.proxy_stats = proxy_stats;
  plug.pull_body_stats = pull_body_stats;
  plug.mid_stats = mid_stats;
  plug.nntp_command = nntp_command;
  plug.control_key = tarnil_key_read;
  plug.expire_text = news_expire_text;
  nadmin_plug_set(&plug);
  news_hooks hooks = *news_hooks_get();
  hooks.zmgr_status = zmgr_status_file;
  news_hooks_set(&hooks);
  return 1;
}
