// Block pools (bump allocation, freed all at once), a string-keyed hash table carved from a pool,
// and qpair_table: the hashed name/value table that rebuilds itself into a fresh pool once its
// pool is mostly waste. Nothing here is locked: a table belongs to one owner at a time.
#pragma once

struct pool_block;

struct block_pool {
  pool_block *first;
  pool_block *last;
  int waste;       // bytes given up by the pool's users
  int used;        // bytes carved so far, this record included
  int room;        // bytes left in the last block
  int offset;      // next free byte of the last block
  int block_size;  // size of the next block to make
  int total;       // bytes taken from the tracked allocator
  const char *file;
  int line;
  int reset_block_size, reset_used, reset_offset;  // as they stood just after this record
};

struct qpair_node {
  char *name;
  char *value;
  qpair_node *bnext;  // in the bucket
  qpair_node *next;   // in the all-pairs list (newest first)
  qpair_node *bprev;
  qpair_node *prev;
};

typedef unsigned int (*hash_fn)(const char *name, int buckets);

struct qpair_table {
  qpair_node **buckets;
  qpair_node *first;
  block_pool *pool;
  block_pool *own_pool;  // the pool again when the table made it itself
  int nbuckets;
  hash_fn hash;
};

block_pool *pool_new(int block_size, const char *file, int line);
void *pool_alloc(block_pool *pool, int n);
char *pool_alloc_text(block_pool *pool, int n);
void *pool_alloc_align(block_pool *pool, int n, int alignment);
char *pool_strdup(block_pool *pool, const char *text);
int pool_waste_add(block_pool *pool, int n);
int pool_waste_str(block_pool *pool, const char *text);
int pool_waste(block_pool *pool);
int pool_reset(block_pool *pool, const char *file, int line);
int pool_free(block_pool *pool, const char *file, int line);

unsigned int qpair_hash(const char *name, int buckets);
qpair_table *hash_new(int buckets, int block_size, block_pool *pool, const char *file, int line);
qpair_table *qpair_new(int buckets, const char *file, int line);
int qpair_set(qpair_table **t, const char *name, const char *value, const char *file, int line);
int qpair_set_int(qpair_table **t, const char *name, int value, const char *file, int line);
int qpair_append(qpair_table **t, const char *name, const char *value, const char *file,
                 int line);
int qpair_del(qpair_table **t, const char *name, const char *value, const char *file, int line);
qpair_node *qpair_find(qpair_table *t, const char *name);
qpair_node *qpair_find_linear(qpair_table *t, const char *name);
const char *qpair_get(qpair_table *t, const char *name);
const char *qpair_get_value(qpair_table *t, const char *name);
int qpair_get_int(qpair_table *t, const char *name);
qpair_node *qpair_first(qpair_table *t);
qpair_table *qpair_copy(qpair_table *t, const char *file, int line);
int qpair_compact(qpair_table **t);
int qpair_keep_prefixes(qpair_table **t, const char *prefix, const char *prefix2);
int qpair_drop_empty(qpair_table **t);
int qpair_equal(qpair_table *a, qpair_table *b);
char *qpair_format_one(const char *name, const char *value, char *out, int size);
char *qpair_format(qpair_table *t, char *out, int size, int flag);
int qpair_parse_quoted(char *text, qpair_table **t, char *work, int size);
int qpair_parse(char *text, qpair_table **t, char *work, int size);
int qpair_loadfile(qpair_table **t, const char *path);
int qpair_savefile(qpair_table *t, const char *path);
int qpair_free(qpair_table **t, const char *file, int line);

#define QPAIR_SET(t, name, value) qpair_set((t), (name), (value), __FILE__, __LINE__)
#define QPAIR_FREE(t) qpair_free((t), __FILE__, __LINE__)
