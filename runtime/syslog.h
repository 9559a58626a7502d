// A BSD syslog (RFC 3164) sender over UDP.
#pragma once

enum { SYSLOG_DGRAM_MAX = 2050, SYSLOG_IDENT_MAX = 199, SYSLOG_ERR_MAX = 255 };

char *syslog_set_host(const char *name);
int syslog_open(const char *ident, int option, int facility);
int syslog_connect(const char *host);
// Sends to this UDP port instead of the "syslog" service port (514); 0 goes back to it.
// Returns the previous override.
int syslog_set_port(int port);
// The format takes the conversions of printk_vformat (also %m, %I, %t, %q, %v).
int syslog_send(int priority, const char *fmt, ...);
int syslog_close(void);
int syslog_setlogmask(int mask);
const char *syslog_set_ident(const char *ident);
const char *syslog_last_error(void);
const char *syslog_errstr(void);
