// Shared by the host list tests: the sandbox with two cards and their far
// ends, a card list the tests script, message matching and hash contents.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "duvo_platform.h"
#include "duvo_platform_test.h"
#include "isolated.h"
#include "lanprobe.h"
#include "sandbox.h"

namespace hostlist_test {

// Card 0 and card 1 of the sandbox, each with a far end that listens.
inline constexpr char kCard0[] = "198.18.10.1";
inline constexpr char kCard1[] = "198.18.11.1";
inline constexpr char kNotLocal[] = "198.18.99.1";  // no card has it: bind fails

inline lprb_test::SandboxSpec TwoCards() {
    lprb_test::SandboxSpec setup;
    auto veth = [](const char *name, const char *address, const char *peerAddress) {
        lprb_test::VethSpec v;
        v.name = name;
        v.peer = std::string(name) + "p";
        v.address = address;
        v.peerAddress = peerAddress;
        return v;
    };
    setup.veths = {veth("lps0", "198.18.10.1/24", "198.18.10.2/24"),
                   veth("lps1", "198.18.11.1/24", "198.18.11.2/24")};
    setup.tmpfs = {"/tmp", "/var/run"};
    return setup;
}

// UDP port 9999 on the far end of each card.
struct FarEnds {
    int card0 = -1;
    int card1 = -1;
};

inline FarEnds ListenOnFarEnds(lprb_test::Sandbox &box) {
    FarEnds far;
    box.InPeer("lps0p", [&] { far.card0 = lprb_test::OpenUdpReceiver(9999); });
    box.InPeer("lps1p", [&] { far.card1 = lprb_test::OpenUdpReceiver(9999); });
    return far;
}

// One card as the scripted platform reports it.
struct ScriptedCard {
    int32_t result = 1;
    std::string text;       // copied to byte 30 of the record
    bool terminate = true;  // false: no NUL inside the record's 42 bytes
};

// The scripted card list: pass p (0, 1, ... counted at index 0) may have its
// own list; calls beyond the list report "no card".
struct CardScript {
    std::vector<std::vector<ScriptedCard>> passes;
    int32_t highestIndex = -1;
    int32_t calls = 0;
    int32_t pass = -1;
};

inline CardScript gScript;

inline int32_t ScriptedSource(int32_t index, int32_t, DUVO_NETCARD *card) {
    ++gScript.calls;
    if (index == 0) ++gScript.pass;
    if (index > gScript.highestIndex) gScript.highestIndex = index;
    if (gScript.passes.empty()) return 0;
    const size_t p = std::min(static_cast<size_t>(gScript.pass), gScript.passes.size() - 1);
    const auto &cards = gScript.passes[p];
    if (static_cast<size_t>(index) >= cards.size()) return 0;
    const ScriptedCard &c = cards[static_cast<size_t>(index)];
    const size_t n = std::min(c.text.size(), sizeof card->szAddr);
    std::memcpy(card->szAddr, c.text.data(), n);
    if (!c.terminate) std::memset(card->szAddr + n, ' ', sizeof card->szAddr - n);
    return c.result;
}

// Installs a script for one pass (or several) for the lifetime of the object.
class Script {
public:
    explicit Script(std::vector<std::vector<ScriptedCard>> passes) {
        gScript = CardScript{};
        gScript.passes = std::move(passes);
        DUVOTestSetCardSource(ScriptedSource);
    }
    ~Script() { DUVOTestSetCardSource(nullptr); }
};

inline ScriptedCard Good(const char *address) { return ScriptedCard{1, address, true}; }
inline ScriptedCard Failing() { return ScriptedCard{-1, "", true}; }

// The decimal number the bind message names for a dotted address.
inline std::string AddressNumber(const char *dotted) {
    return std::to_string(static_cast<unsigned long>(ntohl(inet_addr(dotted))));
}

inline bool Matches(const std::string &text, const std::string &pattern) {
    return std::regex_match(text, std::regex(pattern));
}

inline std::string BindLine(const char *dotted) {
    return "bind\\(sockfd=[0-9]+, brdcast\\.sin_addr\\.s_addr = " + AddressNumber(dotted) +
           "\\) error!! errno=99, err_str=\\[Cannot assign requested address\\]";
}

// Every entry of a string hash, as key to value.
using Entries = std::map<std::string, std::string>;

inline Entries Contents(const DVLIBC_SZHASH *hash) {
    Entries out;
    DVLIBCSzHashForEach(
        hash,
        [](const char *k, const char *v, void *ctx) -> int32_t {
            (*static_cast<Entries *>(ctx))[k] = v;
            return 0;
        },
        &out);
    return out;
}

inline std::string Template() {
    return std::string(reinterpret_cast<const char *>(stLPRBBroadCastZRA20),
                       LPRBBroadCastSizeZRA20);
}

}  // namespace hostlist_test
