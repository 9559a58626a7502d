// The POP3 side of the mail gateway: a server on loopback answers the fetch with the input (its
// greeting, the replies to USER and PASS, and each RETR's status line and message), and every
// message that arrives is turned into an article and posted. The first byte picks the rule: a
// fixed group, or the group named by the first address of a header.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>

#include "news/mail/getmail.h"
#include "runtime/lib_text.h"
#include "tests/fuzz/fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  zn_fuzz::setup();
  zn_fuzz::store(3000);
  getmail_rule rule{};
  lib_ncpy(rule.user, "fuzzer", GETMAIL_TEXT - 1);
  lib_ncpy(rule.pass, "secret", GETMAIL_TEXT - 1);
  switch (data[0] % 3) {
    case 0: lib_ncpy(rule.group, "fuzz.test", GETMAIL_TEXT - 1); break;
    case 1:
      lib_ncpy(rule.group, "fuzz.*,alt.*", GETMAIL_TEXT - 1);
      lib_ncpy(rule.header, "To", GETMAIL_TEXT - 1);
      break;
    default: lib_ncpy(rule.header, "Cc", GETMAIL_TEXT - 1); break;
  }
  zn_fuzz::serve_server(std::string((const char *)data + 1, size - 1), [&rule](int port) {
    snprintf(rule.host, sizeof rule.host, "127.0.0.1:%d", port);
    getmail_fetch(&rule);
  });
  return 0;
}
