// The watchdog: a copy of the server's program, started detached by the server, that keeps
// "monitor.pid" fresh as a heartbeat, notes system lock-ups in "startstop.log", probes the
// server's NNTP greeting and, when the server died or hung, restarts it and mails a crash report.
// It shares files with the server, never memory; all its files lie in the current folder (the
// server's home).
#pragma once

enum {
  MONITOR_TEXT_SIZE = 1000,
  MONITOR_RING = 9,            // crash1.log .. crash9.log
  MONITOR_REPORT_LIMIT = 100,  // reports mailed per watchdog life, one more is tried
};

// Module settings, written once before monitor_run. monitor_set_name also derives the file names
// ("<name>.pid", "<name>_crash.log"); a check port of 0 means 25.
int monitor_set_name(const char *name);
int monitor_set_version(const char *text);
int monitor_set_build_date(const char *text);
int monitor_set_check_port(int port);

// The port a probe uses for an entry that names none, from the server's NNTP listener list: that of
// its first entry (a bare port, or the one after its last ':'), else 119.
int monitor_port_of(const char *nntp_ports);

// Starts the watchdog detached: command is the program and its first arguments (NULL-ended);
// "-monitor" with this process's id, "-smtp", "-manager", "-ip_to_scan" and "-restart" follow,
// each value one argument of its own. 1 when started.
int monitor(const char *const *command, const char *smtp, const char *manager, const char *scan, int restart);

// The watchdog's main loop. server_args are what a restarted server gets after its program
// (NULL-ended); the program itself is the one the server with id pid runs now. 1 when it stops.
int monitor_run(const char *const *server_args, int pid, const char *smtp, const char *manager,
                const char *scan, int restart);

// The watchdog's signal thread: SIGTERM stops the loop, SIGINT and SIGHUP are logged and end the
// process. Blocks the three in the calling thread first; call before other threads start. 1.
int monitor_set_signals(void);
// 1 once a stop was asked for (SIGTERM).
int monitor_stopping(void);

// Connects to addr (host[:port], the check port when it names none) and reads one line, at most
// 10 s for each. 1 when a line came, with it in greeting; else the reason in error. Both
// MONITOR_TEXT_SIZE bytes.
int check_host(const char *addr, int attempt, char *greeting, char *error);
// Probes every entry of the comma list in up to three rounds while the server's pid file exists.
// 1 when the server answers or must not be restarted yet; 0 when it is to be restarted.
int monitor_open(const char *scan);

// Writes the next crash record of the ring; its name goes to path (size bytes). 1 when written.
int monitor_crash_record(char *path, int size);
// The crash report: the crash record, then the mail to the manager list through the smtp host,
// and the rotation of the logs it attached. 1 when the mail was taken.
int monitor_report(const char *smtp, const char *manager);
// Replaces the attached logs by their second names: trace.log, dump.log, history.log, dfopen.log,
// mutex3.log and mutex2.log.
int monitor_rotate_logs(void);
// One lock-up line in "startstop.log" for word ("normal", "disk") and the seconds a one-second
// sleep took.
int monitor_lockup_line(const char *word, int seconds);
