// Shared inside the NNTP session modules.
#pragma once

struct mlink;

// A reply straight to the client channel, not charged to the usage records (the greeting, the
// refusals before the session runs, unknown commands). Cut to the line limit like nntp_printf.
// The bytes written, or 0.
int nntp_reply_direct(mlink *m, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
