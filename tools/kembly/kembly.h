// kembly: the load-test client of a news server, its blackhole feed receiver, script runner,
// group export, upload client and the command-line client of the tarnil control protocol.
#pragma once
#include <stdio.h>

#include <atomic>

struct tcp_channel;

// ---- Settings: written while the options are parsed, read by every test afterwards ----

typedef void (*kembly_action)(int thread);

enum {
  KEMBLY_TEXT = 200,       // the 200-character settings
  KEMBLY_LONG = 999,       // the 999-character ones
  KEMBLY_LINE = 999,       // a reply line
  KEMBLY_MAX_GNAMES = 100000,
  KEMBLY_KEEP = 90000,     // article text kept by the article reader; numbers and export entries
  KEMBLY_MAX_IDS = 125000, // Message-IDs of one server in the completion compare
  KEMBLY_DOT_WAIT_S = 160, // dot-terminated reads of the tests
};

struct kembly_settings {
  char server[KEMBLY_TEXT + 1];
  char group[KEMBLY_TEXT + 1];
  char gfile[KEMBLY_TEXT + 1];
  char **gnames;  // names read from the group file
  int ngnames;
  int ngroups;
  int groups_given;  // "-groups" set the number
  int threads;
  int items;
  int size;
  char user[KEMBLY_TEXT + 1];
  char pass[KEMBLY_TEXT + 1];
  char server2[KEMBLY_LONG + 1];
  char user2[KEMBLY_LONG + 1];
  char pass2[KEMBLY_LONG + 1];
  int mb;
  int sample;
  char range[KEMBLY_LONG + 1];
  char export_dir[KEMBLY_TEXT + 1];
  char from[KEMBLY_TEXT + 1];
  char script[KEMBLY_TEXT + 1];
  char nzb[KEMBLY_TEXT + 1];
  char post[KEMBLY_LONG + 1];
  int get_number;
  char get_text[KEMBLY_LONG + 1];
  int bh_port;
  char bh_allow[KEMBLY_TEXT + 1];
  int write_mb;
  int check, random, header, head, bin, crosspost, active, parts, silent, debug, sendfast, replicate,
      ihave, download;
  int time_xover, time_head;
  const char *kind;  // "Xover", "Head" or "Body"
  kembly_action action;
};
extern kembly_settings g_kb;

// Shared counters, changed under the MID lock.
struct kembly_counters {
  int live;        // test threads still running
  int registered;  // test threads that registered at their start
  int started;     // threads started
  int items_read;
  long long bytes_read;
  int next_group;
  unsigned int msgid_counter;
  unsigned int msgid_base;
  int base_taken;
};
extern kembly_counters g_kc;

// A test that found the server wrong (a read check that printed BAD): the exit status is 1.
extern std::atomic<int> g_kembly_failed;

// The filler block of the feeding tests, made once before any test.
extern char *g_filler;
extern int g_filler_len;
void kembly_make_filler(int size);

// The group of index i: the group file's i-th name, else "test.%d".
const char *kembly_group_name(int i, char *out);  // out of KEMBLY_TEXT + 1 bytes
int kembly_load_groups(const char *file);
long long kembly_now_ms(void);
void kembly_sleep_ms(int ms);
// Counts the calling test thread out of the live threads; 1 when it was the last one.
int kembly_count_out(void);
void kembly_register(void);

// ---- Log and named locks ----

enum {
  KEMBLY_MUTEX_MID = 0,
  KEMBLY_MUTEX_COUNT = 15,
  KEMBLY_LOG_ERR = 0,
  KEMBLY_LOG_INFO = 1,
  KEMBLY_LOG_DBG = 2,
  KEMBLY_LOG_ROTATE = 2000000,
  KEMBLY_STAMP_SIZE = 40,
};
extern const char *const kembly_mutex_names[KEMBLY_MUTEX_COUNT + 1];
void kembly_mutex_init(void);
void kembly_mutex_lock(int index);
void kembly_mutex_unlock(int index);
void kembly_mutex_free_all(void);

int kembly_log_open(const char *name);
int kembly_log_err(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
int kembly_log_info(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
int kembly_log_dbg(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void kembly_log_write(int level, const char *text);
char *kembly_log_stamp(char *out);  // out of KEMBLY_STAMP_SIZE bytes
long long kembly_stream_size(FILE *f);
void kembly_log_set_echo_errors(int flag);
void kembly_log_set_echo_all(int flag);
int kembly_log_echo_all(void);
void kembly_log_set_flush_all(int flag);
void kembly_log_set_quiet(int flag);
void kembly_log_set_unread(int flag);
void kembly_log_set_size_limit(long long bytes);
const char *kembly_log_name(void);
const char *kembly_log_err_name(void);
void kembly_log_close(void);
void kembly_log_flush(void);
// Takes the runtime's log lines (error and info) into this log.
void kembly_log_take_runtime(void);
// The console printer the socket layer and the runtime report through.
int kembly_console(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// A console line: printed at once, or held in the calling thread's block while the thread holds
// its lines; held lines leave a block at a time (32 KB, or a quarter of a second after the first),
// not each through the shared stream's lock.
int kembly_print(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// From on until off (which writes what is held) the calling thread's lines are held; not with -debug.
void kembly_print_hold(int on);
// Writes the calling thread's held lines now.
void kembly_print_flush(void);

// ---- Links ----

int kembly_connect(tcp_channel **link);
int kembly_read_line(tcp_channel *link, char *buf, int size);
int my_printf(tcp_channel *link, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void kembly_close(tcp_channel **link);
// A test whose link did not open: says so on the console and in the log, and the run fails.
void kembly_link_failed(void);
// The reply code at the start of a line (0 when it has none).
int kembly_code(const char *line);
char *kembly_make_msgid(char *out, int number);  // out of 101 bytes
int kembly_feed_one(tcp_channel *link, int item);
int kembly_write_article(tcp_channel *link, const char *msgid, const char *group, const char *subject);
// A line as the console and log may show it: secrets (AUTHINFO PASS, the control key) masked.
const char *kembly_masked(const char *line, char *out, int size);

void kembly_feed_thread(int thread);
void kembly_openclose_thread(int thread);
void kembly_post_thread(int thread);
void kembly_quit_thread(int thread);
void kembly_next_quit_thread(int thread);

// ---- Reading and checking ----

int kembly_parse_group_reply(const char *reply, int *first, int *last);
// Selects the -group group; its range in *first and *last, the reply in line. 0, logged, when refused.
int kembly_select_group(tcp_channel *link, char *line, int size, int *first, int *last);
int kembly_check_group(tcp_channel *link, const char *group);
int kembly_read_article(tcp_channel *link, const char *group, int number);
int kembly_save_article(tcp_channel *link, const char *group, int number);
void kembly_print_ranges(const int *marks, int count);
int kembly_nzb_check(const char *file);
int kembly_nzb_check_segment(tcp_channel *link, const char *segment);
// A Message-ID made into a file name: "/" and a leading "." replaced.
char *kembly_safe_name(const char *msgid, char *out, int size);

void kembly_read_thread(int thread);
void kembly_testnext_thread(int thread);
void kembly_missing_thread(int thread);
void kembly_daily_thread(int thread);

// ---- Timing ----

void kembly_time_thread(int thread);
void kembly_xover_thread(int thread);
void kembly_list_thread(int thread);
long long kembly_readspeed_pass(void);
void kembly_readspeed_thread(int thread);
void kembly_completion_thread(int thread);
// The first index of the compared window of a list of count entries.
int kembly_completion_window(int count, int sample, int *end);

// ---- Single-shot jobs ----

int kembly_blackhole_listen(void);
int kembly_script_run(const char *file);  // 1 ran with every read matched
int kembly_export_group(void);            // 1 pages written
int kembly_get_article(const char *text); // 1 "get.msg" written
char *kembly_html(const char *text, char *out, int size);

int kembly_upload_main(int argc, char **argv);  // the exit status
int kembly_ftp_upload(int argc, char **argv);
int kembly_ftp_reply(tcp_channel *link, char *buf);
int kembly_ftp_parse_pasv(const char *reply, char *addr, int *port);
extern int g_kembly_upload_resume;
extern int g_kembly_upload_sent_some;

int kembly_main(int argc, char **argv);
int kembly_tarnil_main(int argc, char **argv);
// The control key: the file $TARNIL_KEY_FILE names, else "tarnil.key" here, else "PASSWORD".
void kembly_tarnil_key(char *out, int size);
