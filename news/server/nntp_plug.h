// Plugs the control and index-network commands, the GROUP pull wait and the upstream body fetch
// into the NNTP service at start-up.
#pragma once
// 1.
int nntp_plug_install(void);
