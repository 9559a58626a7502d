// The request context: its life, template variables, callbacks, template folders and output.
#include "common/webio.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "common/webio_int.h"
#include "runtime/dmalloc.h"
#include "runtime/emsg.h"
#include "runtime/lang.h"
#include "runtime/lib_pair.h"
#include "runtime/lib_text.h"
#include "runtime/mutex.h"
#include "runtime/qpair.h"
#include "runtime/tcplib.h"
#include "runtime/thread.h"

namespace {

// Set at start-up, read by every request afterwards.
qpair_table *g_globals = nullptr;
char g_default_dir[WEB_TEXT] = "";

void free_text(char **p) {
  if (*p) DFREE(*p);
  *p = nullptr;
}

void free_callbacks(web_callback **list) {
  while (web_callback *c = *list) {
    *list = c->next;
    if (c->name) DFREE(c->name);
    if (c->capture) DFREE(c->capture);
    DFREE(c);
  }
}

void free_hooks(web_list_hook **list) {
  while (web_list_hook *h = *list) {
    *list = h->next;
    DFREE(h->name);
    DFREE(h);
  }
}

// Both reset and free remove the file first; the flag then makes a second call a no-op.
void remove_upload(web_context *w) {
  if (!w->attachment) return;
  char name[WEB_UPLOAD_NAME_SIZE];
  web_upload_name(name);
  if (remove(name) != 0) dmsg("webio: upload file %s was gone already\n", name);
  w->attachment = 0;
}

// What reset and free both release.
void free_request(web_context *w) {
  web_vars_clear(w);
  pair_free(&w->query);
  pair_free(&w->body_vars);
  pair_free(&w->reply_headers);
  pair_free(&w->files);
  pair_free(&w->nul_fields);
  pair_free(&w->cookies);
  free_text(&w->cookie_header);
  free_text(&w->target);
  free_text(&w->path);
  free_text(&w->if_modified_since);
  free_text(&w->list_capture);
  w->list_capture_len = 0;
  // A list a page left open would swallow the next page on the connection, and its buffer stay.
  free_callbacks(&w->captures);
  free_text(&w->template_dir);
  if (w->language) lang_close(&w->language);
}

int deliver(web_context *w, const char *bytes, int len) {
  return w->out_fn(w->out_data, bytes, len);
}

}  // namespace

// ---- Record ----

web_context *web_context_new(void) {
  web_context *w = (web_context *)DCALLOC(1, sizeof(web_context));
  w->is_get = 1;
  w->host_port = -1;
  w->depth = 2;
  lib_ncpy(w->host, "localhost", WEB_TEXT - 1);
  return w;
}

int web_context_free(web_context **pw) {
  if (!pw || !*pw) return 1;
  web_context *w = *pw;
  remove_upload(w);
  free_request(w);
  web_callbacks_free(w);
  {
    mutex_guard lock(MUTEX_WEB);
    free_hooks(&w->list_hooks);
  }
  if (w->input.buf) DFREE(w->input.buf);
  free_text(&w->out_buf);
  DFREE(w);
  *pw = nullptr;
  return 1;
}

int web_context_reset(web_context *w) {
  if (!w) return 0;
  remove_upload(w);
  free_request(w);
  w->content_length = 0;
  w->header_sent = 0;
  w->keep_alive_asked = 0;
  w->keep_alive_sent = 0;
  w->body_complete = 0;
  // A Basic header decoded for one request does not speak for the next.
  w->basic_user = 0;
  w->user[0] = 0;
  w->password[0] = 0;
  return 1;
}

char *web_upload_name(char *out) {
  lib_snprintf(out, WEB_UPLOAD_NAME_SIZE, "lumbrin_attach_%d.tmp", th_thread_id());
  return out;
}

// ---- Template variables ----

int web_var_set(web_context *w, const char *name, const char *value) {
  if (!w || !name) return 0;
  return QPAIR_SET(&w->vars, name, value ? value : "");
}

const char *web_var_get(web_context *w, const char *name) {
  if (!w || !name) return "";
  if (strcmp(name, "alternate") == 0) {
    w->alternate = !w->alternate;
    return w->alternate ? "true" : "";
  }
  return qpair_get(w->vars, name);
}

int web_var_unset(web_context *w, const char *name) {
  if (!w || !name || !w->vars) return 1;
  return qpair_del(&w->vars, name, nullptr, __FILE__, __LINE__);
}

int web_var_set_int(web_context *w, const char *name, int number) {
  char text[20];
  lib_snprintf(text, sizeof text, "%d", number);
  return web_var_set(w, name, text);
}

int web_var_checked(web_context *w, const char *name, int flag) {
  return web_var_set(w, name, flag ? "checked" : "");
}

int web_vars_clear(web_context *w) {
  if (!w) return 1;
  pair_free(&w->headers);
  if (w->vars) QPAIR_FREE(&w->vars);
  return 1;
}

int web_global_var_set(const char *name, const char *value) {
  if (!name) return 0;
  return QPAIR_SET(&g_globals, name, value ? value : "");
}

const char *web_global_var_get(const char *name) { return name ? qpair_get(g_globals, name) : ""; }

const char *web_global_var_find(const char *name) { return name ? qpair_get_value(g_globals, name) : nullptr; }

int web_form_set(web_context *w, const char *name, const char *value) {
  if (!w || !name) return 0;
  pair **list = w->body_vars ? &w->body_vars : &w->query;
  return pair_add(list, name, value ? value : "", __FILE__, __LINE__, 1, 0);
}

// ---- Callbacks ----

int web_callback_add(web_context *w, const char *name, web_callback_fn fn, void *data) {
  if (!w || !name) return 0;
  for (web_callback *c = w->callbacks; c; c = c->next)
    if (strcmp(c->name, name) == 0) {
      c->fn = fn;
      c->data = data;
      return 1;
    }
  web_callback *c = (web_callback *)DCALLOC(1, sizeof(web_callback));
  c->name = DSTRDUP(name);
  c->fn = fn;
  c->data = data;
  c->next = w->callbacks;
  w->callbacks = c;
  return 1;
}

int web_callbacks_free(web_context *w) {
  if (w) free_callbacks(&w->callbacks);
  return 1;
}

int web_list_callback_add(web_context *w, const char *name, web_callback_fn fn) {
  if (!w || !name) return 0;
  web_list_hook *h = (web_list_hook *)DCALLOC(1, sizeof(web_list_hook));
  h->name = DSTRDUP(name);
  h->fn = fn;
  mutex_guard lock(MUTEX_WEB);
  h->next = w->list_hooks;
  w->list_hooks = h;
  return 1;
}

// ---- Template folders ----

int web_template_dir_set(web_context *w, const char *folder) {
  if (!w) {
    lib_ncpy(g_default_dir, folder ? folder : "", WEB_TEXT - 1);
    return 1;
  }
  if (!folder) {
    free_text(&w->template_dir);
    return 1;
  }
  if (w->template_dir && strcmp(w->template_dir, folder) == 0) return 1;
  lib_str_set(&w->template_dir, folder);
  return 1;
}

char *web_template_path(web_context *w, char *buf, const char *name) {
  const char *folder = w && w->template_dir ? w->template_dir : g_default_dir;
  if (!folder[0]) folder = "web";
  lib_snprintf(buf, WEB_TEMPLATE_PATH_SIZE, "%.200s/%.100s", folder, name ? name : "");
  return buf;
}

// ---- Output ----

int web_output_redirect(web_context *w, web_output_fn fn, void *data) {
  if (!w) return 0;
  w->out_fn = fn;
  w->out_data = fn ? data : nullptr;
  return 1;
}

int web_vprintf(web_context *w, const char *fmt, va_list ap) {
  if (!w) return 1;
  char text[WEB_PRINTF_SIZE];
  int n = lib_vformat(text, sizeof text, fmt, ap);
  if (n <= 0) return n == 0 ? 1 : 0;
  if (w->out_fn) return deliver(w, text, n) == n ? 1 : 0;
  if (!w->link) return 0;
  return tcp_write_timed(w->link, text, n, WEB_PRINTF_MS) == n ? 1 : 0;
}

int web_printf(web_context *w, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int r = web_vprintf(w, fmt, ap);
  va_end(ap);
  return r;
}

int web_write(web_context *w, const char *bytes, int len) {
  if (!w) return 0;
  if (w->out_fn) return deliver(w, bytes, len);
  if (!w->link) return 0;
  return tcp_write(w->link, bytes, len);
}

int web_send_all(web_context *w, const char *bytes, int len) {
  if (w->out_fn) return deliver(w, bytes, len) == len;
  if (!w->link) return 0;
  return tcp_write_timed(w->link, bytes, len, WEB_PRINTF_MS) == len;
}

int web_template_error(web_context *w, const char *fmt, ...) {
  char text[WEB_TEMPLATE_ERROR_SIZE];
  va_list ap;
  va_start(ap, fmt);
  lib_vformat(text, sizeof text, fmt, ap);
  va_end(ap);
  emsg_console("%s\n", text);
  emsg("%s\n", text);
  if (w) {
    // A template error may quote what a request or a setting put into the template.
    char shown[WEB_TEMPLATE_ERROR_SIZE * 6];
    web_html_encode(shown, text, sizeof shown, 0);
    web_printf(w, "<br>%s<br>", shown);
  }
  return 0;
}
