// The install-script language: one command a line, "$name$" variables, labels and goto,
// if/elseif/else/endif, questions on the console, and the commands that install, upgrade and
// remove the server as a systemd service or reset the administrator password.
#pragma once

enum {
  NI_LINE = 999,         // characters of a script line
  NI_BUF = 1000,         // expanded line, answers, messages
  NI_TOKENS = 19,        // words of a line, the command word included
  NI_VAR_BUCKETS = 31,
};

// Question flags, written "yesno|dir|verify|pass|reqd" in a script.
enum { NI_YESNO = 1, NI_DIR = 2, NI_VERIFY = 4, NI_PASS = 8, NI_REQD = 16 };

// How a script ended.
enum {
  NI_RAN = 0,     // to its end, or to exit/quit
  NI_FAILED = 1,  // missing, an unknown word, too few words, or a command that failed
};

// The three places all user interaction goes; the console ones by default. The question callback
// fills answer and verify (NI_BUF bytes each): > 0 answered, 0 no answer (input ended), < 0
// stop asking.
typedef int (*ni_error_fn)(const char *text);
typedef int (*ni_message_fn)(const char *text);
typedef int (*ni_question_fn)(int counter, const char *prompt, const char *deflt, int flags, char *answer,
                              char *verify);
// NULL puts the console callback back.
void ni_set_callbacks(ni_error_fn error, ni_message_fn message, ni_question_fn question);

// Runs the script: NI_RAN or NI_FAILED (a missing script is said). Its log is the script's name
// with ".log" in the current folder.
int ni_run_script(const char *path);

// Variables live for the process; value_set replaces a value of the same name.
int value_set(const char *name, const char *value);
// The value, "" when unset.
const char *ni_value(const char *name);
// Sets the starting variables, as every script run does first.
void ni_init_vars(void);

// The root that /etc, /usr and /var are under: $ZN_ROOT, "/" when unset or empty. No trailing '/'
// except for "/" itself.
const char *ni_root(void);
// The folder the shipped data comes from, holding "install/<script>": $ZN_DATA_DIR, data/ beside
// the program or up to two folders above it, then the installed data folder under the root.
// "" when none holds it. Never the current folder.
const char *ni_data_dir(const char *script);
// Runs the named script ("install.dat", ...) from the data folder: NI_RAN or NI_FAILED.
int ni_run_named(const char *script);
// The script that -install runs: "upgrade.dat" when the configuration file exists, else "install.dat".
const char *ni_install_script(void);

// A file's checksum as checksum.dat records it: the 32-bit little-endian words of the file (the
// last padded with zero bytes) added up; 0 for an unreadable file.
unsigned ni_checksum(const char *path);
