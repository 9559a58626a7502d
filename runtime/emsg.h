// Levelled logging: the main log, its error file and the buffered writer.
#pragma once

int emsg(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
int imsg(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
int dmsg(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
int imsg_flush(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void emsg_write_type(int type, const char *text);

// Line types and log levels: a type is written when it is not above the level.
enum { EMSG_TYPE_ERR = 0, EMSG_TYPE_INFO = 1, EMSG_TYPE_DEBUG = 2 };

// Path and text results go into caller buffers of this many bytes (999 characters).
enum { EMSG_TEXT_SIZE = 1000 };

// Set-up. Until a main log path is set, lines go to standard output (and nowhere else).
int emsg_set_level(const char *name);     // "error", "info", "debug"; the level, or -1
void emsg_set_ignore(const char *list);   // comma-separated substrings that drop info lines
int emsg_set_log_path(const char *path);  // 1, or 0 when the file cannot be opened
int emsg_err_open(const char *path);      // error file beside a ".log" path; 0 without ".log"
void emsg_set_log_size(long long bytes);  // main log size limit; 0 leaves it
void emsg_set_flush(int flag);            // flush the main log after every line
void emsg_set_buffered(int flag);         // info and debug lines through the buffered writer
void emsg_set_nolock(int flag);           // take no locks at all (crash and late stop)
void emsg_set_show_pid(int flag);
void emsg_set_syslog(int flag);
void emsg_set_rotate(int flag);
// A program with a log of its own (kembly) takes every line that passes the level instead of the
// main log; null gives them back. Set before threads start.
void emsg_set_sink(void (*sink)(int type, const char *text));
void emsg_capture_start(void);
void emsg_capture_replay(void);

// Rotation: path -> path2 ... path6 ("news.log" -> "news2.log"; "news" -> "news2").
void emsg_rotate(const char *path);
char *emsg_numbered_name(char *out, const char *path, int n);  // out of EMSG_TEXT_SIZE bytes

// Buffered writer and files.
void emsg_buffer_flush(int force);
void emsg_flush_all(void);
void emsg_close_all(void);
const char *emsg_log_path(void);
const char *emsg_err_path(void);
char *emsg_drop_text(char *out);  // " Log drop %d" while lines were lost, else ""
// A task that runs every few seconds and meets a full descriptor table would log the same
// failure every run: 1 when err says the table is full (EMFILE, ENFILE) and that was already
// logged within the last minute, so the caller says nothing this time.
int emsg_fd_short_said(int err);

// Channel logs and special logs.
#include "runtime/emsg_channel.h"
