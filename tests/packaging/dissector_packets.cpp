// Writes the packets of the Wireshark dissector check into a folder:
//   NN.bin        each packet's bytes, in capture order
//   capture.pcap  the same packets as IPv4/UDP datagrams to 127.0.0.1
//   ports.txt     each packet's destination port, one a line
//   fields.tsv    the field dictionary: id, kind, width, byte order, member
//
// The packets are the three query templates, a full announcement that
// carries every field of the dictionary (split over several packets, since
// a packet holds at most 64 fields), network-settings packets, and packets
// that exercise the reader's corner cases and refusals. Announcements are
// built with the library's packet writer; the corner cases are spelled out
// byte by byte. Nothing is sent: the capture is written as a file.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "lanprobe.h"
#include "record.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Packet {
    Bytes bytes;
    uint16_t dport;
};

int32_t ToStderr(const char *msg) {
    std::fputs(msg, stderr);
    return 0;
}

LPRB_LOG gLog = {nullptr, {nullptr, ToStderr, nullptr}};

[[noreturn]] void Die(const std::string &why) {
    std::fprintf(stderr, "dissector_packets: %s\n", why.c_str());
    std::exit(1);
}

const LPRB_FIELD_ATTR *Row(uint32_t id) {
    for (const LPRB_FIELD_ATTR &row : grgfieldAttribs)
        if (row.ulPktID == id) return &row;
    return nullptr;
}

unsigned char *MemberOf(LPRB_NASINFO &rec, const LPRB_FIELD_ATTR &row) {
    return reinterpret_cast<unsigned char *>(&rec) + row.ulOffset;
}

void SetText(LPRB_NASINFO &rec, uint32_t id, const std::string &text) {
    const LPRB_FIELD_ATTR *row = Row(id);
    if (row == nullptr || row->ulType != FIELD_STRING || text.size() >= row->ulSize)
        Die("bad text for field " + std::to_string(id));
    unsigned char *m = MemberOf(rec, *row);
    std::memset(m, 0, row->ulSize);
    std::memcpy(m, text.data(), text.size());
}

// The announcing host's record: every member carries a value of its own.
LPRB_NASINFO FullRecord() {
    LPRB_NASINFO rec;
    std::memset(&rec, 0, sizeof rec);
    for (const LPRB_FIELD_ATTR &row : grgfieldAttribs) {
        unsigned char *m = MemberOf(rec, row);
        if (row.ulType == FIELD_STRING) {
            char text[64];
            std::snprintf(text, sizeof text, "t%02x-abcdefghijklmnopqrstuvwxyz",
                          static_cast<unsigned>(row.ulPktID));
            size_t n = std::min<size_t>(std::strlen(text), row.ulSize - 1);
            std::memcpy(m, text, n);
        } else if (row.ulType == FIELD_INTEGER && row.ulSize == 4) {
            uint32_t v = 0x01020300u * (row.ulPktID & 0x7f) + row.ulPktID;
            std::memcpy(m, &v, sizeof v);
        } else if (row.ulType == FIELD_INTEGER && row.ulSize == 8 && row.ulPktID == 0xa5) {
            uint64_t v = 0x0102030405060708ull;
            std::memcpy(m, &v, sizeof v);
        }
    }
    rec.ulPktType = 2;
    rec.ulFieldA4 = 0x00020000;
    SetText(rec, 0x7c, "02:00:5e:10:00:01");
    // The long text: 600 characters, three pieces under 0x2a and 0x72.
    std::string longText;
    while (longText.size() < 600) longText += "long-text-" + std::to_string(longText.size()) + ";";
    longText.resize(600);
    std::memset(rec.szField1A, 0, sizeof rec.szField1A);
    std::memcpy(rec.szField1A, longText.data(), longText.size());
    // Services in both words of both bitmaps.
    for (uint32_t id : {0u, 9u, 63u, 64u, 100u, 127u}) LPRBNasinfoServSuppSet(&gLog, &rec, id);
    for (uint32_t id : {5u, 70u}) LPRBNasinfoServRunSet(&gLog, &rec, id);
    // Arrays: three counted elements, empty ones among them.
    rec.ulArrayCount = 3;
    std::memset(rec.rgszFieldBC, 0, sizeof rec.rgszFieldBC);
    std::memset(rec.rgszFieldBD, 0, sizeof rec.rgszFieldBD);
    std::memset(rec.rgszFieldBE, 0, sizeof rec.rgszFieldBE);
    std::memset(rec.rgszFieldBF, 0, sizeof rec.rgszFieldBF);
    auto elem = [](char(&e)[LPRB_ARRAY_ELEM_SIZE], const char *text) {
        std::snprintf(e, sizeof e, "%s", text);
    };
    elem(rec.rgszFieldBC[0], "bc-0");
    elem(rec.rgszFieldBC[2], "bc-2");
    elem(rec.rgszFieldBD[0], "bd-0");
    elem(rec.rgszFieldBD[1], "bd-1");
    elem(rec.rgszFieldBD[2], "bd-2");
    elem(rec.rgszFieldBE[2], "be-2");
    std::memset(rec.rgszFieldBF[0], 'f', LPRB_ARRAY_ELEM_SIZE - 1);
    elem(rec.rgszFieldBF[1], "bf-1");
    return rec;
}

Bytes Write(LPRB_NASINFO &rec, const std::vector<uint32_t> &ids) {
    LPRB_SEND send;
    std::memset(&send, 0, sizeof send);
    send.pnasInfo = &rec;
    for (uint32_t id : ids) {
        if (send.nPktID >= LPRB_SEND_PKTID_MAX) Die("send list too long");
        send.rgPktID[send.nPktID++] = id;
    }
    int32_t cb = LPRB_PKT_MAX;
    auto *buf = static_cast<unsigned char *>(std::malloc(static_cast<size_t>(cb)));
    if (buf == nullptr) Die("out of memory");
    int32_t n = LPRBPacketWrite(&gLog, &buf, &cb, &send);
    Bytes out;
    if (n > 0) out.assign(buf, buf + n);
    std::free(buf);
    if (n <= 0) Die("the packet writer refused a send list");
    return out;
}

Bytes Header() { return Bytes(stLPRBHeader, stLPRBHeader + LPRBHeaderSize); }

void Add(Bytes &b, std::initializer_list<int> bytes) {
    for (int v : bytes) b.push_back(static_cast<uint8_t>(v));
}
void AddText(Bytes &b, uint8_t id, const std::string &text) {
    b.push_back(id);
    b.push_back(static_cast<uint8_t>(text.size()));
    b.insert(b.end(), text.begin(), text.end());
}
void AddBasic(Bytes &b, uint8_t type) { Add(b, {0x01, 4, type, 0, 0, 0, 0xa4, 4, 0, 0, 2, 0}); }

std::vector<Packet> Packets() {
    std::vector<Packet> out;
    auto templ = [](const unsigned char *p, uint32_t n) { return Bytes(p, p + n); };
    out.push_back({templ(stLPRBBroadCastV11, LPRBBroadCastSizeV11), LPRB_QUERY_PORT});
    out.push_back({templ(stLPRBBroadCastZRA20, LPRBBroadCastSizeZRA20), LPRB_QUERY_PORT});
    out.push_back({templ(stLPRBBroadCast, LPRBBroadCastSize), LPRB_QUERY_PORT});

    // The full announcement: every id of the dictionary that has a member,
    // in three packets by id range, each with the two required fields and
    // the sender's MAC. 0x1a (the long text as one ordinary field) gets a
    // packet of its own, since the 600-character text travels under 0x2a.
    LPRB_NASINFO rec = FullRecord();
    const uint32_t ranges[][2] = {{0x02, 0x3f}, {0x40, 0x7f}, {0x80, 0xff}};
    for (const auto &r : ranges) {
        std::vector<uint32_t> ids = {0x01, 0xa4, 0x7c};
        for (const LPRB_FIELD_ATTR &row : grgfieldAttribs) {
            uint32_t id = row.ulPktID;
            if (id < r[0] || id > r[1] || row.ulType == FIELD_NONE) continue;
            if (id == 0x01 || id == 0xa4 || id == 0x7c || id == 0x1a) continue;
            ids.push_back(id);
        }
        out.push_back({Write(rec, ids), LPRB_CLIENT_PORT});
    }
    {
        LPRB_NASINFO r1a = rec;
        std::string t(255, 'x');
        std::memset(r1a.szField1A, 0, sizeof r1a.szField1A);
        std::memcpy(r1a.szField1A, t.data(), t.size());
        out.push_back({Write(r1a, {0x01, 0xa4, 0x1a}), LPRB_CLIENT_PORT});
    }
    // Network-settings packets (type 3): complete, and without 0x29.
    {
        LPRB_NASINFO r3 = rec;
        r3.ulPktType = 3;
        out.push_back({Write(r3, {0x01, 0xa4, 0x20, 0x21, 0x29, 0x7c}), LPRB_CLIENT_PORT});
        out.push_back({Write(r3, {0x01, 0xa4, 0x20, 0x21, 0x7c}), LPRB_CLIENT_PORT});
    }
    // A settings request (nonce and tag after the dictionary's fields) and
    // a host's reply to one: fields 0xf0-0xf2 are skipped by the reader.
    {
        LPRB_NASINFO r3 = rec;
        r3.ulPktType = 3;
        Bytes b = Write(r3, {0x01, 0xa4, 0x20, 0x21, 0x29, 0x37, 0x7c});
        Add(b, {LPRB_SETTINGS_NONCE_ID, LPRB_NONCE_SIZE});
        for (int i = 0; i < LPRB_NONCE_SIZE; ++i) b.push_back(static_cast<uint8_t>(0x40 + i));
        Add(b, {LPRB_SETTINGS_TAG_ID, LPRB_TAG_SIZE});
        for (int i = 0; i < LPRB_TAG_SIZE; ++i) b.push_back(0xab);
        out.push_back({b, LPRB_QUERY_PORT});
        Bytes reply = Write(rec, {0x01, 0xa4, 0x11, 0x19, 0x7c});
        const std::string why = "settings program exited with status 3";
        reply.push_back(LPRB_SETTINGS_REPLY_ID);
        reply.push_back(static_cast<uint8_t>(1 + LPRB_NONCE_SIZE + why.size()));
        reply.push_back(LPRB_SETTINGS_REFUSED);
        for (int i = 0; i < LPRB_NONCE_SIZE; ++i) reply.push_back(static_cast<uint8_t>(0x40 + i));
        reply.insert(reply.end(), why.begin(), why.end());
        Add(reply, {LPRB_SETTINGS_TAG_ID, LPRB_TAG_SIZE});
        for (int i = 0; i < LPRB_TAG_SIZE; ++i) reply.push_back(0xcd);
        out.push_back({reply, LPRB_CLIENT_PORT});
    }
    // A long text longer than the reader keeps: the piece that would pass
    // 1535 characters is refused and the walk resumes at its length byte.
    {
        LPRB_NASINFO rl = rec;
        std::memset(rl.szField1A, 'L', sizeof rl.szField1A - 1);
        rl.szField1A[sizeof rl.szField1A - 1] = '\0';
        out.push_back({Write(rl, {0x01, 0xa4, 0x2a}), LPRB_CLIENT_PORT});
    }
    // Corner cases of the field walk, byte by byte.
    {
        Bytes b = Header();
        AddBasic(b, 2);
        AddText(b, 0x02, "abc");  // id not in the dictionary: skipped
        AddText(b, 0x4b, "z");    // ids without a member: skipped
        AddText(b, 0x4c, "");
        Add(b, {0x11, 5, 'a', 'b', 0, 'c', 'd'});  // NUL inside a text: "ab"
        AddText(b, 0x72, "xyz");                   // a piece with no 0x2a before it
        AddText(b, 0xbc, "p0");                    // 0xbc, 0x10, 0xbc: both element 0
        Add(b, {0x10, 4, 7, 0, 0, 0});
        AddText(b, 0xbc, "p1");
        AddText(b, 0xbd, "q0");  // 0xbd, 0x02, 0xbd: elements 0 and 1
        AddText(b, 0x02, "");
        AddText(b, 0xbd, "q1");
        Add(b, {0xbb, 4, 2, 0, 0, 0});  // two counted elements
        Add(b, {0x12, 0});              // empty integer: member unchanged
        AddText(b, 0x73, "c73");        // szFieldC0 falls back to it
        AddText(b, 0x5c, "abcd");       // 4 characters for a 4-byte member
        Add(b, {0x54, 2, 5, 6});        // integer of the wrong width
        out.push_back({b, LPRB_CLIENT_PORT});
    }
    {
        Bytes b = Header();
        AddBasic(b, 2);
        AddText(b, 0x19, "host");
        b.push_back(0x77);  // an id byte with no length byte after it
        out.push_back({b, LPRB_CLIENT_PORT});
    }
    {
        Bytes b = Header();
        AddBasic(b, 2);
        Add(b, {0x31, 40, 'a', 'b'});  // a text that runs past the end
        out.push_back({b, LPRB_CLIENT_PORT});
    }
    // 64 fields are accepted, 65 are not.
    for (int n : {64, 65}) {
        Bytes b = Header();
        AddBasic(b, 2);
        for (int i = 2; i < n; ++i)
            AddText(b, 0x77, std::string(1, static_cast<char>('a' + i % 26)));
        out.push_back({b, LPRB_CLIENT_PORT});
    }
    // Refused: only one of the two required fields; a foreign header.
    {
        Bytes b = Header();
        Add(b, {0x01, 4, 2, 0, 0, 0});
        AddText(b, 0x11, "lonely");
        out.push_back({b, LPRB_CLIENT_PORT});
    }
    {
        Bytes b = Header();
        b[7] = 'X';
        AddBasic(b, 1);
        out.push_back({b, LPRB_QUERY_PORT});
    }
    return out;
}

// ---- Files.

struct File {
    FILE *f = nullptr;
    explicit File(const std::string &path) : f(std::fopen(path.c_str(), "wbe")) {
        if (f == nullptr) Die("cannot write " + path);
    }
    ~File() {
        if (f != nullptr) std::fclose(f);
    }
    File(const File &) = delete;
    File &operator=(const File &) = delete;
    void Put(const void *p, size_t n) {
        if (n != 0 && std::fwrite(p, 1, n, f) != n) Die("write failed");
    }
    void Close() {
        if (std::fclose(f) != 0) Die("write failed");
        f = nullptr;
    }
};

void PutLE32(Bytes &b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void PutBE16(Bytes &b, uint32_t v) {
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
}

// One IPv4/UDP datagram from 127.0.0.1:1234 to 127.0.0.1:dport.
Bytes Datagram(const Bytes &payload, uint16_t dport) {
    Bytes ip;
    const uint32_t total = 20 + 8 + static_cast<uint32_t>(payload.size());
    Add(ip, {0x45, 0});
    PutBE16(ip, total);
    Add(ip, {0, 1, 0, 0, 64, 17, 0, 0, 127, 0, 0, 1, 127, 0, 0, 1});
    uint32_t sum = 0;
    for (size_t i = 0; i < 20; i += 2) sum += (static_cast<uint32_t>(ip[i]) << 8) | ip[i + 1];
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    ip[10] = static_cast<uint8_t>(~sum >> 8);
    ip[11] = static_cast<uint8_t>(~sum);
    PutBE16(ip, LPRB_CLIENT_PORT);
    PutBE16(ip, dport);
    PutBE16(ip, 8 + static_cast<uint32_t>(payload.size()));
    PutBE16(ip, 0);  // no UDP checksum
    ip.insert(ip.end(), payload.begin(), payload.end());
    return ip;
}

void WritePcap(const std::string &path, const std::vector<Packet> &packets) {
    Bytes out;
    PutLE32(out, 0xa1b2c3d4);  // pcap, microseconds
    out.push_back(2);
    out.push_back(0);
    out.push_back(4);
    out.push_back(0);
    PutLE32(out, 0);
    PutLE32(out, 0);
    PutLE32(out, 65535);
    PutLE32(out, 101);  // LINKTYPE_RAW: IPv4 without a link header
    uint32_t t = 1767225600;
    for (const Packet &p : packets) {
        Bytes d = Datagram(p.bytes, p.dport);
        PutLE32(out, t++);
        PutLE32(out, 0);
        PutLE32(out, static_cast<uint32_t>(d.size()));
        PutLE32(out, static_cast<uint32_t>(d.size()));
        out.insert(out.end(), d.begin(), d.end());
    }
    File f(path);
    f.Put(out.data(), out.size());
    f.Close();
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: dissector_packets OUTPUT_DIR\n");
        return 2;
    }
    const std::string dir = argv[1];
    const std::vector<Packet> packets = Packets();
    for (size_t i = 0; i < packets.size(); ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "/%02zu.bin", i + 1);
        File f(dir + name);
        f.Put(packets[i].bytes.data(), packets[i].bytes.size());
        f.Close();
    }
    WritePcap(dir + "/capture.pcap", packets);
    {
        File ports(dir + "/ports.txt");
        for (const Packet &p : packets) {
            char line[16];
            int n = std::snprintf(line, sizeof line, "%u\n", static_cast<unsigned>(p.dport));
            ports.Put(line, static_cast<size_t>(n));
        }
        ports.Close();
    }

    File tsv(dir + "/fields.tsv");
    for (const LPRB_FIELD_ATTR &row : grgfieldAttribs) {
        const lprb_tools::Member *m = lprb_tools::MemberOfField(row.ulPktID);
        std::string member = m != nullptr ? std::string(m->name) : "-";
        char line[128];
        int n = std::snprintf(line, sizeof line, "%u\t%u\t%u\t%u\t%s\n",
                              static_cast<unsigned>(row.ulPktID), static_cast<unsigned>(row.ulType),
                              static_cast<unsigned>(row.ulSize),
                              static_cast<unsigned>(row.ulEndian), member.c_str());
        if (n < 0 || static_cast<size_t>(n) >= sizeof line) Die("member name too long");
        tsv.Put(line, static_cast<size_t>(n));
    }
    tsv.Close();
    std::printf("%zu packets\n", packets.size());
    return 0;
}
