// Session records: the list of live sessions and its counts, the per-type statistics and their
// report lines, the session printf and the request reader over a real loopback connection.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "common/webio.h"
#include "news/link/mlink.h"
#include "news/settings/nini.h"
#include "runtime/dmalloc.h"
#include "runtime/emsg.h"
#include "runtime/mutex.h"
#include "runtime/tcplib.h"
#include "tests/news/nntp_test_util.h"
#include "tests/support/zn_test.h"

namespace {

using nntp_test::Client;

// Keeps the records a test makes in made_ and frees them at the end. A test that frees one itself
// has to take it out of made_ as well, or it would be freed twice.
class Mlink : public nntp_test::Harness {
 protected:
  void TearDown() override {
    // By reference, since mlink_free clears the pointer it is given. The records go before the
    // harness does, as some hold connections accepted from it.
    for (mlink *&m : made_) mlink_free(&m);
    made_.clear();
    nntp_test::Harness::TearDown();
  }
  mlink *make(const char *peer = "", int type = 0) {
    mlink *m = nullptr;
    EXPECT_EQ(1, mlink_new(&m));
    lib_peer(m, peer);
    mlink_set_type(m, type);
    made_.push_back(m);
    return m;
  }
  static void lib_peer(mlink *m, const char *peer) { snprintf(m->who.peer_name, sizeof m->who.peer_name, "%s", peer); }
  // A record holding the server end of a loopback connection whose client end is c.
  mlink *connected(Client &c) {
    // The connect completes in the listener's queue before anything accepts it, so one thread can
    // play both ends.
    EXPECT_TRUE(c.connect_to("127.0.0.1", listen_port()));
    mlink *m = accept_session();
    made_.push_back(m);
    return m;
  }
  std::vector<mlink *> made_;
};

TEST_F(Mlink, NewRecordIsLiveAtTheHeadWithItsDefaults) {
  int before = mlink_count();
  mlink *a = make();
  mlink *b = make();
  EXPECT_EQ(before + 2, mlink_count());
  EXPECT_EQ(b, mlink_first());
  EXPECT_EQ(a, b->next);
  EXPECT_STREQ("Logging in", a->status);
  EXPECT_EQ(-1, a->group);
  EXPECT_EQ(0, a->type);
  EXPECT_GT(a->started, 0);
  EXPECT_EQ(a->started, a->last_command);
  EXPECT_STREQ("", mlink_read_groups(a));
  EXPECT_STREQ("", mlink_post_groups(a));
  EXPECT_EQ(nullptr, mlink_vini(a));
  EXPECT_EQ(nullptr, mlink_user(a));
}


// The session writes its status as its commands run while another thread copies it for the
// report: every copy is one whole status, never the head of one and the tail of the next.
// Pages of memory that hold [p, p + n) and are resident.
int resident_pages(const void *p, size_t n) {
  uintptr_t page = (uintptr_t)sysconf(_SC_PAGESIZE);
  // mincore wants a start on a page boundary, so the range is widened to whole pages: with pages
  // of 4096, 0x20 bytes at 0x1ff0 give 0x1000 to 0x3000, which is two pages.
  uintptr_t lo = (uintptr_t)p & ~(page - 1), hi = ((uintptr_t)p + n + page - 1) & ~(page - 1);
  std::vector<unsigned char> in((hi - lo) / page);
  // -1 cannot be taken for a page count, so a failed call fails the caller's comparison.
  if (mincore((void *)lo, hi - lo, in.data()) != 0) return -1;
  return (int)std::count_if(in.begin(), in.end(), [](unsigned char c) { return c & 1; });
}

// A thousand idle readers hold a thousand records: one whose every field was written sits on one
// page, both guards included; the note and the login texts come with a part of their own, and the
// login write-back's room only with a login that needs it.
TEST_F(Mlink, ARecordWrittenAllOverHoldsOnePage) {
  int mode = dmalloc_get_mode();
  dmalloc_set_mode(DMALLOC_MODE_TRACKED);  // records are given pages of their own
  mlink *m = nullptr;
  ASSERT_EQ(1, mlink_new(&m));
  // Put back at once, so that the parts allocated further down follow the usual mode.
  dmalloc_set_mode(mode);
  const uintptr_t page = (uintptr_t)sysconf(_SC_PAGESIZE);
  // 16 bytes in front and 4 behind: last is the address of the final guard byte, so equal page
  // numbers mean that the record and both guards share a page.
  const uintptr_t first = (uintptr_t)m - 16, last = (uintptr_t)(m + 1) + 3;  // the two guards
  EXPECT_EQ(first / page, last / page) << sizeof *m << " bytes, " << first % page << " into a page";
  // Writes back what it reads every 512 bytes, which touches the record's memory without changing
  // a field; volatile keeps the compiler from dropping it.
  for (volatile char *p = (volatile char *)m; p < (volatile char *)(m + 1); p += 512) *p = *p;
  mlink_set_status(m, "Reading");
  // Setting a status does not bring the separate texts into being. Until they are needed, the note
  // and the login texts still read as empty strings.
  EXPECT_EQ(nullptr, m->texts);
  EXPECT_STREQ("", m->note);
  EXPECT_STREQ("", m->login_reason);
  EXPECT_STREQ("", m->who.user_name);
  EXPECT_STREQ("", m->who.domain);
  EXPECT_EQ(1, mlink_set_note(m, "idle"));
  EXPECT_EQ(1, mlink_set_login_reason(m, std::string(1500, 'l').c_str()));
  EXPECT_EQ(1, mlink_set_user_name(m, "ann"));
  EXPECT_STREQ("idle", m->note);
  EXPECT_EQ(std::string(MLINK_TEXT - 1, 'l'), m->login_reason);
  EXPECT_STREQ("ann", m->who.user_name);
  EXPECT_STREQ("ann", access_who(&m->acc).user_name);
  EXPECT_EQ(1, resident_pages((const void *)first, last + 1 - first));
  EXPECT_EQ(nullptr, m->user_attrs);
  EXPECT_EQ(0, mlink_set_note(nullptr, "x"));
  mlink_free(&m);
}

TEST_F(Mlink, StatusCopiedWhileItChangesIsAlwaysWhole) {
  mlink *m = make();
  char out[MLINK_TEXT];
  EXPECT_EQ(1, mlink_status_copy(m, out, (int)sizeof out));
  EXPECT_STREQ("Logging in", out);
  EXPECT_EQ(0, mlink_status_copy(nullptr, out, (int)sizeof out));
  // Without a session the copy returns 0 and empties the buffer, so the earlier text is not left
  // in it.
  EXPECT_STREQ("", out);
  // One text has the full 99 characters and the other only 16, with no letter in common, so a mix
  // of the two equals neither.
  const std::string a(99, 'a'), b = "IDLE-DATE - idle";
  // Set before the thread starts, or the first copies could still read "Logging in" and count as
  // torn.
  mlink_set_status(m, b.c_str());
  std::atomic<bool> writing{true};
  std::thread writer([&] {
    for (int i = 0; i < 200000; i++) mlink_set_status(m, i % 2 ? a.c_str() : b.c_str());
    writing.store(false);
  });
  int seen_a = 0, seen_b = 0;
  while (writing.load()) {
    mlink_status_copy(m, out, (int)sizeof out);
    if (a == out) seen_a++;
    else if (b == out) seen_b++;
    else ADD_FAILURE() << "torn status: " << out;
  }
  writer.join();
  // Fails when the writer was done before a single copy was taken, as nothing was tested then.
  EXPECT_GT(seen_a + seen_b, 0);
  // Cut to 99 characters, and to the caller's room.
  mlink_set_status(m, std::string(150, 'x').c_str());
  mlink_status_copy(m, out, (int)sizeof out);
  EXPECT_EQ(std::string(99, 'x'), out);
  char small[5];
  mlink_status_copy(m, small, (int)sizeof small);
  EXPECT_STREQ("xxxx", small);
}
TEST_F(Mlink, FreeUnlinksAndClearsThePointer) {
  mlink *a = make();
  mlink *b = make();
  mlink *c = make();
  made_.clear();
  EXPECT_EQ(3, mlink_count());
  EXPECT_EQ(1, mlink_free(&b));
  EXPECT_EQ(nullptr, b);
  EXPECT_EQ(2, mlink_count());
  EXPECT_EQ(c, mlink_first());
  EXPECT_EQ(a, c->next);
  EXPECT_EQ(1, mlink_free(&a));
  EXPECT_EQ(1, mlink_free(&c));
  EXPECT_EQ(0, mlink_count());
  EXPECT_EQ(nullptr, mlink_first());
  mlink *none = nullptr;
  EXPECT_EQ(1, mlink_free(&none));
  EXPECT_EQ(1, mlink_free(nullptr));
}

TEST_F(Mlink, RemovingARecordThatIsNotListedLeavesTheCountAlone) {
  mlink *a = make();
  // mlink_remove takes the record off the list but does not free it; a stays valid for the second
  // call, which finds nothing to remove and returns 0.
  EXPECT_EQ(1, mlink_remove(a));
  EXPECT_EQ(0, mlink_count());
  EXPECT_EQ(0, mlink_remove(a));
  EXPECT_EQ(0, mlink_count());
  // Freeing it later does not lower the count below the truth either.
  mlink *b = make();
  EXPECT_EQ(1, mlink_count());
  // a is the first entry of made_; it goes because mlink_free clears only the local pointer.
  made_.erase(made_.begin());
  EXPECT_EQ(1, mlink_free(&a));
  EXPECT_EQ(1, mlink_count());
  (void)b;
}

TEST_F(Mlink, HostCountSeesTheOtherSessionsOfOnePeer) {
  mlink *a = make("10.0.0.1");
  // The session itself is not counted, unlike in mlink_count_type.
  EXPECT_EQ(0, mlink_count_host(a));
  mlink *b = make("10.0.0.1");
  EXPECT_EQ(1, mlink_count_host(a));
  EXPECT_EQ(1, mlink_count_host(b));
  make("10.0.0.2");
  mlink *d = make("10.0.0.1");
  EXPECT_EQ(2, mlink_count_host(d));
  EXPECT_EQ(0, mlink_count_host(nullptr));
}

TEST_F(Mlink, TypeCountIncludesTheAskingSession) {
  mlink *a = make("", LINK_NNTP);
  EXPECT_EQ(1, mlink_count_type(a));
  make("", LINK_NNTP);
  mlink *w = make("", LINK_WEB);
  EXPECT_EQ(2, mlink_count_type(a));
  EXPECT_EQ(1, mlink_count_type(w));
  EXPECT_EQ(1, mlink_set_type(w, LINK_NNTP));
  EXPECT_EQ(LINK_NNTP, mlink_type(w));
  EXPECT_EQ(3, mlink_count_type(a));
  EXPECT_EQ(0, mlink_type(nullptr));
}

// The type counts are kept as sessions come, change type and go, in any order: they must always
// equal what a walk of the list finds, and the list must stay whole.
TEST_F(Mlink, TypeCountsFollowTheListThroughRemovalsAnywhere) {
  auto walk = [](int type) {
    int n = 0;
    for (mlink *s = mlink_first(); s; s = s->next) n += s->type == type;
    return n;
  };
  // The line number of the call goes into the trace, so a failure shows which step broke the list.
  // The first loop compares the back links with the way it came; the second compares the kept
  // counts with a fresh count.
  auto check = [&](int line) {
    SCOPED_TRACE(line);
    int listed = 0;
    mlink *prev = nullptr;
    for (mlink *s = mlink_first(); s; prev = s, s = s->next) {
      EXPECT_EQ(prev, s->prev);
      listed++;
    }
    EXPECT_EQ(listed, mlink_count());
    for (mlink *s = mlink_first(); s; s = s->next) EXPECT_EQ(walk(s->type), mlink_count_type(s));
  };
  std::vector<mlink *> m;
  // Records 0, 3, 6 and 9 are web and the other eight NNTP. A new record goes in at the head, so
  // 11 ends up first and 0 last.
  for (int i = 0; i < 12; i++) m.push_back(make("", i % 3 == 0 ? LINK_WEB : LINK_NNTP));
  check(__LINE__);
  EXPECT_EQ(1, mlink_remove(m[11]));  // the head
  EXPECT_EQ(1, mlink_remove(m[0]));   // the tail
  EXPECT_EQ(1, mlink_remove(m[5]));   // the middle
  check(__LINE__);
  // A type change of a record that is no longer listed moves no count.
  EXPECT_EQ(1, mlink_set_type(m[5], LINK_WEB));
  check(__LINE__);
  EXPECT_EQ(1, mlink_set_type(m[3], LINK_NNTP));
  EXPECT_EQ(1, mlink_set_type(m[4], LINK_SMTP));
  // Of the nine still listed, 2 are now web, 6 NNTP and 1 SMTP.
  check(__LINE__);
  EXPECT_EQ(0, mlink_remove(m[5]));
  for (int i : {2, 4, 6}) {
    made_.erase(std::find(made_.begin(), made_.end(), m[(size_t)i]));
    EXPECT_EQ(1, mlink_free(&m[(size_t)i]));
  }
  check(__LINE__);
}

TEST_F(Mlink, NoteAndClassCounts) {
  mlink *a = make();
  mlink *b = make();
  mlink_set_note(a, "x");
  EXPECT_EQ(1, mlink_count_note("x"));
  EXPECT_EQ(1, mlink_count_note(""));
  EXPECT_EQ(0, mlink_count_class(a));  // no view yet
  ASSERT_NE(nullptr, mlink_vini_open(a));
  ASSERT_NE(nullptr, mlink_vini_open(b));
  EXPECT_EQ(mlink_vini(a), mlink_vini_open(a));  // made once
  EXPECT_EQ(2, mlink_count_class(a));
  EXPECT_EQ(1, mlink_vini_close(b));
  EXPECT_EQ(nullptr, mlink_vini(b));
  EXPECT_EQ(1, mlink_count_class(a));
  EXPECT_STREQ("", mlink_no_text());
}

TEST_F(Mlink, NoteWalkPastTheLimitStopsTheServer) {
  // The threadsafe style runs the test binary again for the dying statement, so threads already
  // running here cannot leave the child with a lock held.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The loop runs up to and including MLINK_NOTE_WALK_MAX and so makes one record more than the
  // limit. They exist only in the child process, and the parent's list does not grow.
  EXPECT_DEATH(
      {
        for (int i = 0; i <= MLINK_NOTE_WALK_MAX; i++) make();
        mlink_count_note("x");
      },
      "");
}

TEST_F(Mlink, QueriesOfAMissingSession) {
  // A missing session counts as closing, so a loop that asks this stops; the other questions get
  // null or 0.
  EXPECT_EQ(1, get_closing(nullptr));
  EXPECT_EQ(nullptr, mlink_user(nullptr));
  EXPECT_EQ(nullptr, mlink_vini(nullptr));
  EXPECT_EQ(nullptr, mlink_vini_open(nullptr));
  EXPECT_EQ(0, mlink_age(nullptr));
  EXPECT_EQ(0, mlink_active_ms(nullptr));
  mlink *a = make();
  EXPECT_EQ(0, get_closing(a));
  set_closing(a, 1);
  EXPECT_EQ(1, get_closing(a));
  EXPECT_GE(mlink_age(a), 0);
}

TEST_F(Mlink, StartWaitsForItsStarterAndStampsTheCpu) {
  mlink *a = make();
  std::atomic<bool> started{false};
  // The test plays the starter: while it holds MUTEX_CLASS, mlink_start cannot get through on the
  // other thread.
  MUTEX_GET(MUTEX_CLASS);
  std::thread t([&] {
    mlink_start(a);
    started = true;
  });
  EXPECT_FALSE(zn_test::wait_until([&] { return started.load(); }, std::chrono::milliseconds(200)));
  MUTEX_FREE(MUTEX_CLASS);
  EXPECT_TRUE(zn_test::wait_until([&] { return started.load(); }));
  t.join();
  // The last stamp is set one past the first, so a session that has just started already shows 1
  // ms.
  EXPECT_EQ(a->cpu_start + 1, a->cpu_last);
  EXPECT_EQ(1, mlink_active_ms(a));
  EXPECT_EQ(1, mlink_touch(a));
}

TEST_F(Mlink, ConcurrentSessionsComeAndGo) {
  std::vector<std::thread> ts;
  // Eight threads make and free 200 records each and share three peer names, so walks of the list
  // meet records that other threads are adding and removing. An empty list at the end means that
  // no update was lost.
  for (int t = 0; t < 8; t++)
    ts.emplace_back([] {
      for (int i = 0; i < 200; i++) {
        mlink *m = nullptr;
        mlink_new(&m);
        {
          // As the session sets it: other sessions' walks compare it.
          mutex_guard lock(MUTEX_LINK);
          snprintf(m->who.peer_name, sizeof m->who.peer_name, "peer%d", i % 3);
        }
        mlink_count_host(m);
        mlink_free(&m);
      }
    });
  for (std::thread &t : ts) t.join();
  EXPECT_EQ(0, mlink_count());
  EXPECT_EQ(nullptr, mlink_first());
}

// ---- Statistics ----

TEST_F(Mlink, CpuFiguresMoveFromRecentToTotal) {
  double total = mlink_cpu_total(LINK_NNTP);
  mlink_cpu_reset();
  // Read again after the reset, which moves the recent figure into the total; only now is it a
  // firm base for the sum below.
  total = mlink_cpu_total(LINK_NNTP);
  EXPECT_EQ(1, mlink_cpu_add(LINK_NNTP, 2500));
  EXPECT_DOUBLE_EQ(2.5, mlink_cpu_recent(LINK_NNTP));
  EXPECT_EQ(0, mlink_cpu_add(7, 100));
  EXPECT_EQ(0, mlink_cpu_add(-1, 100));
  EXPECT_EQ(1, mlink_cpu_reset());
  EXPECT_DOUBLE_EQ(0, mlink_cpu_recent(LINK_NNTP));
  EXPECT_DOUBLE_EQ(total + 2.5, mlink_cpu_total(LINK_NNTP));
  EXPECT_NEAR(time(nullptr), mlink_cpu_reset_time(), 2);
  EXPECT_DOUBLE_EQ(0, mlink_cpu_total(9));
}

TEST_F(Mlink, TrafficFiguresFoldAndOutOfRangeTypesReadZero) {
  mlink_traffic_reset();
  double in0 = 0, out0 = 0;
  mlink_traffic_get(LINK_WEB, &in0, &out0);
  EXPECT_EQ(1, mlink_traffic_add(LINK_WEB, 100, 2000));
  double in = -1, out = -1;
  mlink_traffic_recent(LINK_WEB, &in, &out);
  EXPECT_DOUBLE_EQ(100, in);
  EXPECT_DOUBLE_EQ(2000, out);
  mlink_traffic_reset();
  mlink_traffic_recent(LINK_WEB, &in, &out);
  EXPECT_DOUBLE_EQ(0, in);
  EXPECT_DOUBLE_EQ(0, out);
  mlink_traffic_get(LINK_WEB, &in, &out);
  EXPECT_DOUBLE_EQ(in0 + 100, in);
  EXPECT_DOUBLE_EQ(out0 + 2000, out);
  EXPECT_EQ(8, mlink_ntypes());
  double sum_in = 0;
  // The last round asks for type 7, which lies outside the named types 0 to 6 but reads as zero,
  // and so passes.
  for (int t = 0; t < mlink_ntypes(); t++) {
    double i = -1, o = -1;
    mlink_traffic_get(t, &i, &o);
    EXPECT_GE(i, 0);
    sum_in += i;
  }
  in = out = -1;
  EXPECT_EQ(0, mlink_traffic_get(7, &in, &out));
  EXPECT_DOUBLE_EQ(0, in);
  EXPECT_DOUBLE_EQ(0, out);
  EXPECT_EQ(0, mlink_traffic_add(7, 1, 1));
  EXPECT_GE(sum_in, 100);
}

TEST_F(Mlink, SessionCountsAndTypeNames) {
  int recent = mlink_sessions_recent(LINK_SMTP);
  int total = mlink_sessions_total(LINK_SMTP);
  EXPECT_EQ(1, mlink_session_count_add(LINK_SMTP));
  EXPECT_EQ(recent + 1, mlink_sessions_recent(LINK_SMTP));
  // The traffic reset folds the session counts too: the total takes up what was recent, the
  // session added here included.
  mlink_traffic_reset();
  EXPECT_EQ(0, mlink_sessions_recent(LINK_SMTP));
  EXPECT_EQ(total + recent + 1, mlink_sessions_total(LINK_SMTP));
  EXPECT_EQ(0, mlink_session_count_add(7));
  EXPECT_EQ(0, mlink_sessions_total(7));
  const char *names[] = {"None", "Other", "NNTP", "POP", "WEB", "SMTP", "SEND"};
  for (int t = 0; t < 7; t++) EXPECT_STREQ(names[t], link_type_name(t));
  EXPECT_STREQ("", link_type_name(7));
  EXPECT_STREQ("", link_type_name(-1));
}

TEST_F(Mlink, ReportLines) {
  char buf[MLINK_TEXT];
  mlink_cpu_reset();
  ASSERT_EQ(1, mlink_cpu_line(0, buf));
  EXPECT_EQ(0u, std::string(buf).rfind("        Type   TOTAL CPU [Recent CPU] [CPU/second] [Recent: over ", 0))
      << buf;
  // Row 0 is the heading and row n stands for type n - 1, so 3 is NNTP (type 2) and 5 below is WEB
  // (type 4).
  ASSERT_EQ(1, mlink_cpu_line(3, buf));
  EXPECT_EQ(0u, std::string(buf).rfind("        NNTP ", 0)) << buf;
  EXPECT_EQ('%', buf[strlen(buf) - 1]);
  EXPECT_EQ(0, mlink_cpu_line(8, buf));
  ASSERT_EQ(1, mlink_traffic_line(0, buf, 100));
  EXPECT_STREQ("               sess    bytes in  bytes out   bandw in   bandw out  [bandw in]   [bandw out]",
               buf);
  ASSERT_EQ(1, mlink_traffic_line(5, buf, 0));
  EXPECT_EQ(0u, std::string(buf).rfind("         WEB ", 0)) << buf;
  EXPECT_NE(std::string::npos, std::string(buf).find("k/s")) << buf;
  EXPECT_EQ(0, mlink_traffic_line(9, buf, 100));
}

// ---- Output and the request reader ----

TEST_F(Mlink, PrintfGoesToTheOutputFileFirst) {
  mlink *a = make();
  EXPECT_EQ(0, mlink_printf(a, "nothing to write to"));
  a->out_file = tmpfile();
  ASSERT_NE(nullptr, a->out_file);
  EXPECT_EQ(11, mlink_printf(a, "%s %d", "hello", 12345));
  std::string big(6000, 'b');
  // 6000 characters are more than one call formats, so the text is cut and the return value is the
  // cut length.
  EXPECT_EQ(MLINK_PRINTF_SIZE - 1, mlink_printf(a, "%s", big.c_str()));
  rewind(a->out_file);
  char head[20] = "";
  ASSERT_EQ(11u, fread(head, 1, 11, a->out_file));
  EXPECT_STREQ("hello 12345", head);
  fclose(a->out_file);
  // Cleared after the close, so that the teardown's mlink_free does not meet a closed stream.
  a->out_file = nullptr;
}

TEST_F(Mlink, PrintfWritesTheWholeTextToTheClient) {
  Client c;
  mlink *m = connected(c);
  std::string big(4500, 'z');
  EXPECT_EQ(4502, mlink_printf(m, "%s\r\n", big.c_str()));
  EXPECT_EQ(big, c.line_or_empty());
}

TEST_F(Mlink, ReadmorePollsAndAppends) {
  Client c;
  mlink *m = connected(c);
  mlink_input &in = mlink_web(m)->input;
  EXPECT_EQ(1, mlink_readmore(m, 0));  // nothing yet: a poll
  EXPECT_EQ(0, in.fill);
  EXPECT_EQ(1, mlink_readmore(m, 1));
  c.send("GET / HTTP/1.0\r\n");
  ASSERT_EQ(1, mlink_readmore(m, 5000));
  EXPECT_STREQ("GET / HTTP/1.0\r\n", in.buf);
  EXPECT_EQ(1000, in.cap);
  c.send("Host: x\r\n");
  // TCP may deliver the second line in pieces, so the test polls until both are in: 16 + 9 = 25
  // bytes.
  ASSERT_TRUE(zn_test::wait_until([&] {
    mlink_readmore(m, 0);
    return in.fill == 25;
  }));
  EXPECT_STREQ("GET / HTTP/1.0\r\nHost: x\r\n", in.buf);
  c.close_now();
  // A client that hung up gives 0 without marking the session as closing; the time-out in the next
  // test gives 0 and does mark it.
  EXPECT_EQ(0, mlink_readmore(m, 5000));
  EXPECT_EQ(0, get_closing(m));
}

TEST_F(Mlink, ReadmoreTimeOutMarksTheSessionClosing) {
  Client c;
  mlink *m = connected(c);
  EXPECT_EQ(0, mlink_readmore(m, 1000));
  EXPECT_EQ(1, get_closing(m));
}

TEST_F(Mlink, AnOverlongRequestIsDroppedAndReadingGoesOn) {
  Client c;
  mlink *m = connected(c);
  mlink_input &in = mlink_web(m)->input;
  std::string chunk(4000, 'a');
  // 36000 bytes without a line end, enough to fill the buffer to MLINK_INPUT_MAX and beyond.
  for (int i = 0; i < 9; i++) c.send(chunk);
  ASSERT_TRUE(zn_test::wait_until([&] {
    if (!mlink_readmore(m, 2000)) return true;
    return log().find("Dropping part of long line") != std::string::npos;
  }));
  EXPECT_EQ(MLINK_INPUT_MAX, in.cap);
  // The fill stays below the capacity, which leaves room for the terminator that the strlen check
  // relies on.
  EXPECT_LT(in.fill, MLINK_INPUT_MAX);
  EXPECT_EQ(0, get_closing(m));
  EXPECT_EQ(strlen(in.buf), (size_t)in.fill);
}

TEST_F(Mlink, FreeClosesTheClientAndCountsItsTraffic) {
  Client c;
  mlink *m = connected(c);
  made_.clear();
  // The traffic is booked under the record's type when it is freed, so the type is set first; the
  // reset brings the recent figures to 0, which leaves just the 5 bytes of "bye" and its CR LF.
  mlink_set_type(m, LINK_SMTP);
  mlink_traffic_reset();
  mlink_printf(m, "bye\r\n");
  EXPECT_EQ("bye", c.line_or_empty());
  ASSERT_NE(nullptr, mlink_vini_open(m));
  EXPECT_EQ(1, mlink_free(&m));
  EXPECT_TRUE(c.closed());
  double in = 0, out = 0;
  mlink_traffic_recent(LINK_SMTP, &in, &out);
  EXPECT_DOUBLE_EQ(5, out);
}

}  // namespace
