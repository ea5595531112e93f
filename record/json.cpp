// The JSON form of a host record: writer and reader, with no JSON library.
//
// The reader parses the whole text first (syntax, duplicate keys) into a
// flat list of nodes, then takes the members in key order, so that a text
// gets the same verdict whatever its key order. Messages name the member
// and say why, in one line.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "lanprobe.h"
#include "lprb_text.h"
#include "members_internal.h"

namespace {

using lprb::rec::Member;

constexpr size_t kMaxJson = 1 << 20;
constexpr size_t kMaxDepth = 512;

// ---------------------------------------------------------------------------
// Writing
// ---------------------------------------------------------------------------

// Appends to a caller's buffer, counting what does not fit.
class Out {
public:
    Out(char *buf, size_t cap) : buf_(buf), cap_(cap) {}
    void Put(char c) {
        if (len_ + 1 < cap_) buf_[len_] = c;
        ++len_;
    }
    void Put(std::string_view s) {
        for (char c : s) Put(c);
    }
    void Printf(const char *fmt, ...) __attribute__((format(printf, 2, 3))) {
        char tmp[32];
        va_list ap;
        va_start(ap, fmt);
        const int n = std::vsnprintf(tmp, sizeof tmp, fmt, ap);
        va_end(ap);
        if (n > 0)
            Put(std::string_view(tmp, std::min<size_t>(static_cast<size_t>(n), sizeof tmp - 1)));
    }
    size_t Finish() {
        if (cap_ > 0) buf_[std::min(len_, cap_ - 1)] = '\0';
        return len_;
    }

private:
    char *buf_;
    size_t cap_;
    size_t len_ = 0;
};

using lprb::text::IsUtf8;
using lprb::text::Utf8At;

void PutCodePoint(Out &o, uint32_t cp, std::string_view utf8) {
    lprb::text::PutCodePoint(cp, utf8, [&o](std::string_view piece) { o.Put(piece); });
}

// A text as JSON: a string when it is valid UTF-8, else {"bytes": S}.
void PutText(Out &o, std::string_view text) {
    if (IsUtf8(text)) {
        o.Put('"');
        for (size_t i = 0; i < text.size();) {
            const lprb::text::Utf8Step step = Utf8At(text, i);
            PutCodePoint(o, step.cp, text.substr(i, step.length));
            i += step.length;
        }
        o.Put('"');
        return;
    }
    o.Put("{\"bytes\":\"");
    for (char c : text) {
        const auto b = static_cast<unsigned char>(c);
        char utf8[2] = {c, 0};
        size_t n = 1;
        if (b >= 0x80) {
            utf8[0] = static_cast<char>(0xc0 | (b >> 6));
            utf8[1] = static_cast<char>(0x80 | (b & 0x3f));
            n = 2;
        }
        PutCodePoint(o, b, std::string_view(utf8, n));
    }
    o.Put("\"}");
}

const char *Base(const LPRB_NASINFO &rec, const LPRB_MEMBER &m) {
    return reinterpret_cast<const char *>(&rec) + m.ulOffset;
}

std::string_view TextView(const char *p, size_t cap) { return {p, strnlen(p, cap)}; }

uint32_t ArrayCount(const LPRB_NASINFO &rec) {
    return std::min<uint32_t>(rec.ulArrayCount, LPRB_ARRAY_ELEMS);
}

std::string_view ArrayElem(const LPRB_NASINFO &rec, const LPRB_MEMBER &m, uint32_t i) {
    return TextView(Base(rec, m) + i * LPRB_ARRAY_ELEM_SIZE, LPRB_ARRAY_ELEM_SIZE);
}

// Counted elements up to the last non-empty one.
uint32_t ArrayShown(const LPRB_NASINFO &rec, const LPRB_MEMBER &m) {
    uint32_t n = ArrayCount(rec);
    while (n > 0 && ArrayElem(rec, m, n - 1).empty()) --n;
    return n;
}

bool ServiceBit(const uint64_t *words, uint32_t id) {
    return ((words[id / 64] >> (id % 64)) & 1u) != 0;
}

bool Empty(const LPRB_NASINFO &rec, const LPRB_MEMBER &m) {
    const char *p = Base(rec, m);
    switch (m.ulKind) {
        case LPRB_MEMBER_TEXT:
            return p[0] == '\0';
        case LPRB_MEMBER_U32: {
            uint32_t v;
            std::memcpy(&v, p, sizeof v);
            return v == 0;
        }
        case LPRB_MEMBER_U64: {
            uint64_t v;
            std::memcpy(&v, p, sizeof v);
            return v == 0;
        }
        case LPRB_MEMBER_SERVICES: {
            uint64_t w[2];
            std::memcpy(w, p, sizeof w);
            return w[0] == 0 && w[1] == 0;
        }
        case LPRB_MEMBER_ARRAY:
            return ArrayShown(rec, m) == 0;
        default:
            return true;
    }
}

void PutMember(Out &o, const LPRB_NASINFO &rec, const LPRB_MEMBER &m) {
    const char *p = Base(rec, m);
    switch (m.ulKind) {
        case LPRB_MEMBER_TEXT:
            PutText(o, TextView(p, m.ulSize));
            return;
        case LPRB_MEMBER_U32: {
            uint32_t v;
            std::memcpy(&v, p, sizeof v);
            // A count above 32 counts all 32 elements: shown as 32.
            if (m.ulOffset == offsetof(LPRB_NASINFO, ulArrayCount))
                v = std::min<uint32_t>(v, LPRB_ARRAY_ELEMS);
            o.Printf("%u", v);
            return;
        }
        case LPRB_MEMBER_U64: {
            uint64_t v;
            std::memcpy(&v, p, sizeof v);
            o.Printf("%llu", static_cast<unsigned long long>(v));
            return;
        }
        case LPRB_MEMBER_SERVICES: {
            uint64_t w[2];
            std::memcpy(w, p, sizeof w);
            o.Put('[');
            bool first = true;
            for (uint32_t id = 0; id < LPRB_SERVICE_MAX; ++id) {
                if (!ServiceBit(w, id)) continue;
                if (!first) o.Put(',');
                first = false;
                o.Printf("%u", id);
            }
            o.Put(']');
            return;
        }
        case LPRB_MEMBER_ARRAY: {
            const uint32_t n = ArrayShown(rec, m);
            o.Put('[');
            for (uint32_t i = 0; i < n; ++i) {
                if (i != 0) o.Put(',');
                PutText(o, ArrayElem(rec, m, i));
            }
            o.Put(']');
            return;
        }
        default:
            return;
    }
}

// ---------------------------------------------------------------------------
// Reading: the syntax
// ---------------------------------------------------------------------------

enum class Type : uint8_t { kNull, kBool, kInt, kUint, kFloat, kString, kArray, kObject };

const char *TypeName(Type t) {
    switch (t) {
        case Type::kNull:
            return "null";
        case Type::kBool:
            return "boolean";
        case Type::kInt:
        case Type::kUint:
        case Type::kFloat:
            return "number";
        case Type::kString:
            return "string";
        case Type::kArray:
            return "array";
        case Type::kObject:
            return "object";
    }
    return "?";
}

// One value. Containers list their children as the nodes that follow,
// `count` of them at the first level, `end` the index after the last node
// of the container. An object's children are key/value pairs: the key a
// string node, then the value.
struct Node {
    Type type;
    uint32_t count = 0;
    size_t end = 0;
    size_t strBegin = 0;  // string: its decoded bytes in Parser::strings_
    size_t strLen = 0;
    uint64_t u = 0;
    int64_t i = 0;
};

class Parser {
public:
    // Decoded strings are never longer than their text: reserved once, so
    // that views into them stay valid.
    explicit Parser(std::string_view text) : t_(text) { strings_.reserve(text.size()); }

    // True when the text is one JSON value; else *errByte / *outOfRange.
    bool Parse() {
        if (t_.substr(0, 3) == "\xEF\xBB\xBF") p_ = 3;
        if (!Value(0)) return false;
        Ws();
        // A NUL ends the text, as for the JSON readers the tools used.
        if (p_ != t_.size() && t_[p_] != '\0') return Fail(Probe());
        return true;
    }

    size_t errByte = 0;
    bool outOfRange = false;
    const char *dupKey = nullptr;  // a key given twice in one object
    size_t dupLen = 0;

    std::vector<Node> nodes;
    std::string_view Str(const Node &n) const { return {strings_.data() + n.strBegin, n.strLen}; }
    // The node after node i and all it holds.
    size_t Next(size_t i) const {
        const Node &n = nodes[i];
        return n.type == Type::kArray || n.type == Type::kObject ? n.end : i + 1;
    }

private:
    bool Fail(size_t byte) {
        errByte = byte;
        return false;
    }

    // Where a token that is not expected here ends (1-based; where it
    // breaks when it is not a token at all): the byte an error names.
    size_t Probe() {
        const size_t save = p_;
        const size_t strings = strings_.size();
        const size_t nNodes = nodes.size();
        const char c = t_[p_];
        size_t byte = p_ + 1;
        bool ok = true;
        if (c == '"') {
            Node n{Type::kString};
            ok = String(&n);
        } else if (c == '-' || (c >= '0' && c <= '9')) {
            ok = Number();
        } else if (c == 't') {
            ok = Literal("true");
        } else if (c == 'f') {
            ok = Literal("false");
        } else if (c == 'n') {
            ok = Literal("null");
        } else {
            ok = false;
            errByte = p_ + 1;
        }
        if (c == '"' || c == '-' || (c >= '0' && c <= '9') || c == 't' || c == 'f' || c == 'n')
            byte = ok ? p_ : errByte;
        else
            byte = errByte;
        outOfRange = false;
        p_ = save;
        strings_.resize(strings);
        nodes.resize(nNodes);
        return byte;
    }
    void Ws() {
        while (p_ < t_.size() &&
               (t_[p_] == ' ' || t_[p_] == '\t' || t_[p_] == '\n' || t_[p_] == '\r'))
            ++p_;
    }
    bool Literal(std::string_view word) {
        for (char c : word) {
            if (p_ >= t_.size()) return Fail(t_.size() + 1);
            if (t_[p_] != c) return Fail(p_ + 1);
            ++p_;
        }
        return true;
    }

    bool Value(size_t depth) {
        if (depth > kMaxDepth) return Fail(p_ + 1);
        Ws();
        if (p_ >= t_.size()) return Fail(t_.size() + 1);
        const char c = t_[p_];
        switch (c) {
            case '{':
                return Object(depth);
            case '[':
                return Array(depth);
            case '"': {
                Node n{Type::kString};
                if (!String(&n)) return false;
                nodes.push_back(n);
                return true;
            }
            case 't':
                nodes.push_back(Node{Type::kBool});
                return Literal("true");
            case 'f':
                nodes.push_back(Node{Type::kBool});
                return Literal("false");
            case 'n':
                nodes.push_back(Node{Type::kNull});
                return Literal("null");
            default:
                if (c == '-' || (c >= '0' && c <= '9')) return Number();
                return Fail(p_ + 1);
        }
    }

    // After a member or element: ',' asks for another (kMore), the closing
    // character ends the container (kDone), anything else is refused.
    enum class After { kMore, kDone, kFail };
    After AfterItem(char close, size_t self) {
        Ws();
        if (p_ >= t_.size()) {
            (void)Fail(t_.size() + 1);
            return After::kFail;
        }
        if (t_[p_] == ',') {
            ++p_;
            return After::kMore;
        }
        if (t_[p_] == close) {
            ++p_;
            nodes[self].end = nodes.size();
            return After::kDone;
        }
        (void)Fail(Probe());
        return After::kFail;
    }

    bool Object(size_t depth) {
        const size_t self = nodes.size();
        nodes.push_back(Node{Type::kObject});
        ++p_;  // '{'
        std::unordered_set<std::string_view> keys;
        Ws();
        if (p_ < t_.size() && t_[p_] == '}') {
            ++p_;
            nodes[self].end = nodes.size();
            return true;
        }
        while (true) {
            Ws();
            if (p_ >= t_.size()) return Fail(t_.size() + 1);
            if (t_[p_] != '"') return Fail(Probe());
            Node key{Type::kString};
            if (!String(&key)) return false;
            const std::string_view k = Str(key);
            if (!keys.insert(k).second && dupKey == nullptr) {
                dupKey = strings_.data() + key.strBegin;
                dupLen = key.strLen;
            }
            nodes.push_back(key);
            Ws();
            if (p_ >= t_.size()) return Fail(t_.size() + 1);
            if (t_[p_] != ':') return Fail(Probe());
            ++p_;
            if (!Value(depth + 1)) return false;
            ++nodes[self].count;
            const After after = AfterItem('}', self);
            if (after == After::kMore) continue;
            return after == After::kDone;
        }
    }

    bool Array(size_t depth) {
        const size_t self = nodes.size();
        nodes.push_back(Node{Type::kArray});
        ++p_;  // '['
        Ws();
        if (p_ < t_.size() && t_[p_] == ']') {
            ++p_;
            nodes[self].end = nodes.size();
            return true;
        }
        while (true) {
            if (!Value(depth + 1)) return false;
            ++nodes[self].count;
            const After after = AfterItem(']', self);
            if (after == After::kMore) continue;
            return after == After::kDone;
        }
    }

    bool Hex4(uint32_t *v) {
        *v = 0;
        for (int k = 0; k < 4; ++k) {
            if (p_ >= t_.size()) return Fail(t_.size() + 1);
            const char c = t_[p_];
            uint32_t d;
            if (c >= '0' && c <= '9')
                d = static_cast<uint32_t>(c - '0');
            else if (c >= 'a' && c <= 'f')
                d = static_cast<uint32_t>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                d = static_cast<uint32_t>(c - 'A' + 10);
            else
                return Fail(p_ + 1);
            *v = (*v << 4) | d;
            ++p_;
        }
        return true;
    }

    void PutUtf8(uint32_t cp) {
        if (cp < 0x80) {
            strings_.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            strings_.push_back(static_cast<char>(0xc0 | (cp >> 6)));
            strings_.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
        } else if (cp < 0x10000) {
            strings_.push_back(static_cast<char>(0xe0 | (cp >> 12)));
            strings_.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
            strings_.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
        } else {
            strings_.push_back(static_cast<char>(0xf0 | (cp >> 18)));
            strings_.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
            strings_.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
            strings_.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
        }
    }

    bool String(Node *n) {
        ++p_;  // '"'
        n->strBegin = strings_.size();
        while (true) {
            if (p_ >= t_.size()) return Fail(t_.size() + 1);
            const auto c = static_cast<unsigned char>(t_[p_]);
            if (c == '"') {
                ++p_;
                break;
            }
            if (c < 0x20) return Fail(p_ + 1);
            if (c == '\\') {
                ++p_;
                if (p_ >= t_.size()) return Fail(t_.size() + 1);
                const char e = t_[p_++];
                switch (e) {
                    case '"':
                    case '\\':
                    case '/':
                        strings_.push_back(e);
                        break;
                    case 'b':
                        strings_.push_back('\b');
                        break;
                    case 'f':
                        strings_.push_back('\f');
                        break;
                    case 'n':
                        strings_.push_back('\n');
                        break;
                    case 'r':
                        strings_.push_back('\r');
                        break;
                    case 't':
                        strings_.push_back('\t');
                        break;
                    case 'u': {
                        uint32_t cp;
                        if (!Hex4(&cp)) return false;
                        if (cp >= 0xdc00 && cp <= 0xdfff) return Fail(p_);
                        if (cp >= 0xd800 && cp <= 0xdbff) {
                            if (p_ >= t_.size()) return Fail(t_.size() + 1);
                            if (t_[p_] != '\\') return Fail(p_ + 1);
                            if (p_ + 1 >= t_.size()) return Fail(t_.size() + 1);
                            if (t_[p_ + 1] != 'u') return Fail(p_ + 2);
                            p_ += 2;
                            uint32_t lo;
                            if (!Hex4(&lo)) return false;
                            if (lo < 0xdc00 || lo > 0xdfff) return Fail(p_);
                            cp = 0x10000 + ((cp - 0xd800) << 10) + (lo - 0xdc00);
                        }
                        PutUtf8(cp);
                        break;
                    }
                    default:
                        return Fail(p_);
                }
                continue;
            }
            const size_t len = Utf8Len(t_, p_);
            if (len == 0) return false;
            strings_.append(t_.data() + p_, len);
            p_ += len;
        }
        n->strLen = strings_.size() - n->strBegin;
        return true;
    }

    // The length of the UTF-8 sequence at i, or 0 after Fail at the byte
    // that breaks it.
    size_t Utf8Len(std::string_view s, size_t i) {
        const lprb::text::Utf8Step step = Utf8At(s, i);
        if (step.length == 0) Fail(step.bad + 1);
        return step.length;
    }

    bool Digits() {
        const size_t start = p_;
        while (p_ < t_.size() && t_[p_] >= '0' && t_[p_] <= '9') ++p_;
        if (p_ == start) return Fail(p_ < t_.size() ? p_ + 1 : t_.size() + 1);
        return true;
    }

    bool Number() {
        const size_t start = p_;
        bool isFloat = false;
        if (t_[p_] == '-') ++p_;
        if (p_ >= t_.size()) return Fail(t_.size() + 1);
        if (t_[p_] == '0') {
            ++p_;
        } else if (!Digits()) {
            return false;
        }
        if (p_ < t_.size() && t_[p_] == '.') {
            ++p_;
            isFloat = true;
            if (!Digits()) return false;
        }
        if (p_ < t_.size() && (t_[p_] == 'e' || t_[p_] == 'E')) {
            ++p_;
            isFloat = true;
            if (p_ < t_.size() && (t_[p_] == '+' || t_[p_] == '-')) ++p_;
            if (!Digits()) return false;
        }
        const std::string_view lit = t_.substr(start, p_ - start);
        char buf[64];
        Node n{Type::kFloat};
        if (!isFloat && lit.size() < sizeof buf) {
            std::memcpy(buf, lit.data(), lit.size());
            buf[lit.size()] = '\0';
            errno = 0;
            if (lit[0] == '-') {
                const long long v = std::strtoll(buf, nullptr, 10);
                if (errno == 0) {
                    n.type = Type::kInt;
                    n.i = v;
                }
            } else {
                const unsigned long long v = std::strtoull(buf, nullptr, 10);
                if (errno == 0) {
                    n.type = Type::kUint;
                    n.u = v;
                }
            }
        }
        if (n.type == Type::kFloat) {
            // A number too large for a double is refused, as by any JSON reader.
            std::vector<char> copy(lit.begin(), lit.end());
            copy.push_back('\0');
            const double d = std::strtod(copy.data(), nullptr);
            if (!std::isfinite(d)) {
                outOfRange = true;
                return Fail(p_);
            }
        }
        nodes.push_back(n);
        return true;
    }

    std::string_view t_;
    size_t p_ = 0;
    std::string strings_;
};

// ---------------------------------------------------------------------------
// Reading: the record
// ---------------------------------------------------------------------------

class Reader {
public:
    Reader(const Parser &p, LPRB_NASINFO *rec) : p_(p), rec_(rec) {}

    // Empty when the record is taken; else the reason.
    bool Read(size_t root) {
        const Node &top = p_.nodes[root];
        if (top.type != Type::kObject)
            return Why("a host record is a JSON object, not %s", TypeName(top.type));
        // Keys in byte order: the verdict does not depend on the text's order.
        std::vector<std::pair<std::string_view, size_t>> keys;
        for (size_t i = root + 1; i < top.end;) {
            keys.emplace_back(p_.Str(p_.nodes[i]), i + 1);
            i = p_.Next(i + 1);
        }
        std::sort(keys.begin(), keys.end());
        bool haveCount = false;
        uint32_t count = 0;
        uint32_t longest = 0;
        for (const auto &[key, vi] : keys) {
            if (key == "source") continue;  // where a scan heard it: not part of the record
            int32_t idx = -1;
            for (int32_t k = 0; k < LPRB_MEMBER_COUNT; ++k) {
                const LPRB_MEMBER &m = Member(static_cast<size_t>(k));
                if (m.ulKind != LPRB_MEMBER_RESERVED && key == m.szName) idx = k;
            }
            if (idx < 0) return Why("unknown member \"%.*s\"", Len(key), key.data());
            const LPRB_MEMBER &m = Member(static_cast<size_t>(idx));
            const Node &v = p_.nodes[vi];
            char *base = reinterpret_cast<char *>(rec_) + m.ulOffset;
            switch (m.ulKind) {
                case LPRB_MEMBER_TEXT: {
                    size_t len = 0;
                    if (!Text(vi, m.szName, &len)) return false;
                    if (!CheckText(m.szName, base, len, Capacity(m))) return false;
                    break;
                }
                case LPRB_MEMBER_U32: {
                    uint64_t u = 0;
                    if (!Unsigned(m.szName, v, 32, &u)) return false;
                    const auto u32 = static_cast<uint32_t>(u);
                    std::memcpy(base, &u32, sizeof u32);
                    if (m.ulOffset == offsetof(LPRB_NASINFO, ulArrayCount)) {
                        haveCount = true;
                        count = u32;
                    }
                    break;
                }
                case LPRB_MEMBER_U64: {
                    uint64_t u = 0;
                    if (!Unsigned(m.szName, v, 64, &u)) return false;
                    std::memcpy(base, &u, sizeof u);
                    break;
                }
                case LPRB_MEMBER_SERVICES: {
                    if (v.type != Type::kArray)
                        return Why("%s: expected a list of service ids, got %s", m.szName,
                                   TypeName(v.type));
                    uint64_t w[2] = {0, 0};
                    for (size_t e = vi + 1; e < v.end; e = p_.Next(e)) {
                        uint64_t id = 0;
                        if (!Unsigned(m.szName, p_.nodes[e], 32, &id)) return false;
                        if (id >= LPRB_SERVICE_MAX)
                            return Why("%s: service id %llu is not below %d", m.szName,
                                       static_cast<unsigned long long>(id), LPRB_SERVICE_MAX);
                        w[id / 64] |= uint64_t{1} << (id % 64);
                    }
                    std::memcpy(base, w, sizeof w);
                    break;
                }
                case LPRB_MEMBER_ARRAY: {
                    if (v.type != Type::kArray)
                        return Why("%s: expected a list of texts, got %s", m.szName,
                                   TypeName(v.type));
                    if (v.count > LPRB_ARRAY_ELEMS)
                        return Why("%s: %u elements, the array holds at most %d", m.szName, v.count,
                                   LPRB_ARRAY_ELEMS);
                    uint32_t i = 0;
                    for (size_t e = vi + 1; e < v.end; e = p_.Next(e), ++i) {
                        char *elem = base + i * LPRB_ARRAY_ELEM_SIZE;
                        size_t len = 0;
                        char what[48];
                        std::snprintf(what, sizeof what, "%s[%u]", m.szName, i);
                        if (!Text(e, what, &len)) return false;
                        if (!CheckText(m.szName, elem, len, LPRB_ARRAY_ELEM_SIZE - 1)) return false;
                    }
                    longest = std::max(longest, i);
                    break;
                }
                default:
                    break;
            }
        }
        if (!haveCount)
            rec_->ulArrayCount = longest;
        else if (count > LPRB_ARRAY_ELEMS)
            return Why("ulArrayCount is %u, the arrays hold at most %d elements", count,
                       LPRB_ARRAY_ELEMS);
        else if (count < longest)
            return Why("ulArrayCount is %u but an array lists %u elements", count, longest);
        return true;
    }

    char reason[256] = "";

private:
    static int Len(std::string_view s) { return static_cast<int>(std::min<size_t>(s.size(), 200)); }

    bool Why(const char *fmt, ...) __attribute__((format(printf, 2, 3))) {
        va_list ap;
        va_start(ap, fmt);
        std::vsnprintf(reason, sizeof reason, fmt, ap);
        va_end(ap);
        return false;
    }

    static uint32_t Capacity(const LPRB_MEMBER &m) {
        return m.ulPktID == lprb::rec::kLongTextId ? LPRB_LONGTEXT_MAX : m.ulSize - 1;
    }

    // A text value, a string or {"bytes": S}: its length in bytes, kept
    // pending for CheckText to store.
    bool Text(size_t vi, const char *what, size_t *pLen) {
        const Node &v = p_.nodes[vi];
        if (v.type == Type::kString) {
            const std::string_view s = p_.Str(v);
            *pLen = s.size();
            pending_ = s;
            bytes_ = false;
            return true;
        }
        if (v.type == Type::kObject && v.count == 1 && p_.Str(p_.nodes[vi + 1]) == "bytes" &&
            p_.nodes[vi + 2].type == Type::kString) {
            const std::string_view s = p_.Str(p_.nodes[vi + 2]);
            size_t n = 0;
            for (size_t i = 0; i < s.size(); ++i) {
                const auto b = static_cast<unsigned char>(s[i]);
                if (b >= 0x80 && !((b == 0xc2 || b == 0xc3) && i + 1 < s.size()))
                    return Why("%s: \"bytes\" holds only characters U+0000 to U+00FF, one per byte",
                               what);
                if (b >= 0x80) ++i;
                ++n;
            }
            *pLen = n;
            pending_ = s;
            bytes_ = true;
            return true;
        }
        return Why("%s: expected a string or {\"bytes\": string}, got %s", what, TypeName(v.type));
    }

    // Checks the pending text and stores it at out.
    bool CheckText(const char *what, char *out, size_t len, uint32_t cap) {
        bool nul = false;
        for (size_t i = 0; i < pending_.size(); ++i) {
            const auto b = static_cast<unsigned char>(pending_[i]);
            if (b == 0) nul = true;
            if (bytes_ && b >= 0x80) ++i;
        }
        if (nul) return Why("%s: a text may not contain a NUL character", what);
        if (len > cap)
            return Why("%s: text of %zu bytes, the member holds at most %u", what, len, cap);
        size_t n = 0;
        for (size_t i = 0; i < pending_.size(); ++i) {
            const auto b = static_cast<unsigned char>(pending_[i]);
            if (bytes_ && b >= 0x80) {
                out[n++] = static_cast<char>(((b & 0x03) << 6) |
                                             (static_cast<unsigned char>(pending_[++i]) & 0x3f));
            } else {
                out[n++] = static_cast<char>(b);
            }
        }
        return true;
    }

    bool Unsigned(const char *what, const Node &v, int bits, uint64_t *out) {
        const uint64_t max = bits == 64 ? std::numeric_limits<uint64_t>::max()
                                        : std::numeric_limits<uint32_t>::max();
        if (v.type == Type::kUint) {
            if (v.u > max)
                return Why("%s: %llu does not fit %d bits", what,
                           static_cast<unsigned long long>(v.u), bits);
            *out = v.u;
            return true;
        }
        if (v.type == Type::kInt) {
            if (v.i < 0) return Why("%s: %lld is negative", what, static_cast<long long>(v.i));
            *out = static_cast<uint64_t>(v.i);
            return true;
        }
        return Why("%s: expected an integer, got %s", what, TypeName(v.type));
    }

    const Parser &p_;
    LPRB_NASINFO *rec_;
    std::string_view pending_;
    bool bytes_ = false;
};

void CopyReason(char *szReason, size_t cbReason, const char *text) {
    if (szReason == nullptr || cbReason == 0) return;
    std::snprintf(szReason, cbReason, "%s", text);
}

}  // namespace

extern "C" {

LPRB_API int32_t LPRBRecordToJson(const LPRB_NASINFO *pnasInfo, char *szOut, size_t cbOut) {
    if (pnasInfo == nullptr || (szOut == nullptr && cbOut != 0)) return LPRB_E_INVAL;
    Out o(szOut, cbOut);
    o.Put('{');
    bool first = true;
    for (size_t i = 0; i < LPRB_MEMBER_COUNT; ++i) {
        const LPRB_MEMBER &m = Member(i);
        if (m.ulKind == LPRB_MEMBER_RESERVED || Empty(*pnasInfo, m)) continue;
        if (!first) o.Put(',');
        first = false;
        o.Put('"');
        o.Put(m.szName);
        o.Put("\":");
        PutMember(o, *pnasInfo, m);
    }
    o.Put('}');
    return static_cast<int32_t>(o.Finish());
}

LPRB_API int32_t LPRBRecordFromJson(const char *szJson, size_t cbJson, LPRB_NASINFO *pnasInfo,
                                    char *szReason, size_t cbReason) {
    if ((szJson == nullptr && cbJson != 0) || pnasInfo == nullptr) return LPRB_E_INVAL;
    if (cbJson > kMaxJson) {
        CopyReason(szReason, cbReason, "the JSON text is longer than 1 MiB");
        return LPRB_E_JSON;
    }
    Parser p(std::string_view(szJson == nullptr ? "" : szJson, cbJson));
    const bool parsed = p.Parse();
    // A key given twice would keep one of its values silently: refused,
    // named, where it comes before any syntax error.
    if (p.dupKey != nullptr) {
        char text[160];
        std::snprintf(text, sizeof text, "duplicate key \"%.*s\"",
                      static_cast<int>(std::min<size_t>(p.dupLen, 64)), p.dupKey);
        CopyReason(szReason, cbReason, text);
        return LPRB_E_JSON;
    }
    if (!parsed) {
        char text[96];
        if (p.outOfRange)
            std::snprintf(text, sizeof text, "not valid JSON (a number out of range)");
        else
            std::snprintf(text, sizeof text, "not valid JSON (near byte %zu)", p.errByte);
        CopyReason(szReason, cbReason, text);
        return LPRB_E_JSON;
    }
    auto *rec = static_cast<LPRB_NASINFO *>(std::calloc(1, sizeof(LPRB_NASINFO)));
    if (rec == nullptr) return LPRB_E_NOMEM;
    Reader r(p, rec);
    if (!r.Read(0)) {
        CopyReason(szReason, cbReason, r.reason);
        std::free(rec);
        return LPRB_E_JSON;
    }
    std::memcpy(pnasInfo, rec, sizeof *rec);
    std::free(rec);
    return 0;
}

}  // extern "C"
