// Small services shared by the NNTP service, the gateways and the article store.
#include "news/nlib.h"

#include <string.h>

#include "common/emsg.h"
#include "news/nini.h"
#include "runtime/lib_text.h"
#include "runtime/tcplib.h"

char *news_domain(char *buf) {
  nini_str_copy(nullptr, NINI_G_PATH_STAMP, buf, NLIB_TEXT_SIZE);
  if (buf[0]) return buf;
  lib_ncpy(buf, lib_nonnull(nini_host_name()), NLIB_TEXT_SIZE - 1);
  if (!strchr(buf, '.'))
    emsg("POSTING MAY FAIL: the primary domain name should be a full name with a dot; set it with the "
         "name parameter of the vdomain line (%s)\n",
         buf);
  if (buf[0]) return buf;
  char host[200];
  return lib_ncpy(buf, tcp_hostname(host), NLIB_TEXT_SIZE - 1);
}
