// Pieces of the SMTP gateway that run without a connection: the gateway recipient's group and
// the host token.
#include <gtest/gtest.h>

#include <time.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "news/mail/smtp.h"
#include "runtime/lib_clock.h"
#include "runtime/tcplib.h"
#include "tests/news/item_test_util.h"

namespace {

class SmtpParts : public zn_item_test::StoreFixture {};

TEST_F(SmtpParts, GatewayRecipientNamesALocalGroup) {
  int gid = make_group("mail.test");
  make_group("other.test");
  ASSERT_GE(gid, 0);
  struct row {
    const char *address;
    int gid;
  } rows[] = {
      {"gateway_mail.test@x.example", gid},
      {"GATEWAY_mail.test@x.example", gid},  // the prefix in any case
      {"gateway_mail.test", gid},            // nothing after the name
      {"gateway_other.test@x.example", group_find("other.test")},
      {"gateway_no.such.group@x.example", -1},
      {"gateway_@x.example", -1},
      {"gateway_mail.test,other.test@x.example", -1},  // one group only, never a crosspost
      {"gateway_mail..test@x.example", -1},
      {"mail.test@x.example", -1},
      {"gate_mail.test@x.example", -1},
      {"", -1},
  };
  for (const row &r : rows) EXPECT_EQ(r.gid, smtp_gateway_gid(r.address)) << r.address;
  EXPECT_EQ(-1, smtp_gateway_gid(nullptr));
}

// The token is the host name and a number fixed by the first call, in hex; every later call and
// every thread gets the same.
TEST(SmtpToken, HostNameAndAFixedNumberInHex) {
  time_t before = time(nullptr);
  char first[SMTP_TEXT];
  ASSERT_EQ(first, smtp_token(first));
  std::string token = first;
  ASSERT_FALSE(token.empty());
  EXPECT_EQ(0u, token.size() % 2);
  EXPECT_EQ(std::string::npos, token.find_first_not_of("0123456789abcdefABCDEF")) << token;
  char plain[SMTP_TEXT];
  int len = 0;
  ASSERT_NE(nullptr, lib_hex_decode(token.c_str(), plain, &len));
  std::string text(plain, (size_t)len);
  char host[200];
  std::string name = tcp_hostname(host);
  ASSERT_EQ(0u, text.find(name)) << text;
  std::string number = text.substr(name.size());
  ASSERT_FALSE(number.empty());
  EXPECT_EQ(std::string::npos, number.find_first_not_of("0123456789")) << number;
  // Made of the time, the thread and the process: never below the time of the first call.
  EXPECT_GE(atoll(number.c_str()), (long long)before + getpid());

  char again[SMTP_TEXT], other[SMTP_TEXT];
  EXPECT_STREQ(first, smtp_token(again));
  std::thread([&] { smtp_token(other); }).join();
  EXPECT_STREQ(first, other);
}

}  // namespace
