// Small services shared by the NNTP service, the gateways and the article store.
#pragma once

enum { NLIB_TEXT_SIZE = 1000 };  // texts of this module (999 characters)

// The server's posting domain for Path lines into buf (NLIB_TEXT_SIZE bytes): g_path_stamp,
// else the server's own name, else the machine's host name. Returns buf.
char *news_domain(char *buf);
