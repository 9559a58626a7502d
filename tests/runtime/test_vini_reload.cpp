// Configuration store: counted references, edits, parked tables and reload, also under threads.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "runtime/vini.h"
#include "tests/support/zn_test.h"
#include "tests/runtime/vini_test_util.h"

using namespace vini_test;

namespace {

// These tests replace, edit and remove tables while views hold references to them, and check which
// table each reader sees and when an unused one is freed. A view counts itself in its table, so a
// reload puts a new table in place and parks the old one until its views are gone. An edit starts
// with vini_lock_all and becomes visible to other threads at vini_unlock_all. Frees are found by
// searching the trace for the table's address, and bookkeeping faults are provoked in death test
// children.
class ViniReload : public Store {
 protected:
  // The trace line vini_free_idle leaves for a table it frees.
  bool freed_by_idle(const void *t) {
    // The trace is written out with the store's mutex held, as the mutex calls around it show; it
    // has to be released again before the file is read.
    vini_mutex_get(__FILE__, __LINE__);
    vini_trace();
    vini_mutex_release();
    char want[100];
    // The address makes the line specific to one table. The pointer is printed and never followed,
    // so the caller may pass the address of a table that is already gone.
    snprintf(want, sizeof want, " freedangle idle:0 nref=0 %p\n", t);
    bool found = zn_test::read_file("startstop.log").find(want) != std::string::npos;
    // Removing the file means that the next call searches just what its own vini_trace writes.
    unlink("startstop.log");
    return found;
  }
};

// Level and timeout are set together so that a test can tell a table of one file from a mixture of
// two. The second domain is the same in each text, with g_timeout 99.
std::string settings(const char *level, int timeout) {
  return std::string("global_settings\ng_home /h\nvdomain name=main\ng_log_level ") + level +
         "\ng_timeout " + std::to_string(timeout) + "\nvdomain name=second\ng_timeout 99\n";
}

// The view made before the reload goes on reading "old" and 1 from its own table, while one made
// afterwards gets "new" and 2. Both tables exist side by side until the views are freed.
TEST_F(ViniReload, ViewKeepsItsTableAcrossReload) {
  load(settings("old", 1));
  vini_handle *before = nullptr;
  VINI_HANDLE_NEW(&before);
  ASSERT_TRUE(zn_test::write_file(ini_, settings("new", 2)));
  ASSERT_EQ(1, vini_reload());
  EXPECT_STREQ("old", vini_str(before, S_LOG_LEVEL));
  EXPECT_EQ(1, vini_int(before, S_TIMEOUT));
  EXPECT_STREQ("new", vini_str(nullptr, S_LOG_LEVEL)) << "reads without a view see the new table at once";
  vini_handle *after = nullptr;
  VINI_HANDLE_NEW(&after);
  EXPECT_STREQ("new", vini_str(after, S_LOG_LEVEL));
  EXPECT_EQ(2, vini_int(after, S_TIMEOUT));
  EXPECT_NE(before->tbl, after->tbl);
  VINI_HANDLE_FREE(&before);
  VINI_HANDLE_FREE(&after);
}

TEST_F(ViniReload, FailedReloadKeepsTheSettingsInUse) {
  load(settings("kept", 5));
  vini_handle *h = nullptr;
  VINI_HANDLE_NEW(&h);
  // The pointer is kept to show that a failed reload leaves the very same table in place, not a
  // new one with equal contents.
  vini_table *in_use = vini_global();
  struct Case {
    const char *what;
    bool remove;
    const char *text;
    const char *log;
  } cases[] = {
      {"missing file", true, "", "Reload failed, the settings in use stay"},
      {"empty file", false, "", "found no settings, the settings in use stay"},
      {"comments only", false, "# nothing\n\n   \n", "found no settings, the settings in use stay"},
  };
  // The first case deletes the ini file and the later ones write it again. A file that opens but
  // holds no setting counts as a failure just like a missing one, so an emptied file cannot wipe
  // the settings in use.
  for (const Case &c : cases) {
    clear_logs();
    if (c.remove) {
      ASSERT_EQ(0, unlink(ini_.c_str()));
    } else {
      ASSERT_TRUE(zn_test::write_file(ini_, c.text));
    }
    EXPECT_EQ(0, vini_reload()) << c.what;
    EXPECT_TRUE(logged(c.log)) << c.what;
    if (c.remove) {
      EXPECT_TRUE(logged("Could not open (" + ini_ + ") No such file or directory\n"));
    }
    EXPECT_EQ(in_use, vini_global()) << c.what;
    EXPECT_STREQ("kept", vini_str(nullptr, S_LOG_LEVEL)) << c.what;
    EXPECT_STREQ("kept", vini_str(h, S_LOG_LEVEL)) << c.what;
    EXPECT_EQ(2, vini_domain_count()) << c.what;
  }
  VINI_HANDLE_FREE(&h);
  // A good file is taken again.
  ASSERT_TRUE(zn_test::write_file(ini_, settings("fresh", 6)));
  EXPECT_EQ(1, vini_reload());
  EXPECT_STREQ("fresh", vini_str(nullptr, S_LOG_LEVEL));
}

TEST_F(ViniReload, EditsReplaceReferencedTablesAndTheGlobalOne) {
  load(settings("old", 1));
  vini_handle *before = nullptr;
  VINI_HANDLE_NEW(&before);
  vini_table *global_before = vini_global();
  vini_table *second_before = global_before->next;

  // The global table has a view on it and is copied for the edit, so that view never sees the
  // change. The second domain has none, and its table stays the same object.
  vini_lock_all(__FILE__, __LINE__);
  EXPECT_NE(global_before, vini_global()) << "the editor works on a copy";
  EXPECT_EQ(second_before, vini_global()->next) << "an unreferenced domain is edited in place";
  ASSERT_EQ(1, vini_set_global("g_log_level edited"));
  // The first argument picks the domain: 1 is the second one, whose timeout reads 100 after the
  // unlock.
  ASSERT_EQ(1, vini_set(1, -1, -1, "g_timeout 100"));
  EXPECT_STREQ("edited", vini_str(nullptr, S_LOG_LEVEL)) << "the editor reads its own change";
  std::string other_thread;
  // The reader is joined while the edit is still open, so it must get its answer without waiting
  // for the editor; otherwise the test would hang here.
  std::thread([&] { other_thread = vini_str(nullptr, S_LOG_LEVEL); }).join();
  EXPECT_EQ("old", other_thread) << "other readers see the table as it was until the edit ends";
  vini_unlock_all();

  EXPECT_STREQ("old", vini_str(before, S_LOG_LEVEL));
  EXPECT_STREQ("edited", vini_str(nullptr, S_LOG_LEVEL));
  vini_handle *after = nullptr;
  VINI_HANDLE_NEW(&after);
  EXPECT_STREQ("edited", vini_str(after, S_LOG_LEVEL));
  ASSERT_EQ(1, vini_handle_switch_domain(after, 1));
  EXPECT_EQ(100, vini_int(after, S_TIMEOUT));

  // The global table is copied at every edit, even with no view on it.
  VINI_HANDLE_FREE(&before);
  VINI_HANDLE_FREE(&after);
  // The earlier views are freed first, so a changed pointer can only come from the edit itself,
  // even though nothing was set in it.
  vini_table *g = vini_global();
  vini_lock_all(__FILE__, __LINE__);
  vini_unlock_all();
  EXPECT_NE(g, vini_global());
  EXPECT_STREQ("edited", vini_str(nullptr, S_LOG_LEVEL));
}

TEST_F(ViniReload, ParkedTablesAreFreedOnlyWhenIdle) {
  load(settings("one", 1));
  vini_handle *h = nullptr;
  VINI_HANDLE_NEW(&h);
  // The address is stored as an untyped pointer because the table is freed later in the test; from
  // then on it serves as a search key and nothing else.
  const void *old = h->tbl;
  ASSERT_TRUE(zn_test::write_file(ini_, settings("two", 2)));
  ASSERT_EQ(1, vini_reload());

  // The argument 1 skips the waiting time, but not the reference count: the view still holds the
  // table, so it stays readable.
  vini_free_idle(1);
  EXPECT_FALSE(freed_by_idle(old)) << "a view still holds it";
  EXPECT_STREQ("one", vini_str(h, S_LOG_LEVEL));
  VINI_HANDLE_FREE(&h);

  // An empty edit gives the store an occasion to clean up. The table has no view now, yet its
  // waiting time has not passed, so it must survive until the forced call below.
  vini_lock_all(__FILE__, __LINE__);
  vini_unlock_all();
  EXPECT_FALSE(freed_by_idle(old)) << "parked less than 120 seconds ago";

  vini_free_idle(1);
  EXPECT_TRUE(freed_by_idle(old));
}

// The view is moved to the second domain before that domain is deleted. The deletion takes the
// table out of the list, so main has no successor, but the view still reads 99 from it and the
// table is freed after the view lets go.
TEST_F(ViniReload, RemovedDomainLivesWhileAViewHoldsIt) {
  load(settings("one", 1));
  vini_handle *h = nullptr;
  VINI_HANDLE_NEW(&h);
  ASSERT_EQ(1, vini_handle_switch_domain(h, 1));
  const void *second = h->tbl;
  ASSERT_EQ(1, vini_domain_del(1));
  EXPECT_EQ(nullptr, vini_global()->next);
  EXPECT_EQ(99, vini_int(h, S_TIMEOUT));
  vini_free_idle(1);
  EXPECT_FALSE(freed_by_idle(second));
  VINI_HANDLE_FREE(&h);
  vini_free_idle(1);
  EXPECT_TRUE(freed_by_idle(second));
}

TEST_F(ViniReload, LoadIntoAnEmptiedList) {
  load(settings("one", 1));
  ASSERT_TRUE(zn_test::write_file(ini_, settings("two", 2)));
  // Between vini_free_tables and vini_load the list is empty and vini_global returns null, so both
  // calls belong inside one lock.
  vini_lock(__FILE__, __LINE__);
  vini_free_tables();
  EXPECT_EQ(nullptr, vini_global());
  EXPECT_EQ(1, vini_load());
  EXPECT_EQ(2, vini_domain_count());
  vini_unlock();
  EXPECT_STREQ("two", vini_str(nullptr, S_LOG_LEVEL));
}

TEST_F(ViniReload, HolderSlots) {
  load(settings("one", 1));
  vini_table *t = vini_global();
  // The addresses of 101 bytes serve as 101 different holders, one more than the table has slots
  // for.
  static char holders[101];
  int slots[101];
  for (int i = 0; i < 101; i++) {
    EXPECT_EQ(t, get_ref(t, &slots[i], &holders[i], __FILE__, __LINE__));
    // The first 100 holders get slots 0 to 99 and the last gets -1. It is still counted, which is
    // why nref is 101, but the table does not record who it is.
    EXPECT_EQ(i < 100 ? i : -1, slots[i]);
  }
  EXPECT_EQ(101, t->nref);
  EXPECT_EQ(&holders[42], t->holders[42].holder);
  // The uncounted slot is released without a check of its holder.
  vini_free_ref_real(t, -1, "anybody", __FILE__, __LINE__);
  vini_free_ref_real(t, 7, &holders[7], __FILE__, __LINE__);
  EXPECT_EQ(nullptr, t->holders[7].holder);
  // Of 101 references, the one without a slot and the one in slot 7 are gone, which leaves 99.
  EXPECT_EQ(99, t->nref);
  // Starting at -2, a value different from both a slot number and the -1 for no slot, shows that
  // get_ref really stored its result.
  int again = -2;
  get_ref(t, &again, "new", __FILE__, __LINE__);
  EXPECT_EQ(7, again) << "the first free slot is reused";
  vini_free_ref_real(t, 7, "new", __FILE__, __LINE__);
  // Slot 7 was released just above, so the loop skips it: the 99 other slots bring the count from
  // 99 to 0.
  for (int i = 0; i < 100; i++) {
    if (i != 7) vini_free_ref_real(t, i, &holders[i], __FILE__, __LINE__);
  }
  EXPECT_EQ(0, t->nref);
}

class ViniReloadDeath : public ::testing::Test {
 protected:
  // With the threadsafe style the child is a fresh run of the test program, so it does not inherit
  // the tables or threads of earlier tests.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(ViniReloadDeath, BookkeepingFaultsStopTheProcess) {
  DeathDir dir;
  dir.write("t.ini", settings("x", 1));
  // The store is set up inside each child and not once in the parent, because a process that stops
  // over a fault takes its tables with it.
  auto start = [&dir] {
    dir.enter();
    vini_init("t.ini", stderr_log);
    add_defs();
    vini_reload();
  };
  EXPECT_DEATH(
      {
        start();
        vini_handle *h = nullptr;
        VINI_HANDLE_NEW(&h);
        vini_free_ref_real(h->tbl, h->slot, "someone else", __FILE__, __LINE__);
      },
      "vini_free_ref_real bad pointer 0 ");
  // Slot -1 is released without comparing the holder, so the fault shows up in the count instead:
  // no view was taken, and 0 goes to -1.
  EXPECT_DEATH(
      {
        start();
        vini_free_ref_real(vini_global(), -1, "x", __FILE__, __LINE__);
      },
      "nref is less than zero -1 ");
  EXPECT_DEATH(
      {
        start();
        vini_handle *h = nullptr;
        VINI_HANDLE_NEW(&h);
        vini_table fake = {};
        fake.magic = VINI_MAGIC_ALIVE;
        h->tbl = &fake;
        vini_str(h, S_LOG_LEVEL);
      },
      "");
  std::string log = dir.startstop();
  EXPECT_NE(std::string::npos, log.find("vini_which, h->tbl->table is null -- Trying to dump some clues\n"));
  EXPECT_NE(std::string::npos, log.find("vini_trace: ["));
  EXPECT_NE(std::string::npos, log.find("vini_abort(vini_which, h->tbl->table is null) mutexes_ok_still\n"));
}

// Readers through views and without one, while another thread reloads and edits.
TEST_F(ViniReload, ReadersDuringReloadsAndEdits) {
  load(settings("A", 1));
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::atomic<long> reads{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 8; r++) {
    readers.emplace_back([&] {
      char buf[100];
      while (!done.load()) {
        vini_handle *h = nullptr;
        VINI_HANDLE_NEW(&h);
        // The level is copied into a string of the thread's own, so the comparisons below test the
        // table against a fixed value and not against itself.
        std::string level = vini_str(h, S_LOG_LEVEL);
        int timeout = vini_int(h, S_TIMEOUT);
        // A view's table never changes under it, and it is always a whole edit or file.
        bool pair = (level == "A" && timeout == 1) || (level == "B" && timeout == 2) ||
                    (level == "E" && timeout == 3);
        if (!pair) bad++;
        for (int i = 0; i < 200; i++) {
          if (level != vini_str(h, S_LOG_LEVEL) || timeout != vini_int(h, S_TIMEOUT)) bad++;
          // This read has no view to keep a table alive, so it uses the copying getter, with a
          // buffer that belongs to this thread.
          if (strcmp("/h", vini_str_copy(nullptr, S_HOME, buf, sizeof buf)) != 0) bad++;
        }
        // Both files give the second domain 99 and the edits change just the first, so another
        // value would mean a damaged or wrong table.
        if (vini_handle_switch_domain(h, 1) && vini_int(h, S_TIMEOUT) != 99) bad++;
        VINI_HANDLE_FREE(&h);
        reads += 400;
      }
    });
  }
  // Even rounds load B with 2, odd rounds A with 1, and each is followed by an edit to E with 3.
  // Both edit calls stand inside one lock, so a reader may see the pair before or after, but never
  // E with the timeout of the file.
  for (int i = 0; i < 150; i++) {
    ASSERT_TRUE(zn_test::write_file(ini_, i % 2 ? settings("A", 1) : settings("B", 2)));
    ASSERT_EQ(1, vini_reload());
    vini_lock_all(__FILE__, __LINE__);
    vini_set_global("g_log_level E");
    vini_set_global("g_timeout 3");
    vini_unlock_all();
  }
  // The readers loop until this flag is set, so it has to come before the joins.
  done = true;
  for (auto &t : readers) t.join();
  EXPECT_EQ(0, bad.load());
  // Without a completed turn by some reader, the zero faults above would prove nothing.
  EXPECT_GT(reads.load(), 0);
}

}  // namespace
