// Shared inside the NNTP session modules.
#pragma once

struct mlink;

// A read keeps the group in the regular pull schedule; a first pull is GROUP's to start. 1.
int nntp_pull_keep(int gid);
// GROUP waits briefly for a pull of a group not read lately (through the plug). 1.
int nntp_pull_wait(int gid);
// A reply straight to the client channel, not charged to the usage records (the greeting, the
// refusals before the session runs, unknown commands). Cut to the line limit like nntp_printf.
// The bytes written, or 0.
int nntp_reply_direct(mlink *m, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// A reply that could not be written whole (failed or timed out): the session ends after the
// current command and its channel is closed, so nothing more waits on the client.
void nntp_write_failed(mlink *m);
// Charges the reply bytes nntp_write left pending (a feed's buffered replies) to the usage records.
void nntp_usage_charge(mlink *m);
// The "nntp: InOut:" log line of a reply (its first line), with what it echoes of the client
// hidden and escaped as client text is.
void nntp_log_reply(const char *reply);

// A multi-line reply collected and sent in large writes: the status line goes out with the
// first lines. The first write's first line is logged unless the session is quiet.
struct nntp_out {
  mlink *m;
  char *buf;
  int fill;
  int flush_at;  // send once more than this many bytes wait
  int size;
  int sent;      // writes done
};
enum { NNTP_OUT_SIZE = 35000, NNTP_OUT_FLUSH = 31000 };
void nntp_out_begin(nntp_out *o, mlink *m);
// Appends len bytes (sends first when they do not fit). 1, 0 once the client has gone.
int nntp_out_add(nntp_out *o, const char *text, int len);
int nntp_out_printf(nntp_out *o, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// Sends what waits. 1, 0 once the client has gone.
int nntp_out_flush(nntp_out *o);
// Room for one more piece written in place: a pointer to free bytes (at least need of them).
char *nntp_out_room(nntp_out *o, int need);
// Sends the rest and releases the buffer.
int nntp_out_end(nntp_out *o);
