// Transfer-encoding codecs: base64, uuencode, quoted-printable, yEnc and RFC 2047 header words.
// Every output bound is a stop, never an error: the result is what fitted.
#pragma once
#include <stdio.h>

#include "runtime/log_hook.h"

// Base64. decode_base64 returns the byte count, or -1 at the first character outside the
// alphabet (bytes of earlier groups stay in out). With limit > 0 the count stays below limit.
// out is always terminated after the bytes, so it needs room for the count plus one.
int decode_base64(const char *text, char *out, int limit);
// The same over the first n bytes (0: the whole text), skipping CR and LF anywhere.
int decode_base64_n(const char *text, int n, char *out, int limit);
// RFC 2047 "B" text up to its first '?'; the constant empty text when nothing decodes.
const char *decode_b_word(const char *text, char *out, int size);
// Encodes the first n - 1 bytes of data (n counts a final terminator, which is not encoded);
// padded, no line breaks; terminates out and returns the number of characters.
int decode_base64_encode(const char *data, char *out, int n);
// Encodes n bytes (padded, no line breaks) without a terminator; returns the number of
// characters, which out must have room for: 4 * ((n + 2) / 3).
int decode_base64_put(const unsigned char *data, int n, char *out);
// Strict decoding: white space is skipped, padding must be complete and its unused bits zero, and
// nothing but white space may follow it. Returns the byte count or -1 (also when more than size
// bytes would come); with out null only the check and the count are made.
int decode_base64_strict(const char *text, unsigned char *out, int size);
// Encodes n bytes, keeping at most 271 characters before the padding; returns the length.
int mime_b64_encode(const char *data, int n, char *out);

// uuencode. One line: the first character gives the byte count; returns the bytes written
// (at most size - 1, so the terminator after them stays inside size).
int decode_uu_line(const char *line, char *out, int size);
// Writes one line per 45 input bytes, each ended by CR LF; no begin, end or empty last line.
int decode_uu_encode(FILE *in, FILE *out);

// Quoted-printable.
int decode_qp_encode(const char *data, int n, char *out, int size);  // "=%02X", stop at size - 4
int mime_qp_encode(const char *data, int n, char *out, int size);    // "=%02x", stop at size - 10
int decode_qp(const char *text, char *out, int size);                // terminated; returns length
int decode_qp_line(const char *line, char *out, int size);           // adds CR LF; not terminated
int decode_hex_pair(const char *text);
int decode_hexval(int c);
int decode_hexbyte(const char *text);

// yEnc: decodes the first n bytes, skipping CR, LF and the =ybegin, =ypart and =yend lines.
// Writes fewer than size - 4 bytes; returns the byte count; out is not terminated.
int decode_yenc(const char *text, int n, char *out, int size);

// RFC 2047 encoded words.
char *decode_q_word(const char *text, char *out, int size);
// Decodes the encoded words of a header text in its buffer of size bytes and returns the text:
// each becomes UTF-8 from its charset (bytes a charset cannot give stay as they are), blanks
// between two words go, and what is not a complete word of a known encoding stays as written.
// A result longer than size - 1 bytes is cut before a whole character.
char *decode_header_words(char *text, int size);
// Decodes one encoded word at the start of text into out, followed by what comes after it;
// returns out, or the text itself when it does not start with a complete encoded word.
const char *decode_header_word(const char *text, char *out, int size);
// Header text for the wire: text with no byte above 0x7F is copied; otherwise the blank-separated
// words from the first to the last that hold such bytes (all of it when whole is set: a name in
// From may not mix) become UTF-8 "B" words of at most 75 characters. Returns the length, or -1
// when out cannot hold it.
int mime_header_encode(const char *text, int whole, char *out, int size);

log_hook_fn decode_set_debug(log_hook_fn fn);
