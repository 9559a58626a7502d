// The scripted authentication helper the pool tests start instead of ombrixauth: /bin/sh reads
// one request a line, writes it to requests.log in its working folder, ends on "exit", and
// answers the rest by the case arms a test gives.
#pragma once

#include <string>

namespace zn_helper {

inline std::string script(const std::string &arms) {
  return "set -f\n"
         "while IFS= read -r line; do\n"
         "  printf '%s\\n' \"$line\" >> requests.log\n"
         "  set -- $line\n"
         "  case \"$1\" in\n"
         "    exit) exit 0 ;;\n" +
         arms +
         "  esac\n"
         "done\n";
}

}  // namespace zn_helper
