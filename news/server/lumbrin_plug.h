// Plugs the web news reader into the NNTP session and the control key at start-up.
#pragma once
// Fills the reader's plug table and the 60-second clean-up hook. 1.
int lumbrin_plug_install(void);
