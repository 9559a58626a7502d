// What news to mail costs the intake: 2 KB articles through item_new ... item_finish into one
// group on a real store in a temporary folder, first with no mail rule (nothing captured), then
// with five subscribers of the group (each article captured and written to a spool file for the
// sender thread), in articles per second. The sending itself leaves the storing thread: between
// rounds the spool is emptied, as the sender thread keeps it in the server. The two kinds of
// round take turns, so the growing store and a busy machine weigh on both alike.
// Usage: bench_tomail [folder] [articles per run]. The best of five rounds of each is shown.
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <string>

#include "bench/bench_store.h"
#include "news/mail/rule.h"
#include "news/mail/tomail.h"
#include "news/store/index.h"
#include "runtime/dir.h"

namespace {

constexpr int k_rounds = 5;
constexpr int k_subscribers = 5;

int g_next = 0;
std::string g_body;

std::string article(int n) {
  char head[600];
  snprintf(head, sizeof head,
           "Path: peer.example!poster\r\nFrom: Poster <poster@example.com>\r\nNewsgroups: bench.mail\r\n"
           "Subject: bench article %d\r\nDate: Mon, 14 Dec 2026 10:00:00 GMT\r\n"
           "Message-ID: <%d.bench@tomail.example>\r\n\r\n",
           n, n);
  return head + g_body;
}

// Articles per second for count articles; failures added.
double run(int count, int *failures) {
  auto t = bench_store::clock_type::now();
  for (int i = 0; i < count; i++)
    if (!bench_store::take(article(g_next++))) (*failures)++;
  return count / bench_store::seconds_since(t);
}

bool write_text(const std::string &path, const std::string &text) {
  FILE *f = fopen(path.c_str(), "w");
  if (!f) return false;
  bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
  return fclose(f) == 0 && ok;
}

}  // namespace

int main(int argc, char **argv) {
  std::string folder = bench_store::folder(argc, argv, "bench_tomail");
  int count = argc > 2 ? atoi(argv[2]) : 5000;
  if (!bench_store::up(folder, 2 * count * k_rounds + 100000)) return 1;
  int gid = -1;
  group_create("bench.mail", 0, &gid, "bench");
  if (!idx_init(std::max(group_max_gid(), (int)IDX_MIN_GIDS), (folder + "/idx").c_str())) return 1;
  for (int i = 0; g_body.size() < 2048 - 250; i++)
    g_body += "Body line " + std::to_string(i) + " of the bench article, some words to fill it up.\r\n";
  tomail_load();
  std::string rules = folder + "/erule.rul";
  std::string subscribers;
  for (int s = 0; s < k_subscribers; s++)
    subscribers += "bench.mail|user" + std::to_string(s) + "|user" + std::to_string(s) + "@sink.example|1\n";
  int failures = 0;
  double plain = 0, mailed = 0;
  for (int r = 0; r < k_rounds; r++) {
    if (!write_text(rules, "") || !rule_load()) return 1;
    plain = std::max(plain, run(count, &failures));
    if (!write_text(rules, subscribers) || !rule_load()) return 1;
    mailed = std::max(mailed, run(count, &failures));
    dir_delete_tree((folder + "/work/tomail").c_str());
  }

  printf("folder %s, %d articles of %zu bytes a run\n", folder.c_str(), count, article(0).size());
  printf("intake, no mail rule:        %9.0f articles/s\n", plain);
  printf("intake, %d subscribers:       %9.0f articles/s  (%.2fx)\n", k_subscribers, mailed, mailed / plain);
  if (failures) printf("refused: %d\n", failures);
  return 0;
}
