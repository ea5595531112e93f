// The library error code, allocation, string trimming, string lists and
// splitting.
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "duvo_platform.h"
#include "duvo_platform_test.h"
#include "platform_internal.h"

// Holds a per-thread error code, trims strings, and packs string lists into one growing text
// buffer. Pieces are recorded as offsets, not pointers, so the buffer can move when it grows; a
// pointer from DVLIBCSzListGet is therefore good only until the list next grows, is emptied and
// refilled, or is freed. DVLIBCSzListAdd and DVLIBCStrSep both append through AddPiece.
// Allocations pass through duvo::Malloc and duvo::Realloc, where a shared atomic countdown can
// make one of them fail. Lists have no lock, so callers sharing one must serialize access.
struct DVLIBC_SZLIST {
    char *text;          // the pieces, each NUL-terminated, back to back
    size_t cbText;       // room in text
    size_t cbUsed;       // bytes of text in use
    uint32_t *rgOffset;  // where each piece starts in text
    uint32_t nCount;
    uint32_t nCap;  // room in rgOffset
};

namespace {

// One value per thread: a code set on one thread is not seen on another, and it stays until the
// next DVLIBCErrSet there.
thread_local int32_t tError = DVLIBC_ERR_NONE;
std::atomic<uint32_t> gFailCountdown{0};

// Counts allocation requests down and fails the one that takes the counter from 1 to 0. After
// DUVOTestFailAlloc(3) two requests pass, the third fails and later ones pass again. A failed
// exchange reloads left, so concurrent threads each consume a different count.
bool InjectedFailure() noexcept {
    uint32_t left = gFailCountdown.load();
    while (left > 0) {
        if (gFailCountdown.compare_exchange_weak(left, left - 1)) return left == 1;
    }
    return false;
}

bool IsSpace(char c) noexcept {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Pieces are addressed by 32-bit offsets and counted in an int32_t.
constexpr size_t kMaxText = UINT32_MAX;
constexpr uint32_t kMaxPieces = INT32_MAX;
constexpr uint32_t kFirstPieces = 16;

// Doubles the room until the request fits: from 64 bytes, a need of 200 goes through 128 to 256.
// Near the limit it jumps to kMaxText instead of overflowing. A failed Realloc leaves the old
// block in place and the list usable.
bool GrowText(DVLIBC_SZLIST *list, size_t need) noexcept {
    if (need <= list->cbText) return true;
    if (need > kMaxText) return false;
    size_t room = list->cbText < 64 ? 64 : list->cbText;
    while (room < need) room = room > kMaxText / 2 ? kMaxText : room * 2;
    char *text = static_cast<char *>(duvo::Realloc(list->text, room));
    if (text == nullptr) return false;
    list->text = text;
    list->cbText = room;
    return true;
}

// Doubling relies on nCap being nonzero, which DVLIBCSzListAlloc ensures by starting at
// kFirstPieces.
bool GrowOffsets(DVLIBC_SZLIST *list) noexcept {
    if (list->nCount < list->nCap) return true;
    if (list->nCount >= kMaxPieces) return false;
    const uint32_t cap = list->nCap >= kMaxPieces / 2 ? kMaxPieces : list->nCap * 2;
    auto *offsets =
        static_cast<uint32_t *>(duvo::Realloc(list->rgOffset, size_t{cap} * sizeof(uint32_t)));
    if (offsets == nullptr) return false;
    list->rgOffset = offsets;
    list->nCap = cap;
    return true;
}

// Appends `len` bytes of `piece`; on failure the list is unchanged.
bool AddPiece(DVLIBC_SZLIST *list, const char *piece, size_t len) noexcept {
    // Comparing against the remaining room avoids overflow in the sum below; using >= keeps one
    // byte for the terminator.
    if (len >= kMaxText - list->cbUsed) return false;
    const size_t need = list->cbUsed + len + 1;
    // If the text grows but the offsets cannot, only spare room has changed. The piece must not
    // lie inside this list's own text, since growing may move that buffer before the copy.
    if (!GrowText(list, need) || !GrowOffsets(list)) return false;
    std::memcpy(list->text + list->cbUsed, piece, len);
    list->text[list->cbUsed + len] = '\0';
    list->rgOffset[list->nCount++] = static_cast<uint32_t>(list->cbUsed);
    list->cbUsed = need;
    return true;
}

}  // namespace

namespace duvo {

void *Malloc(size_t size) noexcept {
    if (InjectedFailure()) return nullptr;
    return std::malloc(size == 0 ? 1 : size);
}

void *Realloc(void *p, size_t size) noexcept {
    if (InjectedFailure()) return nullptr;
    // A size of zero could make realloc free p and return null, which callers would take for a
    // failure that left p intact.
    return std::realloc(p, size == 0 ? 1 : size);
}

char *CopyText(const char *src, size_t len) noexcept {
    // Here len + 1 would wrap to zero.
    if (len == SIZE_MAX) return nullptr;
    char *copy = static_cast<char *>(Malloc(len + 1));
    if (copy == nullptr) return nullptr;
    std::memcpy(copy, src, len);
    copy[len] = '\0';
    return copy;
}

}  // namespace duvo

extern "C" {

DUVO_API void DVLIBCErrSet(int32_t code) { tError = code; }

DUVO_API int32_t DVLIBCErrGet(void) { return tError; }

DUVO_API void DUVOTestFailAlloc(uint32_t nth) { gFailCountdown.store(nth); }

DUVO_API int32_t DVLIBCStrTrimSpace(char *sz, int32_t flags) {
    if (sz == nullptr || flags != 0) return -1;
    size_t end = std::strlen(sz);
    size_t start = 0;
    while (start < end && IsSpace(sz[start])) ++start;
    while (end > start && IsSpace(sz[end - 1])) --end;
    const size_t len = end - start;
    if (len > INT32_MAX) return -1;
    // Source and target overlap, hence memmove. For "  ab " start is 2 and end is 4, so two bytes
    // move to the front and 2 is returned.
    if (start > 0) std::memmove(sz, sz + start, len);
    sz[len] = '\0';
    return static_cast<int32_t>(len);
}

DUVO_API DVLIBC_SZLIST *DVLIBCSzListAlloc(uint32_t cbInitial) {
    auto *list = static_cast<DVLIBC_SZLIST *>(duvo::Malloc(sizeof(DVLIBC_SZLIST)));
    if (list == nullptr) return nullptr;
    *list = DVLIBC_SZLIST{};
    const size_t room = cbInitial < 64 ? 64 : cbInitial;
    list->text = static_cast<char *>(duvo::Malloc(room));
    list->rgOffset = static_cast<uint32_t *>(duvo::Malloc(kFirstPieces * sizeof(uint32_t)));
    // Either buffer may be null here; DVLIBCSzListFree copes because free ignores null.
    if (list->text == nullptr || list->rgOffset == nullptr) {
        DVLIBCSzListFree(list);
        return nullptr;
    }
    list->cbText = room;
    list->nCap = kFirstPieces;
    return list;
}

// Keeps both buffers, so refilling the list needs no allocation until it outgrows them.
DUVO_API void DVLIBCSzListRemoveAll(DVLIBC_SZLIST *list) {
    if (list == nullptr) return;
    list->nCount = 0;
    list->cbUsed = 0;
}

DUVO_API int32_t DVLIBCSzListAdd(DVLIBC_SZLIST *list, const char *sz) {
    if (list == nullptr || sz == nullptr) return -1;
    return AddPiece(list, sz, std::strlen(sz)) ? 0 : -1;
}

DUVO_API const char *DVLIBCSzListGet(const DVLIBC_SZLIST *list, uint32_t index) {
    if (list == nullptr || index >= list->nCount) return nullptr;
    return list->text + list->rgOffset[index];
}

DUVO_API int32_t DVLIBCSzListCount(const DVLIBC_SZLIST *list) {
    return list == nullptr ? 0 : static_cast<int32_t>(list->nCount);
}

DUVO_API void DVLIBCSzListFree(DVLIBC_SZLIST *list) {
    if (list == nullptr) return;
    std::free(list->text);
    std::free(list->rgOffset);
    std::free(list);
}

DUVO_API int32_t DVLIBCStrSep(const char *sz, const char *szSep, DVLIBC_SZLIST **plist) {
    if (sz == nullptr || szSep == nullptr || szSep[0] == '\0' || plist == nullptr) return -1;
    // A null *plist asks for a new list, which the caller then owns and frees. Otherwise pieces
    // are appended to the existing list, and only the new ones are counted in the result.
    const bool allocated = *plist == nullptr;
    if (allocated && (*plist = DVLIBCSzListAlloc(1024)) == nullptr) return -1;
    DVLIBC_SZLIST *list = *plist;
    const uint32_t countBefore = list->nCount;
    const size_t usedBefore = list->cbUsed;

    bool ok = true;
    size_t start = 0;
    size_t i = 0;
    for (; ok && sz[i] != '\0'; ++i) {
        // Each character of szSep separates on its own, and empty pieces are kept: "a,,b" split at
        // "," gives "a", "" and "b", so 3. An empty sz gives one empty piece.
        if (std::strchr(szSep, sz[i]) != nullptr) {
            ok = AddPiece(list, sz + start, i - start);
            start = i + 1;
        }
    }
    if (ok) ok = AddPiece(list, sz + start, i - start);
    if (ok && list->nCount - countBefore <= kMaxPieces)
        return static_cast<int32_t>(list->nCount - countBefore);

    // Undoes a partial split by restoring the two counters, so earlier pieces survive, though
    // grown buffers stay grown. A list created by this call is freed instead and *plist becomes
    // null again.
    list->nCount = countBefore;
    list->cbUsed = usedBefore;
    if (allocated) {
        DVLIBCSzListFree(list);
        *plist = nullptr;
    }
    return -1;
}

}  // extern "C"
