// The NNTP session on a filled store: the input is what a client sends over a loopback
// connection (command lines, and the article texts POST, IHAVE and TAKETHIS read); the real
// session thread's procedure reads it, dispatches every line and answers until the input ends.
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "news/nntp/nntp.h"
#include "news/server/nntp_plug.h"
#include "tests/fuzz/fuzz_util.h"

namespace {

// A few articles for the reader commands to find; stored again after every fresh store.
void fill() {
  static const char *const k_articles[] = {
      "Path: fuzz!not-for-mail\r\nFrom: A <a@fuzz.test>\r\nNewsgroups: fuzz.test\r\nSubject: one\r\n"
      "Date: Tue, 13 Dec 2005 10:20:30 +0000\r\nMessage-ID: <one@fuzz.test>\r\n\r\nbody one\r\n..dot\r\n",
      "Path: fuzz!not-for-mail\r\nFrom: B <b@fuzz.test>\r\nNewsgroups: fuzz.test,fuzz.other\r\nSubject: two\r\n"
      "Date: Tue, 13 Dec 2005 10:20:31 +0000\r\nMessage-ID: <two@fuzz.test>\r\nReferences: <one@fuzz.test>\r\n\r\n"
      "body two",
      "Path: fuzz!not-for-mail\r\nFrom: C <c@fuzz.test>\r\nNewsgroups: fuzz.secret\r\nSubject: three\r\n"
      "Date: Tue, 13 Dec 2005 10:20:32 +0000\r\nMessage-ID: <three@fuzz.test>\r\n\r\nsecret\r\n",
  };
  for (const char *a : k_articles) zn_item_test::feed(a);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // Loopback may feed, so IHAVE and the stream commands reach the article reader too.
  zn_fuzz::setup("\tg_access_feed \"127.0.0.1\"\n");
  if (zn_fuzz::store(2000)) fill();
  // TARNIL, XINDEX, GROUP's pull wait and the body fetch go where the server's start-up sends them.
  nntp_plug_install();
  zn_fuzz::serve_client(std::string((const char *)data, size), [](mlink *m) { news_link(m); });
  return 0;
}
