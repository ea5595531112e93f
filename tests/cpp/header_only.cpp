// Nothing but the C++ header, for the compile checks of tests/cpp.
#include "lanprobe.hpp"
