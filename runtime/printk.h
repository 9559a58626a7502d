// A bounded formatter with extra conversions, and the print log around it.
#pragma once
#include <stdarg.h>
#include <stdio.h>

// Conversions: d u o x X p c s, and
//   %I  IPv4 address (32 bits, network order)   %m  text of errno      %M  text of the system error
//   %S  "None" / "Unknown <n>"                  %t  local date and time
//   %q  quoted bytes                             %v  visible bytes
// Flags: '0', width (digits or '*'), '.' precision (digits or '*'). Returns the characters written,
// -1 when size < 1.
int printk_vformat(char *out, int size, const char *fmt, va_list ap);
int printk_snprintf(char *out, int size, const char *fmt, ...);

int printk_init(int size, FILE *file);
int printk(const char *fmt, ...);
int printk_flush(void);
const char *printk_local_time(void);
const char *printk_error_text(int number, int system);
