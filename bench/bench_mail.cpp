// The mail gateways against the plain mail clients of Python doing the same work, on loopback:
//
//   bench_mail fill <home>                              a store with the group bench.mail, for
//                                                       the server that the SMTP load runs on
//   bench_mail tomail <folder> <sink port> [mails]      news to mail: tomail_send of the same
//                                                       article to the sink, then smtplib sending
//                                                       it, a connection a mail (2,000)
//   bench_mail drain <folder> <pop port> <maildir> [mails]
//                                                       the POP3 pickup of a mailbox of mails into
//                                                       bench.mail, then poplib RETR+DELE of the
//                                                       same mailbox filled again (2,000)
//
// The sink (tests/news/py/smtp_sink.py) and Dovecot are started by scripts/bench-mail, which
// also runs the SMTP gateway load (bench/py/mail_clients.py).
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>

#include "bench/bench_store.h"
#include "news/mail/getmail.h"
#include "news/mail/tomail.h"
#include "news/store/index.h"
#include "runtime/dmem.h"

namespace {

const char *const k_python = "/usr/bin/python3";
const char *const k_group = "bench.mail";
const char *const k_box_user = "bench";
const char *const k_box_pass = "b3nchpass";

// The python helper beside the sources.
std::string helper() { return std::string(ZN_SOURCE_DIR) + "/bench/py/mail_clients.py"; }

// Runs a command and reads the seconds it prints as "seconds <n>"; -1 when it failed.
double helper_seconds(const std::string &command) {
  FILE *p = popen(command.c_str(), "r");
  if (!p) return -1;
  double seconds = -1;
  char line[512];
  while (fgets(line, sizeof line, p)) {
    double s = 0;
    if (sscanf(line, "seconds %lf", &s) == 1) seconds = s;
    else fputs(line, stdout);
  }
  return pclose(p) == 0 ? seconds : -1;
}

std::string body() {
  std::string b;
  for (int i = 0; b.size() < 2048 - 250; i++)
    b += "Body line " + std::to_string(i) + " of the bench mail, some words to fill it up.\r\n";
  return b;
}

// The store in folder with the group, and extra settings applied. 1 or 0.
int store_up(const std::string &folder, const std::string &extra) {
  if (!bench_store::up(folder, 200000)) return 0;
  int gid = -1;
  if (group_find(k_group) < 0 && !group_create(k_group, 0, &gid, "bench")) return 0;
  if (!idx_init(std::max(group_max_gid(), (int)IDX_MIN_GIDS), (folder + "/idx").c_str())) return 0;
  if (extra.empty()) return 1;
  std::string ini = folder + "/zarvonews.ini";
  std::string text;
  if (FILE *in = fopen(ini.c_str(), "r")) {
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, in)) > 0;) text.append(buf, n);
    fclose(in);
  }
  size_t at = text.find("global_settings\n");
  if (at == std::string::npos) return 0;
  text.insert(at + 16, extra);
  FILE *f = fopen(ini.c_str(), "w");
  if (!f) return 0;
  fputs(text.c_str(), f);
  fclose(f);
  return nini_apply();
}

int run_tomail(const std::string &folder, int port, int count) {
  if (!store_up(folder, "\tg_manager_smtp \"127.0.0.1:" + std::to_string(port) + "\"\n")) return 1;
  std::string article = "Path: peer.example!poster\r\nFrom: Poster <poster@example.com>\r\nNewsgroups: bench.mail\r\n"
                         "Subject: bench mail\r\nDate: Mon, 14 Dec 2026 10:00:00 GMT\r\n"
                         "Message-ID: <1.bench@tomail.example>\r\n\r\n" + body();
  dmem *a = nullptr;
  dmem_new(&a);
  dmem_append(a, article.data(), (int)article.size());
  tomail_rule rule{};
  snprintf(rule.to, sizeof rule.to, "reader@sink.example");
  snprintf(rule.from, sizeof rule.from, "list@bench.example");
  // The mail as tomail sends it, for the other client to send the same bytes.
  dmem *form = tomail_rewrite(&rule, a);
  if (!form) return 1;
  std::string mail;
  for (dmem_chunk *c = form->first; c; c = c->next) mail.append(c->data, (size_t)c->used);
  dmem_free(&form);
  std::string mail_file = folder + "/mail.eml";
  FILE *f = fopen(mail_file.c_str(), "wb");
  if (!f || fwrite(mail.data(), 1, mail.size(), f) != mail.size() || fclose(f) != 0) return 1;

  int failures = 0;
  auto t = bench_store::clock_type::now();
  for (int i = 0; i < count; i++)
    if (!tomail_send(&rule, a, "<1.bench@tomail.example>")) failures++;
  double ours = bench_store::seconds_since(t);
  dmem_free(&a);
  double theirs = helper_seconds(std::string(k_python) + " " + helper() + " send " + std::to_string(port) + " " +
                                 std::to_string(count) + " " + mail_file);
  if (theirs <= 0) return 1;
  printf("news to mail, %d mails of %zu bytes, a connection a mail\n", count, mail.size());
  printf("tomail_send:  %9.0f mails/s\n", count / ours);
  printf("smtplib:      %9.0f mails/s  (tomail %.2fx)\n", count / theirs, theirs / ours);
  if (failures) printf("failed: %d\n", failures);
  return failures ? 1 : 0;
}

// Fills the maildir with count mails whose ids carry the round. 1 or 0.
int fill_box(const std::string &maildir, int count, int round) {
  std::string box = maildir + "/" + k_box_user;
  for (const char *sub : {"", "/new", "/cur", "/tmp"}) {
    mkdir((box + sub).c_str(), 0777);
    chmod((box + sub).c_str(), 0777);
  }
  std::string text = body();
  for (int i = 0; i < count; i++) {
    char name[128];
    snprintf(name, sizeof name, "/new/%010d.M%dP%d.bench", 1000000000 + i, i, round);
    std::string path = box + name;
    std::string mail = "From: Sender <sender@example.com>\r\nTo: list@example.com\r\nSubject: mail " +
                       std::to_string(i) + "\r\nMessage-ID: <" + std::to_string(round) + "." + std::to_string(i) +
                       "@pop.example>\r\nDate: Mon, 14 Dec 2026 10:00:00 GMT\r\n\r\n" + text;
    FILE *f = fopen(path.c_str(), "wb");
    if (!f) return 0;
    bool ok = fwrite(mail.data(), 1, mail.size(), f) == mail.size();
    if (fclose(f) != 0 || !ok) return 0;
    chmod(path.c_str(), 0666);
  }
  return 1;
}

int run_drain(const std::string &folder, int port, const std::string &maildir, int count) {
  if (!store_up(folder, "")) return 1;
  if (!fill_box(maildir, count, 1)) return 1;
  getmail_rule rule{};
  snprintf(rule.host, sizeof rule.host, "127.0.0.1:%d", port);
  snprintf(rule.user, sizeof rule.user, "%s", k_box_user);
  snprintf(rule.pass, sizeof rule.pass, "%s", k_box_pass);
  snprintf(rule.group, sizeof rule.group, "%s", k_group);
  auto t = bench_store::clock_type::now();
  int ok = getmail_fetch(&rule);
  double ours = bench_store::seconds_since(t);
  int posted = group_high(group_find(k_group));
  if (!ok || posted < count) {
    fprintf(stderr, "getmail posted %d of %d (see %s/bench.log)\n", posted, count, folder.c_str());
    return 1;
  }
  if (!fill_box(maildir, count, 2)) return 1;
  double theirs = helper_seconds(std::string(k_python) + " " + helper() + " pop " + std::to_string(port) + " " +
                                 k_box_user + " " + k_box_pass + " " + std::to_string(count));
  if (theirs <= 0) return 1;
  printf("POP3 drain of %d mails of about %zu bytes\n", count, body().size() + 150);
  printf("getmail (posting each):  %9.0f mails/s\n", count / ours);
  printf("poplib RETR+DELE:        %9.0f mails/s  (getmail %.2fx)\n", count / theirs, theirs / ours);
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "fill" && argc > 2) return store_up(argv[2], "") ? 0 : 1;
  if (mode == "tomail" && argc > 3) return run_tomail(argv[2], atoi(argv[3]), argc > 4 ? atoi(argv[4]) : 2000);
  if (mode == "drain" && argc > 4) return run_drain(argv[2], atoi(argv[3]), argv[4], argc > 5 ? atoi(argv[5]) : 2000);
  // Run bare (as scripts/bench runs every bench program) it only says where its peers come from.
  fprintf(mode.empty() ? stdout : stderr,
          "usage: bench_mail fill <home> | tomail <folder> <sink port> [mails] | "
          "drain <folder> <pop port> <maildir> [mails]\n(scripts/bench-mail starts the mail sink, "
          "Dovecot and the server and runs them all)\n");
  return mode.empty() ? 0 : 2;
}
