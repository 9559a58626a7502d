// The message-id location index: for each message-id every host, bucket, group and number where
// the index-server network knows a copy lies. Ten data files "msg_%d.dat" of 32-byte records
// chained backwards per slot, a head table of 100,000 slots per file in memory, host names
// numbered in "hostid.dat", expired buckets recorded in "msgbkt.dat".
#pragma once

#include <stdint.h>

enum {
  MSG_FILES = 10,
  MSG_SLOTS = 100000,
  MSG_REC_SIZE = 32,
  MSG_MAX_HOSTS = 4000,
  MSG_HOST_SIZE = 256,     // host names (255 characters)
  MSG_PATH_SIZE = 1000,    // the folder (999 characters)
  MSG_CHAIN_MAX = 1000,    // records a lookup walks at most
  MSG_SHELLS = 50,
  MSG_EXPIRED_CHAINS = 9000,
};

// One record of a data file (little-endian words).
struct msg_rec {
  uint32_t hash1;
  uint32_t hash2;
  uint32_t reserved;
  int32_t host;
  int32_t bucket;
  int32_t gid;
  int32_t number;
  uint32_t previous;  // offset of the slot's older record, 0 ends the chain
};
static_assert(sizeof(msg_rec) == MSG_REC_SIZE, "msg records are 32 bytes on file");

// One result of a lookup.
struct msg_hit {
  char *host;  // own copy
  int bucket;
  int gid;
  int number;
  msg_hit *next;
};

// Opens the data files in folder, loads the host ids and rebuilds the head tables. 1.
int msg_init(const char *folder);
// Closes the data files and writes the head tables to "out_table_%d.dat". 1.
int msg_exit(void);
// Records that host holds message_id in bucket (gid and number may be 0). 1, 0 when dropped.
int msg_add(const char *message_id, const char *host, int bucket, int gid, int number);
// Every known location of message_id, oldest first; NULL when none. Free with msg_find_free.
msg_hit *msg_find(const char *message_id);
void msg_find_free(msg_hit *list);
// Records that host expired bucket (appended to "msgbkt.dat"). 1, 0 when dropped.
int msg_bucket_expired(const char *host, int bucket);
// The id of host, given out on first sight; 0 for a name that is not a host name or when all
// 4000 ids are taken (both logged).
int msg_hostid_get(const char *host);
// The name of a host id ("NONE_INVALID", "NONE_EXCEEDED", "NONE_IDOK" for ids without one).
const char *msg_hostid_name(int id);
// Rewrites data file k without duplicates and without records of expired buckets. 1.
int msg_expire_file(int k);
// Loads "msgbkt.dat" into the expired set and expires every data file. 1.
int msg_expire_all(void);
// The self-test of "-msg": "create", "find", "expire" or "dump". 1 when it passed.
int msg_test(const char *name);
