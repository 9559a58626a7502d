// The performance counter page: its command rows, the form's mode switches, the counter actions
// and the graphs with their add lists.
#include <string.h>

#include "common/webio.h"
#include "news/link/mlink.h"
#include "news/web/nadmin.h"
#include "news/web/nadmin_gate.h"
#include "news/web/perflog.h"
#include "runtime/emsg.h"
#include "runtime/lib_text.h"
#include "runtime/mutex.h"

namespace {

// Builds the performance counter page in two steps. A command row goes through show, which copies
// the action, counter and scale from the form into page variables, lets perflog_page_mode settle
// the mode and the defaults, and then asks for perflog.htm. The page's hook reaches
// perflog_admin_page, which reads those variables back, applies the action under the PERFLOG lock
// and prints the graphs and add lists. The two steps meet in those variables, so show has to set
// them before the page is drawn.
struct encoded {
  // Six bytes for each byte of the longest description, as a quote grows to the six of "&quot;",
  // and eight spare: 128 * 6 + 8 = 776.
  char text[PERFLOG_DESC_SIZE * 6 + 8];
};

// Returned by value, so several calls in one web_printf each have a buffer of their own, which
// lives until that statement ends.
encoded html(const char *text) {
  encoded e;
  web_html_encode(e.text, text, (int)sizeof e.text, 0);
  return e;
}

encoded url(const char *text) {
  encoded e;
  web_url_encode_new(text, e.text, (int)sizeof e.text);
  return e;
}

// The counter's caption: its description without a leading "-".
const char *caption(const perflog_counter *c) { return c->description[0] == '-' ? c->description + 1 : c->description; }

// Closes the cell, row and table that section opens before its select list, so it has to be the
// last thing a section prints.
const char *const k_help =
    "<a target=\"help\" href=\"/help/status.htm\"><input type=\"button\" name=\"\" value=\"Help\" class=spbutton "
    "onmouseover=\"MO(event)\" onmouseout=\"MU(event)\" onclick=\"MC3(event)\"></a>\n</td></tr></table>\n";

// One section: the graphs of the enabled counters in [first, last), then the add list.
void section(web_context *w, int first, int last, const char *select, const char *button, const char *scale) {
  encoded sc = url(scale);
  for (int i = first; i < last; i++) {
    const perflog_counter *c = perflog_at(i);
    // A counter without a name is skipped, since the name makes up both the image's path and the
    // button's value.
    if (!c || !c->enabled || !c->name[0]) continue;
    encoded name = url(c->name);
    // A button of the page's form, not a link: a change never goes by GET.
    web_printf(w,
               "%s [<button type=\"submit\" name=\"cmd_perflog_remove\" value=\"%s\" class=spbutton>remove</button>]"
               "<br> <img border=0 src=\"/perflog/%s-%s.png\" width=600 height=135> <br>",
               html(caption(c)).text, html(c->name).text, name.text, sc.text);
  }
  web_printf(w, "<table><tr><td>\n\t<select name=\"%s\">\n", select);
  for (int i = first; i < last; i++) {
    const perflog_counter *c = perflog_at(i);
    // The opposite test to the loop above: a counter is either drawn or offered here, so adding
    // one moves it from the list to the graphs.
    if (!c || c->enabled) continue;
    web_printf(w, "\t\t<option value=\"%s\"> %s \n", html(c->name).text, html(c->description).text);
  }
  web_printf(w,
             "</select></td><td>\n<input type=\"submit\" name=\"%s\" value=\"Add Counter\" class=spbutton "
             "onmouseover=\"MO(event)\" onmouseout=\"MU(event)\">\n",
             button);
  web_printf(w, "%s", k_help);
}

// Sets every counter's enabled flag by rule; 1 when one changed.
template <typename Rule>
int set_all(Rule rule) {
  int changed = 0;
  for (int i = 0; i < perflog_count(); i++) {
    perflog_counter *c = perflog_at(i);
    int want = rule(c) ? 1 : 0;
    if (c->enabled != want) changed = 1;
    c->enabled = want;
  }
  return changed;
}

void apply_actions(mlink *m) {
  web_context *w = mlink_web(m);
  const char *action = web_var_get(w, "action");
  // Without the right to act the request changes nothing, but the caller still draws the page.
  if (!action[0] || !nadmin_may_act(m)) return;
  if (strcmp(action, "defaults") == 0) {
    // A counter with no server table row, or with a default order of 0 or less, is switched off
    // here.
    set_all([](const perflog_counter *c) { return c->row >= 0 && perflog_default_order(c->row) > 0; });
    perflog_save_config();
  } else if (strcmp(action, "showall") == 0) {
    set_all([](const perflog_counter *) { return true; });
    perflog_save_config();
  } else if (strcmp(action, "hideall") == 0) {
    set_all([](const perflog_counter *) { return false; });
    perflog_save_config();
  }
  // The three actions above may come without a counter; the rest needs one that is configured
  // under exactly this name.
  perflog_counter *c = perflog_find_exact(web_var_get(w, "counter"));
  if (!c) return;
  // Adding a counter that is already enabled leaves the file alone; the removal below is guarded
  // in the same way.
  if (strcmp(action, "add") == 0 && !c->enabled) {
    c->enabled = 1;
    perflog_save_config();
  } else if (strcmp(action, "remove") == 0 && c->enabled) {
    c->enabled = 0;
    perflog_save_config();
  }
  // Reached for whichever action named a counter, also when its flag did not change. Store 0 takes
  // no sample; it only makes sure that the stores and system counters exist.
  int added = 0;
  perflog_counter_log(c, &added);
  if (added) perflog_sample(0);
}

// "perflog" and the rows that name an action first: the page with the graphs.
int show(mlink *m, const char *action, const char *counter_field) {
  web_context *w = mlink_web(m);
  // The page's own links carry the action and counter as form values.
  if (action) web_var_set(w, "action", action);
  else if (!web_var_get(w, "action")[0]) web_var_set(w, "action", web_form_get(w, "action"));
  // A row with its own field takes the counter from there, replacing an earlier value; otherwise a
  // variable already set wins over the form.
  if (counter_field) web_var_set(w, "counter", web_form_get(w, counter_field));
  else if (!web_var_get(w, "counter")[0]) web_var_set(w, "counter", web_form_get(w, "counter"));
  // May store an empty scale; perflog_page_mode then turns it into "week", so this has to come
  // before that call.
  web_var_set(w, "scale", web_form_get(w, "scale"));
  perflog_page_mode(m);
  return nadmin_show_page(m, "perflog.htm", nullptr);
}

}  // namespace

int perflog_page_mode(mlink *m) {
  web_context *w = mlink_web(m);
  // The mode and the debug flag are the whole server's: switched only as a change is made.
  bool may = nadmin_verdict(m, 1) == NADMIN_ALLOWED;
  // A caller who may not make changes is read as having sent no mode, so none of the branches
  // below runs and the server's mode stays.
  const char *mode = may ? web_form_get(w, "mode") : "";
  if (strcmp(mode, "freezeframe") == 0) {
    perflog_set_mode(PERFLOG_FREEZEFRAME);
    web_var_set(w, "mode", "freezeframe");
  } else if (strcmp(mode, "fastforward") == 0) {
    perflog_set_mode(PERFLOG_FASTFORWARD);
    web_var_set(w, "mode", "fastforward");
  } else if (mode[0]) {
    // Other non-empty text goes back to live, while a missing mode keeps the current one.
    perflog_set_mode(PERFLOG_LIVE);
  }
  const char *debug = may ? web_form_get(w, "debug") : "";
  // "true" switches debugging on and other non-empty text switches it off; an empty value leaves
  // it as it is.
  if (debug[0]) perflog_set_debug(strcmp(debug, "true") == 0);
  if (strcmp(web_form_get(w, "refresh"), "true") == 0)
    web_var_set(w, "refresh_interval", perflog_sample_period() == 10 ? "30" : "300");
  if (!web_var_get(w, "scale")[0]) web_var_set(w, "scale", "week");
  if (perflog_lowres()) web_var_set(w, "lowres", "true");
  return 1;
}

int perflog_admin_page(mlink *m) {
  // Started on the first view if need be; 0 makes the hook print its explanation instead of the
  // counters.
  if (!perflog_initialised() && !perflog_init()) return 0;
  web_context *w = mlink_web(m);
  // Held until return, so the flags changed by the action and the lists printed from them belong
  // to one state of the records.
  mutex_guard lock(MUTEX_PERFLOG);
  apply_actions(m);
  const char *scale = web_var_get(w, "scale");
  // Counters below this index go to the system section and the rest to the server section. With 12
  // counters, all of them system ones, it is 12 and the second section has an empty list.
  int split = perflog_first_server_index();
  web_printf(w, "<br><b>System Resource Counters</b> (windows only currently)<br><br>\r\n");
  if (perflog_system_available())
    section(w, 0, split, "addcountersys", "cmd_perflog_addsys", scale);
  else
    web_printf(w, "System counters disabled as not running on Windows NT<br>\n");
  web_printf(w, "<br><b>ZarvoNews Performance Counters</b><br><br>\r\n");
  section(w, split, perflog_count(), "addcounterzarvo", "cmd_perflog_addzarvo", scale);
  return 1;
}

int perflog_graphpage_hook(void *session, const char *) {
  mlink *m = (mlink *)session;
  if (!m || !mlink_web(m) || !nadmin_may_read(m)) return 0;
  if (!perflog_admin_page(m))
    web_printf(mlink_web(m),
               "<br> Performance logs not available. Check mail.log for errors. This may be due to "
               "<b>g_perflog_disable</b> setting, lack of <b>perflog.dat </b> config file, or other reasons. <br>\r\n");
  return 1;
}

int nadmin_perflog_page(mlink *m) { return show(m, nullptr, nullptr); }
int nadmin_perflog_addsys(mlink *m) { return show(m, "add", "addcountersys"); }
int nadmin_perflog_addzarvo(mlink *m) { return show(m, "add", "addcounterzarvo"); }
// The page's remove button carries the counter as its value.
int nadmin_perflog_remove(mlink *m) {
  // A form field "counter" takes precedence over the button's value; passing null makes show use
  // its ordinary lookup.
  return show(m, "remove", web_form_get(mlink_web(m), "counter")[0] ? nullptr : "cmd_perflog_remove");
}
int nadmin_perflog_defaults(mlink *m) { return show(m, "defaults", nullptr); }
