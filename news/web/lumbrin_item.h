// The reader's article views (article page, plain view, sending an extracted file) and what they
// stand on: joining multi-part posts, taking an article apart into its text and attachments,
// stripping thread articles and the download queue.
//
// Working files live in "lbrtmp" below the home folder; names in links and part lists are
// relative to the home. An article (or a joined post) is taken apart once and its files are shared
// by every view of it while they are fresh: "lbrtmp/tmp_<gid>-<number>[j]_<part>_<name>". A name
// carries nothing secret; "part" sends only files of a stored set, to a user whose link may read
// the set's group. The stored sets are bounded in bytes and files, the oldest going first.
#pragma once
#include <stdint.h>
#include <stdio.h>

#include <string>
#include <vector>

struct lbr_request;

enum {
  LBR_JOIN_BEFORE = 1500,  // the join looks this far below the shown part
  LBR_JOIN_AFTER = 1000,
  LBR_PARTS_MAX = 999,
  LBR_THREAD_AHEAD = 200,
  LBR_THREAD_MAX = 90,
  LBR_TMP_NAME_MAX = 200,
  LBR_THUMB_SIDE = 140,
  LBR_HELD_MAX = 1 << 20,   // a text part longer than this goes to a file while it is taken apart
  LBR_SETS_FILES_MAX = 4000,
};
constexpr long long LBR_SETS_BYTES_MAX = 1LL << 30;

// One part of an article taken apart.
struct lbr_part {
  std::string path;      // its file in "lbrtmp" once the set is stored (the name is fixed at once)
  std::string name;      // the name the article gave it, as it came ("a.txt" and the like for none)
  std::string work;      // the file it is written to until the set is stored; "" when held
  std::string text;      // a held part's bytes
  bool held = false;     // kept in memory (text parts)
  bool unnamed = false;  // the article named it not: its own text
  bool thread = false;   // another article of the thread, stripped: shown as text, never a file
  long long size = 0;
  std::string thumb;     // a picture's thumbnail file, once stored; "" when none was made
  int thumb_w = 0, thumb_h = 0;
};
using lbr_parts = std::vector<lbr_part>;

// ---- Article page ----
int lbr_cmd_body(lbr_request *r);
int lbr_cmd_raw(lbr_request *r);
int lbr_cmd_part(lbr_request *r);
// Sends "cmd" on the link and writes the multi-line answer into f (dot-stuffing undone). reason:
// LBR_TEXT bytes. 1 on success.
int lbr_nntp_file(lbr_request *r, const char *cmd, FILE *f, char *reason, const char *path);
// Copies a text file into the page, escaped, inside "<pre>", web addresses made links.
int lbr_show_text(lbr_request *r, const char *path);
// Web addresses of text into links; out (size bytes) is always terminated.
char *lbr_linkify(const char *text, char *out, int size);
// The part shown as the article's text: its own plain text before any HTML (which is shown as
// source, never run), a named text file only when there is no other. -1 when none.
int lbr_shown_part(const lbr_parts &parts);
// The article's text and the attachment block.
int lbr_show_parts(lbr_request *r, const char *group, int item, lbr_parts &parts, int joined);
// Display names (out: LBR_TEXT bytes).
char *lbr_part_name(const char *path, char *out);
char *lbr_thumb_display_name(const char *path, char *out);
// The tab-separated fields of an overview or queue line (at most 20).
std::vector<std::string> lbr_split_tabs(const std::string &line);
// The home folder's path of a home-relative name.
std::string lbr_home_file(const std::string &name);
// Opens a home-relative file for writing, creating "lbrtmp" when needed.
FILE *lbr_tmp_open(const std::string &name);

// ---- Join, extraction, thread articles, download queue ----
int lbr_get_item_or_parts(lbr_request *r, const char *group, int item, std::string &path, const char *subject);
int lbr_join_parts(lbr_request *r, const std::string &path, const char *subject, char *reason, int queue);
// Takes the article file apart into parts of the set key (extraction order: text parts held,
// the others written to their working files); picture gets the first picture's path.
int lbr_extract(lbr_request *r, const std::string &key, const std::string &file, lbr_parts &parts, std::string &picture);
// The same from an open article (closed here).
int lbr_extract_from(const std::string &key, FILE *f, lbr_parts &parts, std::string &picture);
// The path of the first part from index from whose name holds a picture's extension; "" when none.
std::string lbr_first_picture(const lbr_parts &parts, size_t from = 0);
// A part name the page may show as its text (".htm" or ".txt").
bool lbr_is_text_part(const std::string &name);
// Adds the thread's other articles, stripped, as held parts.
int lbr_thread_items(lbr_request *r, const char *group, int item, lbr_parts &parts);
int lbr_strip_article(const std::string &from, const std::string &to);
// "lbrtmp/tmp_<key>_<index>_<cleaned name>".
std::string lbr_safe_tmp_name(const std::string &key, int index, const char *name);

// ---- Stored sets ----
// The key of an article's set: "<gid>-<number>", with "j" for its joined post.
std::string lbr_set_key(int gid, int number, bool joined);
// The stored parts of key while they are fresh enough to link. 1 when found.
int lbr_set_find(const std::string &key, lbr_parts &parts);
// Stores the parts of key (working files and held parts to their files, thumbnails of pictures)
// when anything besides the shown text is there. 1 stored, 0 nothing worth a file (all held),
// -1 the set alone is beyond the bound: its files are removed and the parts left unlinked.
int lbr_set_store(const std::string &key, int gid, lbr_parts &parts);
// Removes the working files of parts that were not stored.
void lbr_parts_discard(lbr_parts &parts);
// The gid of the stored set that holds this file (a part or a thumbnail), -1 when none; given
// (when not null) gets the name the article gave the part, "" for a thumbnail.
int lbr_set_owner(const std::string &path, std::string *given = nullptr);
// Tests: the bound of the stored sets (0 restores the default); the sets forgotten.
void lbr_sets_bound_set(long long bytes, int files);
void lbr_sets_forget(void);
// name with "_VIRUS_EXTENSION_RENAMED" appended when its extension is a risky one.
std::string lbr_rename_risky(const std::string &name);
int lbr_queue_item(lbr_request *r, const char *group, int item, const char *subject);
// The id of a new queue entry: the current second, or one past the last id given when that is
// later. Old entries, named by their second alone, read and delete as before.
int lbr_queue_id(void);
int lbr_cmd_que(lbr_request *r);
int lbr_cmd_que_del(lbr_request *r);
int lbr_que_items(void *data, const char *text);

// ---- Posting, cancel, settings ----
int lbr_cmd_post(lbr_request *r);
int lbr_cmd_follow(lbr_request *r);
int lbr_cmd_related(lbr_request *r);
int lbr_cmd_dopost(lbr_request *r);
int lbr_cmd_cancel(lbr_request *r);
int lbr_cmd_config(lbr_request *r);
int lbr_cmd_config_save(lbr_request *r);
// The verification picture; answered before the user is identified.
int lbr_cmd_verify_image(lbr_request *r);
// Asks an anonymous poster for a verification code when the setting wants one. 1.
int lbr_verify(lbr_request *r);
// The browser's address.
const char *lbr_peer_addr(lbr_request *r);
