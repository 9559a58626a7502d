// kembly's upload client: one local file to an FTP server at a limited speed, resumed with SIZE
// and APPE where an earlier attempt of the run stopped.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "runtime/dfopen.h"
#include "runtime/lib_text.h"
#include "runtime/tcplib.h"
#include "tools/kembly/kembly.h"

// Sends one file over FTP, trying again from where the server's copy ends. kembly_upload_main
// checks the options once, then calls kembly_ftp_upload until it returns 1 or the attempts run
// out. Each call logs in, opens a passive data connection, sends paced chunks and waits for the
// server's closing reply. The two globals carry state between attempts: once a chunk has gone out,
// the next attempt asks for the remote size and appends instead of storing anew.
int g_kembly_upload_resume;
int g_kembly_upload_sent_some;

namespace {

const int k_attempts = 30;
const int k_chunk = 100000;
const char k_default_user[] = "anonymous";
const char k_default_pass[] = "kembly@";

// file, server and missing point into argv, so argv must outlive this struct; the arrays are
// copies cut at KEMBLY_LONG characters.
struct upload_args {
  const char *file;
  const char *server;
  char dest[KEMBLY_LONG + 1];
  char user[KEMBLY_LONG + 1];
  char pass[KEMBLY_LONG + 1];
  int speed;
  const char *missing;  // an option without its value
};

// Needs argc of at least 3, which both callers check first. It sets the global resume flag but
// never clears it, so parsing again on a later attempt keeps a resume already switched on.
void read_args(int argc, char **argv, upload_args *a) {
  a->file = argv[1];
  a->server = argv[2];
  lib_ncpy(a->dest, argv[1], KEMBLY_LONG);
  lib_ncpy(a->user, k_default_user, KEMBLY_LONG);
  lib_ncpy(a->pass, k_default_pass, KEMBLY_LONG);
  a->speed = 64000;
  a->missing = nullptr;
  for (int i = 3; i < argc; i++) {
    const char *o = argv[i];
    int need = !strcmp(o, "-speed") || !strcmp(o, "-dest") ? 1 : !strcmp(o, "-user") ? 2 : 0;
    // Guards the ++i reads below: with argc 5, "-user" at index 3 needs indexes 4 and 5, and 3 + 2
    // >= 5 reports it as missing.
    if (need && i + need >= argc) {
      a->missing = o;
      return;
    }
    if (!strcmp(o, "-speed")) a->speed = atoi(argv[++i]);
    else if (!strcmp(o, "-dest")) lib_ncpy(a->dest, argv[++i], KEMBLY_LONG);
    else if (!strcmp(o, "-user")) {
      lib_ncpy(a->user, argv[++i], KEMBLY_LONG);
      lib_ncpy(a->pass, argv[++i], KEMBLY_LONG);
    } else if (!strcmp(o, "-resume")) {
      g_kembly_upload_resume = 1;
    }
  }
}

// The host part of "host[:port]".
void host_of(const char *server, char *out, int size) {
  lib_ncpy(out, server, size - 1);
  out[strcspn(out, ":")] = 0;
}

// Whole seconds, at least 1, so a quick transfer never divides by zero: 64000 bytes after 2.9 s
// count as 2 s and give 32.0.
double rate_k(long long bytes, long long start_ms) {
  long long secs = (kembly_now_ms() - start_ms) / 1000;
  if (secs < 1) secs = 1;
  return (double)bytes / (double)secs / 1000.0;
}

}  // namespace

// Reads on while the fourth character is '-', so "220-Hello" continues and "220 Ready" ends the
// reply. buf keeps only the last line; the result is 1 for codes below 400 and 0 for an error code
// or a failed read.
int kembly_ftp_reply(tcp_channel *link, char *buf) {
  buf[0] = 0;
  for (;;) {
    if (!tcp_read_line(link, buf, KEMBLY_LINE + 1)) return 0;
    printf("%s\n", buf);
    if (strlen(buf) < 4 || buf[3] != '-') break;
  }
  return atoi(buf) < 400;
}

int kembly_ftp_parse_pasv(const char *reply, char *addr, int *port) {
  addr[0] = 0;
  *port = 0;
  const char *open = strchr(reply, '(');
  if (!open) return 0;
  int part[6];
  int n = 0;
  const char *p = open + 1;
  while (n < 6) {
    part[n++] = atoi(p);
    p = strchr(p, ',');
    if (!p) break;
    p++;
  }
  if (n < 6) return 0;
  snprintf(addr, 100, "%d.%d.%d.%d", part[0], part[1], part[2], part[3]);
  *port = part[4] * 256 + part[5];
  return 1;
}

int kembly_ftp_upload(int argc, char **argv) {
  if (argc < 3) {
    printf("Usage: upload file.name upstream.server -speed nnn -resume -user xxx yyy -dest path/file\n");
    return 0;
  }
  upload_args a;
  read_args(argc, argv, &a);
  if (a.missing) {
    printf("Option %s needs a value\n", a.missing);
    return 0;
  }
  struct stat st;
  // -1 marks an unknown size: the progress then shows 0 percent and the completeness test after
  // the loop cannot fail.
  long long total = stat(a.file, &st) == 0 ? (long long)st.st_size : -1;
  long long offset = 0, sent = 0;
  long long start = kembly_now_ms();
  int failed = 0;
  tcp_channel *ctl = nullptr, *data = nullptr;
  FILE *f = nullptr;
  char reply[KEMBLY_LINE + 1];
  bool ok = false;
  TCP_NEW(&ctl);
  if (!TCP_OPEN(ctl, a.server, 21, nullptr)) {
    printf("Cannot connect to host (%s)\n", a.server);
    tcp_free(&ctl);
    return 0;
  }
  // Runs once; the loop exists so that a break at any step reaches the shared cleanup below it.
  do {
    if (!kembly_ftp_reply(ctl, reply)) break;
    printf("%s\n", reply);
    my_printf(ctl, "user %s\r\n", a.user);
    if (!kembly_ftp_reply(ctl, reply)) break;
    my_printf(ctl, "pass %s\r\n", a.pass);
    if (!kembly_ftp_reply(ctl, reply)) break;
    // Binary first: a server may refuse SIZE in ASCII mode, whose sizes differ from the bytes.
    my_printf(ctl, "TYPE I\r\n");
    kembly_ftp_reply(ctl, reply);
    if (g_kembly_upload_resume) {
      my_printf(ctl, "SIZE %s\r\n", a.dest);
      if (!kembly_ftp_reply(ctl, reply)) break;
      // Skips the three-digit code and the space: "213 5000" resumes at byte 5000.
      offset = strlen(reply) > 4 ? atoll(reply + 4) : 0;
      printf("Restarting at %d\n", (int)offset);
    }
    my_printf(ctl, "PASV\r\n");
    kembly_ftp_reply(ctl, reply);
    char addr[100];
    int port = 0;
    // The result is not needed here, since a reply that does not parse leaves port 0, which is
    // refused before the data connection is opened.
    kembly_ftp_parse_pasv(reply, addr, &port);
    printf("Data channel (%s) %d\n", addr, port);
    f = dfopen_plain(a.file, "rb");
    if (!f) {
      printf("File not found (%s) %s\n", a.file, strerror(errno));
      break;
    }
    if (g_kembly_upload_resume) {
      fseeko(f, (off_t)offset, SEEK_SET);
      my_printf(ctl, "APPE %s\r\n", a.dest);
    } else {
      my_printf(ctl, "STOR %s\r\n", a.dest);
    }
    // The data goes to the host of the control connection: an address in the reply could send
    // the file anywhere.
    char host[KEMBLY_LONG + 1], target[KEMBLY_LONG + 20];
    host_of(a.server, host, (int)sizeof host);
    snprintf(target, sizeof target, "%s:%d", host, port);
    TCP_NEW(&data);
    if (port <= 0 || !TCP_OPEN(data, target, port, nullptr)) {
      printf("Cannot connect to host (%s)\n", a.server);
      break;
    }
    // Takes the server's first answer to STOR or APPE off the control connection, so that the read
    // after the data is closed gets the final one.
    kembly_ftp_reply(ctl, reply);
    printf("Sending data\n");
    // One chunk goes out per 333 ms pause, hence a third of the speed: 64000 gives 21333 bytes.
    // The k_chunk cap, which is also the buffer size, limits the rate to about 300000 bytes a
    // second.
    int chunk = a.speed / 3;
    if (chunk > k_chunk) chunk = k_chunk;
    if (chunk < 1) chunk = 1;
    static char buf[k_chunk];
    for (;;) {
      int n = (int)fread(buf, 1, (size_t)chunk, f);
      if (n <= 0) break;
      int w = tcp_write(data, buf, n);
      if (w < n) {
        failed = 1;
        printf("FAILED TO WRITE PACKET\n");
        break;
      }
      sent += w;
      g_kembly_upload_sent_some = 1;
      kembly_sleep_ms(333);
      long long at = offset + sent;
      printf("\rSent %d/%d %2.1f%% bytes %2.1fk/s", (int)at, (int)total, total > 0 ? 100.0 * (double)at / (double)total : 0.0,
             rate_k(sent, start));
      fflush(stdout);
    }
    // Catches a read that stopped early: offset 400 plus 500 sent of a 1000-byte file is a failure
    // even though each write succeeded.
    if (offset + sent < total) failed = 1;
    // In FTP stream mode closing the data connection marks the end of the file, so this must come
    // before waiting for the final reply.
    tcp_close(data);
    printf("\n");
    // After a local failure the final reply is not awaited. f is cleared once closed, so the
    // cleanup below cannot close it twice.
    if (failed || kembly_ftp_reply(ctl, reply)) {
      dfclose_plain(f);
      f = nullptr;
      tcp_free(&data);
      my_printf(ctl, "quit\r\n");
      tcp_free(&ctl);
      if (failed) return 0;
      printf("File transferred successfully %d bytes %2.1fk/s\n", (int)(offset + sent), rate_k(sent, start));
      ok = true;
      break;
    }
    printf("Bad ftp status (%s)\n", reply);
  } while (false);
  if (ok) return 1;
  tcp_free(&data);
  tcp_free(&ctl);
  if (f) dfclose_plain(f);
  printf("Sent some %d bytes %2.1fk/s\n", (int)(offset + sent), rate_k(sent, start));
  printf("Failed transfer\n");
  return 0;
}

// Returns a process exit status, 0 for success, the reverse of kembly_ftp_upload. Options are
// checked before the loop so that a missing value ends the run at once instead of failing on each
// attempt.
int kembly_upload_main(int argc, char **argv) {
  kembly_mutex_init();
  kembly_log_open("upload.log");
  kembly_log_take_runtime();
  tcp_init(kembly_console);
  if (argc >= 3) {
    upload_args a;
    read_args(argc, argv, &a);
    if (a.missing) {
      printf("Option %s needs a value\n", a.missing);
      return 1;
    }
  }
  int ok = 0;
  for (int attempt = 0; attempt < k_attempts && !ok; attempt++) {
    if (g_kembly_upload_sent_some) g_kembly_upload_resume = 1;
    ok = kembly_ftp_upload(argc, argv);
    fflush(stdout);
  }
  return ok ? 0 : 1;
}
