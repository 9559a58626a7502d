// The ini reader: the input is the whole settings file, read and applied as a start or a reload
// does, then printed back as a save would write it.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <string>

#include "tests/fuzz/fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  zn_fuzz::setup();
  std::string ini = zn_fuzz::home().file("zarvonews.ini");
  zn_test::write_file(ini, std::string((const char *)data, size));
  if (nini_apply() == 1) {
    FILE *out = fopen("/dev/null", "w");
    VINI_LOCK();
    for (vini_table *t = vini_global(); t; t = vini_domain_next(t)) {
      vini_print_table(out, t);
      for (vini_table *c = vini_class_first(t); c; c = vini_class_next(c)) vini_print_class(out, c);
    }
    vini_unlock();
    fclose(out);
  }
  return 0;
}
