// The router's choices on their own: which road a request's path takes on each listener, and
// the first entry of a listener setting.
#include <gtest/gtest.h>

#include <string>

#include "news/web/madmin.h"

namespace {

TEST(AdminRouter, EachPathTakesItsRoadOnEachListener) {
  const int GET = 1, POST = 0;
  struct Case {
    const char *path;
    int is_get;
    int admin, reader;  // the road on the admin's listener, on the reader's
  } cases[] = {
      {"/", GET, MADMIN_ROAD_INDEX, MADMIN_ROAD_READER},
      {"/", POST, MADMIN_ROAD_INDEX, MADMIN_ROAD_READER},
      {"/index.html", GET, MADMIN_ROAD_INDEX, MADMIN_ROAD_READER},
      {"/indexfoo", GET, MADMIN_ROAD_INDEX, MADMIN_ROAD_READER},
      {"/lumbrin?cmd=list", GET, MADMIN_ROAD_READER, MADMIN_ROAD_READER},
      {"/lumbrin_x", POST, MADMIN_ROAD_READER, MADMIN_ROAD_READER},
      {"/rss/lbr.test", GET, MADMIN_ROAD_RSS, MADMIN_ROAD_RSS},
      {"/cgi/usage?user=a", GET, MADMIN_ROAD_USAGE, MADMIN_ROAD_USAGE},
      {"/cgi/reset?user=a", GET, MADMIN_ROAD_RESET, MADMIN_ROAD_RESET},
      // The template folder's files go by GET only; the listener's own rule is the static road's.
      {"/web/-tpl-/tarnil.htm", GET, MADMIN_ROAD_WEB_FILE, MADMIN_ROAD_WEB_FILE},
      {"/web/-tpl-/tarnil.htm", POST, MADMIN_ROAD_ADMIN, MADMIN_ROAD_ADMIN},
      {"/help/status.htm", GET, MADMIN_ROAD_HELP, MADMIN_ROAD_HELP},
      {"/help/status.htm", POST, MADMIN_ROAD_ADMIN, MADMIN_ROAD_ADMIN},
      {"/cgi/admin.cgi", GET, MADMIN_ROAD_ADMIN, MADMIN_ROAD_ADMIN},
      {"/cgi/admin.cgi", POST, MADMIN_ROAD_ADMIN, MADMIN_ROAD_ADMIN},
      {"/cgi/usagex", GET, MADMIN_ROAD_USAGE, MADMIN_ROAD_USAGE},
      {"/perflog/channels_total-day.png", GET, MADMIN_ROAD_ADMIN, MADMIN_ROAD_ADMIN},
      {"/java", GET, MADMIN_ROAD_ADMIN, MADMIN_ROAD_ADMIN},
      {"/scripts/hello.py", GET, MADMIN_ROAD_SCRIPTS, MADMIN_ROAD_SCRIPTS},
      {"/scripts/hello.py", POST, MADMIN_ROAD_SCRIPTS, MADMIN_ROAD_SCRIPTS},
      {"/scripts", GET, MADMIN_ROAD_FILE, MADMIN_ROAD_FILE},
      {"/web", GET, MADMIN_ROAD_FILE, MADMIN_ROAD_FILE},  // no folder: a file of www/
      {"/hello.txt", GET, MADMIN_ROAD_FILE, MADMIN_ROAD_FILE},
      {"/WEB/-tpl-/tarnil.htm", GET, MADMIN_ROAD_FILE, MADMIN_ROAD_FILE},
      {"", GET, MADMIN_ROAD_FILE, MADMIN_ROAD_FILE},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(c.admin, madmin_road(c.path, c.is_get, 0)) << c.path << (c.is_get ? " GET" : " POST");
    EXPECT_EQ(c.reader, madmin_road(c.path, c.is_get, 1)) << c.path << (c.is_get ? " GET" : " POST") << " (reader)";
  }
  EXPECT_EQ(MADMIN_ROAD_FILE, madmin_road(nullptr, 1, 0));
}

}  // namespace
