// The performance log's calls as the getmail tick sees them; see news/mail/perflog_plug.h.
#include "news/mail/perflog_plug.h"

#include <atomic>

namespace {

int off_disabled(void) { return 1; }
int off_period(void) { return 10; }
int off_sample(int) { return 1; }
int off_flush(void) { return 0; }

const perflog_plug k_off = {off_disabled, off_period, off_sample, off_flush};
std::atomic<const perflog_plug *> g_plug{&k_off};
perflog_plug g_installed;

}  // namespace

int perflog_plug_install(const perflog_plug *plug) {
  if (!plug) {
    g_plug.store(&k_off);
    return 1;
  }
  // The table is copied before the pointer is published, so the caller's struct need not outlive
  // this call.
  g_installed = *plug;
  g_plug.store(&g_installed);
  return 1;
}

int perflog_plug_disabled(void) { return g_plug.load()->disabled(); }
int perflog_plug_sample_period(void) { return g_plug.load()->sample_period(); }
int perflog_plug_sample(int store) { return g_plug.load()->sample(store); }
int perflog_plug_flush(void) { return g_plug.load()->flush(); }
