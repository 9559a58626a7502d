#include "runtime/lib_append.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <vector>

struct append_queue {
  int (*writer)(void *, const struct iovec *, int, size_t);
  void *ctx;
  std::mutex mu;
  std::condition_variable cv;
  append_slot *head = nullptr, *tail = nullptr;
  bool writing = false;
  long long writes = 0, appends = 0;
};

append_queue *append_queue_new(int (*writer)(void *, const struct iovec *, int, size_t), void *ctx) {
  append_queue *q = new append_queue;
  q->writer = writer;
  q->ctx = ctx;
  return q;
}

void append_queue_free(append_queue *q) { delete q; }

void append_post(append_queue *q, append_slot *s, const void *data, size_t len) {
  s->data = data;
  s->len = len;
  s->result = 0;
  s->err = 0;
  s->done = 0;
  s->next = nullptr;
  std::lock_guard<std::mutex> lock(q->mu);
  if (q->tail)
    q->tail->next = s;
  else
    q->head = s;
  q->tail = s;
  q->appends++;
}

namespace {

// q->mu held by lock, no write under way: takes every posted append and writes them with the
// lock let go meanwhile. Returns with the lock let go: the waiters are woken after it, so none
// wakes only to sleep again on the queue's mutex.
void lead(append_queue *q, std::unique_lock<std::mutex> &lock) {
  append_slot *batch = q->head;
  q->head = q->tail = nullptr;
  q->writing = true;
  lock.unlock();
  // writev takes at most IOV_MAX pieces: more go in several writes, each whole or cut back, and
  // an append's result is that of the write that held it.
  enum { k_max = 1024 };
  struct iovec iov[k_max];
  long long writes = 0;
  append_slot *from = batch;
  while (from) {
    int n = 0;
    size_t bytes = 0;
    append_slot *to = from;
    for (; to && n < k_max; to = to->next) {
      if (to->len == 0) continue;
      iov[n++] = {const_cast<void *>(to->data), to->len};
      bytes += to->len;
    }
    int ok = 1, err = 0;
    if (n > 0) {
      writes++;
      ok = q->writer(q->ctx, iov, n, bytes) == 1;
      err = ok ? 0 : errno;
    }
    for (append_slot *s = from; s != to; s = s->next) {
      s->result = ok;
      s->err = err;
    }
    from = to;
  }
  lock.lock();
  q->writes += writes;
  for (append_slot *s = batch; s;) {
    append_slot *next = s->next;
    s->done = 1;  // s may be gone once its poster sees this
    s = next;
  }
  q->writing = false;
  lock.unlock();
  q->cv.notify_all();
}

}  // namespace

int append_wait(append_queue *q, append_slot *s) {
  std::unique_lock<std::mutex> lock(q->mu);
  while (!s->done) {
    if (!q->writing && q->head) {
      // s was posted and not written yet: it is in the batch this thread writes.
      lead(q, lock);
      return s->result;
    }
    q->cv.wait(lock);
  }
  return s->result;
}

int append_now(append_queue *q, const void *data, size_t len) {
  append_slot s;
  append_post(q, &s, data, len);
  int ok = append_wait(q, &s);
  if (!ok) errno = s.err;
  return ok;
}

void append_drain(append_queue *q) {
  std::unique_lock<std::mutex> lock(q->mu);
  while (q->writing || q->head) {
    if (!q->writing) {
      lead(q, lock);
      lock.lock();
    } else {
      q->cv.wait(lock);
    }
  }
}

void append_queue_counts(append_queue *q, long long *writes, long long *appends) {
  std::lock_guard<std::mutex> lock(q->mu);
  if (writes) *writes = q->writes;
  if (appends) *appends = q->appends;
}

int append_writev_whole(int fd, const struct iovec *iov, int count, size_t total) {
  ssize_t n;
  do {
    n = writev(fd, iov, count);
  } while (n < 0 && errno == EINTR);
  if (n == (ssize_t)total) return 1;
  int err = n < 0 ? errno : ENOSPC;
  struct stat st;
  if (n > 0 && (fstat(fd, &st) != 0 || ftruncate(fd, st.st_size - n) != 0)) {
    errno = err;
    return -1;
  }
  errno = err;
  return 0;
}
