// Secrets in client text that is shown in a log: the news server installs its filter into the
// socket layer, which applies it wherever a channel's text is traced or echoed.
//
// Hidden, by the command word wherever it stands in the text (any case, at the start of a word):
// what follows "AUTHINFO <sub>" (unless <sub> is USER), "PASS", "AUTH <mechanism>", the password
// word after "tarnil" (with the rest of its line when the command is "missing") and after "XWIDE",
// what follows "XINDEX LOGIN <user>", and the line that answers a "334" challenge. A word cut off
// at the end of the text seen so far, that could still become one of these, is hidden with the
// rest of its line.
#pragma once

#include <string>

// The socket layer's filter: copies len bytes of data to out with secrets replaced by "xxxx".
// *line_state and *secret belong to one direction of a channel (both 0 at its start) and
// *other_secret to the other direction, so lines are followed across calls.
void mask_filter(unsigned char *line_state, unsigned char *secret, unsigned char *other_secret, const char *data,
                 int len, std::string &out);
// Installs mask_filter into the socket layer.
void mask_install(void);
// A client line (or a reply that echoes one) for a log line: secrets hidden and control and 8-bit
// bytes escaped. out.
char *mask_log_text(const char *text, char *out, int size);
