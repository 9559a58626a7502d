// Appends to one file from several threads, gathered (group commit): a thread that finds no
// write under way writes every append waiting then with one writev, in the order they were
// posted, while the others wait for it. Each waiter learns whether the write that held its bytes
// went in whole; a short one is cut back off the file, so it keeps none of those appends.
#pragma once
#include <stddef.h>
#include <stdint.h>
#include <sys/uio.h>

struct append_queue;

// One append, owned by the poster until append_wait returns.
struct append_slot {
  const void *data;
  size_t len;
  int result;  // 1 written, 0 not
  int err;     // errno of a failed write
  int done;
  append_slot *next;
};

// writer gets the gathered bytes and returns 1 when every one went in (else 0, nothing kept).
append_queue *append_queue_new(int (*writer)(void *ctx, const struct iovec *iov, int count, size_t total),
                               void *ctx);
// Only once every poster's append_wait has returned: a writing poster wakes the others last.
void append_queue_free(append_queue *q);
// Queues the append: the file takes it after everything posted before. The caller may post under
// the lock that orders its records and wait after letting go of it.
void append_post(append_queue *q, append_slot *s, const void *data, size_t len);
// Until the write holding s is over; 1 when s went in (else s->err holds errno).
int append_wait(append_queue *q, append_slot *s);
// append_post then append_wait; errno set when 0.
int append_now(append_queue *q, const void *data, size_t len);
// Writes whatever is posted and waits for any write under way: the file's owner calls it before
// it closes or replaces the file (while it keeps posters out).
void append_drain(append_queue *q);
// Writes and appends so far.
void append_queue_counts(append_queue *q, long long *writes, long long *appends);
// The writer for a file opened for appending: the iovecs with one writev, a short one cut back
// as lib_append_whole does.
int append_writev_whole(int fd, const struct iovec *iov, int count, size_t total);
