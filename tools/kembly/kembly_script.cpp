// kembly's script runner: a dialogue with the server played from a text file, with the words of
// the last reply line carried into later commands.
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "runtime/dfopen.h"
#include "runtime/lib_text.h"
#include "runtime/tcplib.h"
#include "runtime/tpl.h"
#include "tools/kembly/kembly.h"

namespace {

// The last reply line, stored by "read" and split into numbered words by the next "send".
char g_last[KEMBLY_LINE + 1];
// Replies that did not match what the script wanted. kembly_script_run sets it to 0 and takes its
// result from it.
int g_failures;

void send_line(tcp_channel *link, const char *text) { my_printf(link, "%s\r\n", text); }

// Plays one script line. A verb that is none of the four does nothing, so blank lines pass without
// effect.
void step(tcp_channel *link, FILE *script, const char *verb, const char *arg) {
  char line[KEMBLY_LINE + 1];
  if (!strcmp(verb, "send")) {
    char copy[KEMBLY_LINE + 1];
    // strtok_r cuts its input, and g_last must stay whole for a later "send".
    lib_ncpy(copy, g_last, KEMBLY_LINE);
    char *save = nullptr;
    int n = 0;
    // Words are numbered from 1: after "211 5 10 14" the names 1 to 4 hold 211, 5, 10 and 14 for
    // tpl_expand to put into the command.
    for (char *w = strtok_r(copy, " ", &save); w && n < 100; w = strtok_r(nullptr, " ", &save)) {
      char name[12];
      snprintf(name, sizeof name, "%d", ++n);
      tpl_set(name, w);
    }
    char text[KEMBLY_LINE + 1];
    tpl_expand(arg, text, (int)sizeof text);
    char masked[KEMBLY_LINE + 30];
    // Only the printed text goes through kembly_masked. The server gets the command itself.
    printf("send-> %s\n", kembly_masked(text, masked, (int)sizeof masked));
    send_line(link, text);
  } else if (!strcmp(verb, "read")) {
    printf("Waiting for (%s)\n", arg);
    if (!kembly_read_line(link, line, (int)sizeof line)) {
      char err[TCP_TEXT_SIZE];
      tcp_errstr(link, err);
      kembly_log_err("readline failed %s\n", err);
      printf("readline failed %s\n", err);
      return;
    }
    line[strcspn(line, "\r\n")] = 0;
    lib_ncpy(g_last, line, KEMBLY_LINE);
    printf("--> %s\n", line);
    char want[KEMBLY_LINE + 1];
    lib_ncpy(want, arg, KEMBLY_LINE);
    // Only the part before the first "*" is compared, and only as a beginning: "211*" and "211"
    // both match "211 5 10 14".
    want[strcspn(want, "*")] = 0;
    if (strncmp(line, want, strlen(want)) != 0) {
      kembly_log_err("Failed - got (%s) wanted (%s)\n", line, want);
      printf("Failed - got (%s) wanted (%s)\n", line, want);
      g_failures++;
    } else {
      printf("Matched: %s\n", line);
    }
  } else if (!strcmp(verb, "senddot")) {
    // Takes its lines from the script itself, so kembly_script_run goes on after the dot line.
    // That line is sent too, as it ends the text for the server.
    while (fgets(line, sizeof line, script)) {
      line[strcspn(line, "\r\n")] = 0;
      send_line(link, line);
      if (!strcmp(line, ".")) break;
    }
  } else if (!strcmp(verb, "readdot")) {
    printf("Waiting for dot on end of message data\n");
    int n = 0;
    while (kembly_read_line(link, line, (int)sizeof line) && strcmp(line, ".") != 0) n++;
    printf("Read %d lines in readdot\n", n);
  }
}

}  // namespace

int kembly_script_run(const char *file) {
  FILE *script = dfopen_plain(file, "r");
  if (!script) {
    printf("%s: %s\n", file, strerror(errno));
    return 0;
  }
  tcp_channel *link = nullptr;
  if (!kembly_connect(&link)) {
    dfclose_plain(script);
    return 0;
  }
  g_failures = 0;
  char line[KEMBLY_LINE + 1];
  while (fgets(line, sizeof line, script)) {
    // A script written on Windows reads as it did there: its lines end before the CR.
    line[strcspn(line, "\r\n")] = 0;
    // The verb ends at the first blank and the rest is passed on unsplit: "send group test.1"
    // gives "send" and "group test.1".
    char *space = strchr(line, ' ');
    const char *arg = "";
    if (space) {
      *space = 0;
      arg = space + 1;
    }
    step(link, script, line, arg);
  }
  dfclose_plain(script);
  kembly_close(&link);
  if (g_failures > 0) printf("----------Total of %d failures in script\n", g_failures);
  else printf("+++++++++Script successful\n");
  return g_failures == 0;
}
