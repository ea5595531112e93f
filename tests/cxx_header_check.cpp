// The C++ header compiles alone as C++20 with -fno-exceptions -Wpedantic -Werror.
#include "lanprobe.hpp"

int lanprobe_cxx_header_check() { return lanprobe::Record().packet_type() == 0 ? 0 : 1; }
