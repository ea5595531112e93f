// String hash: chained buckets, a power of two of them, doubled as it fills.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "duvo_platform.h"
#include "platform_internal.h"

// Maps text keys to text values in chained buckets, holding its own copies of both. A key's hash,
// masked by the bucket count, picks a chain, and setting, looking up and growing all rely on that
// same mask. Setting a value either swaps the text in an existing entry or links a new one in,
// which may then double the buckets. Each entry keeps its full hash, so growing can place it again
// without reading its key. Callers synchronize access themselves, as nothing here locks.
struct DVLIBC_SZHASH_ENTRY {
    DVLIBC_SZHASH_ENTRY *next;
    uint32_t hash;
    char *key;
    char *value;
};

// Readers of the record find the entry count in its fourth 32-bit word.
static_assert(offsetof(DVLIBC_SZHASH, nCount) == 3 * sizeof(uint32_t));
static_assert(sizeof(DVLIBC_SZHASH::nCount) == sizeof(uint32_t));

namespace {

constexpr uint32_t kMinBuckets = 16;
constexpr uint32_t kMaxBuckets = uint32_t{1} << 24;
// Keeps the entry count and the number of visits within the int32_t results that report them.
constexpr uint32_t kMaxEntries = INT32_MAX;

uint32_t HashOf(const char *key) noexcept {
    uint32_t h = 2166136261u;  // FNV-1a
    // Bytes are read as unsigned, so text above 0x7F hashes the same whether or not char is
    // signed.
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(key); *p != 0; ++p) {
        h ^= *p;
        h *= 16777619u;
    }
    return h;
}

// Rounds up to a power of two within the limits: 0 gives 16, 100 gives 128, and a request above
// 2^24 stops there, so doubling cannot overflow.
uint32_t BucketCount(uint32_t wanted) noexcept {
    uint32_t n = kMinBuckets;
    while (n < wanted && n < kMaxBuckets) n *= 2;
    return n;
}

DVLIBC_SZHASH_ENTRY **NewBuckets(uint32_t n) noexcept {
    const size_t bytes = size_t{n} * sizeof(DVLIBC_SZHASH_ENTRY *);
    auto **buckets = static_cast<DVLIBC_SZHASH_ENTRY **>(duvo::Malloc(bytes));
    if (buckets != nullptr) std::memset(buckets, 0, bytes);
    return buckets;
}

bool Valid(const DVLIBC_SZHASH *hash) noexcept {
    return hash != nullptr && hash->ulMagic == DVLIBC_SZHASH_MAGIC && hash->rgpBuckets != nullptr;
}

// Needs a valid hash and `h` equal to HashOf(key). Comparing the stored hashes first spares most
// string comparisons, but strcmp decides, since different keys can share a hash.
DVLIBC_SZHASH_ENTRY *Find(const DVLIBC_SZHASH *hash, const char *key, uint32_t h) noexcept {
    for (DVLIBC_SZHASH_ENTRY *e = hash->rgpBuckets[h & (hash->nBuckets - 1)]; e != nullptr;
         e = e->next) {
        if (e->hash == h && std::strcmp(e->key, key) == 0) return e;
    }
    return nullptr;
}

// Doubles the buckets; when memory runs out the hash keeps working as it is.
void Grow(DVLIBC_SZHASH *hash) noexcept {
    if (hash->nBuckets >= kMaxBuckets) return;
    const uint32_t n = hash->nBuckets * 2;
    DVLIBC_SZHASH_ENTRY **buckets = NewBuckets(n);
    if (buckets == nullptr) return;
    for (uint32_t b = 0; b < hash->nBuckets; ++b) {
        DVLIBC_SZHASH_ENTRY *e = hash->rgpBuckets[b];
        while (e != nullptr) {
            DVLIBC_SZHASH_ENTRY *next = e->next;
            // One more hash bit now counts: an entry with hash 20 leaves bucket 4 of 16 for bucket
            // 20 of 32. Entries are relinked, not copied, so value pointers handed out earlier
            // stay valid.
            DVLIBC_SZHASH_ENTRY **slot = &buckets[e->hash & (n - 1)];
            e->next = *slot;
            *slot = e;
            e = next;
        }
    }
    std::free(hash->rgpBuckets);
    hash->rgpBuckets = buckets;
    hash->nBuckets = n;
}

void FreeEntry(DVLIBC_SZHASH_ENTRY *e) noexcept {
    std::free(e->key);
    std::free(e->value);
    std::free(e);
}

}  // namespace

extern "C" {

DUVO_API DVLIBC_SZHASH *DVLIBCSzHashAlloc(uint32_t nBuckets) {
    auto *hash = static_cast<DVLIBC_SZHASH *>(duvo::Malloc(sizeof(DVLIBC_SZHASH)));
    if (hash == nullptr) return nullptr;
    const uint32_t n = BucketCount(nBuckets);
    *hash = DVLIBC_SZHASH{DVLIBC_SZHASH_MAGIC, n, 0, 0, NewBuckets(n)};
    if (hash->rgpBuckets == nullptr) {
        std::free(hash);
        return nullptr;
    }
    return hash;
}

DUVO_API int32_t DVLIBCSzHashSetValue(DVLIBC_SZHASH **phash, const char *szKey,
                                      const char *szValue) {
    if (phash == nullptr || szKey == nullptr || szValue == nullptr) return -1;
    DVLIBC_SZHASH *created = nullptr;
    if (*phash == nullptr && (created = DVLIBCSzHashAlloc(kMinBuckets)) == nullptr) return -1;
    DVLIBC_SZHASH *hash = created != nullptr ? created : *phash;
    if (!Valid(hash)) return -1;

    const uint32_t h = HashOf(szKey);
    // Copied before the old value is freed, so `szValue` may be the very text that
    // DVLIBCSzHashGetValue returned for this key.
    char *value = duvo::CopyText(szValue, std::strlen(szValue));
    if (value == nullptr) {
        DVLIBCSzHashFree(created);
        return -1;
    }
    if (DVLIBC_SZHASH_ENTRY *e = Find(hash, szKey, h); e != nullptr) {
        std::free(e->value);
        e->value = value;
        return 0;
    }

    DVLIBC_SZHASH_ENTRY *e = nullptr;
    char *key = nullptr;
    if (hash->nCount < kMaxEntries) {
        e = static_cast<DVLIBC_SZHASH_ENTRY *>(duvo::Malloc(sizeof(DVLIBC_SZHASH_ENTRY)));
        key = duvo::CopyText(szKey, std::strlen(szKey));
    }
    // Either allocation may have failed alone; free accepts null for the other. `created` is null
    // for a caller's own hash, which therefore survives untouched.
    if (e == nullptr || key == nullptr) {
        std::free(e);
        std::free(key);
        std::free(value);
        DVLIBCSzHashFree(created);
        return -1;
    }
    DVLIBC_SZHASH_ENTRY **slot = &hash->rgpBuckets[h & (hash->nBuckets - 1)];
    *e = DVLIBC_SZHASH_ENTRY{*slot, h, key, value};
    *slot = e;
    ++hash->nCount;
    // The 17th entry in 16 buckets triggers doubling. The entry is already linked, so a failed
    // Grow only lengthens chains and the call still succeeds.
    if (hash->nCount > hash->nBuckets) Grow(hash);
    // Handed over only after success, so on failure the caller's pointer stays null.
    if (created != nullptr) *phash = created;
    return 0;
}

DUVO_API const char *DVLIBCSzHashGetValue(const DVLIBC_SZHASH *hash, const char *szKey) {
    if (!Valid(hash) || szKey == nullptr) return nullptr;
    const DVLIBC_SZHASH_ENTRY *e = Find(hash, szKey, HashOf(szKey));
    return e == nullptr ? nullptr : e->value;
}

DUVO_API int32_t DVLIBCSzHashCount(const DVLIBC_SZHASH *hash) {
    return Valid(hash) ? static_cast<int32_t>(hash->nCount) : 0;
}

DUVO_API int32_t DVLIBCSzHashForEach(const DVLIBC_SZHASH *hash, DVLIBC_PFN_SZHASH_VISIT pfn,
                                     void *ctx) {
    if (!Valid(hash) || pfn == nullptr) return -1;
    int32_t calls = 0;
    for (uint32_t b = 0; b < hash->nBuckets; ++b) {
        for (const DVLIBC_SZHASH_ENTRY *e = hash->rgpBuckets[b]; e != nullptr; e = e->next) {
            // Counted before the call, so the visit that stops the walk is included.
            ++calls;
            if (pfn(e->key, e->value, ctx) != 0) return calls;
        }
    }
    return calls;
}

DUVO_API void DVLIBCSzHashFree(DVLIBC_SZHASH *hash) {
    if (hash == nullptr) return;
    if (hash->rgpBuckets != nullptr) {
        for (uint32_t b = 0; b < hash->nBuckets; ++b) {
            DVLIBC_SZHASH_ENTRY *e = hash->rgpBuckets[b];
            while (e != nullptr) {
                // Read first, because FreeEntry releases the entry holding the link.
                DVLIBC_SZHASH_ENTRY *next = e->next;
                FreeEntry(e);
                e = next;
            }
        }
        std::free(hash->rgpBuckets);
    }
    std::free(hash);
}

}  // extern "C"
