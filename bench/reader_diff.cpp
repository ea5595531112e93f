// reader_diff OLD.so NEW.so [FILE|DIR ...]: decodes the same datagrams with
// two builds of the library and fails on the first difference in what
// LPRBPacketRead gives: its result, every byte of the record (which starts
// filled with junk, so a byte left uncleared shows), and the log lines of both
// levels with their "source:line " prefix left out (line numbers move when the
// source is edited; the texts may not).
//
// The datagrams are the files given (directories are read whole, such as the
// fuzz corpora), each of them also cut short and mutated, and random packets
// built from the dictionary: fields of every kind with right and wrong
// lengths, array runs, long-text pieces, unknown ids, embedded NULs and
// truncated tails. Each build is loaded in its own link-map namespace, so the
// two never share a symbol.
#include <dlfcn.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "lanprobe.h"

namespace {

using Bytes = std::vector<unsigned char>;

// What one decoding gave.
struct Outcome {
    int32_t result = 0;
    Bytes record;
    std::string log;
};

// The log lines of the decoding in progress. Each build gets its own sinks;
// only one decodes at a time.
std::string *g_lines = nullptr;

std::string WithoutPrefix(const char *msg) {
    // "source:line text": keep the text.
    const char *colon = std::strchr(msg, ':');
    if (colon == nullptr) return msg;
    const char *p = colon + 1;
    while (*p >= '0' && *p <= '9') ++p;
    if (*p == ' ') ++p;
    return std::string(msg, colon) + ": " + p;
}

int32_t SinkErr(const char *msg) {
    *g_lines += "E " + WithoutPrefix(msg);
    return 0;
}
int32_t SinkDbg(const char *msg) {
    *g_lines += "D " + WithoutPrefix(msg);
    return 0;
}

[[noreturn]] void Fail(const std::string &what) {
    std::fprintf(stderr, "reader_diff: %s\n", what.c_str());
    std::exit(2);
}

struct Build {
    using Read = int32_t (*)(const LPRB_LOG *, const unsigned char *, int32_t, LPRB_NASINFO *);
    using Set = int32_t (*)(LPRB_LOG *, int32_t, LPRB_PFN_LOG);
    Read read = nullptr;
    LPRB_LOG log{};

    explicit Build(const char *path) {
        void *h = dlmopen(LM_ID_NEWLM, path, RTLD_NOW | RTLD_LOCAL);
        if (h == nullptr) Fail(dlerror());
        read = reinterpret_cast<Read>(dlsym(h, "LPRBPacketRead"));
        auto set = reinterpret_cast<Set>(dlsym(h, "LPRBLogFuncSet"));
        if (read == nullptr || set == nullptr) Fail(std::string(path) + " lacks the reader");
        set(&log, LPRB_LOG_ERR, SinkErr);
        set(&log, LPRB_LOG_DEBUG, SinkDbg);
    }

    Outcome Decode(const Bytes &pkt, unsigned char junk) {
        Outcome o;
        o.record.assign(sizeof(LPRB_NASINFO), junk);
        g_lines = &o.log;
        // The datagram sits in a buffer of its own size, so that an
        // over-read shows under the sanitizers.
        auto *copy = static_cast<unsigned char *>(std::malloc(pkt.empty() ? 1 : pkt.size()));
        if (!pkt.empty()) std::memcpy(copy, pkt.data(), pkt.size());
        o.result = read(&log, copy, static_cast<int32_t>(pkt.size()),
                        reinterpret_cast<LPRB_NASINFO *>(o.record.data()));
        std::free(copy);
        g_lines = nullptr;
        return o;
    }
};

// The file, or every file below the directory, in name order.
void ReadFiles(const std::filesystem::path &path, std::vector<Bytes> *out) {
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) {
        std::vector<std::filesystem::path> names;
        for (const auto &e : std::filesystem::directory_iterator(path, ec))
            if (e.path().filename().string()[0] != '.') names.push_back(e.path());
        if (ec) Fail(path.string() + ": " + ec.message());
        std::sort(names.begin(), names.end());
        for (const auto &n : names) ReadFiles(n, out);
        return;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) Fail(path.string() + ": " + std::strerror(errno));
    out->emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad()) Fail(path.string() + ": read error");
}

// A random packet: the header, then fields drawn from the dictionary (and
// outside it), with lengths that mostly fit.
Bytes RandomPacket(std::mt19937 &rng) {
    Bytes p(stLPRBHeader, stLPRBHeader + LPRBHeaderSize);
    auto pick = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
    const uint32_t nFields = pick(70);
    uint32_t lastArray = 0;
    for (uint32_t f = 0; f < nFields; ++f) {
        uint32_t id;
        const uint32_t how = pick(20);
        if (how == 0)
            id = 0x72;
        else if (how == 1)
            id = pick(256);
        else if (how < 5 && lastArray != 0)
            id = lastArray;  // an array run
        else
            id = grgfieldAttribs[pick(sizeof grgfieldAttribs / sizeof grgfieldAttribs[0])].ulPktID;
        const LPRB_FIELD_ATTR *row = nullptr;
        for (const LPRB_FIELD_ATTR &r : grgfieldAttribs)
            if (r.ulPktID == id) row = &r;
        lastArray = row != nullptr && row->ulType == FIELD_ARRAY ? id : lastArray;
        uint32_t len;
        if (row != nullptr && row->ulType == FIELD_INTEGER && pick(8) != 0)
            len = row->ulSize;
        else if (id == 0x72 || (row != nullptr && row->ulSize > 255))
            len = pick(256);
        else if (row != nullptr && row->ulType != FIELD_INTEGER && pick(6) != 0)
            len = pick(row->ulSize + 2);
        else
            len = pick(9) == 0 ? pick(256) : pick(12);
        if (len > 255) len = 255;
        p.push_back(static_cast<unsigned char>(id));
        p.push_back(static_cast<unsigned char>(len));
        for (uint32_t i = 0; i < len; ++i) {
            const uint32_t c = pick(40);
            p.push_back(static_cast<unsigned char>(c == 0 ? 0 : c == 1 ? pick(256) : 'a' + c % 26));
        }
    }
    // The fields required of every packet, mostly.
    if (pick(10) != 0) {
        const unsigned char basic[] = {0x01, 4, 1, 0, 0, 0, 0xa4, 4, 0, 0, 2, 0};
        p.insert(p.begin() + LPRBHeaderSize, basic, basic + sizeof basic);
    }
    if (pick(4) == 0 && p.size() > LPRBHeaderSize)
        p.resize(LPRBHeaderSize + pick(p.size() - LPRBHeaderSize));
    return p;
}

Bytes Mutate(Bytes b, std::mt19937 &rng) {
    if (b.empty()) return b;
    const uint32_t n = 1 + rng() % 4;
    for (uint32_t i = 0; i < n; ++i) {
        const size_t at = rng() % b.size();
        switch (rng() % 3) {
            case 0:
                b[at] = static_cast<unsigned char>(rng());
                break;
            case 1:
                b[at] ^= static_cast<unsigned char>(1u << (rng() % 8));
                break;
            default:
                b.resize(at);
                break;
        }
        if (b.empty()) break;
    }
    return b;
}

std::string Hex(const Bytes &b) {
    std::string s;
    char two[4];
    for (unsigned char c : b) {
        std::snprintf(two, sizeof two, "%02x", c);
        s += two;
    }
    return s;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: reader_diff OLD.so NEW.so [FILE|DIR ...]\n");
        return 2;
    }
    Build before(argv[1]), after(argv[2]);
    std::vector<Bytes> inputs;
    for (int i = 3; i < argc; ++i) ReadFiles(argv[i], &inputs);
    std::mt19937 rng(20261225);
    const size_t nFiles = inputs.size();
    for (size_t i = 0; i < nFiles; ++i) {
        for (size_t cut = 0; cut < inputs[i].size() && cut < 64; cut += 7)
            inputs.push_back(Bytes(inputs[i].begin(), inputs[i].begin() + cut));
        for (int m = 0; m < 50; ++m) inputs.push_back(Mutate(inputs[i], rng));
    }
    for (int r = 0; r < 200000; ++r) inputs.push_back(RandomPacket(rng));

    size_t accepted = 0;
    for (size_t i = 0; i < inputs.size(); ++i) {
        const unsigned char junk = static_cast<unsigned char>(i % 2 == 0 ? 0xa5 : 0x00);
        const Outcome a = before.Decode(inputs[i], junk);
        const Outcome b = after.Decode(inputs[i], junk);
        if (a.result != b.result || a.record != b.record || a.log != b.log) {
            std::fprintf(stderr, "reader_diff: datagram %zu differs: %s\n", i,
                         Hex(inputs[i]).c_str());
            std::fprintf(stderr, "  result %d / %d\n", a.result, b.result);
            for (size_t k = 0; k < a.record.size(); ++k)
                if (a.record[k] != b.record[k]) {
                    std::fprintf(stderr, "  record byte %zu: %02x / %02x\n", k, a.record[k],
                                 b.record[k]);
                    break;
                }
            std::fprintf(stderr, "  log before:\n%s  log after:\n%s", a.log.c_str(), b.log.c_str());
            return 1;
        }
        accepted += a.result > 0;
    }
    std::printf("reader_diff: %zu datagrams (%zu from files), %zu accepted, all identical\n",
                inputs.size(), nFiles, accepted);
    return 0;
}
