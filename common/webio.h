// The embedded web server's core: the request context of a connection, the request parser, the
// form and upload decoder, the response head, cookies, the text encoders, the busy slots and the
// button maker; the page templates with their directives and functions, and the file sender.
//
// A context belongs to its connection's thread: nothing in it is locked. The session record
// (news/) makes and frees it; the request loop resets it before each request, has the head
// parsed and the body read, and answers through the head and the output routes here. Every text
// from a request or a setting that a page shows goes through one of the encoders first.
#pragma once

#include <string>
#include <string_view>

struct tcp_channel;
struct qpair_table;
struct pair;
struct strlist;
struct lang_handle;

enum {
  WEB_TEXT = 1000,              // host, user, password, folder texts: 999 characters
  WEB_TYPE_SIZE = 200,          // content type: at most WEB_TYPE_MAX characters kept
  WEB_TYPE_MAX = 100,
  WEB_AGENT_SIZE = 104,         // user agent: at most WEB_AGENT_MAX characters kept
  WEB_AGENT_MAX = 100,
  WEB_HOST_MAX = 700,           // a longer Host is cut here
  WEB_IF_LEVELS = 100,
  WEB_IF_NAME = 20,
  WEB_CAPTURE_SIZE = 32000,
  WEB_PRINTF_SIZE = 5000,       // web_printf and web_bprintf format at most 4999 characters
  WEB_PRINTF_MS = 600000,
  WEB_TEMPLATE_PATH_SIZE = 302,
  WEB_FIELD_NAME_MAX = 200,     // query and url-encoded body names
  WEB_FIELD_VALUE_MAX = 1000,   // query values
  WEB_BODY_MAX = 100000000,     // the largest Content-Length served
  WEB_BODY_READ_MS = 6000,
  WEB_BODY_GRACE_MS = 30000,    // a body comes within this and a millisecond per byte that came
  WEB_BODY_STEP = 8192,         // a body is read in steps of this many bytes while more than
  WEB_BODY_ASK_WHOLE = 8500,    // this many remain; the rest in one read
  WEB_PART_VALUE_MAX = 99999,   // a multipart text field
  WEB_PART_PIECE = 5001,        // multipart lines are handled in pieces of this many bytes
  WEB_PART_TEXT = 1000,         // boundary, field name, file name: 999 characters
  WEB_COOKIE_PIECE = 999,
  WEB_COOKIE_DATE_SIZE = 69,
  WEB_COOKIE_SECONDS = 16416000,
  WEB_BUTTON_SIZE = 1000,
  WEB_UPLOAD_NAME_SIZE = 64,
  WEB_UPLOAD_BUFFER = 262144,   // stdio buffer of the upload file
  // Templates
  WEB_PIECE_SIZE = 9000,        // output of one piece: at most 8998 characters
  WEB_VALUE_SIZE = 4999,        // a value in a page: a function's result at most 4997 characters
  WEB_ARG_SIZE = 5000,          // one function argument
  WEB_FN_ARGS = 5,
  WEB_CALL_DEPTH = 10,          // function calls nested in arguments
  WEB_NAME_MAX = 999,           // a name between markers, a "$$" key
  WEB_LINE_MAX = 3996,          // a template file is read this many characters at a time
  WEB_LANG_SIZE = 4000,         // a line with its "$$" keys translated
  WEB_LINE_STEPS = 1000000,     // characters one web_show_line call may scan
  WEB_INCLUDE_DEPTH = 5,
  WEB_IF_NAME_MAX = 100,        // characters of an ifdef name looked up
  WEB_HOOK_NAME_MAX = 130,      // characters of a list hook's name that take part in a match
  WEB_HOOK_SLOW_SECONDS = 3,    // a list hook taking longer is logged
  WEB_LOADED_MAX = 10000,       // the "loaded_fields" value
  // Files
  WEB_FILE_BLOCK = 999,         // a file goes out this many bytes a tcp_write
  WEB_FILE_PATH = 1000,         // "%s/%s" of a folder and a name: 999 characters
  WEB_PERMANENT_LIFE = 315360000,
  WEB_SAFE_NAME_SIZE = 1000,
};

// Method numbers; a word in no row is WEB_METHOD_OTHER.
enum {
  WEB_METHOD_OTHER = -1,
  WEB_METHOD_GET = 0,
  WEB_METHOD_POST = 1,
  WEB_METHOD_PROPFIND = 2,
  WEB_METHOD_UNLOCK = 10,
  WEB_METHODS = 11,
};

// Busy slots.
enum { WEB_BUSY_IMAGE = 0, WEB_BUSY_CGI = 1, WEB_BUSY_SLOTS = 2, WEB_BUSY_LIMIT = 200 };

// Takes output instead of the link: returns how many bytes it took.
typedef int (*web_output_fn)(void *data, const char *bytes, int len);
// A named list callback or list hook: called with its argument and a text; nobody reads the answer.
typedef int (*web_callback_fn)(void *arg, const char *text);

// One named list callback; also one open named capture on the capture stack.
struct web_callback {
  web_callback *next;
  web_callback_fn fn;
  char *name;          // owned copy
  char *capture;       // WEB_CAPTURE_SIZE bytes while the entry is an open capture
  int capture_len;
  void *data;          // what fn receives
};

struct web_list_hook {
  char *name;          // owned copy
  web_callback_fn fn;
  web_list_hook *next;
};

// The request input of a web connection: bytes read from the client and not yet consumed. It
// lives in the connection's context, which frees it; the session's reader fills it.
struct mlink_input {
  char *buf;           // always terminated once grown
  int fill;            // bytes held
  int pos;             // where the next request begins
  int cap;             // capacity (the buffer has one byte more)
};

struct web_context {
  tcp_channel *link;            // the client connection (borrowed)
  qpair_table *vars;            // template variables, made on the first set
  web_list_hook *list_hooks;
  mlink_input input;
  const char *template_name;    // the template being shown (borrowed)
  int template_line;
  int skip_depth;
  int skipping;
  int if_level;
  int if_taken[WEB_IF_LEVELS];
  int if_lines[WEB_IF_LEVELS];
  char if_names[WEB_IF_LEVELS][WEB_IF_NAME];
  int content_length;
  pair *headers;                // every request header, names with case
  web_callback *callbacks;      // named list callbacks
  web_callback *captures;       // open named captures, innermost first
  char *list_capture;           // the anonymous capture, WEB_CAPTURE_SIZE bytes while open
  int list_capture_len;
  pair *query;                  // query variables
  pair *body_vars;              // url-encoded or multipart body fields
  pair *reply_headers;          // extra response headers, newest first
  pair *files;                  // uploaded file fields: name to stored path
  int is_get;
  int method;
  char *target;                 // the request target, path and query
  char *if_modified_since;
  char *path;                   // decoded path part of the target
  char *cookie_header;
  pair *cookies;                // parsed on first use
  int authorised;
  int basic_user;               // a feed request came with a Basic user (not the admin mark)
  int keep_alive_asked;
  char content_type[WEB_TYPE_SIZE];
  char user_agent[WEB_AGENT_SIZE];
  int browser;                  // 0 to 7, from the user agent
  char host[WEB_TEXT];          // Host name part; "localhost" when absent or unfit
  int host_port;                // -1 when none
  int depth;                    // Depth header; 2 unless it says otherwise
  void *callback_arg;           // what list hooks and page callbacks receive
  int header_sent;
  void *reader_rows;            // row buffer of the web news reader's list pages (theirs)
  int reader_row_count;
  int attachment;               // this request wrote the upload file
  web_output_fn out_fn;         // when set, all output goes here instead of to the link
  void *out_data;
  char *out_buf;                // redirected output gathered by web_bprintf
  int out_len;
  int out_cap;
  char *template_dir;           // none means the process default
  const char *list_row_text;    // the row text of the list being shown (borrowed)
  int list_row_number;          // 1 for the first row
  int list_row_even;
  int include_depth;
  int alternate;                // the toggle behind the variable "alternate"
  char user[WEB_TEXT];
  char password[WEB_TEXT];
  int status;                   // response status, 0 means 200
  lang_handle *language;
  int no_page_comments;
  int body_complete;            // every Content-Length byte of the body came
  int keep_alive_sent;          // the file sender answered with "Connection: Keep-Alive"
  pair *nul_fields;             // form fields whose decoded value held a NUL byte
  const char *bad_head;         // why the parser refused the head as malformed (answered 400), else NULL
};

// ---- Record ----
// A zero-filled context.
web_context *web_context_new(void);
// Removes this request's upload file when it wrote one, frees everything the context owns and
// clears *w. A NULL slot or context is fine. 1.
int web_context_free(web_context **w);
// Readies the context for the next request on the same connection: the request's lists, texts
// and variables go, so do lists a page left open, the upload file is removed, and so do a
// decoded Basic user and password;
// the link, the input, the hooks and callbacks, the output route, the callback argument, the
// status and the no-comments flag stay. 1.
int web_context_reset(web_context *w);
// The upload file name of the calling thread, "lumbrin_attach_%d.tmp" (in the working folder,
// the server's home). out holds WEB_UPLOAD_NAME_SIZE bytes.
char *web_upload_name(char *out);

// ---- Template variables (texts are copied) ----
int web_var_set(web_context *w, const char *name, const char *value);
// "" when absent. "alternate" flips the toggle on every call: "true" when it is now on, else "".
const char *web_var_get(web_context *w, const char *name);
int web_var_unset(web_context *w, const char *name);
int web_var_set_int(web_context *w, const char *name, int number);
int web_var_checked(web_context *w, const char *name, int flag);
// Frees the header pairs and the variables; NULL is fine. 1.
int web_vars_clear(web_context *w);
// Process-wide variables, set at start-up and read after a request's own. "" when absent.
int web_global_var_set(const char *name, const char *value);
const char *web_global_var_get(const char *name);
// Adds or replaces a form field: into the body fields when that list exists, else the query.
int web_form_set(web_context *w, const char *name, const char *value);

// ---- Callbacks ----
// Replaces the function and data of the entry of that name (exact), or adds one at the head. 1.
int web_callback_add(web_context *w, const char *name, web_callback_fn fn, void *data);
int web_callbacks_free(web_context *w);
// Adds a list hook at the head of the request's hooks (under lock kind 11, WEB). 1.
int web_list_callback_add(web_context *w, const char *name, web_callback_fn fn);

// ---- Template folders ----
// The request's folder; NULL clears it. Without a context: the process default (999 characters).
int web_template_dir_set(web_context *w, const char *folder);
// "%.200s/%.100s" of the request's folder, else the default, else "web", and name. buf holds
// WEB_TEMPLATE_PATH_SIZE bytes; returns buf.
char *web_template_path(web_context *w, char *buf, const char *name);

// ---- Output ----
// All further output to fn(data, bytes, length); a NULL fn restores the link.
int web_output_redirect(web_context *w, web_output_fn fn, void *data);
// At most 4999 characters to the output callback, else to the link within 600,000 ms. 1 when the
// whole text was taken; 1 without a context.
int web_printf(web_context *w, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// Raw bytes to the output callback, or in one write to the link: what that answered.
int web_write(web_context *w, const char *bytes, int len);
// A template error (at most 900 characters) to the console, the error log and the page as
// "<br>%s<br>", the text encoded for the page. 0.
int web_template_error(web_context *w, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// ---- Request parsing ----
// Parses a request head of len bytes (lines ended by LF or CR LF, up to the empty line) into the
// context. 1 for a request to serve; 0 for one to refuse (the record is then partly filled).
// A head that another reader of the same bytes (a proxy in front) could frame or read otherwise
// is refused with the reason in bad_head, for a 400 answer: a NUL or a lone CR, a folded line, a
// line without a field name and colon, a Transfer-Encoding, a Content-Length that is no number
// or differs from an earlier one, a second Host.
int web_request_parse(web_context *w, const char *head, int len);
// Decodes one url-encoded field in place: '+' to a blank, then %-escapes. Never reads past the
// terminator. Returns text.
char *web_field_decode(char *text);

// ---- Bodies and forms ----
// Reads the body of Content-Length bytes: first those behind the head (head + *offset, *remaining
// of them; both move on by what was taken), then from the link. With pipe -1 the body is decoded
// as a form (a multipart one as its pieces arrive, its upload written straight to the file, never
// held whole); else it goes to that pipe, followed by two CR LF. A time-out, a close or a body
// slower than WEB_BODY_GRACE_MS and a millisecond per byte ends the body early; body_complete
// tells whether it all came. 1.
int web_read_body(web_context *w, const char *head, int *offset, int *remaining, int pipe);
// The same with the body handed to sink(ctx, bytes, n) instead of a pipe (two CR LF last): for a
// caller that must serve something else while it writes. The sink's count is only logged.
typedef int (*web_body_sink)(void *ctx, const char *data, int n);
int web_read_body_to(web_context *w, const char *head, int *offset, int *remaining, web_body_sink sink, void *ctx);
// 1 when the last body read got every Content-Length byte.
int web_body_complete(web_context *w);
// Decodes a body of len bytes as multipart/form-data or url-encoded, by the Content-Type.
int web_form_decode(web_context *w, const char *body, int len);
// The query value when non-empty, else the body value, else "".
const char *web_form_get(web_context *w, const char *name);
const char *web_form_get_n(web_context *w, const char *name, int n);
// The stored path of an uploaded file field, or "".
const char *web_form_file(web_context *w, const char *name);
// 1 when the decoded value of the form field name held a NUL byte (the value ends before it).
int web_form_had_nul(web_context *w, const char *name);
// 1 when name, or name".x" (an image button), has a non-empty value.
int web_form_button(web_context *w, const char *name);
// Names that begin with prefix: of the query, or, when none there does, of the body. *count.
strlist *web_form_prefix_list(web_context *w, const char *prefix, int *count, const char *file,
                              int line);
// The query fields as name=value joined by '&', in list order (the target's last field first),
// both parts URL-encoded; stops when the buffer is full. Returns buf.
char *web_form_query(web_context *w, char *buf, int size);
// Copies text to out (size bytes) with every backslash turned into a slash. Returns out.
char *web_path_forward(const char *text, char *out, int size);

// ---- Response head and cookies ----
// Sends the response head (to the output callback when one is set). 1, or 0 when a write failed.
int web_http_header(web_context *w, const char *content_type);
int web_http_header_html(web_context *w);
// An extra response header, shown before the older ones. Several of one name may be added.
int web_header_add(web_context *w, const char *name, const char *value);
// A request cookie's value as sent, or "".
const char *web_cookie_get(web_context *w, const char *name);
// A Set-Cookie header for 190 days, path /, HttpOnly, SameSite=Lax, and Secure over TLS.
int web_cookie_set(web_context *w, const char *name, const char *value);
// The same for a life of seconds; WEB_COOKIE_BROWSER: until the browser closes; 0: the browser
// drops the cookie it holds.
enum { WEB_COOKIE_BROWSER = -1 };
int web_cookie_set_life(web_context *w, const char *name, const char *value, int seconds);
// Now plus seconds in UTC as "Wed, 1-Jan-2027 10:00:00 GMT"; buf holds WEB_COOKIE_DATE_SIZE.
char *web_cookie_date(char *buf, int seconds);

// ---- Encoders: never past size - 1 characters, always terminated ----
// Letters and digits kept, every other byte %XX: characters written + 1, or -1 when cut.
int web_url_encode(const char *text, char *out, int size);
// The same, keeping '.' and '_' too. Returns out.
char *web_url_encode_new(const char *text, char *out, int size);
// &#34; &#39; &amp; &lt; &gt;; with newlines, a line feed is followed by "<br>". Stops once the
// output holds size - 6 characters. Returns out; a NULL text gives "".
char *web_html_encode(char *out, const char *text, int size, int newlines);
// web_html_encode of the whole text (up to its first NUL, no <br>), into a string of its own.
std::string web_html_string(std::string_view text);
// For a quoted string: '"' to &#34;, '\'' to &#39;, '%' and '\\' escaped with a backslash.
char *web_string_encode(char *out, const char *text, int size);
// The same with '"' and '\'' escaped with a backslash.
char *web_string_encode_basic(char *out, const char *text, int size);
// For a script string literal: LF to \n, quotes and backslash escaped, CR dropped, '<' as \x3C.
char *web_js_encode(char *out, const char *text, int size);

// ---- Buffered output ----
// At most 4999 characters into the redirect buffer, or into the link's output buffer unsent. 1.
int web_bprintf(web_context *w, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// Hands the redirect buffer to the callback once, or sends the link's buffer. 1, 0 on failure.
int web_flush(web_context *w);
// A place to trace request data; does nothing.
void web_trace_data(const char *label, const char *bytes, int len);

// ---- Busy slots and buttons ----
// 1 when the slot is full (a refusal is counted); 0 otherwise and for an index not 0 or 1.
int web_busy_full(int index);
int web_busy_add(int index);
int web_busy_done(int index);
// The slot's in-use and refusal counts (0 for an index not 0 or 1).
int web_busy_in_use(int index);
int web_busy_refusals(int index);
// One button's HTML (style "text", "icontext", "menu", "iconmenu", "multi", "iconmulti"; others
// read as "text"), id and text HTML-encoded, into out (WEB_BUTTON_SIZE bytes). 1.
int web_html_button(const char *id, const char *text, const char *style, char *out);

// ---- Connections of the web listeners ----
// The listeners of the administration and the reader together hold at most WEB_CONN_MAX
// connections, at most WEB_CONN_PER_ADDRESS of them from one client address: slow clients from
// one place cannot take the web, and the web cannot take the threads and descriptors the news
// service needs. The accept loop admits each connection before a thread is started for it.
enum { WEB_CONN_PER_ADDRESS = 32, WEB_CONN_MAX = 256 };
// Counts a connection from addr: 1, or 0 (nothing counted) when addr or the web is full.
int web_conn_admit(const char *addr);
// Uncounts a connection that web_conn_admit counted. 1, 0 when addr holds none.
int web_conn_leave(const char *addr);
// Open connections from addr; all of them for NULL.
int web_conn_open(const char *addr);
// The limit of all web connections: total when it is below WEB_CONN_MAX and above 0, else
// WEB_CONN_MAX. 1.
int web_conn_set_total(int total);
int web_conn_total(void);

// ---- Templates ----
// Shows a page: the HTML head first for a name ending in ".htm" (unless sent), the conditional
// state cleared, the template shown, the link buffered for the page and flushed at its end. The
// page callback serves the page's anonymous lists; NULL when it has none. 1.
int web_show_page(web_context *w, const char *page, web_callback_fn cb);
// Shows one template file as part of a page: sets the page variables, frames an ".htm" page in
// its start and end comments, reads it line by line. A missing file answers "550 no such
// template" in the page. A name with a ".." element is missing. 1.
int web_show_template(web_context *w, const char *page, web_callback_fn cb);
// Shows a text that may hold several lines: 1 when the last piece sent something, -1 when it was
// a directive that sent nothing, 0 when a write failed or the text was too long to scan.
int web_show_line(web_context *w, const char *text, web_callback_fn cb);
// text into buf (size bytes) with each marker pair around a name replaced by its value. buf.
char *web_expand(web_context *w, const char *text, char *buf, int size);
// The value of one marker's content: a request variable, a global one, or a function call (while
// depth is above 0). Unknown names give "". Returns buf.
char *web_value_resolve(web_context *w, const char *name, char *buf, int size, int depth);
// The line with its "$$" keys translated into buf (WEB_LANG_SIZE bytes); a line without one
// comes back itself.
const char *web_lang_expand(web_context *w, const char *line, char *buf, int size);
// Shows the row text of the list being shown, after setting "list_line_num",
// "list_line_is_even" and "list_is_first_line" (and clearing "list_is_empty" on the first row).
// What web_show_line answered.
int web_list_row(web_context *w, web_callback_fn cb);
// Shows the name/value lines of a file in the template folder as hidden inputs (those in fields,
// a NULL-able list, only as variables), then "loaded_fields" with the names shown. Every pair
// becomes a request variable. 1, 0 when the name holds a ".." element.
int web_load_fields(web_context *w, const char *file, strlist *fields);
// 1 when a path has an element ".." between '/' or '\' separators.
int web_path_has_dotdot(const char *path);

// ---- Template functions ----
// Calls the function name (any case) with count argument texts; its text into buf, at most size - 1
// characters. Unknown names give "Unknown function name \"name\"". 1.
int web_function_call(web_context *w, const char *name, const char *const *args, int count, char *buf,
                      int size);

// ---- Files ----
// Sends folder/name. 0 (nothing sent) for a name holding a ".." element or beginning with '/' or
// a backslash; else 1.
int web_show_file(web_context *w, const char *name, const char *folder);
// Sends a file (or data of length bytes with time for its date) with its type, a not-modified
// answer when the client's copy is current, and its cache life (ten years when permanent). Pages,
// style sheets and scripts below "web/" or "vz/" are run through the template engine when asked,
// with none of the request's list hooks or named callbacks: those read or change the server's
// state for the pages that register them, and a file's template is no such page. Past the busy limit the answer is 503; a path with a ".." element or a control byte is answered
// as a missing file. 1 when a 200 answer went out complete.
int web_send_file(web_context *w, const char *path, const char *data, int length, long long time, int permanent,
                  int expand_scripts, int expand_pages);
// The same without the busy slot.
int web_showimage(web_context *w, const char *path, const char *data, int length, long long time,
                  int permanent, int expand_scripts, int expand_pages);
// The 503 answer naming the file's safe base name. 1 when it all went.
int web_send_busy(web_context *w, const char *name);
// The 550 answer of a file that does not exist, naming path's safe base name. 0.
int web_send_missing(web_context *w, const char *path);
// The content type of a path, from the first 100 characters of its name.
const char *web_content_type(const char *path);
// path with every byte but letters, digits and "/.: -+_" and backslash turned into '?', then only
// its part after the last '/' or backslash; out holds WEB_SAFE_NAME_SIZE bytes. out.
char *web_safe_file_name(const char *path, char *out);

// ---- Sign-in of the web administration ----
// Accounts come from "admin.dat" in the working folder (the server's home): "name:code" lines,
// the code a "$pbkdf2$" form, an old two-salt-character code or "{ssha}" and a salted digest.
// Guesses are counted per client address; an address is refused from WEB_AUTH_REFUSE guesses
// until WEB_AUTH_GUESS_LIFE seconds after its first counted one.
enum {
  WEB_AUTH_BUCKETS = 50,
  WEB_AUTH_GUESS_BUCKETS = 500,
  WEB_AUTH_GUESS_MAX = 2000,     // addresses tracked at once
  WEB_AUTH_REFUSE = 45,
  WEB_AUTH_GUESS_LIFE = 43200,
  WEB_AUTH_VALUE_MAX = 200,      // an Authorization value from "Basic" on
  WEB_AUTH_DECODED_MAX = 999,
};
// The request's authorised flag: set for 127.0.0.1 while the localhost flag is on, and by any
// Authorization header that names an account (checked even when already set).
int web_authorised(web_context *w);
// The Basic check of one Authorization value; sets the authorised flag on a match. 1 on a match.
int web_auth(web_context *w, const char *value);
// User and password (each cut to size - 1) of a Basic value. 1, or 0 when it cannot be used.
int web_auth_decode_basic(web_context *w, const char *value, char *user, char *password, int size);
// 1 when user and password name an account; the guess is counted, a match resets the count.
int webio_admin_check(const char *user, const char *password, const char *program, const char *address);
// Reads "admin.dat" again when it changed since the last look. 1, 0 when it could not be read.
int webio_admin_load(const char *program);
// Empties the account table and forgets the file (the next look reads it again).
int webio_admin_clear(void);
int web_auth_guess_count(const char *address);
// Counts one guess of a user and password pair (a repeat of the address's last pair is not
// counted again); the new count.
int web_auth_guess_note(const char *address, const char *user, const char *password);
int web_auth_guess_reset(const char *address);
int web_auth_guesses_clear(void);
int web_set_localhost_admin(int on);
// The 401 answer with its login page ("needauth.htm" when present), in one write. 1 when it went.
int web_auth_page(web_context *w, const char *program, int quiet);
// The clock of the guess table in seconds; NULL gives back the system clock. For tests.
int web_auth_clock_set(long long (*now)(void));
