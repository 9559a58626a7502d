// Shared inside the NNTP session modules.
#pragma once

struct mlink;

// A reply straight to the client channel, not charged to the usage records (the greeting, the
// refusals before the session runs, unknown commands). Cut to the line limit like nntp_printf.
// The bytes written, or 0.
int nntp_reply_direct(mlink *m, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// A reply that could not be written whole (failed or timed out): the session ends after the
// current command and its channel is closed, so nothing more waits on the client.
void nntp_write_failed(mlink *m);
// The "nntp: InOut:" log line of a reply (its first line), with what it echoes of the client
// hidden and escaped as client text is.
void nntp_log_reply(const char *reply);
