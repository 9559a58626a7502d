// The index-server network. Every server answers the XINDEX command: a master keeps which host
// holds which article (the message-id location index), hands out a token and a feeder list at
// login and checks tokens; a feeder (g_index_server) serves header feeds to servers that prove a
// token. A server with g_index_servers keeps one link to a master ("xindex" thread), reports
// every article it stores and every bucket it expires over it, and takes header feeds from its
// feeders ("xindex_in" thread).
//
// Tokens are 128 random bits in decimal; a challenge is 64 random bits; the answer to a
// challenge is the lower-case hex HMAC-SHA256 of "<challenge> <user>" keyed with the token.
//
// Lock kind 81 (XINDEX) guards the master's token list and the client's login values; the
// request queue has its own lock and condition, on which callers and the link wait.
#pragma once

struct mlink;
struct tcp_channel;

enum {
  XINDEX_LINE_SIZE = 1000,    // protocol lines: 999 characters
  XINDEX_ANSWER_SIZE = 101,   // a request's answer text: 100 characters
  XINDEX_ARG_MAX = 250,       // longest argument word of an XINDEX line
  XINDEX_TOKEN_SIZE = 48,     // a token in decimal, terminated
  XINDEX_RESPONSE_SIZE = 65,  // a challenge response in hex, terminated
  XINDEX_WAIT_S = 30,         // the longest a caller waits for its request
  XINDEX_RECONNECT_MS = 10000,
  XINDEX_FEEDERS_MAX = 100,
  XINDEX_LOOKUP_HOSTS = 4,    // records from the random start on
  XINDEX_LOOKUP_ADD = 100,    // characters one host may add to a lookup answer
  XINDEX_LOOKUP_FULL = 500,   // no host is added past this length
  XINDEX_HEAD_WAIT_S = 300,
};

// ---- Served side ----
// The XINDEX row handler (the session, its second word, the whole line). 1.
int xindex_command(mlink *m, const char *arg, const char *line);
// Checks user and password against "index_users.dat" in the home folder; on success feeders
// (XINDEX_LINE_SIZE bytes) gets the user's feeder list and token (XINDEX_TOKEN_SIZE) a new
// token. 1 on success.
int xindex_cmd_login(const char *user, const char *password, char *feeders, char *token);
// A new token for user, replacing an older one. token: XINDEX_TOKEN_SIZE bytes. 1.
int xindex_token_new(const char *user, char *token);
// 1 when response answers challenge for the user's current token.
int xtoken(const char *user, const char *challenge, const char *response);
// The lookup reply for a message-id: "200 " and hosts each followed by a blank, or the
// "nothing found" refusal. out: XINDEX_LINE_SIZE bytes. 1 when something was found.
int xindex_lookup_answer(const char *mid, char *out);
// The feed a client asked for with "sendme", run on the session's thread to its end. 1.
int xindex_read_sendme(mlink *m);
// The random source of the lookup's start (tests); NULL restores the default.
void xindex_set_random(unsigned (*fn)(void));
// The answer to challenge for user under token: lower-case hex into out (XINDEX_RESPONSE_SIZE). 1.
int xindex_response(const char *token, const char *challenge, const char *user, char *out);
// The code of a reply line that starts with three digits and then a blank or its end; else -1.
int xindex_code(const char *line);

// ---- Client side ----
// Starts the "xindex" thread when g_index_servers is set. 1 when it was started.
int xindex_start(void);
// Ends the client threads and waits for them (tests; the server's stop ends them by itself).
void xindex_stop(void);
// 1 while a logged-in master link serves the queue.
int xindex_connected(void);
// Times the "xindex_in" thread was started (at most once in a process's life).
int xindex_in_starts(void);
// The wait between master connection attempts (tests); 0 restores the 10 s default.
void xindex_set_reconnect_ms(int ms);

void xindex_thread(void *arg);
int xindex_connect_master(tcp_channel *ch);
int xindex_master_connect(tcp_channel *ch, const char *host);
int xindex_idle(tcp_channel *ch);
int xindex_in_start(void);
void xindex_in_thread(void *arg);
int xindex_open_token(tcp_channel *ch, const char *host);
// out: XINDEX_LINE_SIZE bytes, the token login's reply.
int xindex_authenticate(tcp_channel *ch, char *out);
int xindex_sendme_request(tcp_channel *ch);
int feed_take(tcp_channel *ch);
int xindex_take_check(tcp_channel *ch, const char *mid);
int xindex_take_head(tcp_channel *ch, const char *mid);
// Reads one reply line into out (XINDEX_LINE_SIZE): 1 when it came with a code below 300.
int xindex_reply(tcp_channel *ch, const char *label, char *out);

// Requests to the master. With no master link up they return at once: wegotit and expired 1,
// lookup 0, verify with "508 could not connect to index servers (...)" in reply.
int xindex_wegotit(const char *mid, int bucket, int bucket_id);
int xindex_expired(const char *host, int bucket_id);
// hosts: XINDEX_ANSWER_SIZE bytes; reply: XINDEX_LINE_SIZE. 1 when the master found hosts.
int xindex_lookup(const char *mid, char *hosts, char *reply);
// reply: XINDEX_LINE_SIZE bytes. 1 when the master said the token answer was right.
int xindex_verify_remote(const char *user, const char *challenge, const char *response, char *reply);
const char *xindex_host_name(void);
