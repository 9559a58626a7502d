// Runs a fuzz target once on every file of the folders (or files) named on the command line, in
// name order, so that the test suite replays the seed corpus and every crash input kept there.
// Exit 0 when all ran; a fault in the target ends the run through the sanitizers.
#include <dirent.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/support/zn_test.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int *argc, char ***argv);

namespace {

void collect(const std::string &path, std::vector<std::string> *files) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return;
  if (!S_ISDIR(st.st_mode)) {
    files->push_back(path);
    return;
  }
  DIR *d = opendir(path.c_str());
  if (!d) return;
  std::vector<std::string> names;
  while (dirent *e = readdir(d))
    if (e->d_name[0] != '.') names.push_back(e->d_name);
  closedir(d);
  std::sort(names.begin(), names.end());
  for (const std::string &n : names) collect(path + "/" + n, files);
}

}  // namespace

int main(int argc, char **argv) {
  if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);
  std::vector<std::string> files;
  for (int i = 1; i < argc; i++) collect(argv[i], &files);
  if (files.empty()) {
    fprintf(stderr, "replay: no inputs found\n");
    return 1;
  }
  // All read first: a target may change the working folder (into its temporary home).
  std::vector<std::string> inputs;
  for (const std::string &f : files) inputs.push_back(zn_test::read_file(f));
  for (const std::string &data : inputs) LLVMFuzzerTestOneInput((const uint8_t *)data.data(), data.size());
  printf("replay: %zu inputs ran\n", files.size());
  return 0;
}
