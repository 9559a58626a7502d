// The subject word index: the washed words of binary posts' subjects, 32-byte entries in 2000
// buckets pending in memory and appended by the "ftscycle" thread to "fts/fts_%d.dat" in the
// work folder (g_work_path), one bucket a second; searches count each article's matched words.
#pragma once

#include <stdint.h>

enum {
  FTS_BUCKETS = 2000,
  FTS_WORD_SIZE = 14,         // characters kept of a word
  FTS_ENTRY_SIZE = 32,
  FTS_MAX_WORDS = 90,
  FTS_TEXT_SIZE = 1000,       // washed subjects and phrases (999 characters)
  FTS_MAX_RESULTS = 200,      // results, taken by whole count levels
  FTS_FIRST_WORD_CAP = 15000, // matches of the first word that are collected
  FTS_BUSY_PENDING = 20000,   // pending entries at which the flush thread stops sleeping
  FTS_STOP_SLOTS = 451,
};

// Media types of a post.
enum { FTS_MEDIA_NONE = 0, FTS_MEDIA_PICTURE = 1, FTS_MEDIA_VIDEO = 2, FTS_MEDIA_AUDIO = 3 };

// One entry, the same in memory and in the files.
struct fts_entry {
  char word[FTS_WORD_SIZE];  // zero-padded, not terminated when 14 long
  uint8_t position;          // place in the washed subject, 0..89
  uint8_t media;
  int32_t gid;
  int32_t number;
  int32_t time;
  uint32_t reserved;         // written as 0, ignored when read
};
static_assert(sizeof(fts_entry) == FTS_ENTRY_SIZE, "fts entries are 32 bytes on file");

// One search result.
struct fts_hit {
  int32_t gid;
  int32_t number;
  int32_t count;  // words matched
  int32_t time;
  fts_hit *next;
};

// The flush thread's work (news_start_fts starts it): builds the stop-word table, loads the
// cache, then writes out a bucket a second (at once while many words wait) until the server
// stops. 1.
int fts_cycle(void);
// Indexes one stored article's subject. 1 when words were added, 0 when it is not indexed.
int fts_add(int gid, int number, const char *subject, int when);
// The articles matching words[0..count-1] (first 14 characters each), best first, at most 200
// by whole count levels; hits[i] gets the matches of word i (may be NULL). unused1 and unused2
// are ignored. media 0 matches every type. Free with fts_free_results.
fts_hit *fts_search(const char *const *words, int count, int *hits, int unused1, int unused2, int media);
void fts_free_results(fts_hit *list);
// The media type of a post from its group name and subject: 1 when a rule applied (*type set),
// 0 when none did (*type 0).
int fts_file_type(const char *group, const char *subject, int *type);
// Washes a lower-case subject into its index words, joined by one blank, into out
// (FTS_TEXT_SIZE bytes). The word count.
int fts_words(const char *subject, char *out);
int fts_is_stopword(const char *word);
// Appends the pending entries of every bucket to its file now. The buckets written.
int fts_flush_all(void);
// Drops every pending entry and deletes every word file. 1.
int fts_clear_all(void);
// Drops the entries of articles outside their group's range from every word file. 1, 0 when a
// file could not be rewritten.
int fts_expire(void);
// Writes the pending entries to "ftscache.dat" (critical exit). 1, 0 when it cannot be written.
int fts_save_cache(void);
// Takes the entries of "ftscache.dat" back as pending and deletes it. The entries taken.
int fts_load_cache(void);
// Entries waiting in memory.
int fts_pending(void);
// Frees every pending entry without touching any file. 1.
int fts_reset(void);
