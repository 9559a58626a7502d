// The Java news reader below "/java": the list of offered applications, a page and a launch
// file per application, and its jar file.
#pragma once

struct mlink;

// One offered application.
struct java_app {
  const char *title, *vendor, *description, *main_class;
};

// 0 when the request is not for "/java" (the router goes on), else answers it and returns 1.
int java_request(mlink *m);
// The list "java_applications" (the session, the line). 1.
int java_applications_rows(void *session, const char *line);
// The first entry of the NNTP port setting as a port text ("119" when blank), into out.
char *java_nntp_port(const char *setting, char *out, int size);
