// The bucket store's write and read paths against the disk:
//   dd:        `dd bs=100k` of the same number of bytes into the same folder, for scale;
//   write 100k: 100 KB body items through one, then four writers of one pile (MB/s);
//   write 2k:  2 KB parts, 1 and 8 writer threads (parts/s);
//   read 2k:   the 2 KB parts read back at random locations, 1 and 8 reader threads (parts/s).
// Usage: bench_db [folder] [megabytes]; the folder defaults to a new one under $TMPDIR or /tmp.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_store.h"
#include "news/settings/nini.h"
#include "news/store/db.h"
#include "runtime/emsg.h"
#include "runtime/mutex.h"
#include "runtime/vini.h"

namespace {

using bench_store::clock_type;
using bench_store::seconds_since;

group_list one_group() {
  group_list g{};
  g.count = 1;
  g.gid[0] = 1;
  g.number[0] = 1;
  return g;
}

// Writes count items of text through threads writers of pile 0; the locations, in order.
std::vector<ItemLoc> write_items(int threads, int count, const std::string &text, int header) {
  std::vector<ItemLoc> locs((size_t)count);
  std::atomic<int> next{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; t++) {
    ts.emplace_back([&] {
      char err[DB_TEXT_SIZE];
      for (int i; (i = next.fetch_add(1)) < count;) {
        BucketHandle *h = db_write_open(0, header, one_group(), err);
        if (!h) {
          fprintf(stderr, "open failed: %s\n", err);
          exit(1);
        }
        db_write_add(h, text.data(), (int)text.size(), err);
        if (!db_write_end(h, err)) {
          fprintf(stderr, "write failed: %s\n", err);
          exit(1);
        }
        ItemLoc &l = locs[(size_t)i];
        db_write_where(h, &l.slot, &l.offset, &l.length);
        db_write_close(h, err);
      }
    });
  }
  for (auto &t : ts) t.join();
  return locs;
}

long long read_items(int threads, const std::vector<ItemLoc> &locs, double secs) {
  std::atomic<long long> done{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; t++) {
    ts.emplace_back([&, t] {
      unsigned seed = 12345u + (unsigned)t;
      char err[DB_TEXT_SIZE], buf[4097];
      long long n = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        seed = seed * 1103515245u + 12345u;
        const ItemLoc &l = locs[(seed >> 8) % locs.size()];
        ReadHandle *h = db_read_open(l.slot, l.offset, l.length, DB_PART_HEAD, err);
        int fault = 0, r;
        while ((r = db_read_data(h, buf, 4096, &fault, err)) > 0) {
        }
        db_read_release(h);
        if (r != 0 || fault) {
          fprintf(stderr, "read failed: %s\n", err);
          exit(1);
        }
        n++;
      }
      done.fetch_add(n);
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(secs));
  stop.store(true);
  for (auto &t : ts) t.join();
  return done.load();
}

double dd_mb_per_s(const std::string &folder, int count) {
  std::string cmd = "dd if=/dev/zero of=" + folder + "/dd.bin bs=100k count=" + std::to_string(count) +
                    " status=none";
  auto t = clock_type::now();
  if (system(cmd.c_str()) != 0) return 0;
  double s = seconds_since(t);
  unlink((folder + "/dd.bin").c_str());
  return (double)count * 100 * 1024 / 1e6 / s;
}

}  // namespace

int main(int argc, char **argv) {
  std::string folder = bench_store::folder(argc, argv, "bench_db");
  if (folder.empty()) return 1;
  int mb = argc > 2 ? atoi(argv[2]) : 400;
  int big = mb * 10;  // 100 KB items

  // The store's side logs (bkt.log) go to the current folder: keep them in the bench's own.
  if (chdir(folder.c_str()) != 0) return 1;
  mutex_init();
  emsg_set_log_path((folder + "/bench.log").c_str());
  emsg_set_level("error");
  std::string ini = folder + "/zarvonews.ini";
  FILE *f = fopen(ini.c_str(), "w");
  fprintf(f, "global_settings\n\tg_work_path \"%s/work\"\n\tg_spool path=\"%s/spool\" mb=1000000\n", folder.c_str(),
          folder.c_str());
  fclose(f);
  vini_init(ini.c_str(), emsg);
  nini_register();
  nini_apply();
  db_init();

  printf("folder %s, %d x 100 KB per run\n", folder.c_str(), big);
  std::string item(100 * 1024, 'b');
  double dd = dd_mb_per_s(folder, big);
  printf("dd bs=100k:            %8.0f MB/s\n", dd);
  for (int writers : {1, 4}) {
    auto t = clock_type::now();
    write_items(writers, big, item, 0);
    double rate = (double)big * (double)item.size() / 1e6 / seconds_since(t);
    printf("write 100k, %d writer%s: %8.0f MB/s  (%.2fx dd)\n", writers, writers > 1 ? "s" : " ", rate, rate / dd);
    dd = dd_mb_per_s(folder, big);
    printf("dd bs=100k:            %8.0f MB/s\n", dd);
  }

  std::string part(2048, 'h');
  std::vector<ItemLoc> locs;
  int parts = 100000;
  for (int writers : {1, 8}) {
    auto t = clock_type::now();
    locs = write_items(writers, parts, part, 1);
    printf("write 2k, %d thread%s:   %8.0f parts/s\n", writers, writers > 1 ? "s" : " ", parts / seconds_since(t));
  }
  double base = 0;
  for (int readers : {1, 8}) {
    double rate = (double)read_items(readers, locs, 2.0) / 2.0;
    if (readers == 1) base = rate;
    printf("read 2k, %d thread%s:    %8.0f parts/s  (%.2fx one)\n", readers, readers > 1 ? "s" : " ", rate,
           rate / base);
  }
  db_close();
  std::string rm = "rm -rf " + folder + "/spool " + folder + "/work";
  if (system(rm.c_str()) != 0) return 1;
  return 0;
}
