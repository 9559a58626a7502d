// The process-wide lock kinds: 99 numbered, named locks, recursive per thread, waited for in
// one-second slices up to a global limit, with a crash dump to "mutex.log" past that limit.
#pragma once

// A lock kind is one of the numbers below (0 to 98).
typedef int mutex_kind;

enum {
  MUTEX_LOG = 0,
  MUTEX_CLASS = 1,
  MUTEX_MAIN = 2,
  MUTEX_LINK = 3,
  MUTEX_EMSG = 4,
  MUTEX_EMSG_BF = 5,
  MUTEX_VINI = 6,
  MUTEX_REPORT = 7,
  MUTEX_GRAPH = 8,
  MUTEX_DNS = 9,
  MUTEX_RECENT = 10,
  MUTEX_WEB = 11,
  MUTEX_DAYS = 12,
  MUTEX_MIRROR = 13,
  MUTEX_PASSWORD = 14,
  MUTEX_SETEGID = 15,
  MUTEX_MAILDIR = 16,
  MUTEX_SEND = 17,
  MUTEX_LOOKUP = 18,
  MUTEX_CLUSTER = 19,
  MUTEX_MSG = 20,
  MUTEX_MSG_F = 21,
  MUTEX_HALLAST = 22,
  MUTEX_MFILTER = 23,
  MUTEX_VPIPE = 24,
  MUTEX_UNIX_THREAD_SAFE_DIRECTORY_SCANNING = 25,
  MUTEX_SSHA = 26,
  MUTEX_CREATE_THREAD_LIST = 27,
  MUTEX_MISC = 28,
  MUTEX_M_ANON_HAMMER = 29,
  MUTEX_LOOP = 30,
  MUTEX_M_EMAIL_REPORT = 31,
  MUTEX_CURRENT_CONNECTIONS = 32,
  MUTEX_PER_USERNAME_SETTINGS = 33,
  MUTEX_EVENT = 34,
  MUTEX_EVENT_NEXT_TIME = 35,
  MUTEX_CHECK_LOOP = 36,
  MUTEX_WEB_LIMIT = 37,
  MUTEX_PSTAT = 38,
  MUTEX_ASYNC_FN = 39,
  MUTEX_AVAST = 40,
  MUTEX_ASPAM = 41,
  MUTEX_USER_VAR = 42,
  MUTEX_XFILE_EXPIRE = 43,
  MUTEX_INBOX_HASH = 44,
  MUTEX_INBOX_ID = 45,
  MUTEX_IMAP_UTOTAL = 46,
  MUTEX_HASTRY = 47,
  MUTEX_ZARVOPLUS_PREF = 48,
  MUTEX_ZARVOPLUS_CLIENT = 49,
  MUTEX_ZARVOPLUS_CLIENT_BUILD = 50,
  MUTEX_ZARVOPLUS_CHANGES = 51,
  MUTEX_ZP_CONTACTS = 52,
  MUTEX_CLUSTER_DATA = 53,
  MUTEX_MZIP = 54,
  MUTEX_GIF = 55,
  MUTEX_ONLINE = 56,
  MUTEX_IPS = 57,
  MUTEX_PERFLOG = 58,
  MUTEX_SMALL_FILES_CACHE = 59,
  MUTEX_CLIB = 60,
  MUTEX_DOMUSER = 61,
  MUTEX_FCACHE = 62,
  MUTEX_MSG_READ = 63,
  MUTEX_LANGUAGE = 64,
  MUTEX_BULL = 65,
  MUTEX_SLOW = 66,
  MUTEX_ACL = 67,
  MUTEX_BLOG = 68,
  MUTEX_NDB = 69,
  MUTEX_IDX = 70,
  MUTEX_KNOWN = 71,
  MUTEX_DB = 72,
  MUTEX_GROUP = 73,
  MUTEX_GROUP2 = 74,
  MUTEX_HISTORY = 75,
  MUTEX_XOVER = 76,
  MUTEX_XADD = 77,
  MUTEX_IDXADD = 78,
  MUTEX_PULL = 79,
  MUTEX_FEED = 80,
  MUTEX_XINDEX = 81,
  MUTEX_PART = 82,
  MUTEX_FBACK = 83,
  MUTEX_LUMBRIN = 84,
  MUTEX_PCACHE = 85,
  MUTEX_UPTO = 86,
  MUTEX_FTS = 87,
  MUTEX_KEY = 88,
  MUTEX_ITEM = 89,
  MUTEX_LONG = 90,
  MUTEX_WHIST = 91,
  MUTEX_FIDX = 92,
  MUTEX_FMISC = 93,
  MUTEX_ZARVOWEB = 94,
  MUTEX_EMSG_TYPE = 95,
  MUTEX_OBJ = 96,
  MUTEX_ORBS = 97,
  MUTEX_TLOCK = 98,
  MUTEX_KIND_COUNT = 99  // the end mark: not a kind
};

// Text results of this module go into caller buffers of this many bytes (999 characters).
enum { MUTEX_TEXT_SIZE = 1000 };

// Set-up and status.
int mutex_init(void);                 // creates the 99 locks; 99
void mutex_shutdown(void);            // frees them; later takes pass without locking
void mutex_set_timeout(int seconds);  // global wait limit (180 s at start)
int mutex_timeout_ms(void);           // the global wait limit in milliseconds
// Name (out of at least 100 bytes), total hold and CPU milliseconds; 0 for the end mark.
int mutex_kind_stats(int kind, char *name, long long *hold_ms, long long *cpu_ms);
// 1 when the kind's waiters spin briefly before they sleep (its holders stay a few
// instructions), 0 when they sleep at once (its holders may do I/O) or for no kind.
int mutex_kind_spins(int kind);
char *mutex_holder_text(int kind, char *out);   // "count first:line latest:line"
void mutex_state_set(int kind, const char *text);
char *mutex_slow_wait_text(char *out);  // pending slow-wait text (and clears it), else ""
char *mutex_slow_hold_text(char *out);  // pending slow-hold text (and clears it), else ""
int mutex_line_dump(void);              // "msg.dump": per-line hold totals of the timed kind
int mutex_mode_get(void);               // 0
int mutex_wait_slot(int thread_id);     // |id| modulo 15,001

// Taking and releasing. mutex_get waits up to the global limit and then ends the process;
// mutex_get_wait with seconds > 0 gives 0 when its own limit passes first.
int mutex_get(int kind, const char *file, int line);
int mutex_get_wait(int kind, int seconds, const char *file, int line);
void mutex_free(int kind, const char *file, int line);

// The plain, non-counting variant that the logging kinds use (EMSG, EMSG_BF, EMSG_TYPE, TLOCK).
int mutex_plain_get_wait(int kind, int ms, const char *file, int line);
int mutex_plain_get(int kind, const char *file, int line);
void mutex_plain_free(int kind, const char *file, int line);

// Dumps every lock and waiting thread to "mutex.log" and ends the process abnormally; returns 0
// only when another dump is already running (the caller then ends the process itself).
int mutex_crash_dump(int kind, const char *file, int line);
// Appends the log stamp, a blank and the text to "mutex.log" (no newline added).
void mutex_log(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// Debugging aids.
const char *mutex_kind_name(int kind);   // "" outside 0..98
void mutex_set_timed_kind(const char *name);
void mutex_assert_held(int kind, const char *file, int line);
void mutex_assert_count_is_one(int kind, const char *file, int line);
int mutex_get_cpu_timed(int kind, const char *file, int line);
void mutex_free_cpu_timed(int kind, const char *file, int line);
long long mutex_line_time_get(int line);
const char *mutex_plain_wait_text(void);
void mutex_info_set(const char *text);
void mutex_main_status_set(const char *text, int number);

// Holds a lock for the life of a block: a lock kind (taken with the global limit), or any other
// lock given by its take and release routines, which decide what a failed take does.
class mutex_guard {
 public:
  explicit mutex_guard(int kind, const char *file = __builtin_FILE(), int line = __builtin_LINE())
      : kind_(kind), file_(file), line_(line) {
    mutex_get(kind, file, line);
  }
  mutex_guard(void (*take)(const char *file, int line), void (*release)(void),
              const char *file = __builtin_FILE(), int line = __builtin_LINE())
      : release_(release), file_(file), line_(line) {
    take(file, line);
  }
  ~mutex_guard() {
    if (release_) {
      release_();
    } else {
      mutex_free(kind_, file_, line_);
    }
  }
  mutex_guard(const mutex_guard &) = delete;
  mutex_guard &operator=(const mutex_guard &) = delete;

 private:
  int kind_ = -1;
  void (*release_)(void) = nullptr;
  const char *file_;
  int line_;
};

#define MUTEX_GET(kind) mutex_get((kind), __FILE__, __LINE__)
#define MUTEX_GET_WAIT(kind, seconds) mutex_get_wait((kind), (seconds), __FILE__, __LINE__)
#define MUTEX_FREE(kind) mutex_free((kind), __FILE__, __LINE__)
