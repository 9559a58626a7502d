// kembly's entry: the mode is the name it was started under ("tarnil", "upload" or the load test).
#include <string.h>

#include "runtime/dmalloc.h"
#include "tools/kembly/kembly.h"

int main(int argc, char **argv) {
  // A client program: the plain heap of the shared runtime.
  dmalloc_set_mode(DMALLOC_MODE_PASSTHROUGH);
  const char *name = argc > 0 && argv[0] ? argv[0] : "kembly";
  const char *slash = strrchr(name, '/');
  if (slash) name = slash + 1;
  if (strstr(name, "tarnil")) return kembly_tarnil_main(argc, argv);
  if (strstr(name, "upload")) return kembly_upload_main(argc, argv);
  return kembly_main(argc, argv);
}
