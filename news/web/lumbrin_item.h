// The reader's article views (article page, plain view, sending an extracted file) and what they
// stand on: joining multi-part posts, taking an article apart into its text and attachments,
// stripping thread articles and the download queue.
//
// Working files live in "lbrtmp" below the home folder; names in links and part lists are
// relative to the home ("lbrtmp/tmp_<session>_<counter>_<name>"). The counter is 64 random bits,
// so an extracted file's link cannot be guessed.
#pragma once
#include <stdint.h>
#include <stdio.h>

#include <map>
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
};

// Extracted parts kept in memory, by the name they would have in "lbrtmp".
using lbr_held = std::map<std::string, std::string>;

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
// The attachment block. Parts in held are shown from memory or first written to their files.
int lbr_show_parts(lbr_request *r, const char *group, int item, std::vector<std::string> &parts, int joined,
                   const lbr_held *held = nullptr);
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
// Fills parts (home-relative names, extraction order) and picture (the first picture's name).
int lbr_extract(lbr_request *r, const std::string &file, std::vector<std::string> &parts, std::string &picture);
// The same from an open article (closed here); with held, text parts are kept there, not written.
int lbr_extract_from(lbr_request *r, FILE *f, std::vector<std::string> &parts, std::string &picture, lbr_held *held);
// A part name the page may show as its text (".htm", else ".txt").
bool lbr_is_text_part(const std::string &name);
int lbr_thread_items(lbr_request *r, const char *group, int item, std::vector<std::string> &parts);
int lbr_strip_article(const std::string &from, const std::string &to);
// "lbrtmp/tmp_<sid>_<64 random bits>_<cleaned name>" into out.
std::string lbr_safe_tmp_name(uint64_t sid, const char *name);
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
