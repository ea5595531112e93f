/*
 * liblanprobe-platform: the small core support layer that the host list
 * functions of liblanprobe are built on: network cards, processes and
 * services, files, the library error code, string trimming and splitting,
 * string lists and a string hash.
 *
 * Valid C11 and C++. Every function is safe to call with null pointers (it
 * then fails or does nothing, as documented); none aborts or throws.
 */
#ifndef DUVO_PLATFORM_H
#define DUVO_PLATFORM_H

#include <stddef.h>
#include <stdint.h>

#if defined(DUVO_PLATFORM_BUILDING)
#define DUVO_API __attribute__((visibility("default")))
#else
#define DUVO_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------------ */
/* Network cards                                                             */
/* ------------------------------------------------------------------------ */

#define DUVO_NETCARD_SIZE 72
#define DUVO_NETCARD_ADDR_OFFSET 30
#define DUVO_NETCARD_ADDR_LEN 42

/* One IPv4 network card: 72 bytes, the dotted address text at byte 30. */
typedef struct DUVO_NETCARD {
    char szName[16];      /* interface name, NUL-terminated */
    uint8_t rgbHwAddr[6]; /* hardware address; zero when the card has none */
    uint8_t rgbReserved[2];
    uint32_t ulIndex; /* kernel interface index */
    uint16_t usReserved;
    char szAddr[DUVO_NETCARD_ADDR_LEN]; /* IPv4 address, dotted decimal, NUL-terminated */
} DUVO_NETCARD;

/*
 * Describes card `index` (0, 1, ...) of the machine: every interface that is
 * up, is not a loopback and has an IPv4 address, ordered by interface index
 * (an interface with several addresses is one card, with its first address).
 * `flags` must be 0. Result: 1 when *card now describes the card, 0 when there
 * is no card of that index, -1 on failure (bad argument, interfaces unreadable).
 */
DUVO_API int32_t DUVONetGetCard1(int32_t index, int32_t flags, DUVO_NETCARD *card);

/* ------------------------------------------------------------------------ */
/* Processes, services and files                                             */
/* ------------------------------------------------------------------------ */

/*
 * 1 when a live (not zombie) process has the command name `szName` (compared
 * as the kernel keeps it: the first 15 bytes), otherwise 0, also on error.
 */
DUVO_API int32_t DVLIBCIsProcAlive(const char *szName);

/*
 * Starts the service `szService`; `flags` must be 0. Where systemd runs (the
 * directory /run/systemd/system exists) this runs "systemctl start
 * NAME.service" and waits for it. Elsewhere the service's program is started
 * directly, detached in a session of its own, with standard input and output
 * on /dev/null and a minimal environment; only the service "lanprobe" (its
 * daemon, LANPROBE_DAEMON_PATH) is known there. No shell is run.
 * Result: 0 when systemctl succeeded or the program was executed, else -1.
 */
DUVO_API int32_t DVLIBServiceStart(const char *szService, int32_t flags);

/*
 * 1 when a process holds a write lock (fcntl, F_WRLCK) on the pid file
 * `szPath`, a regular file reached without following a link: the daemon
 * holds one on its pid file for as long as it runs, and only a process that
 * may write the file can take one. A read lock, which anyone who may read
 * the file can take, does not count, nor does a process name. 0 otherwise,
 * also on error.
 */
DUVO_API int32_t DVLIBCPidFileLocked(const char *szPath);

/*
 * The pid held in the pid file `szPath` (decimal digits, optionally surrounded
 * by white space), when that process exists; otherwise 0.
 */
DUVO_API int32_t DVLIBCReadPidFile(const char *szPath);

/* Moves the file `szOld` to `szNew` (rename(2): a link is moved, not followed).
 * 0 or -1. */
DUVO_API int32_t DVLIBCSysRename(const char *szOld, const char *szNew);

/* ------------------------------------------------------------------------ */
/* Library error code (one per thread)                                       */
/* ------------------------------------------------------------------------ */

#define DVLIBC_ERR_NONE 0x000
#define DVLIBC_ERR_NOMEM 0x200    /* memory could not be allocated */
#define DVLIBC_ERR_OPENFILE 0x900 /* a file could not be opened */
#define DVLIBC_ERR_INTHEWAY 0x901 /* a fixed path holds something other than the file expected */
#define DVLIBC_ERR_NULLPTR 0xD00  /* a required pointer was null */

/* Records `code` as the calling thread's current error. Only this call
 * changes it. */
DUVO_API void DVLIBCErrSet(int32_t code);
DUVO_API int32_t DVLIBCErrGet(void);

/* ------------------------------------------------------------------------ */
/* Strings and string lists                                                  */
/* ------------------------------------------------------------------------ */

/*
 * Removes white space (space, \t, \n, \v, \f, \r) at both ends of `sz` in
 * place. `flags` must be 0. Result: the new length, or -1 (null text, bad
 * flags).
 */
DUVO_API int32_t DVLIBCStrTrimSpace(char *sz, int32_t flags);

/* A growable list of texts; pieces are copied in. */
typedef struct DVLIBC_SZLIST DVLIBC_SZLIST;

/* A new empty list with room for `cbInitial` bytes of text (it grows as
 * needed), or null when memory runs out. */
DUVO_API DVLIBC_SZLIST *DVLIBCSzListAlloc(uint32_t cbInitial);
/* Empties the list, keeping its memory. Accepts null. */
DUVO_API void DVLIBCSzListRemoveAll(DVLIBC_SZLIST *list);
/* Appends a copy of `sz`. 0, or -1 (null argument, no memory: list unchanged). */
DUVO_API int32_t DVLIBCSzListAdd(DVLIBC_SZLIST *list, const char *sz);
/* Piece `index`, valid until the list is next changed; null when out of range. */
DUVO_API const char *DVLIBCSzListGet(const DVLIBC_SZLIST *list, uint32_t index);
/* Number of pieces; 0 for null. */
DUVO_API int32_t DVLIBCSzListCount(const DVLIBC_SZLIST *list);
/* Frees the list. Accepts null. */
DUVO_API void DVLIBCSzListFree(DVLIBC_SZLIST *list);

/*
 * Splits `sz` at every character found in `szSep` and appends each piece
 * (empty ones included) to *plist, allocating the list when *plist is null.
 * Result: the number of pieces appended (a text without separators is one
 * piece), or -1 (null argument, empty separator set, no memory: no piece
 * of this call is left in the list).
 */
DUVO_API int32_t DVLIBCStrSep(const char *sz, const char *szSep, DVLIBC_SZLIST **plist);

/* ------------------------------------------------------------------------ */
/* String hash                                                               */
/* ------------------------------------------------------------------------ */

#define DVLIBC_SZHASH_MAGIC 0x48535A44u /* "DZSH" */

struct DVLIBC_SZHASH_ENTRY;

/* The record's fourth 32-bit word is the number of entries it holds. */
struct DVLIBC_SZHASH {
    uint32_t ulMagic;  /* DVLIBC_SZHASH_MAGIC */
    uint32_t nBuckets; /* a power of two */
    uint32_t ulReserved;
    uint32_t nCount; /* entries held */
    struct DVLIBC_SZHASH_ENTRY **rgpBuckets;
};
typedef struct DVLIBC_SZHASH DVLIBC_SZHASH;

/* A new empty hash sized for about `nBuckets` entries (it grows as needed),
 * or null. */
DUVO_API DVLIBC_SZHASH *DVLIBCSzHashAlloc(uint32_t nBuckets);
/*
 * Stores copies of `szKey` and `szValue` in *phash, replacing the value of a
 * key that is already there; allocates the hash when *phash is null.
 * 0, or -1 (null argument, no memory: the hash is unchanged).
 */
DUVO_API int32_t DVLIBCSzHashSetValue(DVLIBC_SZHASH **phash, const char *szKey,
                                      const char *szValue);
/* The value of `szKey`, valid until that key is next set or the hash freed;
 * null when absent. */
DUVO_API const char *DVLIBCSzHashGetValue(const DVLIBC_SZHASH *hash, const char *szKey);
/* Number of entries; 0 for null. */
DUVO_API int32_t DVLIBCSzHashCount(const DVLIBC_SZHASH *hash);
/*
 * Calls pfn(key, value, ctx) for every entry, in no particular order, until
 * it returns non-zero. Result: the number of calls made, -1 for a null
 * hash or callback. The hash must not be changed from inside the callback.
 */
typedef int32_t (*DVLIBC_PFN_SZHASH_VISIT)(const char *szKey, const char *szValue, void *ctx);
DUVO_API int32_t DVLIBCSzHashForEach(const DVLIBC_SZHASH *hash, DVLIBC_PFN_SZHASH_VISIT pfn,
                                     void *ctx);
/* Frees the hash and its entries. Accepts null. */
DUVO_API void DVLIBCSzHashFree(DVLIBC_SZHASH *hash);

#ifdef __cplusplus
}
#endif

#endif /* DUVO_PLATFORM_H */
