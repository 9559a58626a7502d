// Program entry of zarvonews. There is no service dispatcher on Linux: the server's main routine
// always runs in the foreground, whether systemd or a console started it.
#include "news/news.h"
#include "runtime/svc.h"

int main(int argc, char **argv) {
  svc_set_server(news_main, news_stop);
  if (argc > 1) {
    news_main(argc, argv);
    return 0;
  }
  svc_main(argc, argv);
  svc_stopped();
  return 0;
}
