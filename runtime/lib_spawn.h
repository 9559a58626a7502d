// Child processes and pipes: starts with an explicit environment, timed and line reads, process
// ends and reaping, environment lists, the spawn log and the "spawn" lock.
//
// Handles are plain ints: a pipe end is a descriptor, a process handle is the child's process id,
// which stays reserved (the child is not reaped) until the handle is closed by spawn_kill,
// spawn_terminate, spawn_release or a spawn_alive that found the process ended. -1 means none.
#pragma once

enum {
  SPAWN_ENV_ROOM = 100,        // entries an environment list array holds, the NULL end included
  SPAWN_ENV_MAX = 99,          // entries a list may carry
  SPAWN_ENV_DEFAULT_COUNT = 22,
  SPAWN_ENV_BLOCK_SIZE = 20000,
  SPAWN_ENV_BLOCK_FILL = 19000,  // entries past this many bytes of block are left out
  SPAWN_REASON_SIZE = 200,     // reason buffers hold at least this many bytes
  SPAWN_TEXT_SIZE = 1000,      // mutex and error text buffers
};

// ---- Starting children (all but spawn_run_wait write the command to the spawn log first) ----
// The command text is split into an argument vector (blanks separate words, double quotes group
// them); no shell is involved. The child gets the list's entries (plus PATH, HOME, LANG and TMPDIR
// from this process when the list has none), its standard input and output on pipes, standard
// error on /dev/null, no other descriptors, default signal handling, and a session of its own.
// Returns the process handle, or -1 with the reason ("Path Not Found", "File Not Found",
// "Access Denied" or empty) and both pipe outputs -1.
int spawn_start(const char *command, char **env, const char *folder, int *in_write, int *out_read,
                char *reason, int *pid);
int spawn_start_nopid(const char *command, char **env, const char *folder, int *in_write,
                      int *out_read, char *reason);
int spawn_start_env(const char *command, char **env, int *in_write, int *out_read, char *reason,
                    int *pid);
int spawn_start_simple(const char *command, char **env, int *in_write, int *out_read, char *reason);
int spawn_start_default(const char *command, int *in_write, int *out_read, char *reason, int *pid);
int spawn_start_default_nopid(const char *command, int *in_write, int *out_read, char *reason);
// Without pipes (all three standard descriptors on /dev/null). 1 when started, 0 with a reason
// ("Error %d" unless one of the three named reasons). A NULL handle output releases the child.
int spawn_start_nopipe(const char *command, char **env, char *reason, int *handle);
int spawn_start_global(const char *command, char *reason, int *handle);
int spawn_start_nopipe_env(const char *command, char *reason, int *handle, char **env);
int spawn_fire_forget(const char *command, char *reason);
// The same with the argument vector as it stands (argv[0] the program, NULL-ended): a value
// holding blanks stays one argument. This process's environment; released at once.
int spawn_fire_forget_argv(char *const *argv, char *reason);
int spawn_start_hidden(const char *command, char **env, char *reason, int *handle);
// Runs "program args" with this process's environment and waits for it without limit.
int spawn_run_wait(const char *program, const char *args);
// Runs the program (a path, or a name looked up on PATH) with the argument vector and the
// environment (NULL: this process's) exactly as given, all three standard descriptors on
// /dev/null, and waits for it without limit; nothing is logged. The exit status, or -1 when it
// did not exit normally or could not be started (then *err holds the errno-style code).
int spawn_run_argv(const char *program, char *const *argv, char *const *env, int *err);

// ---- Pipes ----
int spawn_write(int handle, const char *data, int n);  // bytes written, 0 on failure
int spawn_write_n(int handle, const char *data, int n);
int spawn_write_text(int handle, const char *text);
int spawn_printf(int handle, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// Blocking read of at most size bytes into buffer (size + 1 bytes, terminated after the data):
// the count, 0 at the end of the pipe, -1 on failure.
int spawn_read(int handle, char *buffer, int size);
// Waits up to ms for data, then reads: the count (> 0), 0 at time-out, -1 on failure (a pipe
// whose writer has gone counts as a failure).
int spawn_read_timed(int handle, char *buffer, int size, int ms);
// Bytes waiting in the pipe; -1 when the pipe failed or its writer has gone with nothing left.
int spawn_nready(int handle);
// One line (CR LF or LF removed) into line; what followed it goes to carry. Both hold size bytes.
int spawn_read_line(int handle, char *line, char *carry, int size, int *position);
int spawn_read_line_timed(int handle, char *line, char *carry, int size, int *position, int ms);
int spawn_close_handle(int handle, const char *file, int line);

// ---- Processes ----
int spawn_kill(int handle);
int spawn_kill_default(int handle);
int spawn_terminate(int handle);
int spawn_release(int handle);
int spawn_release_default(int handle);
int spawn_alive(int handle);
int spawn_wait(int handle, int seconds, int *exit_code);
// The same with a limit in milliseconds; the wait ends as soon as the process does.
int spawn_wait_ms(int handle, int ms, int *exit_code);

// ---- Environment lists: arrays of SPAWN_ENV_ROOM pointers to tracked "NAME=value" texts ----
int spawn_env_default(char **list);
int spawn_env_add(char **list, int *count, const char *text);
int spawn_env_set(char **list, int *count, const char *name, const char *value);
int spawn_env_free(char **list, int count);
int spawn_env_loadfile(const char *path, char **list, int room);
int spawn_env_log(char **list);
// Packs the list into block (SPAWN_ENV_BLOCK_SIZE bytes): entries each followed by a NUL, then two
// more NULs; entries that would take the block past SPAWN_ENV_BLOCK_FILL bytes are left out.
// Returns the number of entries packed.
int spawn_env_block(char **list, char *block);

// ---- Logs, lock and flags ----
int spawn_set_quiet(int flag);
// An empty path closes the log.
int spawn_log_open(const char *path);
int spawn_log(const char *text);
int spawn_mutex_lock(int line);
int spawn_mutex_unlock(void);
int spawn_mutex_free(void);
char *spawn_mutex_text(char *buffer);
// The system's message for an error number (at most 100 characters, one line); returns buffer.
char *spawn_error_text(int code, char *buffer);
char *spawn_last_error_text(char *buffer);

// 1 when the command's program name (up to a closing quote, a blank or the end) ends in ".bat" in
// any case; such programs are logged as console starts.
int spawn_is_bat(const char *command);
