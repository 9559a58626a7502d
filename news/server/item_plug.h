// Plugs the feeds, the mail gateway and the index network into the intake, and the intake's
// readers into the store, at start-up.
#pragma once
// 1.
int item_plug_install(void);
