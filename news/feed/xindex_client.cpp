// The client side of the index-server network: the master link ("xindex"), the request queue
// it serves, and the header feeds taken in from the feeders ("xindex_in").
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "news/feed/xindex.h"
#include "news/intake/item.h"
#include "news/news.h"
#include "news/link/nthread.h"
#include "news/settings/nini.h"
#include "news/settings/nlib.h"
#include "news/store/group.h"
#include "news/store/hist.h"
#include "runtime/emsg.h"
#include "runtime/lib_text.h"
#include "runtime/lib_text_split.h"
#include "runtime/mutex.h"
#include "runtime/tcplib.h"

namespace {

enum {
  BATCH_MAX = 64,            // requests written before their replies are read
  MASTER_READ_MS = 30000,
  FEED_READ_MS = 120000,     // a feeder's link may idle 35 s between batches
  SLICE_MS = 1000,
  IDLE_LOOK_MS = 200,        // how often an idle link looks for its master's close
  HOSTS_MAX = XINDEX_FEEDERS_MAX,
};

// One pending request; the queue, the link and the caller share it, its fields under g_qm.
struct xindex_request {
  bool done = false;
  bool has_answer = false;
  char answer[XINDEX_ANSWER_SIZE] = "";
  char reply[XINDEX_LINE_SIZE] = "none";
  char command[XINDEX_LINE_SIZE] = "";
};
using request_ptr = std::shared_ptr<xindex_request>;

// The queue and the master link's channel. A caller whose request waits takes the channel
// when no one holds it and serves the queue, oldest first, until its own request is answered;
// the others wait on g_done. The link thread holds it only for its idle look.
std::mutex g_qm;
std::condition_variable g_work;   // the link thread: the link broke, or the stop
std::condition_variable g_done;   // the callers: requests answered, or the channel free again
std::deque<request_ptr> g_queue;  // oldest first
tcp_channel *g_link;              // the logged-in master channel, NULL while there is none
bool g_busy;                      // a thread is using g_link
bool g_broken;                    // g_link failed: the link thread closes it

std::atomic<int> g_connected{0};
std::atomic<int> g_stop{0};
std::atomic<int> g_threads{0};
std::atomic<int> g_in_starts{0};
std::atomic<int> g_reconnect_ms{XINDEX_RECONNECT_MS};

// Under lock kind 81: what the master sent at the last login, and the server list.
std::map<std::string, std::string> g_client_values;
char g_servers[XINDEX_LINE_SIZE];

void channel_close(tcp_channel *ch) { tcp_close(ch); }

bool stopping() { return g_stop.load() || news_exiting(); }

// Sleeps up to ms, ending early at a stop.
void pause_ms(int ms) {
  std::unique_lock<std::mutex> lk(g_qm);
  g_work.wait_for(lk, std::chrono::milliseconds(ms), [] { return stopping(); });
}

// Connects to host (port 119 unless it names one) and reads its greeting, with read_ms as the
// channel's read limit from then on.
bool open_channel(tcp_channel *ch, const char *host, int read_ms) {
  if (!tcp_opena(ch, host, 119, nullptr, __FILE__, __LINE__)) {
    char err[TCP_TEXT_SIZE];
    imsg("tcp_open failed %s\n", tcp_errstr(ch, err));
    return false;
  }
  tcp_nodelay(ch, 1);
  tcp_set_timeout(ch, read_ms);
  char line[XINDEX_LINE_SIZE];
  if (xindex_reply(ch, "Welcome", line)) return true;
  imsg("link_create response bad %s\n", line);
  return false;
}

std::string client_value(const char *name) {
  mutex_guard lock(MUTEX_XINDEX);
  auto it = g_client_values.find(name);
  return it == g_client_values.end() ? std::string() : it->second;
}

// Splits a host list at commas, blanks, CR, LF and tabs.
std::vector<std::string> host_list(const char *text) {
  char copy[XINDEX_LINE_SIZE];
  lib_ncpy(copy, text, XINDEX_LINE_SIZE - 1);
  char *vec[HOSTS_MAX + 1];
  int n = lib_split(copy, vec, ", \r\n\t", HOSTS_MAX + 1);
  return std::vector<std::string>(vec, vec + n);
}

bool read_line(tcp_channel *ch, char *out);

// Ends every request written to a link that broke.
void lose(std::vector<request_ptr> &flight) {
  {
    std::lock_guard<std::mutex> lk(g_qm);
    for (request_ptr &r : flight) {
      lib_ncpy(r->reply, "lost connection", XINDEX_LINE_SIZE - 1);
      r->answer[0] = 0;
      r->done = true;
    }
  }
  flight.clear();
  g_done.notify_all();
}

// Holding the channel: sends a batch in one write and reads its replies in their order. false
// when the link broke (the batch is then answered "lost connection").
bool exchange(tcp_channel *ch, std::vector<request_ptr> &flight) {
  tcp_set_buffered(ch, 1);
  bool sent = true;
  for (request_ptr &r : flight) sent = sent && tcp_printf(ch, "xindex %s\r\n", r->command);
  sent = tcp_set_buffered(ch, 0) && sent;
  if (!sent) {
    char err[TCP_TEXT_SIZE];
    emsg("xindex idle thread sending command (%.40s) - failed %s\n", flight[0]->command, tcp_errstr(ch, err));
    lose(flight);
    return false;
  }
  for (size_t i = 0; i < flight.size(); i++) {
    char line[XINDEX_LINE_SIZE];
    if (!read_line(ch, line)) {
      emsg("xindex idle thread reading command (%.40s) - failed\n", flight[i]->command);
      flight.erase(flight.begin(), flight.begin() + (long)i);
      lose(flight);
      return false;
    }
    std::lock_guard<std::mutex> lk(g_qm);
    xindex_request &r = *flight[i];
    lib_ncpy(r.reply, line, XINDEX_LINE_SIZE - 1);
    const char *blank = strchr(line, ' ');
    if (xindex_code(line) == 200 && blank && r.has_answer) lib_ncpy(r.answer, blank + 1, XINDEX_ANSWER_SIZE - 1);
    r.done = true;
  }
  g_done.notify_all();
  return true;
}

// With g_qm held and the channel free: serves the queue until mine is answered or the link
// breaks, then frees the channel for the next waiter.
void serve(std::unique_lock<std::mutex> &lk, const request_ptr &mine) {
  g_busy = true;
  tcp_channel *ch = g_link;
  while (!mine->done && !g_broken && !g_queue.empty()) {
    std::vector<request_ptr> flight;
    while (!g_queue.empty() && (int)flight.size() < BATCH_MAX) {
      flight.push_back(g_queue.front());
      g_queue.pop_front();
    }
    lk.unlock();
    bool ok = exchange(ch, flight);
    lk.lock();
    if (!ok) g_broken = true;
  }
  g_busy = false;
  g_done.notify_all();
  g_work.notify_all();
}

// Queues command and waits for its reply (at most XINDEX_WAIT_S). reply gets the line, answer
// (when given) the text after the code of a 200 reply. 0 when no master link is up.
int ask(const char *command, char *answer, char *reply) {
  if (!g_connected.load()) return 0;
  auto r = std::make_shared<xindex_request>();
  r->has_answer = answer != nullptr;
  lib_ncpy(r->command, command, XINDEX_LINE_SIZE - 1);
  std::unique_lock<std::mutex> lk(g_qm);
  g_queue.push_back(r);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(XINDEX_WAIT_S);
  while (!r->done && !g_stop.load()) {
    if (!g_busy && g_link && !g_broken) {
      serve(lk, r);
      continue;
    }
    if (g_done.wait_until(lk, deadline) == std::cv_status::timeout) break;
  }
  if (!r->done) {
    // Still queued: it goes unsent. Already written: the reply finds it answered.
    for (auto it = g_queue.begin(); it != g_queue.end(); ++it)
      if (*it == r) {
        g_queue.erase(it);
        break;
      }
    lib_ncpy(r->reply, "lost connection", XINDEX_LINE_SIZE - 1);
    r->answer[0] = 0;
    r->done = true;
  }
  lib_ncpy(reply, r->reply, XINDEX_LINE_SIZE - 1);
  if (answer) lib_ncpy(answer, r->answer, XINDEX_ANSWER_SIZE - 1);
  return 1;
}

bool read_line(tcp_channel *ch, char *out) {
  out[0] = 0;
  if (!tcp_read_line(ch, out, XINDEX_LINE_SIZE)) return false;
  out[strcspn(out, "\r\n")] = 0;
  return true;
}

int thread_start(th_proc proc, const char *name) {
  g_threads++;
  if (news_thread_start(proc, nullptr, name)) return 1;
  g_threads--;
  return 0;
}

void thread_end(void *arg) {
  thread_arg_free((thread_arg *)arg);
  g_threads--;
  g_done.notify_all();
}

}  // namespace

// ---- The master link ----

void xindex_set_reconnect_ms(int ms) { g_reconnect_ms = ms > 0 ? ms : (int)XINDEX_RECONNECT_MS; }
int xindex_connected(void) { return g_connected.load(); }
int xindex_in_starts(void) { return g_in_starts.load(); }
const char *xindex_host_name(void) { return nini_host_name(); }

int xindex_reply(tcp_channel *ch, const char *label, char *out) {
  if (!read_line(ch, out)) {
    char err[TCP_TEXT_SIZE];
    imsg("xindex: no reply to %s (%s)\n", label, tcp_errstr(ch, err));
    return 0;
  }
  int code = xindex_code(out);
  return code >= 0 && code < 300 ? 1 : 0;
}

int xindex_master_connect(tcp_channel *ch, const char *host) {
  char line[XINDEX_LINE_SIZE] = "";
  bool ok = open_channel(ch, host, MASTER_READ_MS);
  if (ok) {
    ok = tcp_printf(ch, "xindex login %s %s\r\n", nini_str(nullptr, NINI_G_INDEX_USERNAME),
                    nini_str(nullptr, NINI_G_INDEX_PASSWORD)) &&
         read_line(ch, line);
    if (ok && xindex_code(line) != 301) {
      emsg("xindex:  login failed (%s)\n", line);
      ok = false;
    }
  }
  std::map<std::string, std::string> values;
  bool ended = false;
  while (ok && !ended) {
    if (!read_line(ch, line)) {
      ok = false;
      break;
    }
    if (!line[0]) continue;
    if (strcmp(line, ".") == 0) {
      ended = true;
      break;
    }
    size_t w = strcspn(line, " ");
    std::string word(line, w);
    imsg("xindex: master sent %s\n", word.c_str());
    values[word] = line[w] ? line + w + 1 : "";
  }
  if (!ok) {
    emsg("xindex: _connect failed in some way (%s)\n", host);
    channel_close(ch);
    return 0;
  }
  {
    mutex_guard lock(MUTEX_XINDEX);
    g_client_values = values;
  }
  imsg("xindex: Successfully connected to master\n");
  return 1;
}

int xindex_idle(tcp_channel *ch) {
  emsg("xindex idle thread started\n");
  std::unique_lock<std::mutex> lk(g_qm);
  g_link = ch;
  g_broken = false;
  g_connected = 1;
  g_done.notify_all();  // requests left from the last link go out on this one
  while (!g_broken && !stopping()) {
    g_work.wait_for(lk, std::chrono::milliseconds(IDLE_LOOK_MS));
    if (g_broken || stopping() || g_busy || !g_queue.empty()) continue;
    // The master sends nothing unasked: input while idle is its close.
    g_busy = true;
    lk.unlock();
    bool alive = true;
    if (tcp_input_ready(ch, 0)) {
      char line[XINDEX_LINE_SIZE];
      alive = read_line(ch, line);
      if (!alive) emsg("xindex idle thread reading command (idle) - failed\n");
    }
    lk.lock();
    g_busy = false;
    if (!alive) g_broken = true;
    g_done.notify_all();
  }
  g_connected = 0;
  // A caller may still be using the channel: it is closed only once given back.
  g_done.wait(lk, [] { return !g_busy; });
  g_link = nullptr;
  return 0;
}

int xindex_connect_master(tcp_channel *ch) {
  emsg("Connect master\n");
  char servers[XINDEX_LINE_SIZE];
  nini_str_copy(nullptr, NINI_G_INDEX_SERVERS, servers, (int)sizeof servers);
  {
    mutex_guard lock(MUTEX_XINDEX);
    lib_ncpy(g_servers, servers, XINDEX_LINE_SIZE - 1);
  }
  bool up = false;
  for (const std::string &host : host_list(servers)) {
    if (stopping()) break;
    imsg("xindex: connect to (%s)\n", host.c_str());
    if (xindex_master_connect(ch, host.c_str())) {
      up = true;
      break;
    }
  }
  if (up) {
    if (!nini_int(nullptr, NINI_G_INDEX_SERVER) && g_in_starts.load() == 0) {
      imsg("xindex: creating a new thread for incoming news\n");
      xindex_in_start();
    }
    xindex_idle(ch);
  } else if (!stopping()) {
    emsg("xindex: Unable to contact any of the servers (%s)\n", servers);
  }
  g_connected = 0;
  channel_close(ch);
  emsg("Connect master - done \n");
  return up ? 1 : 0;
}

void xindex_thread(void *arg) {
  news_thread_gate();
  imsg("xindex: Thread started\n");
  tcp_channel *ch = nullptr;
  TCP_NEW(&ch);
  while (!stopping()) {
    xindex_connect_master(ch);
    pause_ms(g_reconnect_ms.load());
  }
  tcp_free(&ch);
  thread_end(arg);
}

int xindex_start(void) {
  if (!nini_str(nullptr, NINI_G_INDEX_SERVERS)[0]) return 0;
  g_stop = 0;
  return thread_start(xindex_thread, "xindex");
}

void xindex_stop(void) {
  {
    std::lock_guard<std::mutex> lk(g_qm);
    g_stop = 1;
  }
  g_work.notify_all();
  g_done.notify_all();
  std::unique_lock<std::mutex> lk(g_qm);
  g_done.wait_for(lk, std::chrono::seconds(XINDEX_WAIT_S), [] { return g_threads.load() == 0; });
}

// ---- Requests ----

int xindex_wegotit(const char *mid, int, int bucket_id) {
  // Called for every stored article: without a link the command is not even made (the host
  // name is read under a lock every feeding link shares).
  if (!g_connected.load(std::memory_order_relaxed)) return 1;
  char command[XINDEX_LINE_SIZE], reply[XINDEX_LINE_SIZE], answer[XINDEX_ANSWER_SIZE];
  lib_snprintf(command, sizeof command, "wegotit %s %s %d", mid, xindex_host_name(), bucket_id);
  if (!ask(command, answer, reply)) return 1;
  imsg("xindex: wegotit, Got response from master (%s)\n", reply);
  return 1;
}

int xindex_expired(const char *host, int bucket_id) {
  char command[XINDEX_LINE_SIZE], reply[XINDEX_LINE_SIZE], answer[XINDEX_ANSWER_SIZE];
  lib_snprintf(command, sizeof command, "expired %s %d", host, bucket_id);
  if (!ask(command, answer, reply)) return 1;
  imsg("xindex: expired, Got response from master (%s)\n", reply);
  return 1;
}

int xindex_lookup(const char *mid, char *hosts, char *reply) {
  hosts[0] = 0;
  char command[XINDEX_LINE_SIZE];
  lib_snprintf(command, sizeof command, "lookup %s", mid);
  if (!ask(command, hosts, reply)) {
    lib_ncpy(reply, "none", XINDEX_LINE_SIZE - 1);
    return 0;
  }
  imsg("xindex: find host Got response from master (%s)\n", reply);
  return xindex_code(reply) == 200 ? 1 : 0;
}

int xindex_verify_remote(const char *user, const char *challenge, const char *response, char *reply) {
  char command[XINDEX_LINE_SIZE];
  lib_snprintf(command, sizeof command, "verify %s %s %s", user, challenge, response);
  if (!ask(command, nullptr, reply)) {
    mutex_guard lock(MUTEX_XINDEX);
    lib_snprintf(reply, XINDEX_LINE_SIZE, "508 could not connect to index servers (%s)", g_servers);
    return 0;
  }
  imsg("xindex: toke login Got response from master (%s)\n", reply);
  int code = xindex_code(reply);
  return code >= 0 && code < 400 ? 1 : 0;
}

// ---- Header feeds from the feeders ----

int xindex_authenticate(tcp_channel *ch, char *out) {
  lib_ncpy(out, "none", XINDEX_LINE_SIZE - 1);
  char line[XINDEX_LINE_SIZE];
  bool ok = tcp_printf(ch, "xindex token_challenge\r\n") && read_line(ch, line);
  const char *at = ok ? strstr(line, "challenge=") : nullptr;
  if (ok && !at) imsg("xindex: no challenge in (%s)\n", line);
  if (at) {
    char challenge[32];
    at += strlen("challenge=");
    lib_ncpy(challenge, at, (int)strspn(at, "0123456789") < 31 ? (int)strspn(at, "0123456789") : 31);
    const char *user = nini_str(nullptr, NINI_G_INDEX_USERNAME);
    char response[XINDEX_RESPONSE_SIZE];
    std::string token = client_value("token");
    ok = challenge[0] && xindex_response(token.c_str(), challenge, user, response) &&
         tcp_printf(ch, "xindex token_login %s %s\r\n", user, response) && read_line(ch, out);
    int code = ok ? xindex_code(out) : -1;
    if (code >= 0 && code < 400) {
      imsg("xindex_authenticate successful\n");
      return 1;
    }
    if (ok) emsg("token login failed (%s)\n", out);
  }
  imsg("xindex: authenticate failed\n");
  return 0;
}

int xindex_open_token(tcp_channel *ch, const char *host) {
  imsg("xindex_open_token (%s)\n", host);
  char line[XINDEX_LINE_SIZE] = "";
  bool ok = open_channel(ch, host, FEED_READ_MS);
  if (ok) {
    imsg("xindex: open_token (%s) worked, now authenticating\n", host);
    ok = xindex_authenticate(ch, line);
  }
  if (!ok) emsg("xindex_connect failed in some way (%s)\n", host);
  return ok ? 1 : 0;
}

int xindex_take_check(tcp_channel *ch, const char *mid) {
  imsg("xindex check command received (%s)\n", mid);
  if (mid_invalid(mid)) return tcp_printf(ch, "438 %s invalid mid\r\n", mid);
  if (hist_reserve(nullptr, mid)) {
    imsg("xindex check, response, 238 %s please send it\n", mid);
    return tcp_printf(ch, "238 %s yes please\r\n", mid);
  }
  imsg("xindex check, response, 438 %s already have it\n", mid);
  return tcp_printf(ch, "438 %s already have it\r\n", mid);
}

int xindex_take_head(tcp_channel *ch, const char *mid) {
  long long limit = news_msg_max();
  item *it = item_new(nullptr);
  it->header_only = 1;
  lib_ncpy(it->source, "xindex", ITEM_TEXT_SIZE - 1);
  long long total = 0;
  bool lost = false, full = false;
  for (bool first = true;; first = false) {
    int len = 0, end = 0, nul = 0;
    char *chunk = tcp_read_dot_chunk(ch, &len, &end, &nul, XINDEX_HEAD_WAIT_S, first ? 1 : 0);
    if (!chunk || news_exiting()) {
      lost = true;
      break;
    }
    // Past the limit the rest is still read, so the stream stays in step, but not kept.
    if (total + len >= limit)
      item_drop_data(it);
    else if (!full && len > 0 && !item_add_data(it, chunk, len))
      full = true;
    total += len;
    if (end) break;
  }
  int failed = lost || full || total >= limit ? 1 : 0;
  if (full) lib_ncpy(it->error, "msg_write failed, disk may be full", ITEM_TEXT_SIZE - 1);
  if (total >= limit) lib_ncpy(it->error, "message size exceeded", ITEM_TEXT_SIZE - 1);
  if (lost) lib_ncpy(it->error, "connection lost", ITEM_TEXT_SIZE - 1);
  char reason[ITEM_TEXT_SIZE];
  lib_ncpy(reason, it->error, ITEM_TEXT_SIZE - 1);
  item_finish(it, failed, reason);
  bool refused = it->failed != 0;
  item_free(it);
  if (refused) hist_reserve_clear(mid);
  if (lost) return 0;
  if (refused) return tcp_printf(ch, "%d %s %s\r\n", 439, mid, reason);
  return tcp_printf(ch, "%d %s article stored ok\r\n", 239, mid);
}

int feed_take(tcp_channel *ch) {
  imsg("feed_take started\n");
  tcp_set_buffered(ch, 1);
  for (;;) {
    // Replies leave together once the feeder waits for them.
    if (!tcp_line_ready(ch, 0) && !tcp_flush(ch)) break;
    char line[XINDEX_LINE_SIZE];
    if (!read_line(ch, line)) break;
    imsg("feed_take cmd %s\n", line);
    char copy[XINDEX_LINE_SIZE];
    lib_ncpy(copy, line, XINDEX_LINE_SIZE - 1);
    char *vec[3];
    int n = lib_split(copy, vec, " ", 3);
    char cmd[XINDEX_LINE_SIZE] = "";
    if (n > 0) lib_ncpy(cmd, vec[0], XINDEX_LINE_SIZE - 1);
    lib_str_lower(cmd);
    const char *arg = n > 1 ? vec[1] : "";
    int ok = 1;
    if (strcmp(cmd, "check") == 0) {
      imsg("xindex check received\n");
      ok = xindex_take_check(ch, arg);
    } else if (strcmp(cmd, "takehead") == 0) {
      imsg("xindex takehead received\n");
      ok = xindex_take_head(ch, arg);
    } else if (strcmp(cmd, "quit") == 0) {
      tcp_printf(ch, "221 Command QUIT, disconnecting\r\n");
      break;
    } else {
      emsg("Unknown xindex command (%s)\n", cmd);
      ok = tcp_printf(ch, "500 unknown xindex command (%s)\r\n", cmd);
    }
    if (!ok) break;
  }
  tcp_set_buffered(ch, 0);
  imsg("feed_take finished\n");
  return 1;
}

int xindex_sendme_request(tcp_channel *ch) {
  char line[XINDEX_LINE_SIZE];
  if (!tcp_printf(ch, "xindex sendme\r\n") || !xindex_reply(ch, "xindex sendme", line)) return 0;
  // The request lines leave in one write.
  tcp_set_buffered(ch, 1);
  if (nini_int(nullptr, NINI_G_INDEX_SENDALL)) {
    tcp_printf(ch, "sendall true\r\n");
  } else {
    int top = group_max_gid();
    for (int gid = 0; gid <= top; gid++) {
      if (!group_exists(gid) || !group_recently_read(gid)) continue;
      char name[GROUP_TEXT_SIZE];
      if (!tcp_printf(ch, "h %s\r\n", group_name(gid, name))) break;
    }
  }
  bool ok = tcp_printf(ch, "sendstart\r\n");
  ok = tcp_set_buffered(ch, 0) && ok;
  if (!ok || !xindex_reply(ch, "Welcome", line)) return 0;
  return feed_take(ch);
}

void xindex_in_thread(void *arg) {
  news_thread_gate();
  tcp_channel *ch = nullptr;
  TCP_NEW(&ch);
  std::vector<std::string> feeders = host_list(client_value("feeders").c_str());
  while (!stopping()) {
    pause_ms(SLICE_MS);
    for (const std::string &host : feeders) {
      if (stopping()) break;
      if (xindex_open_token(ch, host.c_str())) xindex_sendme_request(ch);
      channel_close(ch);
    }
  }
  tcp_free(&ch);
  thread_end(arg);
}

int xindex_in_start(void) {
  // One for the life of the process, however often the master link comes back.
  if (g_in_starts.exchange(1)) return 0;
  return thread_start(xindex_in_thread, "xindex_in");
}
