// Plugs the control and index-network commands, the GROUP pull wait and the upstream body fetch
// into the NNTP service at start-up, and the service's writers into the feeds for their answers.
#pragma once
// 1.
int nntp_plug_install(void);
