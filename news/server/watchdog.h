// The server's side of its watchdog: at start-up the copy "kelwatch" in the home is brought up to
// date and a new watchdog started in place of the old one; while running, a watchdog whose
// heartbeat went stale is started again.
#pragma once

// Start-up (not in test mode): program is the server's own executable. 1.
int news_watchdog_check(const char *program);
// Starts a watchdog from "kelwatch" in the home. 1 when started.
int news_watchdog_start(void);
// The 60-second task: restarts the watchdog when "monitor.pid" is older than 160 s. 1 when there
// was nothing to check (g_restart off, test mode, g_monitor_disable), else 0.
int news_watchdog_age_check(void);
