// The server process shell: main routine, stop request and the hooks the runtime calls.
#pragma once

int news_main(int argc, char **argv);
int news_stop(void);
void news_lib_abort_hook(const char *file, int line);
void news_dmalloc_crash_hook(int sig);
void news_signal(int sig);
