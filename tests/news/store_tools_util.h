// The whole store in a temporary home with a small spool, for the expiry, spool check, listing
// and rebuild tests: items written straight into piles, slots read and aged through the saved
// table, and a control connection over a socket pair whose far end is read into a string.
#pragma once
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "news/store/db.h"
#include "runtime/dfopen.h"
#include "runtime/tcplib.h"
#include "tests/news/item_test_util.h"

namespace zn_tools_test {

// A tcp_channel whose writes are collected at the far end of a socket pair.
class Capture {
 public:
  Capture() {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return;
    tcp_new(&ch, __FILE__, __LINE__);
    ch->sock = sv[0];
    dfopen_raw(sv[0], DFOPEN_RAW_OPEN, __FILE__, __LINE__);  // the channel closes it as its own
    peer_ = sv[1];
    reader_ = std::thread([this] {
      char buf[65536];
      for (ssize_t n; (n = read(peer_, buf, sizeof buf)) > 0;) got_.append(buf, (size_t)n);
    });
  }
  ~Capture() { text(); }
  // Everything written, once the channel is closed.
  std::string text() {
    if (ch) tcp_free(&ch);
    if (reader_.joinable()) reader_.join();
    if (peer_ >= 0) close(peer_);
    peer_ = -1;
    return got_;
  }
  tcp_channel *ch = nullptr;

 private:
  int peer_ = -1;
  std::string got_;
  std::thread reader_;
};

inline int count_of(const std::string &text, const std::string &what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

class ToolsFixture : public zn_store_test::StoreTest {
 protected:
  void SetUp() override {
    zn_store_test::StoreTest::SetUp();
    mkdir((dir_.path() + "/work").c_str(), 0700);
  }
  void TearDown() override {
    down();
    db_expire_forget();
    zn_store_test::StoreTest::TearDown();
  }
  std::string spool(int disk = 0) const { return dir_.path() + "/spool" + (disk ? std::to_string(disk) : ""); }
  // Starts the store with a spool of mb megabytes and the given extra lines.
  void up(const std::string &extra, int mb = 10, bool after_crash = false) {
    down();
    configure("\tg_spool path=\"" + spool() + "\" mb=" + std::to_string(mb) + "\n\tg_index_path \"" + dir_.path() +
              "/idx\"\n" + extra);
    ASSERT_EQ(1, zn_item_test::store_up(dir_.path() + "/idx", after_crash));
    up_ = true;
  }
  void down() {
    if (up_) zn_item_test::store_down();
    up_ = false;
  }
  // One item of n bytes of text (fill repeated) in a bucket of the pile; its location.
  ItemLoc put(int pile, int header, int n, int gid = 1, int number = 1, char fill = 'x') {
    char err[DB_TEXT_SIZE] = "";
    group_list g{};
    g.count = 1;
    g.gid[0] = gid;
    g.number[0] = number;
    ItemLoc loc{-1, -1, -1};
    BucketHandle *h = db_write_open(pile, header, g, err);
    EXPECT_NE(nullptr, h) << err;
    if (!h) return loc;
    std::string text((size_t)n, fill);
    EXPECT_EQ(1, db_write_add(h, text.data(), n, err)) << err;
    EXPECT_EQ(1, db_write_end(h, err)) << err;
    db_write_where(h, &loc.slot, &loc.offset, &loc.length);
    db_write_close(h, err);
    return loc;
  }
  Bucket slot(int i) {
    Bucket b{};
    db_slot_get(i, &b);
    return b;
  }
  std::string itm(int i) {
    char path[DB_TEXT_SIZE], err[DB_TEXT_SIZE];
    return db_itm_path(i, path, err) ? path : "";
  }
  std::string idx(int i) {
    char path[DB_TEXT_SIZE], err[DB_TEXT_SIZE];
    return db_idx_path(i, path, err) ? path : "";
  }
  // Changes slots through the saved table, as a restart would read it.
  template <typename Fn>
  void patch_slots(const std::vector<int> &slots, Fn fn) {
    db_close();
    std::string table = zn_test::read_file(work("bkt.idx"));
    for (int s : slots) {
      ASSERT_LE((size_t)(s + 1) * sizeof(Bucket), table.size());
      Bucket b;
      memcpy(&b, &table[(size_t)s * sizeof(Bucket)], sizeof b);
      fn(b);
      memcpy(&table[(size_t)s * sizeof(Bucket)], &b, sizeof b);
    }
    ASSERT_TRUE(zn_test::write_file(work("bkt.idx"), table));
    db_forget();
    ASSERT_EQ(1, db_init());
  }
  void set_created(const std::vector<std::pair<int, int>> &when) {
    for (auto [s, t] : when) {
      int at = t;
      ASSERT_NO_FATAL_FAILURE(patch_slots({s}, [at](Bucket &b) { b.created = at; }));
    }
  }
  std::string bkt_log() {
    emsg_flush_all();
    return zn_test::read_file(dir_.file("bkt.log")) + zn_test::read_file(work("bkt.log"));
  }
  bool up_ = false;
};

}  // namespace zn_tools_test
