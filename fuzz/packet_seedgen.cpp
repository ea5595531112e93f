// Writes seed packets for the packet fuzz targets into a directory: the query
// templates and writer outputs of a few typical and edge-case records.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lanprobe.h"

namespace {

// Fills the directory named on the command line with seed files: first the three query templates
// as they stand, then four packets that LPRBPacketWrite makes from one static record. The record
// is changed in place between packets and the id list is restarted each time, so a later packet
// can carry values set for an earlier one. Save counts a file as written only when fwrite took all
// n bytes and fclose succeeded, because buffered data may fail only at the close. One failed seed
// makes the exit code 1 but does not stop the others.
bool Save(const std::string &dir, const char *name, const unsigned char *p, int32_t n) {
    const std::string path = dir + "/" + name;
    FILE *f = std::fopen(path.c_str(), "wbe");
    if (f == nullptr) return false;
    const bool ok = std::fwrite(p, 1, static_cast<size_t>(n), f) == static_cast<size_t>(n);
    return std::fclose(f) == 0 && ok;
}

// Starts with only 16 bytes of malloc memory because the writer may replace the buffer with a
// larger one through realloc. For that reason buf is freed after the call, through the pointer the
// writer left.
bool Write(const std::string &dir, const char *name, const LPRB_SEND &send) {
    unsigned char *buf = static_cast<unsigned char *>(std::malloc(16));
    if (buf == nullptr) return false;
    int32_t cb = 16;
    const int32_t n = LPRBPacketWrite(nullptr, &buf, &cb, &send);
    const bool ok = n > 0 && Save(dir, name, buf, n);
    std::free(buf);
    if (!ok) std::fprintf(stderr, "seed %s failed\n", name);
    return ok;
}

void Text(char *dst, size_t size, const char *text) { std::snprintf(dst, size, "%s", text); }

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    bool ok =
        Save(dir, "template_v11", stLPRBBroadCastV11, static_cast<int32_t>(LPRBBroadCastSizeV11));
    // The &= on bool does not short-circuit: the right side still runs after an earlier failure.
    ok &= Save(dir, "template_zra20", stLPRBBroadCastZRA20,
               static_cast<int32_t>(LPRBBroadCastSizeZRA20));
    ok &= Save(dir, "template_bare", stLPRBBroadCast, static_cast<int32_t>(LPRBBroadCastSize));

    // Static storage starts as all zeros, so members not set below stay empty.
    static LPRB_NASINFO rec;
    rec.ulPktType = 1;
    rec.ulFieldA4 = 0x00020000;
    Text(rec.szMacAddr, sizeof rec.szMacAddr, "02:00:c6:12:00:01");
    Text(rec.szField11, sizeof rec.szField11, "host-eleven");
    Text(rec.szField19, sizeof rec.szField19, "workgroup");
    Text(rec.szField73, sizeof rec.szField73, "model-73");
    Text(rec.szField5C, sizeof rec.szField5C, "abc");
    rec.ulField10 = 0xc6120001;
    rec.ulField12 = 0x0000ffff;
    rec.ulField1B = 0x01020304;
    rec.ullFieldA5 = 0x0102030405060708ull;
    LPRBNasinfoServSuppSet(nullptr, &rec, 9);
    LPRBNasinfoServSuppSet(nullptr, &rec, 127);
    LPRBNasinfoServRunSet(nullptr, &rec, 9);
    rec.ulArrayCount = 4;
    // The counted elements have gaps on purpose: with a count of 4, this array has text at 0 and 2
    // only, and rgszFieldBE only at 3.
    Text(rec.rgszFieldBC[0], 64, "share0");
    Text(rec.rgszFieldBC[2], 64, "share2");
    Text(rec.rgszFieldBD[0], 64, "d0");
    Text(rec.rgszFieldBE[3], 64, "e3");
    Text(rec.rgszFieldBF[1], 64, "f1");
    for (int i = 0; i < 600; ++i) rec.szField1A[i] = static_cast<char>('a' + i % 26);

    LPRB_SEND send{};
    send.pnasInfo = &rec;
    LPRBSendPktIDAdd(nullptr, &send, 0x01, 0xa4, 0x7c, 0x11, 0x19, 0x73, 0x5c, 0x10, 0x12, 0x1b,
                     0x2b, 0xa5, 0);
    LPRBSendPktIDAddServ(nullptr, &send, 1, 1);
    LPRBSendPktIDAdd(nullptr, &send, 0xbb, 0xbc, 0xbd, 0xbe, 0xbf, 0x2a, 0);
    ok &= Write(dir, "announcement", send);

    rec.ulPktType = 3;
    // Restarts the id list; without it the next ids would follow those of the packet before.
    send.nPktID = 0;
    LPRBSendPktIDAdd(nullptr, &send, 0x01, 0xa4, 0x20, 0x21, 0x29, 0x7c, 0);
    ok &= Write(dir, "netsetting", send);

    // A long text that passes 1535 characters once joined.
    std::memset(rec.szField1A, 'L', 1539);
    rec.ulPktType = 1;
    send.nPktID = 0;
    LPRBSendPktIDAdd(nullptr, &send, 0x01, 0xa4, 0x2a, 0);
    ok &= Write(dir, "longtext_over", send);

    // 32 elements of one array in a row, then the same id again.
    rec.ulArrayCount = 32;
    // One-character texts from 'A' (65) up to code 96, replacing "share0" and "share2" from the
    // first packet.
    for (int e = 0; e < 32; ++e) std::snprintf(rec.rgszFieldBC[e], 64, "%c", 'A' + e);
    send.nPktID = 0;
    LPRBSendPktIDAdd(nullptr, &send, 0x01, 0xa4, 0xbc, 0x72, 0xbb, 0);
    ok &= Write(dir, "array_full", send);
    return ok ? 0 : 1;
}
