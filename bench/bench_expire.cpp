// The store's housekeeping at scale:
//   expiry:   one pass over a 20,000-slot table (most slots over the pile's share, a third past
//             its age) while 4 writers store 2 KB items; the longest wait for the store lock that
//             a probe thread sees, with and without the pass running;
//   scan:     the spool check over 10,000 bucket files on one disk, at start-up and as
//             "checkbuckets" (which also lists every slot);
//   rebuild:  the group indexes rebuilt from 100 header and 100 body buckets' .idx records
//             (records/s, the queued records written out included).
// Usage: bench_expire [folder]; the folder defaults to a new one under $TMPDIR or /tmp.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "news/settings/nini.h"
#include "news/store/db.h"
#include "news/store/group.h"
#include "news/store/index.h"
#include "runtime/emsg.h"
#include "runtime/mutex.h"
#include "runtime/tcplib.h"
#include "runtime/vini.h"

namespace {

using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point t) { return std::chrono::duration<double>(clock_type::now() - t).count(); }

std::string g_folder;
FILE *g_out;

void configure(const std::string &extra) {
  std::string ini = g_folder + "/zarvonews.ini";
  FILE *f = fopen(ini.c_str(), "w");
  fprintf(f, "global_settings\n\tg_work_path \"%s/work\"\n\tg_index_path \"%s/idx\"\n\tg_spool path=\"%s/spool\" mb=%s\n",
          g_folder.c_str(), g_folder.c_str(), g_folder.c_str(), extra.c_str());
  fclose(f);
  vini_init(ini.c_str(), emsg);
  nini_register();
  nini_apply();
}

void clean() {
  std::string rm = "rm -rf " + g_folder + "/spool " + g_folder + "/work " + g_folder + "/idx";
  if (system(rm.c_str()) != 0) exit(1);
  mkdir((g_folder + "/work").c_str(), 0700);
}

// Writes a bucket table of n slots; make(slot, bucket) fills the used ones.
template <typename Fn>
void write_table(int n, Fn make) {
  std::vector<Bucket> t((size_t)n);
  for (int i = 0; i < n; i++) {
    Bucket &b = t[(size_t)i];
    memset(&b, 0, sizeof b);
    b.version = 1;
    b.rec_size = (int32_t)sizeof(Bucket);
    b.slot = i;
    if (i > 0) make(i, b);
  }
  FILE *f = fopen((g_folder + "/work/bkt.idx").c_str(), "wb");
  fwrite(t.data(), sizeof(Bucket), t.size(), f);
  fclose(f);
}

group_list one_group() {
  group_list g{};
  g.count = 1;
  g.gid[0] = 1;
  g.number[0] = 1;
  return g;
}

// Runs the writers and a probe of the store lock until stop; the probe's longest wait (ms).
double probe_while(std::atomic<bool> &stop, long long *items, int writers = 4) {
  std::vector<std::thread> ts;
  std::atomic<long long> stored{0};
  for (int t = 0; t < writers; t++) {
    ts.emplace_back([&] {
      char err[DB_TEXT_SIZE];
      std::string text(2048, 'w');
      while (!stop.load()) {
        BucketHandle *h = db_write_open(0, 0, one_group(), err);
        if (!h) continue;
        db_write_add(h, text.data(), (int)text.size(), err);
        db_write_end(h, err);
        db_write_close(h, err);
        stored.fetch_add(1);
      }
    });
  }
  double worst = 0;
  while (!stop.load()) {
    auto t = clock_type::now();
    MUTEX_GET(MUTEX_DB);
    double waited = seconds_since(t) * 1000;
    MUTEX_FREE(MUTEX_DB);
    if (waited > worst) worst = waited;
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  for (auto &t : ts) t.join();
  *items = stored.load();
  return worst;
}

enum { EXPIRY_SLOTS = 20000 };

// 19,000 closed body buckets of 1 MB on a 10 GB spool whose pile may fill 50 %: about half go by
// space; of the rest, those created more than 7 days ago go by age.
void expiry_table() {
  clean();
  int now = (int)time(nullptr);
  write_table(EXPIRY_SLOTS, [now](int i, Bucket &b) {
    if (i > 19000) return;
    b.in_use = 1;
    b.pile = 0;
    b.size = b.reserved_size = 1000000;
    b.created = now - 14 * 86400 + i * 60;
    b.id = i;
  });
}

void bench_expiry() {
  expiry_table();
  configure("10000\n\tg_pile groups=\"*\" use=50 days=7\n");
  db_init();
  std::atomic<bool> stop{false};
  long long items = 0;
  std::thread idle([&] {
    std::this_thread::sleep_for(std::chrono::seconds(2));
    stop.store(true);
  });
  double base = probe_while(stop, &items);
  idle.join();
  fprintf(g_out, "expiry: longest store lock wait, 4 writers alone:      %6.3f ms (%lld items)\n", base, items);

  for (int writers : {0, 4}) {
    // A fresh table each time, so both passes have the same work.
    db_forget();
    expiry_table();
    db_init();
    stop.store(false);
    double pass_s = 0;
    std::thread pass([&] {
      auto t = clock_type::now();
      db_expire_forget();
      db_expire_tick();
      pass_s = seconds_since(t);
      stop.store(true);
    });
    double worst = probe_while(stop, &items, writers);
    pass.join();
    int expired = 0;
    for (int i = 0; i < db_slot_count(); i++) {
      Bucket b;
      if (db_slot_get(i, &b) && b.expired) expired++;
    }
    fprintf(g_out, "expiry: longest store lock wait, %d writers + the pass: %6.3f ms (%lld items)\n", writers, worst,
            items);
    fprintf(g_out, "expiry: pass over %d slots %.2f s, %d buckets expired\n", EXPIRY_SLOTS, pass_s, expired);
  }
  db_forget();
  vini_done();
}

int discard(void *, const char *, int len) { return len; }

void bench_scan() {
  enum { BUCKETS = 10000, FILE_BYTES = 1000 };
  clean();
  write_table(BUCKETS + 1, [](int, Bucket &b) {
    b.in_use = 1;
    b.size = b.reserved_size = FILE_BYTES - 100;  // every size is corrected from its file
    b.created = (int)time(nullptr);
  });
  std::string text(FILE_BYTES, 'i');
  mkdir((g_folder + "/spool").c_str(), 0700);
  for (int h = 0; h < DB_HASH_DIRS; h++) mkdir((g_folder + "/spool/" + std::to_string(h)).c_str(), 0700);
  for (int i = 1; i <= BUCKETS; i++) {
    std::string p = g_folder + "/spool/" + std::to_string(i % DB_HASH_DIRS) + "/db_" + std::to_string(i) + "_0.itm";
    FILE *f = fopen(p.c_str(), "wb");
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
  }
  configure("100000\n\tg_pile groups=\"*\"\n");
  db_init();
  auto t = clock_type::now();
  db_scan_spools();
  fprintf(g_out, "scan: start-up spool check over %d buckets on one disk: %.3f s\n", BUCKETS, seconds_since(t));
  tcp_channel *ch = nullptr;
  tcp_new(&ch, __FILE__, __LINE__);
  ch->sock = 1;  // never written: the hook takes every line
  tcp_set_write_hook(ch, discard, nullptr);
  t = clock_type::now();
  db_check_buckets(ch);
  fprintf(g_out, "scan: \"checkbuckets\" with its listing:                   %.3f s\n", seconds_since(t));
  ch->sock = -1;
  tcp_free(&ch);
  db_forget();
  vini_done();
}

const int g_ngroups = 100;

void bench_rebuild() {
  enum { PER_BUCKET = 5000, BUCKETS = 100 };
  clean();
  // Header buckets 1..100 and body buckets 101..200, each with PER_BUCKET records of 5 groups.
  write_table(20000, [](int i, Bucket &b) {
    if (i > 2 * BUCKETS) return;
    b.in_use = 1;
    b.header = i <= BUCKETS ? 1 : 0;
    b.size = b.reserved_size = 1000;
    b.created = (int)time(nullptr);
  });
  configure("100000\n\tg_pile groups=\"*\"\n");
  group_reinit();
  std::vector<int> gids;
  for (int g = 0; g < g_ngroups; g++) {
    int gid = -1;
    group_create(("bench.g" + std::to_string(g)).c_str(), 0, &gid, "b");
    gids.push_back(gid);
  }
  db_init();
  idx_init(200000, (g_folder + "/idx").c_str());
  long long records = 0;
  for (int part = 0; part < 2; part++) {
    for (int k = 0; k < BUCKETS; k++) {
      int slot = 1 + k + part * BUCKETS;
      char path[DB_TEXT_SIZE], err[DB_TEXT_SIZE];
      db_idx_path(slot, path, err);
      std::string dir = path;
      dir.resize(dir.rfind('/'));
      mkdir((g_folder + "/spool").c_str(), 0700);
      mkdir(dir.c_str(), 0700);
      std::vector<BucketIdxRec> recs;
      for (int r = 0; r < PER_BUCKET; r++) {
        int article = k * PER_BUCKET + r;
        int gid = gids[(size_t)(article % g_ngroups)];
        recs.push_back(BucketIdxRec{gid, 1 + article / g_ngroups, 0, slot, r * 200, 200, 0});
      }
      FILE *f = fopen(path, "wb");
      fwrite(recs.data(), sizeof(BucketIdxRec), recs.size(), f);
      fclose(f);
      records += (long long)recs.size();
    }
  }
  auto t = clock_type::now();
  rebuild_index(nullptr, 0, 0, 0);
  double queued = seconds_since(t);
  idx_flush_all();
  double s = seconds_since(t);
  fprintf(g_out, "rebuild_index: %lld records in %.3f s (%.3f s to queue them): %.0f records/s\n", records, s, queued,
         records / s);
  idx_free();
  db_forget();
  vini_done();
}

}  // namespace

int main(int argc, char **argv) {
  if (argc > 1) {
    g_folder = argv[1];
  } else {
    const char *tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/bench_expire.XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back(0);
    if (!mkdtemp(buf.data())) return 1;
    g_folder = buf.data();
  }
  // The store's side logs (bkt.log) and the resume file go to the current folder.
  if (chdir(g_folder.c_str()) != 0) return 1;
  mutex_init();
  emsg_set_log_path((g_folder + "/bench.log").c_str());
  emsg_set_level("error");
  // The rebuild's progress lines go to the console; only the figures are wanted here.
  g_out = fdopen(dup(1), "w");
  if (!g_out || !freopen("/dev/null", "w", stdout)) return 1;
  setvbuf(g_out, nullptr, _IOLBF, 0);
  fprintf(g_out, "folder %s\n", g_folder.c_str());
  bench_expiry();
  bench_scan();
  bench_rebuild();
  clean();
  return 0;
}
