// Channel logs (32 side logs, each rotated to its "2" name) and the special logs.
#pragma once

#include <string>

typedef int log_channel;

enum {
  EMSG_CH_POP = 0, EMSG_CH_SMTP = 1, EMSG_CH_SEND = 2, EMSG_CH_IMAP = 3, EMSG_CH_AVAST_STAT = 4,
  EMSG_CH_THREAD = 5, EMSG_CH_MIRROR = 6, EMSG_CH_ZARVOPLUS = 7, EMSG_CH_ZARVOPLUSD = 8,
  EMSG_CH_LIMIT = 9, EMSG_CH_SPF = 10, EMSG_CH_CONVERT = 11, EMSG_CH_ALLOW = 12,
  EMSG_CH_AVAST = 13, EMSG_CH_ALLOWED = 14, EMSG_CH_POSTING = 15, EMSG_CH_USED = 16,
  EMSG_CH_LDAP = 17, EMSG_CH_RBL = 18, EMSG_CH_SETUSED = 19, EMSG_CH_BANK = 20,
  EMSG_CH_BLOGS = 21, EMSG_CH_ZARVOWEB = 22, EMSG_CH_BOUNCE_DROP = 23, EMSG_CH_NDB = 24,
  EMSG_CH_FEEDOUT = 25, EMSG_CH_BODY = 26, EMSG_CH_TELL = 27, EMSG_CH_CRC = 28, EMSG_CH_MDB = 29,
  EMSG_CH_MFILTER = 30, EMSG_CH_MISC = 31,
  EMSG_CHANNELS = 32
};

// One line to a channel; a channel outside 0..31 is refused and counted as dropped. Returns 0.
int emsg_channel(int channel, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
int emsg_channel_take(int channel);     // the channel's busy mark; 1, or 0 after 5 s
int emsg_channel_release(int channel);  // 1
int emsg_channel_refused(void);         // lines refused for a channel outside 0..31

// Writers of single channels; each returns 0.
#define EMSG_CH_FN(name) int name(const char *fmt, ...) __attribute__((format(printf, 1, 2)))
EMSG_CH_FN(emsg_send);           // 2 send.log
EMSG_CH_FN(emsg_limit);          // 9 limit.log
EMSG_CH_FN(emsg_pop);            // 0 pop.log
EMSG_CH_FN(emsg_smtp);           // 1 smtp.log
EMSG_CH_FN(emsg_imap);           // 3 imap.log
EMSG_CH_FN(emsg_avast_stat);     // 4 avast.stat
EMSG_CH_FN(emsg_thread);         // 5 thread.log
EMSG_CH_FN(emsg_mirror);         // 6 mirror.log
EMSG_CH_FN(emsg_mirror_err);     // 6 mirror.log and an error line
EMSG_CH_FN(emsg_ldap);           // 17 ldap.log
EMSG_CH_FN(emsg_blogs);          // 21 blogs.log
EMSG_CH_FN(emsg_zarvoweb);       // 22 zarvoweb.log
EMSG_CH_FN(emsg_ndb);            // 24 ndb.log
EMSG_CH_FN(emsg_mdb);            // 29 mdb.log
EMSG_CH_FN(emsg_mfilter);        // 30 mfilter.log
EMSG_CH_FN(emsg_zarvoplus);      // 7 with mode info or debug, and 8 with debug
EMSG_CH_FN(emsg_zarvoplus_dbg);  // 8 with mode debug
#undef EMSG_CH_FN

void emsg_set_feed_size(long long bytes);     // send.log and in.log limit; > 0 sets it
void emsg_set_feedout_size(long long bytes);  // feedout.log limit; != 0 sets it
void emsg_set_smtp_size(long long bytes);     // smtp.log limit when > 0
void emsg_feedout_rotate(void);
void emsg_channels_close(void);
void emsg_channels_flush(void);
char *emsg_log_file_path(const char *name, char *out);  // out of EMSG_TEXT_SIZE bytes
void emsg_set_log_dir(const char *folder);
void emsg_set_imap_flush(int flag);
void emsg_set_imap_echo(int flag);
void emsg_set_zarvoplus_mode(const char *name);  // "debug", "info", "" or anything else
int emsg_type_dump(void);                        // "type.dump": taken, dropped, name per channel

// Special logs.
int emsg_in(const char *fmt, ...) __attribute__((format(printf, 1, 2)));     // in.log, raw; 1
// A session that answers a stream of commands at once holds its in.log lines (line without its
// newline, cut as emsg_in cuts) and adds them in one take of in.log's own lock before its replies
// leave: a session's lines keep their order. in.log's lines reach the file in pieces of 32 KiB, by
// emsg_flush_all and as the process ends, as a buffered log's would. Past EMSG_IN_HELD_MAX bytes
// the hold writes them. 1.
enum { EMSG_IN_HELD_MAX = 16384 };
int emsg_in_hold(std::string *held, const char *line);
int emsg_in_release(std::string *held);
// Such a session's send.log lines, one for each article its window frees, are held the same way
// while the calling thread's hold is set (held, or NULL to end it): each line is stamped as it
// is made and written, in order, by emsg_send_release under one take of the channel. Their
// echo to the main log is not held. Past EMSG_IN_HELD_MAX bytes the hold writes them. 1.
int emsg_send_hold(std::string *held);
int emsg_send_release(std::string *held);
int emsg_kmsg(const char *fmt, ...) __attribute__((format(printf, 1, 2)));   // kmsg.log; 0
int emsg_bkt(const char *fmt, ...) __attribute__((format(printf, 1, 2)));    // bkt.log; 0
int web_log(const char *fmt, ...) __attribute__((format(printf, 1, 2)));     // wweb.log; 0
void web_log_close(void);
int emsg_append_dated(const char *path, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
int emsg_fatal_log(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
int emsg_login_failed_log(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// Per-user log "user_<name>.log"; a name with '/', '\', ".." or control characters is refused.
int emsg_user_log(const char *user, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
int emsg_user_log_open(const char *user);
void emsg_user_log_close(void);
void emsg_daily_rename(void);
char *emsg_dated_name(char *out, const char *path, long long when);  // out of EMSG_TEXT_SIZE bytes
long long emsg_console(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
long long emsg_ms_since_start(void);
