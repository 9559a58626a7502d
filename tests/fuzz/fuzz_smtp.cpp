// The SMTP gateway's command parser and message receiver: the input's lines up to a DATA line
// run as commands of one session (HELO, MAIL, RCPT with gateway, alias and postmaster
// addresses, RSET...); the DATA line and all that follows reach the receiver over a loopback
// connection, and the message is posted to its group or relayed (to a mail server that refuses).
// Until DATA the session's channel has no socket, so the tarpit that slows bad clients ends at
// once instead of holding every run for seconds.
#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include <string>

#include "news/mail/smtp.h"
#include "news/settings/setdomain.h"
#include "runtime/dmalloc.h"
#include "runtime/lib_match.h"
#include "runtime/lib_text.h"
#include "tests/fuzz/fuzz_util.h"

namespace {

void session(const std::string &text) {
  mlink *m = nullptr;
  mlink_new(&m);
  tcp_new(&m->link, __FILE__, __LINE__);
  lib_ncpy(m->who.peer_addr, "127.0.0.1", MLINK_SHORT - 1);
  lib_ncpy(m->who.peer_name, "127.0.0.1", MLINK_SHORT - 1);
  m->smtp = (smtp_session *)DCALLOC(1, sizeof(smtp_session));
  m->smtp->group = -1;
  setdomain(&m->acc, "127.0.0.1", 1);

  for (size_t at = 0; at < text.size();) {
    size_t nl = text.find('\n', at);
    std::string line = text.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (lib_strnicmp(line.c_str(), "DATA", 4) == 0) {
      std::string rest = nl == std::string::npos ? std::string() : text.substr(nl + 1);
      zn_fuzz::connected(rest, [&](tcp_channel *ch) {
        tcp_channel *dead = m->link;
        m->link = ch;
        smtp_command(m, line.c_str());
        m->link = dead;
        tcp_free(&ch);
      });
      break;
    }
    smtp_command(m, line.c_str());
    if (nl == std::string::npos) break;
    at = nl + 1;
  }
  DFREE(m->smtp);
  m->smtp = nullptr;
  nini_link_release(&m->acc);
  mlink_free(&m);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  zn_fuzz::setup("\tg_hide_domain \"hide.example\"\n\tg_manager \"boss@fuzz.test\"\n"
                 "\tg_manager_smtp \"127.0.0.1:1\"\n\tg_hide_allow \"*@allowed.example\"\n");
  if (zn_fuzz::store(3000))
    zn_test::write_file(zn_fuzz::home().file("hide.dat"),
                        std::to_string(time(nullptr)) + "|poster_1@hide.example|real@fuzz.test|Old subject\n");
  std::string text((const char *)data, size);
  zn_fuzz::on_thread([&text] { session(text); });
  return 0;
}
