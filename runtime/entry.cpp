/*
 * Passes the command line on to news_main and returns status 0 afterwards.
 */
#include "news/news.h"

int main(int argc, char **argv) {
  news_main(argc, argv);
  return 0;
}
