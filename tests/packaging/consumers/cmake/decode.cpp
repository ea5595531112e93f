// An outside C++ program built with find_package(lanprobe): decodes the
// library's query template and prints what it carries. It asks for C++17
// only: lanprobe::lanprobe brings the C++20 that lanprobe.hpp needs.
#include <lanprobe.h>

#include <cstdio>
#include <lanprobe.hpp>

int main() {
    LPRB_NASINFO rec{};
    const int32_t end = LPRBPacketRead(nullptr, stLPRBBroadCastV11,
                                       static_cast<int32_t>(LPRBBroadCastSizeV11), &rec);
    if (end <= 0) {
        std::fprintf(stderr, "the template did not decode\n");
        return 1;
    }
    std::printf(
        "lanprobe %s: template V11 decoded: %d bytes of fields, packet type %u, field 0xa4 = "
        "0x%08x\n",
        LANPROBE_VERSION_STRING, static_cast<int>(end), static_cast<unsigned>(rec.ulPktType),
        static_cast<unsigned>(lanprobe::Record(rec).raw().ulFieldA4));
    return 0;
}
