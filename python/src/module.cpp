// lanprobe._lanprobe: the compiled part of the Python module, over lanprobe.hpp.
//
// The GIL is released for every call into the library and for every wait;
// a callback of the library that must touch Python objects takes it for its
// own duration only. A wait ends early on a signal, so that Python's handler
// runs (KeyboardInterrupt) without waiting for the time limit.
#include <poll.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "lanprobe.hpp"

namespace py = pybind11;

namespace {

using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------- errors

// A refusal of the library (or of this module's edge), raised in Python as
// the lanprobe.Error subclass of its code.
struct LibError {
    int32_t code;
    std::string text;
};

[[noreturn]] void Fail(int32_t code, std::string text = {}) {
    if (text.empty()) text = LPRBErrorText(code);
    throw LibError{code, std::move(text)};
}

[[noreturn]] void Fail(const lanprobe::Error &e) { Fail(e.code(), e.text()); }

[[noreturn]] void Invalid(std::string text) { Fail(LPRB_E_INVAL, std::move(text)); }

// lanprobe._errors.from_code(code, text): the exception to raise.
py::object &ErrorFactory() {
    static py::object *factory = nullptr;
    if (factory == nullptr)
        factory = new py::object(py::module_::import("lanprobe._errors").attr("from_code"));
    return *factory;
}

void Translate(std::exception_ptr p) {
    try {
        if (p) std::rethrow_exception(p);
    } catch (const LibError &e) {
        py::object exc = ErrorFactory()(e.code, e.text);
        PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exc.ptr())), exc.ptr());
    }
}

// Runs Python's signal handlers; their exception (KeyboardInterrupt) goes up.
void CheckSignals() {
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
}

// Waits (GIL released) until fd is readable or ms passed; false on a signal.
// The wait is cut into slices so that a signal delivered to another thread
// is still seen soon.
bool Wait(int fd, int ms) {
    int r;
    {
        py::gil_scoped_release unlocked;
        pollfd p{fd, POLLIN, 0};
        r = ::poll(&p, 1, std::min(ms, 200));
    }
    if (r < 0 && errno != EINTR) Fail(LPRB_E_RECV, std::string("poll: ") + std::strerror(errno));
    return r >= 0;
}

// Runs obj's process() whenever its descriptor is readable or its timeout
// passes, while alive() holds, for at most seconds (None: until interrupted);
// signals are checked at least every 200 ms, so Ctrl-C stops it promptly.
template <typename Obj, typename Alive>
void Serve(Obj &obj, std::optional<double> seconds, Alive alive) {
    const auto start = Clock::now();
    while (alive()) {
        int wait = 200;
        if (seconds) {
            const double left =
                *seconds - std::chrono::duration<double>(Clock::now() - start).count();
            if (left <= 0) return;
            wait = static_cast<int>(left * 1000) + 1;
        }
        if (auto due = obj.next_timeout()) wait = std::min(wait, static_cast<int>(*due * 1000));
        Wait(obj.fileno(), wait);
        CheckSignals();
        obj.process();
    }
}

// Marks an object in use by a call that runs without the GIL: a second
// thread calling it meanwhile (or closing it) is refused, as the library's
// objects are used from one thread at a time.
class InUse {
public:
    explicit InUse(bool &flag) : flag_(flag) {
        if (flag_) Fail(LPRB_E_BUSY, "in use by another thread");
        flag_ = true;
    }
    ~InUse() { flag_ = false; }
    InUse(const InUse &) = delete;
    InUse &operator=(const InUse &) = delete;

private:
    bool &flag_;
};

// ---------------------------------------------------------------- texts

// A member's bytes as str: UTF-8, with bytes that are not UTF-8 kept as lone
// surrogates, so that every record reads and writes back unchanged.
py::str TextOut(std::string_view bytes) {
    PyObject *s = PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()),
                                       "surrogateescape");
    if (s == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(s);
}

// str (or bytes) to the bytes stored; surrogateescape undoes TextOut.
std::string TextIn(const py::handle &v, const char *what) {
    if (py::isinstance<py::bytes>(v)) return v.cast<std::string>();
    if (!py::isinstance<py::str>(v))
        Invalid(std::string(what) + ": expected a str, got " +
                std::string(py::str(py::type::of(v).attr("__name__"))));
    PyObject *b = PyUnicode_AsEncodedString(v.ptr(), "utf-8", "surrogateescape");
    if (b == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::bytes>(b).cast<std::string>();
}

template <size_t N>
void StoreText(char (&member)[N], const py::handle &v, const char *name) {
    const std::string bytes = TextIn(v, name);
    if (bytes.find('\0') != std::string::npos)
        Invalid(std::string(name) + ": a text may not contain a NUL character");
    if (bytes.size() >= N)
        Invalid(std::string(name) + ": text of " + std::to_string(bytes.size()) +
                " bytes, the member holds at most " + std::to_string(N - 1));
    std::memset(member, 0, N);
    std::memcpy(member, bytes.data(), bytes.size());
}

template <class T>
T IntIn(const py::handle &v, const char *name) {
    if (!py::isinstance<py::int_>(v) || py::isinstance<py::bool_>(v))
        Invalid(std::string(name) + ": expected an integer, got " +
                std::string(py::str(py::type::of(v).attr("__name__"))));
    if (py::int_(py::reinterpret_borrow<py::object>(v)) < py::int_(0))
        Invalid(std::string(name) + ": " + std::string(py::str(v)) + " is negative");
    const unsigned long long u = PyLong_AsUnsignedLongLong(v.ptr());
    if ((u == static_cast<unsigned long long>(-1) && PyErr_Occurred() != nullptr) ||
        u > std::numeric_limits<T>::max()) {
        PyErr_Clear();
        Invalid(std::string(name) + ": " + std::string(py::str(v)) + " does not fit " +
                std::to_string(8 * sizeof(T)) + " bits");
    }
    return static_cast<T>(u);
}

std::string MacIn(const py::handle &v, const char *what) {
    const std::string mac = TextIn(v, what);
    if (!lanprobe::is_mac_text(mac))
        Invalid(std::string(what) + ": \"" + mac + "\" is not a MAC address (xx:xx:xx:xx:xx:xx)");
    std::string lower = mac;
    for (char &c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower;
}

// ---------------------------------------------------------------- record

using lanprobe::Record;

// The service ids of a bitmap as a frozenset, and back.
py::frozenset ServicesOut(const lanprobe::ServiceSet &s) {
    py::set out;
    for (uint32_t id : s) out.add(py::int_(id));
    return py::frozenset(out);
}

lanprobe::ServiceSet ServicesIn(const py::handle &v, const char *name) {
    if (py::isinstance<py::str>(v) || py::isinstance<py::bytes>(v) || !py::hasattr(v, "__iter__"))
        Invalid(std::string(name) + ": expected a set of service ids");
    lanprobe::ServiceSet s;
    for (py::handle id : v) {
        const uint32_t n = IntIn<uint32_t>(id, name);
        if (n >= lanprobe::ServiceSet::kMax)
            Invalid(std::string(name) + ": service id " + std::to_string(n) + " is not below " +
                    std::to_string(lanprobe::ServiceSet::kMax));
        s.insert(n);
    }
    return s;
}

// A text array: the counted elements (ulArrayCount) as a list of str.
py::list ArrayOut(const lanprobe::TextArray &a) {
    py::list out;
    for (std::string_view t : a) out.append(TextOut(t));
    return out;
}

// Sets the elements of one array and clears the rest; ulArrayCount, which
// the four arrays share, grows to the list's length when it is shorter.
void ArrayIn(Record &r, char (&elems)[LPRB_ARRAY_ELEMS][LPRB_ARRAY_ELEM_SIZE], const py::handle &v,
             const char *name) {
    if (py::isinstance<py::str>(v) || py::isinstance<py::bytes>(v) || !py::hasattr(v, "__iter__"))
        Invalid(std::string(name) + ": expected a list of texts");
    py::list items(py::reinterpret_borrow<py::object>(v));
    if (items.size() > LPRB_ARRAY_ELEMS)
        Invalid(std::string(name) + ": " + std::to_string(items.size()) +
                " elements, the array holds at most " + std::to_string(LPRB_ARRAY_ELEMS));
    char fresh[LPRB_ARRAY_ELEMS][LPRB_ARRAY_ELEM_SIZE] = {};
    for (size_t i = 0; i < items.size(); ++i) StoreText(fresh[i], items[i], name);
    std::memcpy(elems, fresh, sizeof(fresh));
    if (r.raw().ulArrayCount < items.size())
        r.raw().ulArrayCount = static_cast<uint32_t>(items.size());
}

// Every member by its C name, in record order, with its reader and writer:
// for the constructor's keywords and repr().
struct MemberAccess {
    std::string name;
    std::function<py::object(const Record &)> get;
    std::function<void(Record &, const py::handle &)> set;
};
std::vector<MemberAccess> &Members() {
    static std::vector<MemberAccess> members;
    return members;
}
const MemberAccess *FindMember(std::string_view name) {
    for (const MemberAccess &m : Members())
        if (m.name == name) return &m;
    return nullptr;
}

// The plain names and the members they stand for, from the library's table.
const std::vector<std::pair<std::string, std::string>> &PlainNames() {
    static const std::vector<std::pair<std::string, std::string>> names = [] {
        std::vector<std::pair<std::string, std::string>> out;
        for (int32_t i = 0; i < LPRB_MEMBER_COUNT; ++i) {
            const LPRB_MEMBER *m = LPRBMemberAt(i);
            if (m != nullptr && m->szPlain != nullptr) out.emplace_back(m->szPlain, m->szName);
        }
        return out;
    }();
    return names;
}

std::vector<uint32_t> IdsIn(const py::handle &v, const Record &r) {
    if (v.is_none()) return lanprobe::ids_of(r, true);
    std::vector<uint32_t> ids;
    for (py::handle id : v) ids.push_back(IntIn<uint32_t>(id, "ids"));
    if (ids.empty() || ids.size() > LPRB_SEND_PKTID_MAX)
        Invalid("ids: the list of field ids is empty or longer than " +
                std::to_string(LPRB_SEND_PKTID_MAX));
    return ids;
}

py::bytes Encode(const Record &r, const py::object &ids_obj) {
    const std::vector<uint32_t> ids = IdsIn(ids_obj, r);
    lanprobe::Result<std::vector<unsigned char>> packet = lanprobe::encode(r, ids);
    if (!packet) Fail(packet.error());
    return py::bytes(reinterpret_cast<const char *>(packet->data()), packet->size());
}

Record Decode(const py::bytes &b) {
    const std::string_view bytes = b;
    lanprobe::Result<Record> r = lanprobe::decode(bytes);
    if (!r) Fail(r.error());
    return *r;
}

// ---------------------------------------------------------------- source

struct Source {
    std::string address;
    uint16_t port = 0;
    std::optional<std::string> interface;
    int32_t if_index = 0;

    static Source From(const lanprobe::Source &s) {
        Source out;
        out.address = s.address_text();
        out.port = s.port();
        if (!s.if_name().empty()) out.interface = std::string(s.if_name());
        out.if_index = s.if_index();
        return out;
    }
    bool operator==(const Source &o) const {
        return address == o.address && port == o.port && interface == o.interface &&
               if_index == o.if_index;
    }
};

struct Host {
    std::string mac;  // lower case
    Source source;
    double first_seen = 0;  // seconds since the epoch
    double last_seen = 0;
    uint64_t answers = 0;
    bool established = false;
    std::shared_ptr<Record> record;

    static Host From(const LPRB_HOST &h) {
        Host out;
        out.mac = std::string(lanprobe::detail::Text(h.nasInfo.szMacAddr));
        for (char &c : out.mac) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        out.source = Source::From(lanprobe::Source(h.source));
        out.first_seen = static_cast<double>(h.llFirstSeen) / 1000.0;
        out.last_seen = static_cast<double>(h.llLastSeen) / 1000.0;
        out.answers = h.ullAnswers;
        out.established = h.fEstablished != 0;
        out.record = std::make_shared<Record>(h.nasInfo);
        return out;
    }
};

std::vector<std::string> NamesIn(const py::object &v, const char *what) {
    std::vector<std::string> out;
    if (v.is_none()) return out;
    if (py::isinstance<py::str>(v)) Invalid(std::string(what) + ": expected a list of names");
    for (py::handle n : v) out.push_back(TextIn(n, what));
    return out;
}

std::vector<std::string_view> Views(const std::vector<std::string> &v) {
    return {v.begin(), v.end()};
}

// ---------------------------------------------------------------- browser

// Seconds (a Python float) to whole milliseconds for the options; 0 stays
// 0 (the library's default), anything above 0 is at least 1 ms.
int32_t Millis(double seconds, const char *what) {
    if (!(seconds >= 0) || seconds > 86400.0 * 24)
        Invalid(std::string(what) + ": must be 0 to 2073600 s");
    if (seconds == 0) return 0;
    return std::max<int32_t>(1, static_cast<int32_t>(std::ceil(seconds * 1000)));
}

const char *KindName(int32_t kind) {
    switch (kind) {
        case LPRB_EVENT_NEW:
            return "new";
        case LPRB_EVENT_CHANGED:
            return "changed";
        case LPRB_EVENT_GONE:
            return "gone";
        case LPRB_EVENT_CONFLICT:
            return "conflict";
        case LPRB_EVENT_ALL_FOR_NOW:
            return "all_for_now";
        default:
            return "unknown";
    }
}

std::optional<std::string> ReasonName(int32_t reason) {
    switch (reason) {
        case LPRB_GONE_MISSED:
            return "missed";
        case LPRB_GONE_EXPIRED:
            return "expired";
        case LPRB_GONE_EVICTED:
            return "evicted";
        default:
            return std::nullopt;
    }
}

// One event of a browser, as Python keeps it (copied out of the library).
struct Event {
    std::string kind;
    std::optional<Host> host;
    std::vector<std::string> changed;  // plain names where members have one
    std::optional<std::string> reason;
    std::optional<Source> other;
    uint64_t round = 0;
    int32_t hosts = 0;

    static Event From(const LPRB_BROWSE_EVENT &e) {
        Event out;
        out.kind = KindName(e.nKind);
        if (e.pHost != nullptr) out.host = Host::From(*e.pHost);
        if (e.nKind == LPRB_EVENT_CHANGED) {
            for (int32_t i = 0; i < LPRB_MEMBER_COUNT; ++i) {
                if (((e.rgullChanged[i / 64] >> (i % 64)) & 1u) == 0) continue;
                const LPRB_MEMBER *m = LPRBMemberAt(i);
                if (m != nullptr)
                    out.changed.emplace_back(m->szPlain != nullptr ? m->szPlain : m->szName);
            }
        }
        out.reason = ReasonName(e.nReason);
        if (e.pOther != nullptr) out.other = Source::From(lanprobe::Source(*e.pOther));
        out.round = e.ullRound;
        out.hosts = e.nHosts;
        return out;
    }
};

struct BrowserSettings {
    double interval = 10.0;
    std::vector<std::string> interfaces;
    double window = 0;
    int32_t missed_rounds = 0;
    double expire = 0;
    int32_t max_hosts = 0;
    uint16_t port = LPRB_CLIENT_PORT;
    uint16_t query_port = LPRB_QUERY_PORT;
    std::string query_address;
    std::string bind_address;
    bool keep_first = false;
};

// The host table with events over the library's browser. process() runs
// the library without the GIL; the library's callback takes the GIL only
// to turn each event into a Python object, and the handlers run after the
// library has returned, so that they may call anything of the browser,
// close() included.
class Browser {
public:
    explicit Browser(const BrowserSettings &s) {
        const std::vector<std::string_view> views = Views(s.interfaces);
        lanprobe::BrowserOptions o;
        o.port = s.port;
        o.interfaces = views;
        o.interval = std::chrono::milliseconds(Millis(s.interval, "interval"));
        o.window = std::chrono::milliseconds(Millis(s.window, "window"));
        o.missed_rounds = s.missed_rounds;
        o.expire = std::chrono::milliseconds(Millis(s.expire, "expire"));
        if (s.max_hosts < 0) Invalid("max_hosts: must be at least 1");
        o.max_hosts = s.max_hosts;
        o.query_address = s.query_address;
        o.query_port = s.query_port;
        o.bind_address = s.bind_address;
        o.keep_first = s.keep_first;
        auto pending = std::make_shared<Pending>();
        pending_ = pending;
        std::optional<lanprobe::Result<lanprobe::Browser>> r;
        {
            py::gil_scoped_release unlocked;
            r.emplace(lanprobe::Browser::open(
                [pending](const lanprobe::BrowseEvent &e) { pending->Take(e.raw()); }, o));
        }
        if (!*r) Fail(r->error());
        browser_ = std::move(**r);
    }
    ~Browser() { Close(); }

    int fileno() const { return Open().native_handle(); }

    // Reads what is queued and does the timed work; the events, each also
    // handed to its handler.
    py::list process() {
        lanprobe::Browser &b = Open();
        std::optional<InUse> busy(std::in_place, busy_);
        lanprobe::Result<int32_t> n = [&] {
            py::gil_scoped_release unlocked;
            return b.process();
        }();
        busy.reset();
        py::list events = pending_->Drain();
        if (!n) Fail(n.error());
        Dispatch(events);
        return events;
    }

    std::optional<double> next_timeout() const {
        auto t = Open().next_timeout();
        if (!t) return std::nullopt;
        return static_cast<double>(t->count()) / 1000.0;
    }

    int32_t query() {
        lanprobe::Browser &b = Open();
        InUse busy(busy_);
        lanprobe::Result<int32_t> n = [&] {
            py::gil_scoped_release unlocked;
            return b.query();
        }();
        if (!n) Fail(n.error());
        return *n;
    }

    std::vector<Host> hosts() const {
        std::vector<lanprobe::BrowserHost> raw;
        {
            const lanprobe::Browser &b = Open();
            InUse busy(busy_);
            py::gil_scoped_release unlocked;
            raw = b.hosts();
        }
        std::vector<Host> out;
        out.reserve(raw.size());
        for (const lanprobe::BrowserHost &h : raw) out.push_back(FromBrowserHost(h));
        return out;
    }

    std::optional<Host> host(const py::handle &mac) const {
        const std::string m = MacIn(mac, "mac");
        auto h = Open().host(m);
        if (!h) return std::nullopt;
        return FromBrowserHost(*h);
    }

    py::dict stats() const {
        auto s = Open().stats();
        if (!s) Fail(s.error());
        py::dict d;
        d["datagrams"] = s->recv.ullDatagrams;
        d["records"] = s->recv.ullRecords;
        d["bad"] = s->recv.ullBad;
        d["ignored"] = s->recv.ullIgnored;
        d["sent"] = s->recv.ullSent;
        d["send_failed"] = s->recv.ullSendFailed;
        d["rounds"] = s->ullRounds;
        d["new"] = s->ullNew;
        d["changed"] = s->ullChanged;
        d["gone"] = s->ullGone;
        d["conflicts"] = s->ullConflicts;
        d["bad_mac"] = s->ullBadMac;
        d["refused_full"] = s->ullRefusedFull;
        d["refused_rate"] = s->ullRefusedRate;
        d["evicted"] = s->ullEvicted;
        d["demoted"] = s->ullDemoted;
        d["hosts"] = s->nHosts;
        d["established"] = s->nEstablished;
        return d;
    }

    // Blocks (GIL released) handing events to the handlers for this long
    // (None: until interrupted, or until a handler closes the browser).
    void serve(std::optional<double> seconds) {
        Serve(*this, seconds, [this] { return static_cast<bool>(browser_); });
    }

    void Close() {
        if (!browser_) return;
        InUse busy(busy_);
        lanprobe::Browser b = std::move(browser_);
        py::gil_scoped_release unlocked;
        b.reset();
    }
    bool closed() const { return !browser_; }

    py::object on_new = py::none(), on_changed = py::none(), on_gone = py::none(),
               on_conflict = py::none(), on_all_for_now = py::none();

private:
    // Events as the library hands them, turned into Python objects at once
    // (with the GIL taken for that only), until process() takes them.
    struct Pending {
        py::list events;
        bool failed = false;
        void Take(const LPRB_BROWSE_EVENT &e) noexcept {
            py::gil_scoped_acquire locked;
            try {
                events.append(py::cast(Event::From(e)));
            } catch (...) {
                // Memory ran out making the Python object: the event is lost
                // and the caller told.
                failed = true;
                PyErr_Clear();
            }
        }
        py::list Drain() {
            py::list out = std::move(events);
            events = py::list();
            if (failed) {
                failed = false;
                Fail(LPRB_E_NOMEM, "events were lost: memory ran out");
            }
            return out;
        }
    };

    static Host FromBrowserHost(const lanprobe::BrowserHost &h) {
        LPRB_HOST raw{};
        raw.nasInfo = h.record.raw();
        raw.source = h.source.raw();
        raw.llFirstSeen =
            std::chrono::duration_cast<std::chrono::milliseconds>(h.first_seen.time_since_epoch())
                .count();
        raw.llLastSeen =
            std::chrono::duration_cast<std::chrono::milliseconds>(h.last_seen.time_since_epoch())
                .count();
        raw.ullAnswers = h.answers;
        raw.fEstablished = h.established ? 1 : 0;
        return Host::From(raw);
    }

    void Dispatch(const py::list &events) {
        for (py::handle ev : events) {
            if (!browser_) return;  // a handler closed it: the rest is not handed on
            const std::string &kind = ev.cast<const Event &>().kind;
            const py::object *h = kind == "new"           ? &on_new
                                  : kind == "changed"     ? &on_changed
                                  : kind == "gone"        ? &on_gone
                                  : kind == "conflict"    ? &on_conflict
                                  : kind == "all_for_now" ? &on_all_for_now
                                                          : nullptr;
            if (h != nullptr && !h->is_none()) (*h)(ev);
        }
    }

    lanprobe::Browser &Open() const {
        if (!browser_) Fail(LPRB_E_INVAL, "the browser is closed");
        return const_cast<lanprobe::Browser &>(browser_);
    }

    std::shared_ptr<Pending> pending_;
    lanprobe::Browser browser_;
    mutable bool busy_ = false;
};

// ---------------------------------------------------------------- scan

// The blocking scan over a browser, as the tool's: a query now and, with an
// interval, one every interval whose answer window still ends within the
// time limit; it ends at the "all for now" of the last round once a host
// answered, or as soon as count hosts or every MAC of macs answered (the
// first hosts are kept).
py::list Scan(double timeout, const py::object &interfaces, const py::object &macs,
              const py::object &count, double interval, uint16_t port, uint16_t listen_port,
              const std::string &address, int32_t max_hosts) {
    if (!(timeout > 0) || timeout > 86400) Invalid("timeout: must be above 0 and at most 86400 s");
    if (!(interval >= 0) || interval > 86400) Invalid("interval: must be 0 to 86400 s");
    if (max_hosts <= 0) Invalid("max_hosts: must be at least 1");
    size_t want = 0;
    if (!count.is_none()) want = IntIn<uint32_t>(count, "count");
    std::set<std::string> waiting;
    const bool wanted_macs = !macs.is_none();
    for (const std::string &m : NamesIn(macs, "macs")) waiting.insert(MacIn(py::str(m), "macs"));
    BrowserSettings s;
    s.interval = 0;  // the rounds are sent below
    s.interfaces = NamesIn(interfaces, "interfaces");
    s.max_hosts = max_hosts;
    s.port = listen_port;
    s.query_port = port;
    s.query_address = address == "255.255.255.255" ? "" : address;
    s.missed_rounds = -1;  // a scan lists every host it heard
    s.keep_first = true;
    Browser browser(s);

    const auto start = Clock::now();
    const auto deadline = start + std::chrono::microseconds(static_cast<int64_t>(timeout * 1e6));
    const auto every = std::chrono::microseconds(static_cast<int64_t>(interval * 1e6));
    const auto window = std::chrono::milliseconds(LPRB_BROWSE_WINDOW_MS);
    uint64_t rounds = 0, all_for_now = 0;
    auto next_query = start;
    auto query_due = [&] {
        if (rounds > 0 && interval == 0) return false;
        return rounds == 0 || next_query + window <= deadline;
    };
    const bool until_all_for_now = want == 0 && !wanted_macs;
    std::set<std::string> heard;
    auto complete = [&] { return !until_all_for_now && heard.size() >= want && waiting.empty(); };
    while (!complete() && Clock::now() < deadline) {
        if (query_due() && Clock::now() >= next_query) {
            browser.query();
            ++rounds;
            next_query = start + every * static_cast<int64_t>(rounds);
        }
        // With no host yet, a slow one still has until the timeout.
        if (until_all_for_now && !query_due() && all_for_now >= rounds && !heard.empty()) break;
        const auto now = Clock::now();
        auto wait = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
        if (auto due = browser.next_timeout())
            wait = std::min(wait, std::chrono::milliseconds(static_cast<int64_t>(*due * 1000)));
        if (query_due())
            wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(next_query - now));
        if (wait.count() < 0) wait = std::chrono::milliseconds(0);
        if (!Wait(browser.fileno(), static_cast<int>(wait.count()))) CheckSignals();
        CheckSignals();
        for (py::handle ev : browser.process()) {
            const Event &e = ev.cast<const Event &>();
            if (e.kind == "new" && e.host) {
                heard.insert(e.host->mac);
                waiting.erase(e.host->mac);
            } else if (e.kind == "all_for_now") {
                all_for_now = e.round;
            }
        }
    }
    py::list out;
    for (Host &h : browser.hosts()) out.append(py::cast(std::move(h)));
    if (!until_all_for_now && !complete()) {
        std::string why;
        if (!waiting.empty()) {
            for (const std::string &m : waiting) why += (why.empty() ? "" : ", ") + m;
            why = "no answer from " + why;
        } else {
            why = std::to_string(heard.size()) + " of " + std::to_string(want) + " hosts answered";
        }
        py::object exc = ErrorFactory()(LPRB_E_TIMEOUT, why + " within the time limit");
        exc.attr("hosts") = out;
        PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exc.ptr())), exc.ptr());
        throw py::error_already_set();
    }
    return out;
}

// ---------------------------------------------------------------- responder

class Responder {
public:
    Responder(const Record &record, const py::object &interfaces, uint16_t listen_port,
              uint16_t answer_port) {
        names_ = NamesIn(interfaces, "interfaces");
        const std::vector<std::string_view> views = Views(names_);
        lanprobe::ResponderOptions o;
        o.listen_port = listen_port;
        o.answer_port = answer_port;
        o.interfaces = views;
        std::optional<lanprobe::Result<lanprobe::Responder>> r;
        {
            py::gil_scoped_release unlocked;
            r.emplace(lanprobe::Responder::open(record, {}, o));
        }
        if (!*r) Fail(r->error());
        resp_ = std::move(**r);
    }

    int fileno() const { return Open().native_handle(); }

    int32_t process() {
        lanprobe::Responder &r = Open();
        InUse busy(busy_);
        lanprobe::Result<int32_t> n = [&] {
            py::gil_scoped_release unlocked;
            return r.process();
        }();
        if (!n) Fail(n.error());
        return *n;
    }

    std::optional<double> next_timeout() const {
        auto t = Open().next_timeout();
        if (!t) Fail(t.error());
        if (!*t) return std::nullopt;
        return static_cast<double>((*t)->count()) / 1000.0;
    }

    void set_record(const Record &record) {
        lanprobe::Responder &r = Open();
        InUse busy(busy_);
        lanprobe::Result<void> s = [&] {
            py::gil_scoped_release unlocked;
            return r.set_record(record);
        }();
        if (!s) Fail(s.error());
    }

    int32_t announce() {
        lanprobe::Responder &r = Open();
        InUse busy(busy_);
        lanprobe::Result<int32_t> n = [&] {
            py::gil_scoped_release unlocked;
            return r.announce();
        }();
        if (!n) Fail(n.error());
        return *n;
    }

    py::list interfaces() const {
        py::list out;
        for (const lanprobe::Source &s : Open().interfaces()) out.append(std::string(s.if_name()));
        return out;
    }

    // Blocks, answering queries, until the time limit (None: until
    // interrupted).
    void serve(std::optional<double> seconds) {
        Serve(*this, seconds, [] { return true; });
    }

    void close() {
        if (!resp_) return;
        InUse busy(busy_);
        resp_.reset();
    }
    bool closed() const { return !resp_; }

private:
    lanprobe::Responder &Open() const {
        if (!resp_) Fail(LPRB_E_INVAL, "the responder is closed");
        return const_cast<lanprobe::Responder &>(resp_);
    }
    std::vector<std::string> names_;
    lanprobe::Responder resp_;
    bool busy_ = false;
};

// ---------------------------------------------------------------- binding

template <class Getter, class Setter>
void Member(py::class_<Record, std::shared_ptr<Record>> &cls, const char *name, Getter get,
            Setter set, const char *doc) {
    cls.def_property(name, get, set, doc);
    Members().push_back({name,
                         [get](const Record &r) -> py::object {
                             auto v = get(r);
                             if constexpr (std::is_base_of_v<py::handle, decltype(v)>)
                                 return v;
                             else
                                 return py::cast(v);
                         },
                         [set](Record &r, const py::handle &v) { set(r, v); }});
}

// A member's value when it is not empty (zero, "", no elements).
bool Filled(const py::object &v) { return py::bool_(v); }

void BindRecord(py::module_ &m) {
    py::class_<Record, std::shared_ptr<Record>> cls(
        m, "Record",
        "A host record: every member under its C name, the plain names "
        "(name, address, model, firmware, mac) beside them.");
    cls.def(py::init([](const py::kwargs &kw) {
                Record r;
                for (auto [key, value] : kw) {
                    std::string name = key.cast<std::string>();
                    for (const auto &[alias, member] : PlainNames())
                        if (name == alias) name = member;
                    const MemberAccess *a = FindMember(name);
                    if (a == nullptr) Invalid("unknown member \"" + key.cast<std::string>() + "\"");
                    a->set(r, value);
                }
                return r;
            }),
            "Record(**members): members by their C or plain names; the others are empty.");
    cls.def("__repr__", [](const Record &r) {
        std::string out = "Record(";
        bool first = true;
        for (const MemberAccess &a : Members()) {
            py::object v = a.get(r);
            if (!Filled(v)) continue;
            if (py::isinstance<py::frozenset>(v))
                v = py::module_::import("builtins").attr("sorted")(v);
            out += (first ? "" : ", ") + a.name + "=" + std::string(py::repr(v));
            first = false;
        }
        return out + ")";
    });

#define LPRB_PY_TEXT(mem, id)                                                    \
    Member(                                                                      \
        cls, #mem, [](const Record &r) { return TextOut(r.mem()); },             \
        [](Record &r, const py::handle &v) { StoreText(r.raw().mem, v, #mem); }, \
        "Text member " #mem " (field " #id ").");
    LANPROBE_HPP_TEXT_MEMBERS(LPRB_PY_TEXT)
#undef LPRB_PY_TEXT

#define LPRB_PY_U32(mem, id)                                                           \
    Member(                                                                            \
        cls, #mem, [](const Record &r) { return r.mem(); },                            \
        [](Record &r, const py::handle &v) { r.set_##mem(IntIn<uint32_t>(v, #mem)); }, \
        "32-bit member " #mem " (field " #id ").");
    LANPROBE_HPP_U32_MEMBERS(LPRB_PY_U32)
#undef LPRB_PY_U32

    Member(
        cls, "ullFieldA5", [](const Record &r) { return r.ullFieldA5(); },
        [](Record &r, const py::handle &v) { r.set_ullFieldA5(IntIn<uint64_t>(v, "ullFieldA5")); },
        "64-bit member ullFieldA5 (field 0xa5).");

#define LPRB_PY_ARRAY(mem, id)                                                    \
    Member(                                                                       \
        cls, #mem, [](const Record &r) { return ArrayOut(r.mem()); },             \
        [](Record &r, const py::handle &v) { ArrayIn(r, r.raw().mem, v, #mem); }, \
        "Text array " #mem " (field " #id "): its first ulArrayCount elements.");
    LANPROBE_HPP_ARRAY_MEMBERS(LPRB_PY_ARRAY)
#undef LPRB_PY_ARRAY

    Member(
        cls, "rgullServSupp", [](const Record &r) { return ServicesOut(r.rgullServSupp()); },
        [](Record &r, const py::handle &v) { r.set_rgullServSupp(ServicesIn(v, "rgullServSupp")); },
        "The ids of the services supported (0-127).");
    Member(
        cls, "rgullServRun", [](const Record &r) { return ServicesOut(r.rgullServRun()); },
        [](Record &r, const py::handle &v) { r.set_rgullServRun(ServicesIn(v, "rgullServRun")); },
        "The ids of the services running (0-127).");

    py::list names;
    for (const MemberAccess &a : Members()) names.append(a.name);
    m.attr("_MEMBERS") = py::tuple(names);
    py::dict plain;
    for (const auto &[alias, member] : PlainNames()) {
        cls.attr(alias.c_str()) = cls.attr(member.c_str());
        plain[alias.c_str()] = member;
    }
    m.attr("_PLAIN_NAMES") = plain;

    cls.def(
        "encode", [](const Record &r, const py::object &ids) { return Encode(r, ids); },
        py::arg("ids") = py::none(),
        "The datagram of this record with the field ids (default: 0x01, 0xa4 and the fields of "
        "every non-empty member).");
    cls.def_static("decode", &Decode, py::arg("data"),
                   "The record a datagram carries; lanprobe.InvalidArgument when the packet "
                   "reader refuses it.");
    cls.def(
        "to_json", [](const Record &r) { return TextOut(r.to_json()); },
        "The record's JSON form (the library's, as the CLI writes it): one compact object.");
    cls.def_static(
        "from_json",
        [](const py::handle &text) {
            const std::string json = TextIn(text, "json");
            std::string why;
            lanprobe::Result<Record> r = lanprobe::Record::from_json(json, &why);
            if (!r) Fail(r.error().code(), why.empty() ? std::string(r.error().text()) : why);
            return *r;
        },
        py::arg("text"),
        "A record from its JSON form; lanprobe.InvalidArgument with the library's reason "
        "when the text is refused.");
    cls.def_static(
        "host",
        [](const py::handle &name, const py::handle &address, const py::handle &model) {
            lanprobe::Result<Record> r = lanprobe::Record::host(
                TextIn(name, "name"), TextIn(address, "address"), TextIn(model, "model"));
            if (!r) Fail(r.error());
            return *r;
        },
        py::arg("name") = "", py::arg("address") = "", py::arg("model") = "",
        "A record that the daemon's host list takes, with these texts.");
    cls.def("__eq__", [](const Record &a, const py::object &b) -> py::object {
        if (!py::isinstance<Record>(b))
            return py::reinterpret_borrow<py::object>(Py_NotImplemented);
        return py::bool_(a == b.cast<const Record &>());
    });
    cls.attr("__hash__") = py::none();
    cls.def("__copy__", [](const Record &r) { return Record(r); });
    cls.def("__deepcopy__", [](const Record &r, const py::object &) { return Record(r); });
    cls.def(
        "copy", [](const Record &r) { return Record(r); }, "A copy of the record.");
    cls.def(
        "ids", [](const Record &r, bool with_mac) { return lanprobe::ids_of(r, with_mac); },
        py::arg("with_mac") = true,
        "The field ids that carry the record's non-empty members, in packet order.");
}

}  // namespace

PYBIND11_MODULE(_lanprobe, m) {
    m.doc() = "The compiled part of lanprobe.";
    py::register_exception_translator(&Translate);

    m.attr("QUERY_PORT") = LPRB_QUERY_PORT;
    m.attr("CLIENT_PORT") = LPRB_CLIENT_PORT;
    m.attr("LIBRARY_VERSION") = std::string(LANPROBE_VERSION_STRING);
    m.def(
        "error_text", [](int32_t code) { return std::string(LPRBErrorText(code)); },
        py::arg("code"));
    m.def("is_mac", [](const py::handle &v) {
        return py::isinstance<py::str>(v) && lanprobe::is_mac_text(v.cast<std::string>());
    });

    BindRecord(m);

    py::class_<Source>(m, "Source", "Where an answer came from.")
        .def_readonly("address", &Source::address, "The sender's IPv4 address.")
        .def_readonly("port", &Source::port, "The sender's UDP port.")
        .def_readonly("interface", &Source::interface, "The arrival interface; None when unknown.")
        .def_readonly("if_index", &Source::if_index, "The arrival interface's index; 0: unknown.")
        .def("__eq__", [](const Source &a, const Source &b) { return a == b; })
        .def("__repr__", [](const Source &s) {
            return "Source(address=" + std::string(py::repr(py::str(s.address))) +
                   ", port=" + std::to_string(s.port) +
                   ", interface=" + std::string(py::repr(py::cast(s.interface))) + ")";
        });
    m.attr("Source").attr("__hash__") = py::none();

    py::class_<Host>(m, "Host",
                     "A host: its MAC, where its newest answer came from, when it was "
                     "first and last heard (seconds since the epoch), and its record.")
        .def_readonly("mac", &Host::mac)
        .def_readonly("source", &Host::source)
        .def_readonly("first_seen", &Host::first_seen)
        .def_readonly("last_seen", &Host::last_seen)
        .def_readonly("answers", &Host::answers)
        .def_readonly("established", &Host::established)
        .def_property_readonly("record", [](const Host &h) { return h.record; })
        .def("__repr__", [](const Host &h) {
            return "Host(mac=" + std::string(py::repr(py::str(h.mac))) +
                   ", source=" + std::string(py::repr(py::cast(h.source))) + ")";
        });

    py::class_<Event>(m, "Event",
                      "An event of a Browser: kind is \"new\", \"changed\", \"gone\", "
                      "\"conflict\" or \"all_for_now\".")
        .def_readonly("kind", &Event::kind)
        .def_readonly("host", &Event::host, "The host (gone: as last heard); None for all_for_now.")
        .def_readonly(
            "changed", &Event::changed,
            "changed: the members that changed, by their plain names where they have one.")
        .def_readonly("reason", &Event::reason, "gone: \"missed\", \"expired\" or \"evicted\".")
        .def_readonly("other", &Event::other, "conflict: where the MAC answered from before.")
        .def_readonly("round", &Event::round, "The query round (all_for_now: the one that ended).")
        .def_readonly("hosts", &Event::hosts, "Hosts in the table after the event.")
        .def("__repr__", [](const Event &e) {
            std::string out = "Event(" + std::string(py::repr(py::str(e.kind)));
            if (e.host) out += ", mac=" + std::string(py::repr(py::str(e.host->mac)));
            if (!e.changed.empty())
                out += ", changed=" + std::string(py::repr(py::cast(e.changed)));
            if (e.reason) out += ", reason=" + std::string(py::repr(py::str(*e.reason)));
            return out + ", round=" + std::to_string(e.round) + ")";
        });

    py::class_<Browser>(m, "Browser",
                        "The host table with events: new, changed, gone, conflict and "
                        "all_for_now (once per query round, when its answer window has passed).")
        .def(py::init([](double interval, const py::object &interfaces, double window,
                         int32_t missed_rounds, double expire, int32_t max_hosts, uint16_t port,
                         uint16_t query_port, const std::string &query_address,
                         const std::string &bind_address, const py::object &on_new,
                         const py::object &on_changed, const py::object &on_gone,
                         const py::object &on_conflict, const py::object &on_all_for_now) {
                 BrowserSettings s;
                 s.interval = interval;
                 s.interfaces = NamesIn(interfaces, "interfaces");
                 s.window = window;
                 if (missed_rounds < -1) Invalid("missed_rounds: must be -1 (never) or more");
                 s.missed_rounds = missed_rounds;
                 s.expire = expire;
                 s.max_hosts = max_hosts;
                 s.port = port;
                 s.query_port = query_port;
                 s.query_address = query_address == "255.255.255.255" ? "" : query_address;
                 s.bind_address = bind_address;
                 auto b = std::make_unique<Browser>(s);
                 b->on_new = on_new;
                 b->on_changed = on_changed;
                 b->on_gone = on_gone;
                 b->on_conflict = on_conflict;
                 b->on_all_for_now = on_all_for_now;
                 return b;
             }),
             py::arg("interval") = 10.0, py::arg("interfaces") = py::none(), py::kw_only(),
             py::arg("window") = 0.0, py::arg("missed_rounds") = 0, py::arg("expire") = 0.0,
             py::arg("max_hosts") = 0, py::arg("port") = LPRB_CLIENT_PORT,
             py::arg("query_port") = LPRB_QUERY_PORT, py::arg("query_address") = "255.255.255.255",
             py::arg("bind_address") = "", py::arg("on_new") = py::none(),
             py::arg("on_changed") = py::none(), py::arg("on_gone") = py::none(),
             py::arg("on_conflict") = py::none(), py::arg("on_all_for_now") = py::none())
        .def_readwrite("on_new", &Browser::on_new)
        .def_readwrite("on_changed", &Browser::on_changed)
        .def_readwrite("on_gone", &Browser::on_gone)
        .def_readwrite("on_conflict", &Browser::on_conflict)
        .def_readwrite("on_all_for_now", &Browser::on_all_for_now)
        .def("fileno", &Browser::fileno, "The descriptor to watch for reading.")
        .def("process", &Browser::process,
             "Reads what is queued and does the timed work; the events, each also handed to its "
             "handler.")
        .def("next_timeout", &Browser::next_timeout,
             "Seconds until process() has timed work (0.0: now); None for none.")
        .def("query", &Browser::query, "Sends the query now and starts a round; the copies sent.")
        .def("hosts", &Browser::hosts, "A snapshot of the table, sorted by MAC.")
        .def("host", &Browser::host, py::arg("mac"), "The host of a MAC, or None.")
        .def("stats", &Browser::stats, "The browser's counters.")
        .def("serve", &Browser::serve, py::arg("seconds") = py::none(),
             "Hands events to the handlers for this long (None: until interrupted or closed).")
        .def("close", &Browser::Close)
        .def_property_readonly("closed", &Browser::closed)
        .def("__enter__", [](py::object self) { return self; })
        .def("__exit__", [](Browser &b, const py::args &) { b.Close(); });

    m.def("_scan", &Scan, py::arg("timeout"), py::arg("interfaces"), py::arg("macs"),
          py::arg("count"), py::arg("interval"), py::arg("port"), py::arg("listen_port"),
          py::arg("address"), py::arg("max_hosts"));

    py::class_<Responder>(m, "Responder",
                          "Answers queries with a record, in any selector loop or asyncio.")
        .def(py::init<const Record &, const py::object &, uint16_t, uint16_t>(), py::arg("record"),
             py::kw_only(), py::arg("interfaces") = py::none(),
             py::arg("listen_port") = LPRB_QUERY_PORT, py::arg("answer_port") = LPRB_CLIENT_PORT)
        .def("fileno", &Responder::fileno, "The descriptor to watch for reading.")
        .def("process", &Responder::process,
             "Reads queued queries and sends the answers that are due; the answers sent.")
        .def("next_timeout", &Responder::next_timeout,
             "Seconds until an answer is due (0.0: now); None when none is pending.")
        .def("set_record", &Responder::set_record, py::arg("record"),
             "Answers with this record from now on.")
        .def("announce", &Responder::announce,
             "Sends the record once, unasked, within the rate cap; the copies sent now.")
        .def("interfaces", &Responder::interfaces, "The names of the interfaces answered on.")
        .def("serve", &Responder::serve, py::arg("seconds") = py::none(),
             "Answers queries for this long (None: until interrupted).")
        .def("close", &Responder::close)
        .def_property_readonly("closed", &Responder::closed)
        .def("__enter__", [](py::object self) { return self; })
        .def("__exit__", [](Responder &r, const py::args &) { r.close(); });
}
