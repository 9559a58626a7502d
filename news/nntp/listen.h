// The accept loop over the server's listener lists (common/clib_listen.h).
//
// startnews runs on the main thread for the server's life: it opens the seven lists, then waits
// up to a second on all of them at a time, runs the periodic tasks on every pass and hands each
// accepted connection to a new session thread (main_new_thread).
#pragma once

#include "common/clib_listen.h"
#include "runtime/thread.h"

struct tcp_channel;

enum {
  LISTEN_SLOTS = 50,         // slots of each of the server's lists
  LISTEN_WAIT_MS = 1000,     // the accept loop's wait
  LISTEN_ACCEPT_BATCH = 64,  // connections taken from one ready list before the others get a turn
  LISTEN_FD_BACKOFF_MS = 100,  // the accept loop's rest after refusing connections for want of descriptors
  LISTEN_KINDS = 7,
  LISTEN_STORE_FDS = 256,    // descriptors kept for the store and the server's own files
  LISTEN_WEB_FDS = 4,        // descriptors one web connection may hold
  LISTEN_WEB_MIN = 16,       // web connections allowed however few descriptors there are
};

// ---- The accept loop ----

// Opens the listeners (or adopts inherited ones when the environment variable "g_nntp_port" is
// set) and runs the accept loop until a stop is requested. 1 after the stop; 0 when no NNTP
// listener could be opened (the loop is not entered; said on the console and in the log).
int startnews(void);
// Appends every channel of list to the wait chain that *head starts and *tail ends.
void startnews_chain(tcp_channel **head, tcp_channel **list, tcp_channel **tail);
// Starts a session thread running proc, registered under name (a text that outlives the
// session), on a new session record that takes over ch. The record is made and admitted on the
// session thread, unless the server looks full: then here, so that a refusal needs no thread.
// The channel ends up owned by the session or closed on every road. A connection of a web
// listener counts against the web's limits (common/webio.h) until its session ends; one over
// them is closed at once. 1.
int main_new_thread(tcp_channel *ch, th_proc proc, const char *name);
// What the accept loop reaches above its floor, set at start-up before the loop runs: the session
// procedures of the web listeners (admin and reader) and of the SMTP gateway's listener (a
// listener whose procedure is empty is not opened), the housekeeping it runs once a second, and
// where it reports its count of connections dropped on full listen queues (the status report).
struct listen_plug {
  th_proc web_proc;
  th_proc smtp_proc;
  int (*idle)(void);
  void (*note_drops)(long long total);
};
// Replaces the table (NULL empties it). 1.
int listen_plug_set(const listen_plug *plug);
// Connection threads started since start-up.
int main_threads_started(void);
