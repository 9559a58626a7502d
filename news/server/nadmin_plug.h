// Plugs the status pages into the feeds, the pulls, the NNTP commands and the control key, and
// the status report into the housekeeping files, at start-up.
#pragma once
// 1.
int nadmin_plug_install(void);
