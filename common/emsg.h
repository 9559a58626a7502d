// Levelled logging: the main log, its error file and the buffered writer.
#pragma once

int emsg(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
int imsg(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
int dmsg(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
int imsg_flush(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void emsg_write_type(int type, const char *text);
