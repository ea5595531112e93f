// lanprobe.hpp: the C++20 API of liblanprobe.
//
// A direct, type-safe mapping of the C interface in lanprobe.h, with RAII
// owners for its objects, and a few higher-level pieces beside it. It uses
// the exported C functions only, so it works with any build of the library
// that has the LANPROBE_1.1 names (LANPROBE_1.2 for the browser, the JSON
// form, the plain names and settings).
//
// Usable with -fno-exceptions: nothing here throws. Fallible calls return
// Result<T>, which holds either a value or an Error (a negative LPRB_E_*
// code and its text). std::expected would do the same job, but it is
// C++23 and this header targets C++20; Result offers the subset of its
// interface the API needs (has_value, value, error, operator*, operator->),
// so moving to std::expected later changes few call sites. Memory running
// out inside a standard container ends the program, as it does in any
// -fno-exceptions build; the library's own allocations report LPRB_E_NOMEM.
//
// Pieces:
//  - Record: a value type over LPRB_NASINFO with an accessor per member
//    (texts as std::string_view, integers, services as a ServiceSet,
//    text arrays as a TextArray view);
//  - encode() and decode(): a record to a datagram and back;
//  - Source: where a datagram came from (address, port, interface);
//  - Scanner and Responder: move-only owners of LPRB_RECEIVER and
//    LPRB_RESPONDER with native_handle(), process() and next_timeout() for
//    any event loop; their callbacks are any callable taking
//    (const Record &, const Source &), held without std::function;
//  - scan(): the blocking scan (LPRBScan) for programs without a loop;
//  - Browser: the host table with events (new_host, changed, gone,
//    conflict, all_for_now), snapshots and stats;
//  - Record::to_json()/from_json(), the plain names (name(), address(),
//    model(), firmware()) and Record::host();
//  - settings: Scanner::send_settings() and Responder::on_settings() carry
//    a host's settings and their tags; the tag itself (HMAC-SHA256 under a
//    key) is the caller's, through a callable bool(bytes, tag).
#ifndef LANPROBE_HPP
#define LANPROBE_HPP

#if !defined(__cplusplus) || __cplusplus < 202002L
#error "lanprobe.hpp needs C++20"
#else

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "lanprobe.h"

namespace lanprobe {

// ---------------------------------------------------------------------------
// Results
// ---------------------------------------------------------------------------

// Why a call was refused: a negative LPRB_E_* code and a text for people.
class Error {
public:
    constexpr Error() noexcept = default;
    // The text defaults to the library's text of the code.
    explicit Error(int32_t code, const char *text = nullptr) noexcept
        : code_(code), text_(text != nullptr ? text : LPRBErrorText(code)) {}

    int32_t code() const noexcept { return code_; }
    // Never null; static storage.
    const char *text() const noexcept { return text_; }

    friend bool operator==(const Error &a, const Error &b) noexcept { return a.code_ == b.code_; }
    friend bool operator==(const Error &a, int32_t code) noexcept { return a.code_ == code; }

private:
    int32_t code_ = LPRB_E_INVAL;
    const char *text_ = "";
};

// Either a T or an Error. value() and operator* on an error (or error() on
// a value) are programming errors: they abort, as no exception may carry
// them.
template <class T>
class Result {
public:
    Result(T value) noexcept(std::is_nothrow_move_constructible_v<T>)  // NOLINT: implicit
        : value_(std::move(value)) {}
    Result(Error error) noexcept : error_(error) {}  // NOLINT: implicit

    bool has_value() const noexcept { return value_.has_value(); }
    explicit operator bool() const noexcept { return has_value(); }

    T &value() &noexcept { return Checked(); }
    const T &value() const &noexcept { return const_cast<Result *>(this)->Checked(); }
    T &&value() &&noexcept { return std::move(Checked()); }
    T &operator*() &noexcept { return Checked(); }
    const T &operator*() const &noexcept { return value(); }
    T &&operator*() &&noexcept { return std::move(Checked()); }
    T *operator->() noexcept { return &Checked(); }
    const T *operator->() const noexcept { return &value(); }

    const Error &error() const noexcept {
        if (has_value()) std::abort();
        return error_;
    }

private:
    T &Checked() noexcept {
        if (!value_.has_value()) std::abort();
        return *value_;
    }

    std::optional<T> value_;
    Error error_{};
};

// Success or an Error.
template <>
class Result<void> {
public:
    Result() noexcept = default;
    Result(Error error) noexcept : failed_(true), error_(error) {}  // NOLINT: implicit

    bool has_value() const noexcept { return !failed_; }
    explicit operator bool() const noexcept { return !failed_; }
    const Error &error() const noexcept {
        if (!failed_) std::abort();
        return error_;
    }

private:
    bool failed_ = false;
    Error error_{};
};

namespace detail {

// A C result: a count (>= 0) or a negative code.
inline Result<int32_t> Count(int32_t r) noexcept {
    if (r < 0) return Error(r);
    return r;
}

inline Result<void> Status(int32_t r) noexcept {
    if (r < 0) return Error(r);
    return {};
}

template <size_t N>
std::string_view Text(const char (&member)[N]) noexcept {
    return {member, ::strnlen(member, N)};
}

// Stores text NUL-terminated and NUL-padded; refused (false, nothing
// written) when it does not fit with its NUL or holds a NUL itself.
template <size_t N>
bool SetText(char (&member)[N], std::string_view text) noexcept {
    if (text.size() >= N || text.find('\0') != std::string_view::npos) return false;
    std::memset(member, 0, N);
    std::memcpy(member, text.data(), text.size());
    return true;
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Services and text arrays
// ---------------------------------------------------------------------------

// A set of service ids (0..127) over one of the record's two bitmaps: id n
// is bit n % 64 of word n / 64, the library's own layout.
class ServiceSet {
public:
    static constexpr uint32_t kMax = LPRB_SERVICE_MAX;

    constexpr ServiceSet() noexcept = default;
    constexpr explicit ServiceSet(const uint64_t (&words)[2]) noexcept
        : words_{words[0], words[1]} {}
    constexpr ServiceSet(std::initializer_list<uint32_t> ids) noexcept {
        for (uint32_t id : ids) insert(id);
    }

    constexpr bool contains(uint32_t id) const noexcept {
        return id < kMax && ((words_[id / 64] >> (id % 64)) & 1u) != 0;
    }
    // False (nothing changed) for an id of 128 or more.
    constexpr bool insert(uint32_t id) noexcept {
        if (id >= kMax) return false;
        words_[id / 64] |= uint64_t{1} << (id % 64);
        return true;
    }
    constexpr void erase(uint32_t id) noexcept {
        if (id < kMax) words_[id / 64] &= ~(uint64_t{1} << (id % 64));
    }
    constexpr void clear() noexcept { words_[0] = words_[1] = 0; }
    constexpr bool empty() const noexcept { return words_[0] == 0 && words_[1] == 0; }
    constexpr size_t size() const noexcept {
        size_t n = 0;
        for (uint32_t id = 0; id < kMax; ++id) n += contains(id) ? size_t{1} : size_t{0};
        return n;
    }
    constexpr const std::array<uint64_t, 2> &words() const noexcept { return words_; }

    // The ids in the set, ascending.
    class iterator {
    public:
        using value_type = uint32_t;
        using difference_type = std::ptrdiff_t;
        constexpr iterator() noexcept = default;
        constexpr uint32_t operator*() const noexcept { return id_; }
        constexpr iterator &operator++() noexcept {
            id_ = set_->Next(id_ + 1);
            return *this;
        }
        constexpr iterator operator++(int) noexcept {
            iterator old = *this;
            ++*this;
            return old;
        }
        friend constexpr bool operator==(const iterator &a, const iterator &b) noexcept {
            return a.id_ == b.id_;
        }

    private:
        friend class ServiceSet;
        constexpr iterator(const ServiceSet *set, uint32_t id) noexcept : set_(set), id_(id) {}
        const ServiceSet *set_ = nullptr;
        uint32_t id_ = kMax;
    };
    constexpr iterator begin() const noexcept { return {this, Next(0)}; }
    constexpr iterator end() const noexcept { return {this, kMax}; }

    friend constexpr bool operator==(const ServiceSet &, const ServiceSet &) noexcept = default;

private:
    constexpr uint32_t Next(uint32_t id) const noexcept {
        while (id < kMax && !contains(id)) ++id;
        return id;
    }
    std::array<uint64_t, 2> words_{};
};

// One of the record's four text arrays, as many elements as ulArrayCount
// counts (at most LPRB_ARRAY_ELEMS).
class TextArray {
public:
    using Element = char[LPRB_ARRAY_ELEM_SIZE];

    TextArray(std::span<const Element, LPRB_ARRAY_ELEMS> elems, uint32_t count) noexcept
        : elems_(elems), count_(count < LPRB_ARRAY_ELEMS ? count : LPRB_ARRAY_ELEMS) {}

    size_t size() const noexcept { return count_; }
    bool empty() const noexcept { return count_ == 0; }
    // Element i (i < size()).
    std::string_view operator[](size_t i) const noexcept { return detail::Text(elems_[i]); }
    // Every element, counted or not.
    std::span<const Element, LPRB_ARRAY_ELEMS> raw() const noexcept { return elems_; }

    class iterator {
    public:
        using value_type = std::string_view;
        using difference_type = std::ptrdiff_t;
        iterator() noexcept = default;
        std::string_view operator*() const noexcept { return (*array_)[i_]; }
        iterator &operator++() noexcept {
            ++i_;
            return *this;
        }
        iterator operator++(int) noexcept {
            iterator old = *this;
            ++i_;
            return old;
        }
        friend bool operator==(const iterator &a, const iterator &b) noexcept {
            return a.i_ == b.i_;
        }

    private:
        friend class TextArray;
        iterator(const TextArray *array, size_t i) noexcept : array_(array), i_(i) {}
        const TextArray *array_ = nullptr;
        size_t i_ = 0;
    };
    iterator begin() const noexcept { return {this, 0}; }
    iterator end() const noexcept { return {this, count_}; }

private:
    std::span<const Element, LPRB_ARRAY_ELEMS> elems_;
    size_t count_;
};

// ---------------------------------------------------------------------------
// Record
// ---------------------------------------------------------------------------

// The members of LPRB_NASINFO by kind, in record order (the reserved ones
// aside). Each gets accessors named after the member.
#define LANPROBE_HPP_TEXT_MEMBERS(X)                                                               \
    X(szField11, 0x11)                                                                             \
    X(szField19, 0x19) X(szMacAddr, 0x7c) X(szField1A, 0x2a) X(szField50, 0x50) X(szField51, 0x51) \
        X(szField52, 0x52) X(szField53, 0x53) X(szField56, 0x56) X(szField57, 0x57)                \
            X(szField58, 0x58) X(szField59, 0x59) X(szField5A, 0x5a) X(szField5B, 0x5b)            \
                X(szField5C, 0x5c) X(szField5D, 0x5d) X(szField70, 0x70) X(szField73, 0x73)        \
                    X(szFieldA2, 0xa2) X(szFieldA1, 0xa1) X(szField17, 0x17) X(szField2D, 0x2d)    \
                        X(szField2E, 0x2e) X(szField2F, 0x2f) X(szField2C, 0x2c)                   \
                            X(szField31, 0x31) X(szField32, 0x32) X(szField34, 0x34)               \
                                X(szField35, 0x35) X(szField36, 0x36) X(szField37, 0x37)           \
                                    X(szField39, 0x39) X(szField43, 0x43) X(szField44, 0x44)       \
                                        X(szField45, 0x45) X(szField4A, 0x4a) X(szField77, 0x77)   \
                                            X(szField7E, 0x7e) X(szField78, 0x78)                  \
                                                X(szField7F, 0x7f) X(szFieldC0, 0xc0)
#define LANPROBE_HPP_U32_MEMBERS(X)                                                                \
    X(ulField54, 0x54)                                                                             \
    X(ulField55, 0x55) X(ulField10, 0x10) X(ulField12, 0x12) X(ulField13, 0x13) X(ulField14, 0x14) \
        X(ulField15, 0x15) X(ulField16, 0x16) X(ulField30, 0x30) X(ulField18, 0x18)                \
            X(ulField1B, 0x1b) X(ulField1F, 0x1f) X(ulField1E, 0x1e) X(ulField75, 0x75)            \
                X(ulField76, 0x76) X(ulFieldA7, 0xa7) X(ulField48, 0x48) X(ulField49, 0x49)        \
                    X(ulField7D, 0x7d) X(ulField71, 0x71) X(ulFieldA4, 0xa4) X(ulFieldA0, 0xa0)    \
                        X(ulFieldA3, 0xa3) X(ulPktType, 0x01) X(ulFieldA6, 0xa6)                   \
                            X(ulField33, 0x33) X(ulField38, 0x38) X(ulField40, 0x40)               \
                                X(ulField41, 0x41) X(ulField42, 0x42) X(ulField47, 0x47)           \
                                    X(ulField46, 0x46) X(ulField60, 0x60) X(ulField74, 0x74)       \
                                        X(ulField79, 0x79) X(ulField7A, 0x7a) X(ulField80, 0x80)   \
                                            X(ulField7B, 0x7b) X(ulField4D, 0x4d)                  \
                                                X(ulFieldBA, 0xba) X(ulArrayCount, 0xbb)           \
                                                    X(ulField90, 0x90)
#define LANPROBE_HPP_ARRAY_MEMBERS(X) \
    X(rgszFieldBC, 0xbc) X(rgszFieldBD, 0xbd) X(rgszFieldBE, 0xbe) X(rgszFieldBF, 0xbf)

namespace detail {
#define LANPROBE_HPP_SIZE(m, id) +sizeof(LPRB_NASINFO::m)
// The accessors cover every member: their sizes with the two reserved
// members' add up to the record's (which has no padding).
static_assert(0 LANPROBE_HPP_TEXT_MEMBERS(LANPROBE_HPP_SIZE)
                      LANPROBE_HPP_U32_MEMBERS(LANPROBE_HPP_SIZE)
                          LANPROBE_HPP_ARRAY_MEMBERS(LANPROBE_HPP_SIZE) +
                  sizeof(LPRB_NASINFO::ullFieldA5) + sizeof(LPRB_NASINFO::rgullServSupp) +
                  sizeof(LPRB_NASINFO::rgullServRun) + sizeof(LPRB_NASINFO::rgbReserved) +
                  sizeof(LPRB_NASINFO::ulReserved) ==
              sizeof(LPRB_NASINFO));
#undef LANPROBE_HPP_SIZE
}  // namespace detail

// A host record by value. Accessors are named after the members of
// LPRB_NASINFO: a text member T gives `std::string_view T()` (bounded by the
// member, never past it) and `bool set_T(text)` (false, nothing written,
// when the text does not fit with its NUL); an integer member gives `T()`
// and `set_T(v)`; the text arrays give a TextArray and set_T(i, text); the
// service bitmaps give a ServiceSet each. raw() is the C record.
class Record {
public:
    Record() noexcept : raw_{} {}
    explicit Record(const LPRB_NASINFO &raw) noexcept : raw_(raw) {}

    const LPRB_NASINFO &raw() const noexcept { return raw_; }
    LPRB_NASINFO &raw() noexcept { return raw_; }

#define LANPROBE_HPP_TEXT(m, id)                                         \
    std::string_view m() const noexcept { return detail::Text(raw_.m); } \
    bool set_##m(std::string_view text) noexcept { return detail::SetText(raw_.m, text); }
    LANPROBE_HPP_TEXT_MEMBERS(LANPROBE_HPP_TEXT)
#undef LANPROBE_HPP_TEXT

#define LANPROBE_HPP_U32(m, id)                    \
    uint32_t m() const noexcept { return raw_.m; } \
    void set_##m(uint32_t v) noexcept { raw_.m = v; }
    LANPROBE_HPP_U32_MEMBERS(LANPROBE_HPP_U32)
#undef LANPROBE_HPP_U32

    uint64_t ullFieldA5() const noexcept { return raw_.ullFieldA5; }
    void set_ullFieldA5(uint64_t v) noexcept { raw_.ullFieldA5 = v; }

#define LANPROBE_HPP_ARRAY(m, id)                                                 \
    TextArray m() const noexcept { return TextArray(raw_.m, raw_.ulArrayCount); } \
    bool set_##m(size_t i, std::string_view text) noexcept {                      \
        return i < LPRB_ARRAY_ELEMS && detail::SetText(raw_.m[i], text);          \
    }
    LANPROBE_HPP_ARRAY_MEMBERS(LANPROBE_HPP_ARRAY)
#undef LANPROBE_HPP_ARRAY

    ServiceSet rgullServSupp() const noexcept { return ServiceSet(raw_.rgullServSupp); }
    void set_rgullServSupp(const ServiceSet &s) noexcept {
        raw_.rgullServSupp[0] = s.words()[0];
        raw_.rgullServSupp[1] = s.words()[1];
    }
    ServiceSet rgullServRun() const noexcept { return ServiceSet(raw_.rgullServRun); }
    void set_rgullServRun(const ServiceSet &s) noexcept {
        raw_.rgullServRun[0] = s.words()[0];
        raw_.rgullServRun[1] = s.words()[1];
    }

    // Plain names for what every program looks at (LPRBMemberFind knows
    // them too): name szField11, address szField19, model szField50,
    // firmware szField51.
    std::string_view name() const noexcept { return szField11(); }
    std::string_view address() const noexcept { return szField19(); }
    std::string_view model() const noexcept { return szField50(); }
    std::string_view firmware() const noexcept { return szField51(); }
    bool set_name(std::string_view text) noexcept { return set_szField11(text); }
    bool set_address(std::string_view text) noexcept { return set_szField19(text); }
    bool set_model(std::string_view text) noexcept { return set_szField50(text); }
    bool set_firmware(std::string_view text) noexcept { return set_szField51(text); }
    std::string_view mac() const noexcept { return szMacAddr(); }
    uint32_t packet_type() const noexcept { return ulPktType(); }
    ServiceSet services_supported() const noexcept { return rgullServSupp(); }
    ServiceSet services_running() const noexcept { return rgullServRun(); }

    // An answer that the daemon's host list takes (LPRBRecordInitHost);
    // LPRB_E_INVAL when a text does not fit its member.
    static Result<Record> host(std::string_view name, std::string_view address,
                               std::string_view model) {
        const std::string n(name), a(address), m(model);
        Record r;
        if (n.size() != name.size() || a.size() != address.size() || m.size() != model.size())
            return Error(LPRB_E_INVAL);
        if (const int32_t rc = LPRBRecordInitHost(&r.raw_, n.c_str(), a.c_str(), m.c_str()); rc < 0)
            return Error(rc, "a text does not fit its member");
        return r;
    }

    // The record's JSON form (LPRBRecordToJson): compact, control, C1 and
    // bidirectional characters written as \u escapes.
    std::string to_json() const {
        std::string out(1024, '\0');
        int32_t n = LPRBRecordToJson(&raw_, out.data(), out.size());
        if (n >= 0 && static_cast<size_t>(n) >= out.size()) {
            out.resize(static_cast<size_t>(n) + 1);
            n = LPRBRecordToJson(&raw_, out.data(), out.size());
        }
        out.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return out;
    }
    // A record from its JSON form; on refusal LPRB_E_JSON, and the one-line
    // reason in *why when it is given.
    static Result<Record> from_json(std::string_view text, std::string *why = nullptr) {
        Record r;
        char reason[256] = "";
        const int32_t rc =
            LPRBRecordFromJson(text.data(), text.size(), &r.raw_, reason, sizeof reason);
        if (rc < 0) {
            if (why != nullptr) *why = reason;
            return Error(rc);
        }
        return r;
    }

    // Byte-wise equality of the whole record.
    friend bool operator==(const Record &a, const Record &b) noexcept {
        return std::memcmp(&a.raw_, &b.raw_, sizeof(LPRB_NASINFO)) == 0;
    }

private:
    LPRB_NASINFO raw_;
};

// True when text is a MAC address in the form xx:xx:xx:xx:xx:xx (hex
// digits of either case), the key that tells hosts apart.
constexpr bool is_mac_text(std::string_view text) noexcept {
    if (text.size() != 17) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (i % 3 == 2) {
            if (c != ':') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
            return false;
        }
    }
    return true;
}

// ---------------------------------------------------------------------------
// Packets
// ---------------------------------------------------------------------------

// The field ids that carry the non-empty members of a record: 0x01 and
// 0xa4 (which every packet needs) first, and for a network-settings packet
// (type 3) the 0x20, 0x21 and 0x29 it needs, then the others ascending.
// with_mac false leaves out field 0x7c (senders that name each interface's
// MAC add their own).
inline std::vector<uint32_t> ids_of(const Record &r, bool with_mac = true) {
    const bool netsetting = r.ulPktType() == 3;
    std::vector<uint32_t> ids = {0x01, 0xa4};
    if (netsetting) ids.insert(ids.end(), {0x20, 0x21, 0x29});
    std::vector<uint32_t> rest;
    auto add = [&](bool filled, uint32_t id) {
        if (!filled || id == 0x01 || id == 0xa4 || (!with_mac && id == 0x7c)) return;
        if (netsetting && (id == 0x10 || id == 0x11 || id == 0x19)) return;
        rest.push_back(id);
    };
    auto anyText = [](const TextArray &a) {
        for (std::string_view t : a)
            if (!t.empty()) return true;
        return false;
    };
#define LANPROBE_HPP_ADD_TEXT(m, id) add(!r.m().empty(), id);
#define LANPROBE_HPP_ADD_U32(m, id) add(r.m() != 0, id);
#define LANPROBE_HPP_ADD_ARRAY(m, id) add(anyText(r.m()), id);
    LANPROBE_HPP_TEXT_MEMBERS(LANPROBE_HPP_ADD_TEXT)
    LANPROBE_HPP_U32_MEMBERS(LANPROBE_HPP_ADD_U32)
    LANPROBE_HPP_ARRAY_MEMBERS(LANPROBE_HPP_ADD_ARRAY)
#undef LANPROBE_HPP_ADD_TEXT
#undef LANPROBE_HPP_ADD_U32
#undef LANPROBE_HPP_ADD_ARRAY
    add(r.ullFieldA5() != 0, 0xa5);
    // A bitmap travels as two 8-byte fields, one per word.
    if (!r.rgullServSupp().empty()) rest.insert(rest.end(), {0xb0, 0xb1});
    if (!r.rgullServRun().empty()) rest.insert(rest.end(), {0xb8, 0xb9});
    std::sort(rest.begin(), rest.end());
    ids.insert(ids.end(), rest.begin(), rest.end());
    return ids;
}

// Writes the packet of record with the fields ids (in order) into out;
// the packet's length, or LPRB_E_INVAL (more than LPRB_SEND_PKTID_MAX ids,
// none), LPRB_E_ENCODE (the writer refused a field, or the packet is longer
// than out). Allocates nothing when out holds LPRB_PKT_MAX bytes.
inline Result<size_t> encode(const Record &record, std::span<const uint32_t> ids,
                             std::span<unsigned char> out, const LPRB_LOG *log = nullptr) {
    if (ids.empty() || ids.size() > LPRB_SEND_PKTID_MAX)
        return Error(LPRB_E_INVAL, "the list of field ids is empty or too long");
    // The writer takes a malloc'd buffer it may enlarge: hand it one that
    // is always large enough, so it never does.
    auto *buf = static_cast<unsigned char *>(std::malloc(LPRB_PKT_MAX));
    if (buf == nullptr) return Error(LPRB_E_NOMEM);
    LPRB_SEND send{};
    Record copy = record;  // the writer takes a mutable pointer
    send.pnasInfo = &copy.raw();
    send.nPktID = static_cast<int32_t>(ids.size());
    std::memcpy(send.rgPktID, ids.data(), ids.size() * sizeof(uint32_t));
    int32_t cb = LPRB_PKT_MAX;
    const int32_t len = LPRBPacketWrite(log, &buf, &cb, &send);
    Result<size_t> r = Error(LPRB_E_ENCODE, "the record does not fit one packet of these fields");
    if (len > 0 && static_cast<size_t>(len) <= out.size()) {
        std::memcpy(out.data(), buf, static_cast<size_t>(len));
        r = static_cast<size_t>(len);
    } else if (len > 0) {
        r = Error(LPRB_E_ENCODE, "the output buffer is shorter than the packet");
    }
    std::free(buf);
    return r;
}

// The packet of record with the fields ids, as bytes.
inline Result<std::vector<unsigned char>> encode(const Record &record,
                                                 std::span<const uint32_t> ids,
                                                 const LPRB_LOG *log = nullptr) {
    std::vector<unsigned char> out(LPRB_PKT_MAX);
    Result<size_t> n = encode(record, ids, out, log);
    if (!n) return n.error();
    out.resize(*n);
    return out;
}

// The record a datagram carries; LPRB_E_INVAL when the packet reader
// refuses it (wrong header, required fields missing, too many fields).
inline Result<Record> decode(std::span<const unsigned char> bytes, const LPRB_LOG *log = nullptr) {
    if (bytes.size() > static_cast<size_t>(INT32_MAX))
        return Error(LPRB_E_INVAL, "the datagram is too long");
    Record r;
    const int32_t n =
        LPRBPacketRead(log, bytes.data(), static_cast<int32_t>(bytes.size()), &r.raw());
    if (n <= 0) return Error(LPRB_E_INVAL, "the packet reader refused the datagram");
    return r;
}

inline Result<Record> decode(std::string_view bytes, const LPRB_LOG *log = nullptr) {
    return decode(std::span(reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size()),
                  log);
}

// ---------------------------------------------------------------------------
// Sources and interfaces
// ---------------------------------------------------------------------------

// Dotted text of an IPv4 address in network byte order, NUL-terminated.
inline std::array<char, 16> ipv4_text(uint32_t network_order) noexcept {
    const auto *b = reinterpret_cast<const unsigned char *>(&network_order);
    std::array<char, 16> out{};
    std::snprintf(out.data(), out.size(), "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    return out;
}

// Where a datagram came from, or (for Scanner::interfaces) an interface.
class Source {
public:
    Source() noexcept : raw_{} {}
    explicit Source(const LPRB_SOURCE &raw) noexcept : raw_(raw) {}

    // Sender's IPv4 address in network byte order.
    uint32_t address() const noexcept { return raw_.ulAddr; }
    std::string address_text() const { return ipv4_text(raw_.ulAddr).data(); }
    uint16_t port() const noexcept { return raw_.usPort; }
    // Arrival interface; 0 and "" when unknown.
    int32_t if_index() const noexcept { return raw_.nIfIndex; }
    std::string_view if_name() const noexcept { return detail::Text(raw_.szIfName); }
    const LPRB_SOURCE &raw() const noexcept { return raw_; }

private:
    LPRB_SOURCE raw_;
};

// Counters of a Scanner or Responder.
using Stats = LPRB_STATS;

namespace detail {

// Interface names as the C options take them. The views need not be
// NUL-terminated: they are copied into strings first.
class NameList {
public:
    explicit NameList(std::span<const std::string_view> names) {
        strings_.reserve(names.size());
        for (std::string_view n : names) strings_.emplace_back(n);
        for (const std::string &s : strings_) pointers_.push_back(s.c_str());
    }
    NameList(const NameList &) = delete;
    NameList &operator=(const NameList &) = delete;
    const char *const *data() const noexcept {
        return pointers_.empty() ? nullptr : pointers_.data();
    }
    int32_t size() const noexcept { return static_cast<int32_t>(pointers_.size()); }

private:
    std::vector<std::string> strings_;
    std::vector<const char *> pointers_;
};

// A callable kept on the heap so that its address, handed to the C object
// as its user pointer, stays put when the owner moves.
struct Callback {
    virtual ~Callback() = default;
    bool in_call = false;   // the library is inside the callable now
    bool orphaned = false;  // its owner went during that call: freed after it
};

template <class F>
struct RecordCallback final : Callback {
    explicit RecordCallback(F f) : fn(std::move(f)) {}
    F fn;
    Record scratch;  // the record as a C++ object: one copy per datagram

    static void Thunk(void *user, const LPRB_NASINFO *info, const LPRB_SOURCE *source) noexcept {
        auto *self = static_cast<RecordCallback *>(user);
        std::memcpy(&self->scratch.raw(), info, sizeof(LPRB_NASINFO));
        self->in_call = true;
        self->fn(static_cast<const Record &>(self->scratch), Source(*source));
        self->in_call = false;
        if (self->orphaned) delete self;  // the Scanner was destroyed inside fn
    }
};

}  // namespace detail

// ---------------------------------------------------------------------------
// Settings fields
// ---------------------------------------------------------------------------

using SettingsAuth = LPRB_SETTINGS_AUTH;
using SettingsStats = LPRB_SETTINGS_STATS;
using Nonce = std::array<unsigned char, LPRB_NONCE_SIZE>;
using Tag = std::array<unsigned char, LPRB_TAG_SIZE>;

// The settings fields of a datagram (nonce, reply, tag).
inline SettingsAuth settings_fields(std::span<const unsigned char> datagram) noexcept {
    LPRB_SETTINGS_AUTH a{};
    if (datagram.size() <= static_cast<size_t>(INT32_MAX))
        (void)LPRBSettingsRead(datagram.data(), static_cast<int32_t>(datagram.size()), &a);
    return a;
}

namespace detail {

// A tag function as the C library calls it: tag(bytes, out) -> bool.
template <class F>
int32_t TagThunk(void *user, const unsigned char *data, uint32_t n, unsigned char *out) noexcept {
    F &f = *static_cast<F *>(user);
    return f(std::span<const unsigned char>(data, n), std::span<unsigned char, LPRB_TAG_SIZE>(
                                                            out, LPRB_TAG_SIZE))
               ? 0
               : -1;
}

}  // namespace detail

// True when the datagram ends with a tag that tag(bytes, out) confirms.
template <class F>
bool settings_verify(std::span<const unsigned char> datagram, F &tag) noexcept {
    if (datagram.size() > static_cast<size_t>(INT32_MAX)) return false;
    return LPRBSettingsVerify(datagram.data(), static_cast<int32_t>(datagram.size()),
                              &detail::TagThunk<F>, &tag) == 1;
}

// ---------------------------------------------------------------------------
// Scanner
// ---------------------------------------------------------------------------

// How a Scanner is opened.
struct ScannerOptions {
    uint16_t port = LPRB_CLIENT_PORT;              // answers arrive here
    std::string_view bind_address{};               // empty = any
    std::span<const std::string_view> interfaces{};  // empty = every usable one
    int fd = -1;                                   // a bound UDP socket to take over, or -1
    // With an interval, process() sends the query whenever it is due,
    // the first at once; zero = only when query() is called.
    std::chrono::milliseconds query_interval{0};
    std::string_view query_address{};  // empty = 255.255.255.255
    uint16_t query_port = LPRB_QUERY_PORT;
    const LPRB_LOG *log = nullptr;  // must outlive the scanner
};

// The scanning side: a receiver for answers, with the query. Poll
// native_handle() for reading and call process() when it is readable (or
// when next_timeout() has passed, for a repeated query). Each answer goes
// to the callback with its source. Move-only; one thread at a time.
//
// Inside the callback: process() returns LPRB_E_BUSY; destroying, resetting
// or assigning the Scanner is safe (nothing more is handed on, the receiver
// is freed when the outer process() returns, and the callback object lives
// until the callback returns); query() and stats() may be called.
class Scanner {
public:
    using Options = ScannerOptions;

    Scanner() noexcept = default;
    Scanner(Scanner &&o) noexcept { *this = std::move(o); }
    Scanner &operator=(Scanner &&o) noexcept {
        if (this != &o) {
            reset();
            recv_ = std::exchange(o.recv_, nullptr);
            callback_ = std::move(o.callback_);
            interval_ = o.interval_;
            next_query_ = o.next_query_;
            query_address_ = std::move(o.query_address_);
            query_port_ = o.query_port_;
        }
        return *this;
    }
    Scanner(const Scanner &) = delete;
    Scanner &operator=(const Scanner &) = delete;
    ~Scanner() { reset(); }

    // Opens a receiver; on_record(const Record &, const Source &) is called
    // from process() for each answer. It must not throw (it is called
    // through the C library).
    template <class F>
    static Result<Scanner> open(F on_record, const Options &o = {}) {
        static_assert(std::is_invocable_v<F &, const Record &, const Source &>,
                      "the callback takes (const Record &, const Source &)");
        using Holder = detail::RecordCallback<F>;
        std::unique_ptr<Holder> holder(new (std::nothrow) Holder(std::move(on_record)));
        if (!holder) return Error(LPRB_E_NOMEM);
        detail::NameList names(o.interfaces);
        const std::string bind(o.bind_address);
        LPRB_RECEIVER_OPTS c;
        LPRBReceiverOptsInit(&c);
        c.usPort = o.port;
        c.szBindAddr = bind.empty() ? nullptr : bind.c_str();
        c.rgszIfName = names.data();
        c.nIfName = names.size();
        c.fdSocket = o.fd;
        c.pfnRecord = &Holder::Thunk;
        c.pUser = holder.get();
        c.pLog = o.log;
        LPRB_RECEIVER *recv = nullptr;
        if (const int32_t r = LPRBReceiverOpen(&recv, &c); r < 0) return Error(r);
        Scanner s;
        s.recv_ = recv;
        s.callback_ = std::move(holder);
        s.interval_ = o.query_interval;
        s.query_address_ = std::string(o.query_address);
        s.query_port_ = o.query_port;
        if (s.interval_.count() > 0) s.next_query_ = Clock::now();
        return s;
    }

    explicit operator bool() const noexcept { return recv_ != nullptr; }
    // The descriptor to poll for reading (owned by the scanner).
    int native_handle() const noexcept { return recv_ != nullptr ? LPRBReceiverFd(recv_) : -1; }
    LPRB_RECEIVER *get() const noexcept { return recv_; }

    // Reads what is queued without blocking, hands each answer on, and
    // sends the repeated query when it is due. The number of answers.
    Result<int32_t> process() noexcept {
        if (interval_.count() > 0 && Clock::now() >= next_query_) {
            Result<int32_t> q = query();
            if (!q) return q;
        }
        return detail::Count(LPRBReceiverProcess(recv_));
    }

    // Time until process() has a query to send; nullopt when none is
    // scheduled (no interval): then only readability matters.
    std::optional<std::chrono::milliseconds> next_timeout() const noexcept {
        if (interval_.count() <= 0) return std::nullopt;
        const auto left = next_query_ - Clock::now();
        if (left <= Clock::duration::zero()) return std::chrono::milliseconds(0);
        return std::chrono::ceil<std::chrono::milliseconds>(left);
    }

    // Sends the discovery query (the library's template) out of every
    // interface in use; the copies sent. Restarts the interval.
    Result<int32_t> query() noexcept {
        LPRB_NASINFO q{};
        if (LPRBPacketRead(nullptr, stLPRBBroadCastV11, static_cast<int32_t>(LPRBBroadCastSizeV11),
                           &q) <= 0)
            return Error(LPRB_E_ENCODE);
        LPRB_SEND send{};
        send.pnasInfo = &q;
        send.nPktID = 2;
        send.rgPktID[0] = 0x01;
        send.rgPktID[1] = 0xa4;
        return query(send);
    }
    // Sends a record of one's own (its fields as listed in send).
    Result<int32_t> query(const LPRB_SEND &send) noexcept {
        if (interval_.count() > 0) next_query_ = Clock::now() + interval_;
        return detail::Count(LPRBReceiverQuery(
            recv_, &send, query_address_.empty() ? nullptr : query_address_.c_str(), query_port_));
    }

    // Sends a settings request for the host interface with MAC mac, out
    // of the interface if_name only: settings under ids (the required ids
    // are added), the nonce from the host's latest answer, and the tag
    // made by tag(bytes, out) -> bool. The record is not changed. The
    // bytes sent.
    template <class F>
    Result<int32_t> send_settings(std::string_view if_name, const Record &settings,
                                  std::span<const uint32_t> ids, std::string_view mac,
                                  const Nonce &nonce, F &tag,
                                  uint16_t port = LPRB_QUERY_PORT) noexcept {
        if (ids.size() >= LPRB_SEND_PKTID_MAX) return Error(LPRB_E_INVAL, "too many field ids");
        char name[sizeof(LPRB_SOURCE{}.szIfName)] = {};
        char mac_text[18] = {};
        if (if_name.size() >= sizeof name || mac.size() >= sizeof mac_text)
            return Error(LPRB_E_INVAL);
        std::memcpy(name, if_name.data(), if_name.size());
        std::memcpy(mac_text, mac.data(), mac.size());
        LPRB_SEND send{};
        send.pnasInfo = const_cast<LPRB_NASINFO *>(&settings.raw());
        send.nPktID = static_cast<int32_t>(ids.size());
        if (!ids.empty()) std::memcpy(send.rgPktID, ids.data(), ids.size() * sizeof(uint32_t));
        return detail::Count(LPRBReceiverSettings(recv_, name, &send, mac_text, nonce.data(), port,
                                                  &detail::TagThunk<F>, &tag));
    }

    // Within the record callback: the bytes of the datagram handed on.
    std::span<const unsigned char> datagram() const noexcept {
        const unsigned char *p = nullptr;
        int32_t n = 0;
        if (LPRBReceiverDatagram(recv_, &p, &n) != 0) return {};
        return {p, static_cast<size_t>(n)};
    }

    // The interfaces in use (index and name in each Source).
    std::vector<Source> interfaces() const {
        std::vector<Source> out;
        const int32_t n = recv_ != nullptr ? LPRBReceiverIface(recv_, 0, nullptr) : 0;
        for (int32_t i = 0; i < n; ++i) {
            LPRB_SOURCE s{};
            if (LPRBReceiverIface(recv_, i, &s) >= 0) out.emplace_back(s);
        }
        return out;
    }

    Result<Stats> stats() const noexcept {
        LPRB_STATS s{};
        if (const int32_t r = LPRBReceiverStats(recv_, &s); r < 0) return Error(r);
        return s;
    }

    // Closes the receiver now. Inside the callback (the scanner destroyed,
    // reset or assigned there) the receiver hands nothing more on and is
    // freed when the outer process() returns, and the callback object lives
    // until the callback returns.
    void reset() noexcept {
        LPRBReceiverClose(recv_);
        recv_ = nullptr;
        if (callback_ && callback_->in_call) {
            callback_->orphaned = true;
            (void)callback_.release();
        } else {
            callback_.reset();
        }
    }

private:
    using Clock = std::chrono::steady_clock;
    LPRB_RECEIVER *recv_ = nullptr;
    std::unique_ptr<detail::Callback> callback_;
    std::chrono::milliseconds interval_{0};
    Clock::time_point next_query_{};
    std::string query_address_;
    uint16_t query_port_ = LPRB_QUERY_PORT;
};

// ---------------------------------------------------------------------------
// Responder
// ---------------------------------------------------------------------------

// How a Responder is opened.
struct ResponderOptions {
    uint16_t listen_port = LPRB_QUERY_PORT;
    uint16_t answer_port = LPRB_CLIENT_PORT;
    std::span<const std::string_view> interfaces{};  // empty = every usable one
    int fd = -1;                                   // a bound UDP socket to take over, or -1
    const LPRB_LOG *log = nullptr;                 // must outlive the responder
};

// The host side: answers queries with a record, after the library's rules
// (20-500 ms random delay, one answer for the copies of a query, one more
// for a repeat, at most 4 a second, out of the arrival interface only).
// Poll native_handle() for reading with next_timeout() as the timeout, and
// call process() on either. Move-only; one thread at a time.
class Responder {
public:
    using Options = ResponderOptions;

    Responder() noexcept = default;
    Responder(Responder &&o) noexcept { *this = std::move(o); }
    Responder &operator=(Responder &&o) noexcept {
        if (this != &o) {
            reset();
            resp_ = std::exchange(o.resp_, nullptr);
            callback_ = std::move(o.callback_);
            settings_ = std::move(o.settings_);
        }
        return *this;
    }
    Responder(const Responder &) = delete;
    Responder &operator=(const Responder &) = delete;
    ~Responder() { reset(); }

    // Answers with record under the field ids (empty: ids_of(record,
    // false); the library adds each interface's MAC in field 0x7c).
    static Result<Responder> open(const Record &record, std::span<const uint32_t> ids,
                                  const Options &o = {}) {
        return Open(record, ids, o, nullptr, nullptr, nullptr);
    }
    // The same, calling on_query(const Record &, const Source &) for every
    // query accepted, before its answer is scheduled.
    template <class F>
    static Result<Responder> open(const Record &record, std::span<const uint32_t> ids, F on_query,
                                  const Options &o = {}) {
        static_assert(std::is_invocable_v<F &, const Record &, const Source &>,
                      "the callback takes (const Record &, const Source &)");
        using Holder = detail::RecordCallback<F>;
        std::unique_ptr<Holder> holder(new (std::nothrow) Holder(std::move(on_query)));
        if (!holder) return Error(LPRB_E_NOMEM);
        void *user = holder.get();
        return Open(record, ids, o, &Holder::Thunk, user, std::move(holder));
    }

    explicit operator bool() const noexcept { return resp_ != nullptr; }
    int native_handle() const noexcept { return resp_ != nullptr ? LPRBResponderFd(resp_) : -1; }
    LPRB_RESPONDER *get() const noexcept { return resp_; }

    // Reads queued queries and sends the answers that are due; the answers sent.
    Result<int32_t> process() noexcept { return detail::Count(LPRBResponderProcess(resp_)); }

    // Time until an answer is due (zero: now); nullopt when none is pending.
    Result<std::optional<std::chrono::milliseconds>> next_timeout() const noexcept {
        // -1 means "none pending" here, so a closed responder is told apart first.
        if (resp_ == nullptr) return Error(LPRB_E_INVAL);
        const int32_t ms = LPRBResponderTimeout(resp_);
        if (ms == -1) return std::optional<std::chrono::milliseconds>();
        if (ms < 0) return Error(ms);
        return std::optional(std::chrono::milliseconds(ms));
    }

    // Answers with another record from now on.
    Result<void> set_record(const Record &record, std::span<const uint32_t> ids = {}) noexcept {
        LPRB_SEND send{};
        Record copy = record;
        if (!FillSend(copy, ids, send)) return Error(LPRB_E_INVAL, "too many field ids");
        return detail::Status(LPRBResponderSetRecord(resp_, &record.raw(), &send));
    }

    // Sends the record once now, unasked, within the rate cap; the copies sent.
    Result<int32_t> announce() noexcept { return detail::Count(LPRBResponderAnnounce(resp_)); }

    // What a settings handler decides: accept with the host's new record,
    // or refuse with a reason (sent to the requester).
    struct SettingsVerdict {
        std::optional<Record> record;  // set: accepted
        std::vector<uint32_t> ids;     // its field ids; empty = its non-empty members
        std::string reason;            // refused: why
    };

    // Takes settings requests: handler(const Record &request, const Source &)
    // -> SettingsVerdict is called for each authenticated one (tag(bytes,
    // out) -> bool makes the tags); a nonce lives nonce_life.
    template <class H, class T>
    Result<void> on_settings(H handler, T tag,
                             std::chrono::milliseconds nonce_life = std::chrono::milliseconds(0),
                             int32_t per_second = 0) noexcept {
        static_assert(std::is_invocable_r_v<SettingsVerdict, H &, const Record &, const Source &>,
                      "the handler takes (const Record &, const Source &) and returns a verdict");
        using Holder = SettingsHolder<H, T>;
        std::unique_ptr<Holder> holder(new (std::nothrow) Holder(std::move(handler), std::move(tag)));
        if (!holder) return Error(LPRB_E_NOMEM);
        if (nonce_life.count() < 0 || nonce_life.count() > INT32_MAX) return Error(LPRB_E_INVAL);
        const int32_t r = LPRBResponderSetSettings(
            resp_, &Holder::Thunk, holder.get(), &detail::TagThunk<T>, &holder->tag,
            static_cast<int32_t>(nonce_life.count()), per_second);
        if (r < 0) return Error(r);
        settings_ = std::move(holder);
        return {};
    }

    Result<SettingsStats> settings_stats() const noexcept {
        LPRB_SETTINGS_STATS s{};
        if (const int32_t r = LPRBResponderSettingsStats(resp_, &s); r < 0) return Error(r);
        return s;
    }

    std::vector<Source> interfaces() const {
        std::vector<Source> out;
        const int32_t n = resp_ != nullptr ? LPRBResponderIface(resp_, 0, nullptr) : 0;
        for (int32_t i = 0; i < n; ++i) {
            LPRB_SOURCE s{};
            if (LPRBResponderIface(resp_, i, &s) >= 0) out.emplace_back(s);
        }
        return out;
    }

    Result<Stats> stats() const noexcept {
        LPRB_STATS s{};
        if (const int32_t r = LPRBResponderStats(resp_, &s); r < 0) return Error(r);
        return s;
    }

    void reset() noexcept {
        LPRBResponderClose(resp_);
        resp_ = nullptr;
        callback_.reset();
        settings_.reset();
    }

private:
    template <class H, class T>
    struct SettingsHolder final : detail::Callback {
        SettingsHolder(H h, T t) : handler(std::move(h)), tag(std::move(t)) {}
        H handler;
        T tag;
        Record scratch;
        SettingsVerdict verdict;
        LPRB_SEND send{};

        static int32_t Thunk(void *user, const LPRB_NASINFO *request, const LPRB_SOURCE *source,
                             LPRB_SETTINGS_ANSWER *answer) noexcept {
            auto *self = static_cast<SettingsHolder *>(user);
            std::memcpy(&self->scratch.raw(), request, sizeof(LPRB_NASINFO));
            self->verdict = self->handler(static_cast<const Record &>(self->scratch), Source(*source));
            if (!self->verdict.record) {
                const std::string &why = self->verdict.reason;
                const size_t n = std::min(why.size(), sizeof answer->szReason - 1);
                std::memcpy(answer->szReason, why.data(), n);
                answer->szReason[n] = '\0';
                return 0;
            }
            if (!FillSend(*self->verdict.record, self->verdict.ids, self->send)) {
                std::snprintf(answer->szReason, sizeof answer->szReason, "too many field ids");
                return 0;
            }
            answer->pnasInfo = &self->verdict.record->raw();
            answer->plprbSend = &self->send;
            return 1;
        }
    };

    // The send list of record: ids, or its non-empty members when empty.
    static bool FillSend(Record &record, std::span<const uint32_t> ids, LPRB_SEND &send) {
        std::vector<uint32_t> own;
        if (ids.empty()) {
            own = ids_of(record, false);
            ids = own;
        }
        if (ids.size() > LPRB_SEND_PKTID_MAX) return false;
        send.pnasInfo = &record.raw();
        send.nPktID = static_cast<int32_t>(ids.size());
        std::memcpy(send.rgPktID, ids.data(), ids.size() * sizeof(uint32_t));
        return true;
    }

    static Result<Responder> Open(const Record &record, std::span<const uint32_t> ids,
                                  const Options &o, LPRB_PFN_QUERY fn, void *user,
                                  std::unique_ptr<detail::Callback> holder) {
        Record copy = record;
        LPRB_SEND send{};
        if (!FillSend(copy, ids, send)) return Error(LPRB_E_INVAL, "too many field ids");
        detail::NameList names(o.interfaces);
        LPRB_RESPONDER_OPTS c;
        LPRBResponderOptsInit(&c);
        c.usListenPort = o.listen_port;
        c.usAnswerPort = o.answer_port;
        c.rgszIfName = names.data();
        c.nIfName = names.size();
        c.fdSocket = o.fd;
        c.pnasInfo = &copy.raw();
        c.plprbSend = &send;
        c.pfnQuery = fn;
        c.pUser = user;
        c.pLog = o.log;
        LPRB_RESPONDER *resp = nullptr;
        if (const int32_t r = LPRBResponderOpen(&resp, &c); r < 0) return Error(r);
        Responder out;
        out.resp_ = resp;
        out.callback_ = std::move(holder);
        return out;
    }

    LPRB_RESPONDER *resp_ = nullptr;
    std::unique_ptr<detail::Callback> callback_;
    std::unique_ptr<detail::Callback> settings_;
};

// ---------------------------------------------------------------------------
// Blocking scan
// ---------------------------------------------------------------------------

struct Host {
    Record record;  // the newest answer of this host
    Source source;  // where it came from
};

struct ScanOptions {
    std::string_view address{};  // query destination; empty = 255.255.255.255
    uint16_t query_port = LPRB_QUERY_PORT;
    uint16_t listen_port = LPRB_CLIENT_PORT;
    std::span<const std::string_view> interfaces{};  // empty = every usable one
    std::chrono::milliseconds interval{0};         // repeat the query this often; 0 = once
    int32_t count = 0;                             // end once this many hosts answered; 0 = no
    std::span<const std::string_view> macs{};      // end once all of these answered
    size_t max_hosts = 256;                        // hosts kept; answers of others are dropped
    LPRB_PFN_CANCEL cancel = nullptr;              // 1 asks to stop
    const LPRB_LOG *log = nullptr;
};

struct ScanResult {
    std::vector<Host> hosts;  // sorted by MAC
    uint64_t dropped = 0;     // answers of hosts beyond max_hosts
    // 0, or LPRB_E_TIMEOUT / LPRB_E_CANCELED when count or macs were asked
    // for and the time limit or the cancel hook ended the scan first.
    int32_t incomplete = 0;
    bool complete() const noexcept { return incomplete == 0; }
};

// Queries, collects answers until the time limit (or until count hosts or
// every MAC of macs answered) and returns them. Fails only when the scan
// could not run (no interface, port taken, bad arguments).
template <class Rep, class Period>
Result<ScanResult> scan(std::chrono::duration<Rep, Period> limit, const ScanOptions &o = {}) {
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(limit).count();
    if (ms <= 0 || ms > INT32_MAX) return Error(LPRB_E_INVAL, "the time limit is out of range");
    if (o.max_hosts == 0 || o.max_hosts > static_cast<size_t>(INT32_MAX))
        return Error(LPRB_E_INVAL, "max_hosts is out of range");
    detail::NameList names(o.interfaces);
    detail::NameList macs(o.macs);
    const std::string address(o.address);
    LPRB_SCAN_OPTS c;
    LPRBScanOptsInit(&c);
    c.szAddr = address.empty() ? nullptr : address.c_str();
    c.usQueryPort = o.query_port;
    c.usListenPort = o.listen_port;
    c.rgszIfName = names.data();
    c.nIfName = names.size();
    c.nTimeoutMs = static_cast<int32_t>(ms);
    c.nIntervalMs = static_cast<int32_t>(o.interval.count());
    c.nCount = o.count;
    c.rgszMac = macs.data();
    c.nMac = macs.size();
    c.pfnCancel = o.cancel;
    c.pLog = o.log;
    std::unique_ptr<LPRB_SCAN_HOST[]> hosts(new (std::nothrow) LPRB_SCAN_HOST[o.max_hosts]);
    if (!hosts) return Error(LPRB_E_NOMEM);
    int32_t found = 0;
    ScanResult out;
    const int32_t r =
        LPRBScan(&c, hosts.get(), static_cast<int32_t>(o.max_hosts), &found, &out.dropped);
    if (r < 0 && r != LPRB_E_TIMEOUT && r != LPRB_E_CANCELED) return Error(r);
    if (r < 0) out.incomplete = r;
    out.hosts.reserve(static_cast<size_t>(found));
    for (int32_t i = 0; i < found; ++i)
        out.hosts.push_back({Record(hosts[static_cast<size_t>(i)].nasInfo),
                             Source(hosts[static_cast<size_t>(i)].source)});
    return out;
}


// ---------------------------------------------------------------------------
// Members and their plain names
// ---------------------------------------------------------------------------

// Member i of LPRB_NASINFO in record order (LPRB_MEMBER_COUNT of them), or null.
inline const LPRB_MEMBER *member_at(size_t i) noexcept {
    return i < LPRB_MEMBER_COUNT ? LPRBMemberAt(static_cast<int32_t>(i)) : nullptr;
}
// The index of a member by its name ("szField11") or plain name ("name").
inline std::optional<size_t> find_member(std::string_view name) {
    const std::string n(name);
    if (n.size() != name.size()) return std::nullopt;
    const int32_t i = LPRBMemberFind(n.c_str());
    if (i < 0) return std::nullopt;
    return static_cast<size_t>(i);
}

// ---------------------------------------------------------------------------
// Browser
// ---------------------------------------------------------------------------

// A host of a browser's table, copied out of it.
struct BrowserHost {
    using TimePoint = std::chrono::system_clock::time_point;

    BrowserHost() noexcept = default;
    explicit BrowserHost(const LPRB_HOST &h) noexcept
        : record(h.nasInfo),
          source(h.source),
          first_seen(TimePoint(std::chrono::milliseconds(h.llFirstSeen))),
          last_seen(TimePoint(std::chrono::milliseconds(h.llLastSeen))),
          answers(h.ullAnswers),
          established(h.fEstablished != 0) {}

    Record record;  // its newest answer
    Source source;  // where that came from
    TimePoint first_seen{};
    TimePoint last_seen{};
    uint64_t answers = 0;      // answers heard since it entered
    bool established = false;  // heard in two rounds
    std::string_view mac() const noexcept { return record.mac(); }
};

enum class EventKind : int32_t {
    new_host = LPRB_EVENT_NEW,
    changed = LPRB_EVENT_CHANGED,
    gone = LPRB_EVENT_GONE,
    conflict = LPRB_EVENT_CONFLICT,
    all_for_now = LPRB_EVENT_ALL_FOR_NOW,
};

// One event of a browser, valid during its callback only (copy host() to keep it).
class BrowseEvent {
public:
    explicit BrowseEvent(const LPRB_BROWSE_EVENT &e) noexcept : e_(&e) {}

    EventKind kind() const noexcept { return static_cast<EventKind>(e_->nKind); }
    // gone: LPRB_GONE_MISSED, LPRB_GONE_EXPIRED or LPRB_GONE_EVICTED; else 0.
    int32_t reason() const noexcept { return e_->nReason; }
    bool has_host() const noexcept { return e_->pHost != nullptr; }
    // The host (gone: as last heard); has_host() must be true.
    BrowserHost host() const noexcept {
        if (e_->pHost == nullptr) std::abort();
        return BrowserHost(*e_->pHost);
    }
    // The host's record and MAC without copying the whole host.
    const LPRB_NASINFO *raw_record() const noexcept {
        return e_->pHost != nullptr ? &e_->pHost->nasInfo : nullptr;
    }
    std::string_view mac() const noexcept {
        return e_->pHost != nullptr ? detail::Text(e_->pHost->nasInfo.szMacAddr)
                                    : std::string_view();
    }
    // conflict: where the MAC answered from before.
    std::optional<Source> other() const noexcept {
        if (e_->pOther == nullptr) return std::nullopt;
        return Source(*e_->pOther);
    }
    // changed: whether member i (or the member of that name) changed.
    bool changed(size_t i) const noexcept {
        return i < LPRB_MEMBER_COUNT && ((e_->rgullChanged[i / 64] >> (i % 64)) & 1u) != 0;
    }
    bool changed(std::string_view name) const {
        const std::optional<size_t> i = find_member(name);
        return i && changed(*i);
    }
    // changed: the members that changed, by their plain name where they
    // have one (plain true), else by their name in lanprobe.h.
    std::vector<std::string_view> changed_members(bool plain = true) const {
        std::vector<std::string_view> out;
        for (size_t i = 0; i < LPRB_MEMBER_COUNT; ++i) {
            if (!changed(i)) continue;
            const LPRB_MEMBER *m = member_at(i);
            out.emplace_back(plain && m->szPlain != nullptr ? m->szPlain : m->szName);
        }
        return out;
    }
    uint64_t round() const noexcept { return e_->ullRound; }
    // Hosts in the table after the event.
    int32_t hosts() const noexcept { return e_->nHosts; }
    const LPRB_BROWSE_EVENT &raw() const noexcept { return *e_; }

private:
    const LPRB_BROWSE_EVENT *e_;
};

// How a Browser is opened; zeros take the library's defaults (see
// LPRB_BROWSER_OPTS).
struct BrowserOptions {
    uint16_t port = LPRB_CLIENT_PORT;              // answers arrive here
    std::string_view bind_address{};               // empty = any
    std::span<const std::string_view> interfaces{};  // empty = every usable one
    int fd = -1;                                   // a bound UDP socket to take over, or -1
    std::chrono::milliseconds interval{0};         // query at open and then this often; 0 = query()
    std::chrono::milliseconds window{0};           // answer window of a round (600 ms)
    int32_t missed_rounds = 0;                     // gone after so many rounds unanswered (3); -1 never
    std::chrono::milliseconds expire{0};           // gone when not heard this long; 0 never
    int32_t max_hosts = 0;                         // 1024
    int32_t newcomer_share = 0;                    // percent kept for new hosts (12); -1 none
    int32_t admit_burst = 0;                       // max_hosts
    int32_t admit_per_second = 0;                  // 256
    std::chrono::milliseconds conflict_window{0};  // 10 s
    std::chrono::milliseconds round_gap{0};        // 2 s
    std::string_view query_address{};              // empty = 255.255.255.255
    uint16_t query_port = LPRB_QUERY_PORT;
    const LPRB_LOG *log = nullptr;  // must outlive the browser
    // A full table refuses newcomers instead of making room among new hosts.
    bool keep_first = false;
};

using BrowserStats = LPRB_BROWSER_STATS;

namespace detail {

template <class F, class A>
struct BrowseCallback final : Callback {
    BrowseCallback(F f, A a) : fn(std::move(f)), accept(std::move(a)) {}
    F fn;
    A accept;

    static void Thunk(void *user, const LPRB_BROWSE_EVENT *e) noexcept {
        static_cast<BrowseCallback *>(user)->fn(BrowseEvent(*e));
    }
    static int32_t Accept(void *user, const LPRB_NASINFO *info, const LPRB_SOURCE *source) noexcept {
        auto *self = static_cast<BrowseCallback *>(user);
        if constexpr (std::is_same_v<A, std::nullptr_t>) {
            (void)self, (void)info, (void)source;
            return 1;
        } else {
            return self->accept(*info, Source(*source)) ? 1 : 0;
        }
    }
    static void Release(void *user) noexcept { delete static_cast<BrowseCallback *>(user); }
};

}  // namespace detail

// The host table over a Scanner's receiver, with events: new_host,
// changed (which members), gone, conflict and all_for_now (once per query
// round, when its answer window has passed). Poll native_handle() for
// reading with next_timeout() and call process() on either. Move-only; one
// thread at a time.
//
// Inside the callback: process() returns LPRB_E_BUSY; destroying or
// resetting the Browser is safe (the table stops at once, and the callback
// object lives until the outer process() returns); query(), hosts(),
// host() and stats() may be called.
class Browser {
public:
    using Options = BrowserOptions;

    Browser() noexcept = default;
    Browser(Browser &&o) noexcept : browser_(std::exchange(o.browser_, nullptr)) {}
    Browser &operator=(Browser &&o) noexcept {
        if (this != &o) {
            reset();
            browser_ = std::exchange(o.browser_, nullptr);
        }
        return *this;
    }
    Browser(const Browser &) = delete;
    Browser &operator=(const Browser &) = delete;
    ~Browser() { reset(); }

    // on_event(const BrowseEvent &) for every event; it must not throw.
    template <class F>
    static Result<Browser> open(F on_event, const Options &o = {}) {
        return open(std::move(on_event), nullptr, o);
    }
    // The same, keeping only the answers for which
    // accept(const LPRB_NASINFO &, const Source &) is true.
    template <class F, class A>
    static Result<Browser> open(F on_event, A accept, const Options &o) {
        static_assert(std::is_invocable_v<F &, const BrowseEvent &>,
                      "the callback takes (const BrowseEvent &)");
        using Holder = detail::BrowseCallback<F, A>;
        std::unique_ptr<Holder> holder(new (std::nothrow)
                                           Holder(std::move(on_event), std::move(accept)));
        if (!holder) return Error(LPRB_E_NOMEM);
        detail::NameList names(o.interfaces);
        const std::string bind(o.bind_address);
        const std::string query(o.query_address);
        LPRB_BROWSER_OPTS c;
        LPRBBrowserOptsInit(&c);
        c.usPort = o.port;
        c.szBindAddr = bind.empty() ? nullptr : bind.c_str();
        c.rgszIfName = names.data();
        c.nIfName = names.size();
        c.fdSocket = o.fd;
        c.szQueryAddr = query.empty() ? nullptr : query.c_str();
        c.usQueryPort = o.query_port;
        c.nIntervalMs = Ms(o.interval);
        c.nWindowMs = Ms(o.window);
        c.nMissedRounds = o.missed_rounds;
        c.nExpireMs = Ms(o.expire);
        c.nMaxHosts = o.max_hosts;
        c.nNewcomerShare = o.newcomer_share;
        c.nAdmitBurst = o.admit_burst;
        c.nAdmitPerSecond = o.admit_per_second;
        c.nConflictMs = Ms(o.conflict_window);
        c.nRoundGapMs = Ms(o.round_gap);
        c.pfnEvent = &Holder::Thunk;
        if constexpr (!std::is_same_v<A, std::nullptr_t>) c.pfnAccept = &Holder::Accept;
        c.pfnRelease = &Holder::Release;
        c.pUser = holder.get();
        c.pLog = o.log;
        c.ulFlags = o.keep_first ? LPRB_BROWSE_KEEP_FIRST : 0u;
        LPRB_BROWSER *b = nullptr;
        if (const int32_t r = LPRBBrowserOpen(&b, &c); r < 0) return Error(r);
        (void)holder.release();  // the browser frees it (pfnRelease)
        Browser out;
        out.browser_ = b;
        return out;
    }

    explicit operator bool() const noexcept { return browser_ != nullptr; }
    int native_handle() const noexcept {
        return browser_ != nullptr ? LPRBBrowserFd(browser_) : -1;
    }
    LPRB_BROWSER *get() const noexcept { return browser_; }

    // Reads what is queued, calls back, ends rounds, expires and queries;
    // the answers read.
    Result<int32_t> process() noexcept { return detail::Count(LPRBBrowserProcess(browser_)); }
    // Time until process() has timed work; nullopt for none.
    std::optional<std::chrono::milliseconds> next_timeout() const noexcept {
        const int32_t ms = LPRBBrowserTimeout(browser_);
        if (ms < 0) return std::nullopt;
        return std::chrono::milliseconds(ms);
    }
    // Sends the standard query now and starts a round; the copies sent.
    Result<int32_t> query() noexcept { return detail::Count(LPRBBrowserQuery(browser_)); }

    // A snapshot of the table, sorted by MAC.
    std::vector<BrowserHost> hosts() const {
        std::vector<BrowserHost> out;
        const int32_t n = LPRBBrowserHosts(browser_, nullptr, 0);
        if (n <= 0) return out;
        std::unique_ptr<LPRB_HOST[]> raw(new (std::nothrow) LPRB_HOST[static_cast<size_t>(n)]);
        if (!raw) return out;
        const int32_t got = std::min(n, LPRBBrowserHosts(browser_, raw.get(), n));
        out.reserve(static_cast<size_t>(got));
        for (int32_t i = 0; i < got; ++i) out.emplace_back(raw[static_cast<size_t>(i)]);
        return out;
    }
    // The host of a MAC, if it is in the table.
    std::optional<BrowserHost> host(std::string_view mac) const {
        if (!is_mac_text(mac)) return std::nullopt;
        const std::string m(mac);
        std::unique_ptr<LPRB_HOST> raw(new (std::nothrow) LPRB_HOST);
        if (!raw || LPRBBrowserHost(browser_, m.c_str(), raw.get()) != 1) return std::nullopt;
        return BrowserHost(*raw);
    }
    Result<BrowserStats> stats() const noexcept {
        BrowserStats s{};
        if (const int32_t r = LPRBBrowserStats(browser_, &s); r < 0) return Error(r);
        return s;
    }

    // Closes the browser (inside its callback: once the callback returns).
    void reset() noexcept { LPRBBrowserClose(std::exchange(browser_, nullptr)); }

private:
    template <class Rep, class Period>
    static int32_t Ms(std::chrono::duration<Rep, Period> d) noexcept {
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
        if (ms < 0) return -1;
        return ms > INT32_MAX ? INT32_MAX : static_cast<int32_t>(ms);
    }

    LPRB_BROWSER *browser_ = nullptr;
};

}  // namespace lanprobe

#endif  // C++20
#endif  // LANPROBE_HPP
