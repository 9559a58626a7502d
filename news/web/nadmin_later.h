// The routes, commands and hooks of the web side that later modules fill in: each is one named
// call that declines (sends nothing, or a short "not part of this server yet" page) until its
// module replaces it.
#pragma once

struct mlink;

// Start-up of what the later modules need from the admin pages. 1.
int nadmin_later_init(void);

// Routes. 1 when they answered, 0 when they declined.
int web_show_exe(mlink *m, const char *path, const char *folder);   // CGI below "/scripts/"
int hallast_command_named(mlink *m, const char *cmd);               // module pages, GET
int hallast_command_form(mlink *m);                                 // module pages, POST
// 1 when the graph file (below "perflog/imgcache/") was drawn or is current.
int perflog_graph(const char *file);


// Rows of the command table served by later modules.
int nadmin_perflog_page(mlink *m);
int nadmin_perflog_addsys(mlink *m);
int nadmin_perflog_addzarvo(mlink *m);
int nadmin_perflog_remove(mlink *m);
int nadmin_perflog_defaults(mlink *m);

// List callbacks and hooks of later pages (the session, the line). 1.
int perflog_graphpage_hook(void *session, const char *line);

