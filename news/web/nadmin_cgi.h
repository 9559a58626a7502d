// The CGI runner: requests below "/scripts/" run a program of the home's "scripts" folder by the
// CGI/1.1 convention (facts of the request in its environment, the body on its standard input,
// its whole standard output relayed, headers first, once it has ended).
#pragma once

struct mlink;
struct dstr;

enum {
  CGI_ENV_ROOM = 200,            // entries of the environment list, the end mark included
  CGI_ENV_FREE = 24,             // headers are copied only while more slots than this stay free
  CGI_NAME_MAX = 200,            // characters of a header name or value copied
  CGI_URI_MAX = 900,
  CGI_FOLDER_MAX = 200,
  CGI_READ_PIECE = 999,
  CGI_READ_WAIT_MS = 360000,     // each read of the program's output waits this long for data
  CGI_OUTPUT_MAX = 100000000,    // past this many output bytes the program is killed
  CGI_EXIT_WAIT_MS = 3000,       // a program that closed its output may take this long to end
  CGI_MOVED_BODY_MAX = 900,
  CGI_SEND_PIECE = 65536,
};

// Checks the program name (the path after "/scripts/") and runs it from the folder of the home.
// head, *offset and *following are the request buffer, where its body begins and how many body
// bytes came with the head (both move on by what the body took). 0 when the name is refused
// (nothing is sent), else 1.
int web_show_exe(mlink *m, const char *path, const char *folder, const char *head, int *offset, int *following);
// Runs the program and answers the request. 1.
int cgi_run(mlink *m, const char *folder, const char *name, const char *head, int *offset, int *following);
// From the raw request target: the query (after the first "?"), the script name and the path
// without the query; each out holds CGI_URI_MAX + 1 bytes.
int cgi_split_path(mlink *m, char *query, char *script, char *path);
// Appends the 22 passed-through variables of this process's environment (empty when unset) and
// the end mark at list[*count]; *count grows by 22. The list must have room for 23 more.
int cgi_env_passthrough(char **list, int *count);
// The target of the last "Location: " line among the output's header lines into target (size
// bytes); "" when none. 1 when there is one.
int cgi_location(dstr *output, char *target, int size);
// The SERVER_NAME of a host: the "name" of the first g_server_name value whose url patterns
// match it, else the host; lower-cased and cut to size - 1.
int cgi_server_name(const char *host, char *out, int size);
// The wait of each output read (CGI_READ_WAIT_MS; below 1 restores it). For tests. The old one.
int cgi_read_wait_set(int ms);
