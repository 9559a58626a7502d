// The reader sits beside the NNTP session, not above it: what it needs of the session record,
// the login and the control key comes through this table.
#include "news/server/lumbrin_plug.h"

#include "news/control/tarnil.h"
#include "news/news_hooks.h"
#include "news/link/mlink.h"
#include "news/mail/tomail.h"
#include "news/nntp/nntp.h"
#include "news/settings/mini.h"
#include "news/web/lumbrin.h"
#include "news/web/madmin.h"

namespace {

web_context *web_of(mlink *m) { return m ? mlink_web(m) : nullptr; }
const char *peer_of(mlink *m) { return m ? m->who.peer_addr : ""; }
const char *local_of(mlink *m) { return m ? m->who.local_addr : ""; }
int tls_of(mlink *m) { return m ? m->ssl : 0; }
int usergroup_of(mlink *m) { return m ? mini_usergroup(&m->acc) : 0; }

}  // namespace

int lumbrin_plug_install(void) {
  lbr_plug plug{};
  plug.web = web_of;
  plug.set_status = mlink_set_status;
  plug.peer_addr = peer_of;
  plug.local_addr = local_of;
  plug.is_tls = tls_of;
  plug.login = news_user_login;
  plug.usage_save = nntp_usage_save;
  plug.user_free = mlink_user_free;
  plug.token_close = mlink_user_token_close;
  plug.usergroup = usergroup_of;
  plug.user_limit = nntp_user_limit;
  plug.control_key = tarnil_key_read;
  plug.cross_site = nadmin_cross_site;
  plug.leave_key_check = tomail_leave_key_check;
  lumbrin_plug_set(&plug);
  news_hooks hooks = *news_hooks_get();
  hooks.lumbrin_cleanup = lumbrin_cleanup;
  news_hooks_set(&hooks);
  return 1;
}
