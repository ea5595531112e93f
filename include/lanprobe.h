/*
 * lanprobe: find storage hosts on a local network and exchange their
 * settings over IPv4 UDP broadcast.
 *
 * The one public header of liblanprobe. It is valid C99 and C++ and declares
 * every record, constant, exported table and function of the library.
 *
 * Conventions:
 *  - Every record belongs to the caller and is only borrowed for a call.
 *  - Results are integers: 0 success and -1 failure in most functions; byte
 *    counts for the packet and datagram functions (0 means failure); counts
 *    for list builders and enumeration; bit masks for the Err* functions.
 *  - Failures are reported through the caller's log context (LPRB_LOG); a
 *    null context means silence. No function aborts or throws.
 *  - IPv4 addresses in LPRB_NETIF and gulDNS are in network byte order.
 */
#ifndef LANPROBE_H
#define LANPROBE_H

#include <stddef.h>
#include <stdint.h>

#define LANPROBE_VERSION_MAJOR 1
#define LANPROBE_VERSION_MINOR 2
#define LANPROBE_VERSION_PATCH 0
#define LANPROBE_VERSION_STRING "1.2.0"

#if defined(LANPROBE_BUILDING)
#define LPRB_API __attribute__((visibility("default")))
#else
#define LPRB_API
#endif

#if defined(__GNUC__) || defined(__clang__)
#define LPRB_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))
#else
#define LPRB_PRINTF(fmt, args)
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------------ */
/* Logging                                                                   */
/* ------------------------------------------------------------------------ */

#define LPRB_LOG_ERR 1   /* errors, refused arguments, informational lines */
#define LPRB_LOG_DEBUG 2 /* complaints about received traffic only */
#define LPRB_LOG_LEVELS 3

/* A sink receives one finished, NUL-terminated message. */
typedef int32_t (*LPRB_PFN_LOG)(const char *szMsg);
/* A lock hook: 1 takes the caller's lock, 0 releases it; -1 = not taken. */
typedef int32_t (*LPRB_PFN_LOCK)(int32_t fLock);

typedef struct LPRB_LOG {
    LPRB_PFN_LOCK pfnLock;
    LPRB_PFN_LOG rgpfnLogFunc[LPRB_LOG_LEVELS]; /* index 0 is never used */
} LPRB_LOG;

LPRB_API int32_t LPRBLogFuncSet(LPRB_LOG *log, int32_t level, LPRB_PFN_LOG pfnLogFunc);
LPRB_API LPRB_PFN_LOG LPRBLogFuncGet(const LPRB_LOG *log, int32_t level);
LPRB_API int32_t LPRBLogLock(const LPRB_LOG *log, int32_t fLock);
LPRB_API int32_t LPRBLog(const LPRB_LOG *log, int32_t level, const char *format, ...)
    LPRB_PRINTF(3, 4);
LPRB_API int32_t LPRBLogDefConsole(const char *szMsg);
LPRB_API int32_t LPRBLogDefSyslogDebug(const char *szMsg);
LPRB_API int32_t LPRBLogDefSyslogErr(const char *szMsg);

/* ------------------------------------------------------------------------ */
/* Host record and field dictionary                                          */
/* ------------------------------------------------------------------------ */

#define PKT_ID_MIN 0   /* exclusive: valid field ids are 1..255 */
#define PKT_ID_MAX 256 /* exclusive */
#define PKT_MAX_STRING_LEN 255
#define LPRB_PKT_MAX 8192 /* largest packet the writer builds / server receives */
#define LPRB_ARRAY_ELEMS 32
#define LPRB_ARRAY_ELEM_SIZE 64
#define LPRB_LONGTEXT_MAX 1535 /* characters the long text can hold on receipt */

#define FIELD_STRING 0
#define FIELD_INTEGER 1
#define FIELD_ARRAY 2
#define FIELD_NONE 3

#define LPRBPKT_LITTLE_ENDIAN 0 /* write: least significant byte first */
#define LPRBPKT_HOST_ENDIAN 1   /* read: little-endian wire value to host order */
#define LPRBPKT_KEEP_ENDIAN 2   /* both: bytes copied unchanged */

typedef struct LPRB_NASINFO {
    unsigned char rgbReserved[8];
    char szField11[36];
    char szField19[36];
    char szMacAddr[36];
    char szField1A[1540];
    char szField50[20];
    char szField51[20];
    char szField52[260];
    char szField53[260];
    char szField56[128];
    char szField57[128];
    char szField58[128];
    char szField59[128];
    char szField5A[128];
    char szField5B[128];
    char szField5C[4];
    char szField5D[4];
    char szField70[68];
    char szField73[12];
    char szFieldA2[36];
    char szFieldA1[68];
    char szField17[260];
    char szField2D[260];
    char szField2E[260];
    char szField2F[260];
    char szField2C[1540];
    char szField31[20];
    char szField32[132];
    char szField34[12];
    char szField35[260];
    char szField36[260];
    char szField37[36];
    char szField39[36];
    char szField43[260];
    char szField44[132];
    char szField45[132];
    char szField4A[496];
    char szField77[8];
    char szField7E[8];
    char szField78[48];
    char szField7F[48];
    uint32_t ulField54;
    uint32_t ulField55;
    uint32_t ulField10;
    uint32_t ulField12;
    uint32_t ulField13;
    uint32_t ulField14;
    uint32_t ulField15;
    uint32_t ulField16;
    uint32_t ulField30;
    uint32_t ulField18;
    uint32_t ulField1B;
    uint32_t ulField1F;
    uint32_t ulField1E;
    uint32_t ulField75;
    uint32_t ulField76;
    uint32_t ulReserved;
    uint32_t ulFieldA7;
    uint32_t ulField48;
    uint32_t ulField49;
    uint32_t ulField7D;
    uint32_t ulField71;
    uint32_t ulFieldA4;
    uint32_t ulFieldA0;
    uint32_t ulFieldA3;
    uint32_t ulPktType;
    uint32_t ulFieldA6;
    uint32_t ulField33;
    uint32_t ulField38;
    uint32_t ulField40;
    uint32_t ulField41;
    uint32_t ulField42;
    uint32_t ulField47;
    uint32_t ulField46;
    uint32_t ulField60;
    uint32_t ulField74;
    uint64_t ullFieldA5;
    uint32_t ulField79;
    uint32_t ulField7A;
    uint32_t ulField80;
    uint32_t ulField7B;
    uint64_t rgullServSupp[2];
    uint64_t rgullServRun[2];
    uint32_t ulField4D;
    uint32_t ulFieldBA;
    uint32_t ulArrayCount;
    char rgszFieldBC[LPRB_ARRAY_ELEMS][LPRB_ARRAY_ELEM_SIZE];
    char rgszFieldBD[LPRB_ARRAY_ELEMS][LPRB_ARRAY_ELEM_SIZE];
    char rgszFieldBE[LPRB_ARRAY_ELEMS][LPRB_ARRAY_ELEM_SIZE];
    char rgszFieldBF[LPRB_ARRAY_ELEMS][LPRB_ARRAY_ELEM_SIZE];
    char szFieldC0[32];
    uint32_t ulField90;
} LPRB_NASINFO;

/* One row of the field dictionary. */
typedef struct LPRB_FIELD_ATTR {
    uint32_t ulPktID;   /* field id */
    uint32_t ulType;    /* FIELD_STRING, FIELD_INTEGER, FIELD_ARRAY, FIELD_NONE */
    uint32_t ulOffset;  /* offset of the member in LPRB_NASINFO (0 for FIELD_NONE) */
    uint32_t ulSize;    /* member width; array: element width; 0 for FIELD_NONE */
    uint32_t ulEndian;  /* LPRBPKT_LITTLE_ENDIAN or LPRBPKT_KEEP_ENDIAN */
    uint32_t ulRequire; /* require bit collected by the reader */
} LPRB_FIELD_ATTR;

/* Field writer: result = bytes written (>0), 0 refused, <0 missing space. */
typedef int32_t (*LPRB_PFN_FIELD_WRITE)(const LPRB_LOG *log, unsigned char *szPKTOutput,
                                        int32_t cbPKTOutput, uint32_t PktId,
                                        const void *pvFieldInput, uint32_t cbFieldInput,
                                        int32_t dstEndian, const LPRB_NASINFO *pNASInfo);
/* Field reader: szPKTInput points at the length byte; result = 1 + L when
 * stored, 1 when L is 0, 0 when refused or not storable. */
typedef int32_t (*LPRB_PFN_FIELD_READ)(const LPRB_LOG *log, const unsigned char *szPKTInput,
                                       int32_t cbPKTInput, void *pvFieldOutput,
                                       uint32_t cbFieldOutput, int32_t dstEndian,
                                       int32_t index);

typedef struct LPRB_FIELD_PARSER {
    uint32_t ulType;
    LPRB_PFN_FIELD_READ pfnRead;
    LPRB_PFN_FIELD_WRITE pfnWrite;
} LPRB_FIELD_PARSER;

typedef struct LPRB_ARRAY_COUNT {
    uint32_t ulArrayPktID;
    uint32_t ulCountPktID;
} LPRB_ARRAY_COUNT;

#define LPRB_FIELD_ATTR_COUNT 106
#define LPRB_FIELD_PARSER_COUNT 3
#define LPRB_ARRAY_COUNT_COUNT 4

LPRB_API extern const LPRB_FIELD_ATTR grgfieldAttribs[LPRB_FIELD_ATTR_COUNT];
LPRB_API extern const LPRB_FIELD_PARSER grgfieldParsers[LPRB_FIELD_PARSER_COUNT];
LPRB_API extern const LPRB_ARRAY_COUNT grgFieldArrayCountMap[LPRB_ARRAY_COUNT_COUNT];

LPRB_API extern const unsigned char stLPRBHeader[8];
LPRB_API extern const uint32_t LPRBHeaderSize;
LPRB_API extern const unsigned char stLPRBBroadCast[10];
LPRB_API extern const uint32_t LPRBBroadCastSize;
LPRB_API extern const unsigned char stLPRBBroadCastV11[20];
LPRB_API extern const uint32_t LPRBBroadCastSizeV11;
LPRB_API extern const unsigned char stLPRBBroadCastZRA20[20];
LPRB_API extern const uint32_t LPRBBroadCastSizeZRA20;

/* ------------------------------------------------------------------------ */
/* Field codecs                                                              */
/* ------------------------------------------------------------------------ */

LPRB_API int32_t LPRBPacketWriteInteger(const LPRB_LOG *log, unsigned char *szPKTOutput,
                                        int32_t cbPKTOutput, uint32_t PktId,
                                        const void *pulFieldInput, uint32_t cbFieldInput,
                                        int32_t dstEndian, const LPRB_NASINFO *pNASInfo);
LPRB_API int32_t LPRBPacketWriteString(const LPRB_LOG *log, unsigned char *szPKTOutput,
                                       int32_t cbPKTOutput, uint32_t PktId,
                                       const void *szFieldInput, uint32_t cbFieldInput,
                                       int32_t dstEndian, const LPRB_NASINFO *pNASInfo);
LPRB_API int32_t LPRBPacketWriteArray(const LPRB_LOG *log, unsigned char *szPKTOutput,
                                      int32_t cbPKTOutput, uint32_t PktId,
                                      const void *szFieldInput, uint32_t cbFieldInput,
                                      int32_t dstEndian, const LPRB_NASINFO *pNASInfo);
LPRB_API int32_t LPRBPacketReadInteger(const LPRB_LOG *log, const unsigned char *szPKTInput,
                                       int32_t cbPKTInput, void *puFieldOutput,
                                       uint32_t cbFieldOutput, int32_t dstEndian,
                                       int32_t index);
LPRB_API int32_t LPRBPacketReadString(const LPRB_LOG *log, const unsigned char *szPKTInput,
                                      int32_t cbPKTInput, void *szFieldOutput,
                                      uint32_t cbFieldOutput, int32_t dstEndian,
                                      int32_t index);
LPRB_API int32_t LPRBPacketReadArray(const LPRB_LOG *log, const unsigned char *szPKTInput,
                                     int32_t cbPKTInput, void *szFieldOutput,
                                     uint32_t cbFieldOutput, int32_t dstEndian, int32_t index);

/* ------------------------------------------------------------------------ */
/* Send list, packet writer and reader                                       */
/* ------------------------------------------------------------------------ */

/* Capacity of a send list: every id once with room for repeats. */
#define LPRB_SEND_PKTID_MAX 256

typedef struct LPRB_SEND {
    LPRB_NASINFO *pnasInfo;
    int32_t nPktID;
    uint32_t rgPktID[LPRB_SEND_PKTID_MAX];
} LPRB_SEND;

LPRB_API int32_t LPRBSendPktIDSet(const LPRB_LOG *log, LPRB_SEND *plprbSend, uint32_t pktID,
                                  const void *value, uint32_t cbValue);
/* Appends pktID1 and each further id up to a terminating 0. */
LPRB_API int32_t LPRBSendPktIDAdd(const LPRB_LOG *log, LPRB_SEND *plprbSend, uint32_t pktID1,
                                  ...);
LPRB_API int32_t LPRBSendPktIDAddServ(const LPRB_LOG *log, LPRB_SEND *plprbSend, int32_t fSupp,
                                      int32_t fRun);
/* *pszPKTOutput must come from malloc/calloc/realloc: it may be enlarged. */
LPRB_API int32_t LPRBPacketWrite(const LPRB_LOG *log, unsigned char **pszPKTOutput,
                                 int32_t *pcbPKTOutput, const LPRB_SEND *plprbSend);
LPRB_API int32_t LPRBPacketRead(const LPRB_LOG *log, const unsigned char *szPKTInput,
                                int32_t cbPKTInput, LPRB_NASINFO *pnasinfoOutput);

/* ------------------------------------------------------------------------ */
/* Service bitmaps                                                           */
/* ------------------------------------------------------------------------ */

#define LPRB_SERVICE_MAX 128

LPRB_API int32_t LPRBNasinfoServSuppGet(const LPRB_LOG *log, const LPRB_NASINFO *pnasInfo,
                                        uint32_t id);
LPRB_API int32_t LPRBNasinfoServSuppSet(const LPRB_LOG *log, LPRB_NASINFO *pnasInfo,
                                        uint32_t id);
LPRB_API int32_t LPRBNasinfoServSuppClear(const LPRB_LOG *log, LPRB_NASINFO *pnasInfo);
LPRB_API int32_t LPRBNasinfoServRunGet(const LPRB_LOG *log, const LPRB_NASINFO *pnasInfo,
                                       uint32_t id);
LPRB_API int32_t LPRBNasinfoServRunSet(const LPRB_LOG *log, LPRB_NASINFO *pnasInfo, uint32_t id);
LPRB_API int32_t LPRBNasinfoServRunClear(const LPRB_LOG *log, LPRB_NASINFO *pnasInfo);

/* ------------------------------------------------------------------------ */
/* Network interfaces                                                        */
/* ------------------------------------------------------------------------ */

#define LPRB_IFACE_MAX 8

typedef struct LPRB_NETIF {
    char szName[64];
    unsigned char rgbMac[6];
    uint32_t ulIP;
    uint32_t ulMask;
    uint32_t ulBroadCast;
    uint32_t ulGateway;
    uint32_t ulDNS;
    int32_t fStatic;
    int32_t fActive;
} LPRB_NETIF;

/* The machine's DNS server from the last enumeration; 0xFFFFFFFF = none. */
LPRB_API extern uint32_t gulDNS;

LPRB_API int32_t LPRBIfaceGetActive(const LPRB_LOG *log, const char *szIf);
LPRB_API int32_t LPRBIfaceGetNetSetting(const LPRB_LOG *log, LPRB_NETIF *pNetIf);
LPRB_API int32_t LPRBGetIfListLnx(const LPRB_LOG *log, LPRB_NETIF *rgNetIf, int32_t numNetIf);
LPRB_API int32_t LPRBIfaceInit(const LPRB_LOG *log, LPRB_NETIF *rgNetIf, int32_t numNetIf);
LPRB_API int32_t LPRBIfaceInitLnx(const LPRB_LOG *log, LPRB_NETIF *rgNetIf, int32_t numNetIf);
LPRB_API int32_t LPRBIfaceDump(const LPRB_LOG *log);

/* ------------------------------------------------------------------------ */
/* UDP transport                                                             */
/* ------------------------------------------------------------------------ */

#define LPRB_CLIENT_PORT 1234 /* source port of bound sends; answers go here */
#define LPRB_QUERY_PORT 9999  /* destination of the host list query */

typedef int32_t (*LPRB_PFN_CANCEL)(void);

typedef struct LPRB_CONN {
    char szAddr[18];           /* dotted IPv4 address */
    uint16_t usPort;           /* host byte order */
    int32_t nSeconds;          /* server: time limit / query interval */
    LPRB_PFN_CANCEL pfnCancel; /* 1 asks to stop; may be null */
    LPRB_LOG *pLog;            /* may be null */
} LPRB_CONN;

typedef struct LPRB_RECV {
    int32_t (*pfnLock)(int32_t fLock);
    int32_t (*pfnFilter)(const LPRB_NASINFO *pnasInfo);
    int32_t (*pfnHandler)(const LPRB_NASINFO *pnasInfo);
    int32_t (*pfnProgress)(int32_t nSeconds, int32_t nElapsed, int32_t nReserved);
} LPRB_RECV;

LPRB_API uint16_t LPRBSocketHtons(uint16_t us);
LPRB_API uint16_t LPRBSocketNtohs(uint16_t us);
LPRB_API uint32_t LPRBSocketHtonl(uint32_t ul);
LPRB_API uint32_t LPRBSocketNtohl(uint32_t ul);
LPRB_API uint64_t LPRBSocketHtonll(uint64_t ull);
LPRB_API uint64_t LPRBSocketNtohll(uint64_t ull);
LPRB_API uint32_t LPRBSocketHtoLEl(uint32_t ul);
LPRB_API uint32_t LPRBSocketLEtoHl(uint32_t ul);
LPRB_API uint64_t LPRBSocketHtoLEll(uint64_t ull);
LPRB_API uint64_t LPRBSocketLEtoHll(uint64_t ull);

LPRB_API int32_t LPRBSocketInit(const LPRB_LOG *log);
LPRB_API int32_t LPRBUDPSend(const LPRB_LOG *log, const unsigned char *szPKTOutput,
                             int32_t cbPKTOutput, const LPRB_CONN *plprbConn,
                             const LPRB_NETIF *pNetIf, int32_t fBind);
LPRB_API int32_t LPRBUDPClient(const LPRB_CONN *plprbConn, LPRB_SEND *plprbSend);
LPRB_API int32_t LPRBUDPServer(const LPRB_CONN *plprbConn, const LPRB_RECV *plprbRecv,
                               const LPRB_CONN *plprbQueryConn, LPRB_SEND *plprbQuerySend);

/* ------------------------------------------------------------------------ */
/* Event-loop discovery (version node LANPROBE_1.1)                          */
/* ------------------------------------------------------------------------ */
/*
 * A receiver (the scanning side) and a responder (the host side) that run in
 * the caller's own loop, after the pattern of c-ares: open one, poll its
 * descriptor for reading, call its process function when it is readable or
 * when its timeout has passed, close it. Nothing here starts a thread or
 * blocks, except LPRBScan, which is a loop of its own over a receiver.
 * Process calls allocate nothing; every descriptor is O_CLOEXEC and owned by
 * its object. An object is used from one thread at a time.
 *
 * Results of the LANPROBE_1.1 functions: 0 or a count on success, one of the
 * negative LPRB_E_* codes on failure; LPRBErrorText turns a code into a text.
 * A failed call writes nothing to its outputs.
 */

#define LPRB_E_INVAL -1     /* an argument is refused (null, out of range) */
#define LPRB_E_NOIFACE -2   /* a named interface does not exist or has no IPv4 address */
#define LPRB_E_NOUSABLE -3  /* no interface is up with an IPv4 address (loopback aside) */
#define LPRB_E_SOCKET -4    /* a socket could not be made or set up (errno tells) */
#define LPRB_E_ADDRINUSE -5 /* the UDP port is taken by another socket */
#define LPRB_E_ACCESS -6    /* binding or sending was not permitted */
#define LPRB_E_SEND -7      /* no copy of a datagram could be sent */
#define LPRB_E_NOMEM -8     /* memory ran out */
#define LPRB_E_ENCODE -9    /* the record does not fit a packet (fields, bytes) */
#define LPRB_E_TIMEOUT -10  /* the time limit passed before what was waited for */
#define LPRB_E_CANCELED -11 /* the cancel hook asked to stop */
#define LPRB_E_RECV -12     /* receiving failed (errno tells) */
#define LPRB_E_ADDR -13     /* an address text is not a dotted IPv4 address */

/* The text of an LPRB_E_* code ("unknown error" for any other value); never null. */
LPRB_API const char *LPRBErrorText(int32_t nCode);

/* Where a datagram came from. */
typedef struct LPRB_SOURCE {
    uint32_t ulAddr;    /* sender's IPv4 address, network byte order */
    uint16_t usPort;    /* sender's UDP port, host byte order */
    int32_t nIfIndex;   /* arrival interface's index (IP_PKTINFO); 0 = unknown */
    char szIfName[16];  /* arrival interface's name, NUL-terminated; "" = unknown */
} LPRB_SOURCE;

/* Called with each record received; both pointers are valid for the call
 * only. It must not throw nor close the object that calls it. */
typedef void (*LPRB_PFN_RECORD)(void *pUser, const LPRB_NASINFO *pnasInfo,
                                const LPRB_SOURCE *pSource);

/* Counters of a receiver or responder since it was opened. */
typedef struct LPRB_STATS {
    uint64_t ullDatagrams; /* datagrams read */
    uint64_t ullRecords;   /* datagrams accepted by the packet reader */
    uint64_t ullBad;       /* datagrams the packet reader refused (responder: or not a query) */
    uint64_t ullIgnored;   /* datagrams from an interface not chosen, or too long */
    uint64_t ullSent;      /* datagrams sent (queries or answers) */
    uint64_t ullSendFailed;/* copies that could not be sent */
} LPRB_STATS;

/* ---- Receiver ---------------------------------------------------------- */

typedef struct LPRB_RECEIVER LPRB_RECEIVER;

typedef struct LPRB_RECEIVER_OPTS {
    uint16_t usPort;               /* UDP port to listen on; 0 = LPRB_CLIENT_PORT */
    const char *szBindAddr;        /* local address to bind; null = any */
    const char *const *rgszIfName; /* interfaces to use; null = every usable one */
    int32_t nIfName;               /* entries of rgszIfName */
    int32_t fdSocket;              /* -1, or a bound IPv4 UDP socket to take over (closed by
                                      Close; still the caller's if Open fails); usPort and
                                      szBindAddr are then not used */
    LPRB_PFN_RECORD pfnRecord;     /* must not be null */
    void *pUser;                   /* handed to pfnRecord */
    const LPRB_LOG *pLog;          /* may be null; must outlive the receiver */
} LPRB_RECEIVER_OPTS;

/* Fills *pOpts with the defaults (port 1234, any address, every interface, fdSocket -1). */
LPRB_API void LPRBReceiverOptsInit(LPRB_RECEIVER_OPTS *pOpts);
/* Opens a receiver: 0 and *ppRecv set, or a negative code and *ppRecv untouched.
 * Its socket has SO_REUSEADDR (a scanner and a daemon on one host both listen
 * on the client port). Named interfaces must exist and have an IPv4 address
 * (else LPRB_E_NOIFACE, the name logged at level 1); datagrams arriving on
 * another interface are then dropped and counted in ullIgnored. Without
 * names, every interface that is up, has an IPv4 address and is not loopback
 * is used; with none usable yet (a daemon at boot) it opens all the same,
 * and its queries fail with LPRB_E_NOUSABLE until one is. */
LPRB_API int32_t LPRBReceiverOpen(LPRB_RECEIVER **ppRecv, const LPRB_RECEIVER_OPTS *pOpts);
/* The descriptor to poll for reading, or a negative code. */
LPRB_API int32_t LPRBReceiverFd(const LPRB_RECEIVER *pRecv);
/* Reads every datagram queued now without blocking (at most 1024 per call,
 * so that a flood cannot hold the caller's loop: the descriptor then stays
 * readable), hands each accepted record to pfnRecord; returns the number of
 * records handed on, or a code. Allocates nothing. Called from inside its
 * own pfnRecord it returns LPRB_E_BUSY and reads nothing (the outer call
 * goes on with its batch). */
LPRB_API int32_t LPRBReceiverProcess(LPRB_RECEIVER *pRecv);
/* Sends the record of plprbSend out of each chosen interface to szAddr:usPort
 * (null/0: 255.255.255.255:9999) from the receiver's own socket (so from its
 * port), each copy naming that interface's MAC in field 0x7c; the caller's
 * record is not changed. "Every interface" is enumerated again for each
 * query. Returns the copies sent; LPRB_E_SEND when none went. */
LPRB_API int32_t LPRBReceiverQuery(LPRB_RECEIVER *pRecv, const LPRB_SEND *plprbSend,
                                   const char *szAddr, uint16_t usPort);
/* The number of interfaces in use; with pSource, interface i's index and name. */
LPRB_API int32_t LPRBReceiverIface(const LPRB_RECEIVER *pRecv, int32_t i, LPRB_SOURCE *pSource);
LPRB_API int32_t LPRBReceiverStats(const LPRB_RECEIVER *pRecv, LPRB_STATS *pStats);
/* Closes the descriptor and frees the receiver; null is allowed. Called
 * from inside pfnRecord it is safe: the descriptor is closed at once, no
 * further record is handed on, and the receiver is freed when the running
 * LPRBReceiverProcess returns (which then returns the records handed on so
 * far); the pointer must not be used after the call. */
LPRB_API void LPRBReceiverClose(LPRB_RECEIVER *pRecv);

/* ---- Responder --------------------------------------------------------- */
/*
 * Answers each query with its record: after a random 20-500 ms delay, once
 * for all copies of one query, once more for a query repeated more than
 * 100 ms after the one being answered, at most 4 answers a second, each by
 * broadcast out of the interface the query arrived on only.
 */

typedef struct LPRB_RESPONDER LPRB_RESPONDER;

/* Called for each query accepted (before its answer is scheduled); may be null. */
typedef void (*LPRB_PFN_QUERY)(void *pUser, const LPRB_NASINFO *pnasQuery,
                               const LPRB_SOURCE *pSource);

typedef struct LPRB_RESPONDER_OPTS {
    uint16_t usListenPort;         /* queries arrive here; 0 = LPRB_QUERY_PORT */
    uint16_t usAnswerPort;         /* answers go to this port; 0 = LPRB_CLIENT_PORT */
    const char *const *rgszIfName; /* interfaces to answer on; null = every usable one */
    int32_t nIfName;
    int32_t fdSocket;              /* -1, or a bound IPv4 UDP socket to take over (as the
                                      receiver's); usListenPort is then not used */
    const LPRB_NASINFO *pnasInfo;  /* the record to answer with (copied) */
    const LPRB_SEND *plprbSend;    /* its field ids (copied; its pnasInfo is not used);
                                      null = its non-empty members, 0x01 and 0xa4 first */
    LPRB_PFN_QUERY pfnQuery;
    void *pUser;
    const LPRB_LOG *pLog;
} LPRB_RESPONDER_OPTS;

LPRB_API void LPRBResponderOptsInit(LPRB_RESPONDER_OPTS *pOpts);
/* A second responder on the same port of one host is refused with
 * LPRB_E_ADDRINUSE (the listen socket has no SO_REUSEADDR). A record whose
 * answer would exceed 64 fields or LPRB_PKT_MAX bytes: LPRB_E_ENCODE.
 * Answers leave from UDP port 1234 (a send-only socket that never receives)
 * when that port can be had, else from the listen port (logged). Queries
 * are the datagrams the packet reader accepts with packet type 1. */
LPRB_API int32_t LPRBResponderOpen(LPRB_RESPONDER **ppResp, const LPRB_RESPONDER_OPTS *pOpts);
LPRB_API int32_t LPRBResponderFd(const LPRB_RESPONDER *pResp);
/* Reads queued queries and sends the answers that are due; returns answers sent, or a code. */
LPRB_API int32_t LPRBResponderProcess(LPRB_RESPONDER *pResp);
/* Milliseconds until an answer is due (0 = now); -1 when none is pending,
 * and for a null responder (LPRB_E_INVAL is -1 too: it has nothing due). */
LPRB_API int32_t LPRBResponderTimeout(const LPRB_RESPONDER *pResp);
/* Replaces the record answered with (a record file read again). */
LPRB_API int32_t LPRBResponderSetRecord(LPRB_RESPONDER *pResp, const LPRB_NASINFO *pnasInfo,
                                        const LPRB_SEND *plprbSend);
/* Sends the record once out of every interface in use, unasked, within the
 * rate cap: now where the cap allows (those are counted in the result), else
 * as soon as it does (by LPRBResponderProcess, see LPRBResponderTimeout);
 * where an answer is pending, that answer serves. */
LPRB_API int32_t LPRBResponderAnnounce(LPRB_RESPONDER *pResp);
LPRB_API int32_t LPRBResponderIface(const LPRB_RESPONDER *pResp, int32_t i, LPRB_SOURCE *pSource);
LPRB_API int32_t LPRBResponderStats(const LPRB_RESPONDER *pResp, LPRB_STATS *pStats);
LPRB_API void LPRBResponderClose(LPRB_RESPONDER *pResp);

/* ---- Settings (LANPROBE_1.2) ------------------------------------------ */
/*
 * A settings request is a packet of type 3 broadcast to the query port out
 * of one interface: fields 0x01 (3), 0xa4, 0x20 (ulField10, the address
 * mode), 0x21 (szField11, the name), 0x29 (szField19, the address), 0x7c
 * (the MAC of the target host's interface, not the sender's), the other
 * settings under their own ids, then two fields no dictionary row holds,
 * which a reader following the dictionary skips:
 *   LPRB_SETTINGS_NONCE_ID  the LPRB_NONCE_SIZE bytes of the nonce that the
 *                           host put in its latest answer;
 *   LPRB_SETTINGS_TAG_ID    last field: LPRB_TAG_SIZE bytes, the caller's
 *                           tag (HMAC-SHA256 under the host's key) of every
 *                           byte of the datagram before this field.
 * A responder with a settings handler puts its current nonce in each answer
 * (field LPRB_SETTINGS_NONCE_ID). A nonce serves one request and lives
 * nNonceMs at most. Its reply to an authenticated request is an answer with
 * its (new or kept) record that also carries LPRB_SETTINGS_REPLY_ID (a
 * status byte, LPRB_SETTINGS_APPLIED or LPRB_SETTINGS_REFUSED, the nonce of
 * the request, then a reason text of up to LPRB_REASON_MAX - 1 bytes), its
 * next nonce and a tag of its own, computed the same way.
 * The library computes no tag itself: it hands the bytes to a LPRB_PFN_TAG.
 */
#define LPRB_SETTINGS_NONCE_ID 0xf0
#define LPRB_SETTINGS_TAG_ID 0xf1
#define LPRB_SETTINGS_REPLY_ID 0xf2
#define LPRB_NONCE_SIZE 16
#define LPRB_TAG_SIZE 32
#define LPRB_REASON_MAX 128
#define LPRB_SETTINGS_APPLIED 0
#define LPRB_SETTINGS_REFUSED 1

/* Writes the tag of the cbData bytes at pbData into pbTag (LPRB_TAG_SIZE
 * bytes); 0 when done, anything else when it could not. */
typedef int32_t (*LPRB_PFN_TAG)(void *pUser, const unsigned char *pbData, uint32_t cbData,
                                unsigned char *pbTag);

/* The settings fields of one datagram, as LPRBSettingsRead finds them. */
typedef struct LPRB_SETTINGS_AUTH {
    int32_t fNonce;                               /* a nonce field was there */
    unsigned char rgbNonce[LPRB_NONCE_SIZE];
    int32_t fReply;                               /* a reply field was there */
    uint32_t ulStatus;                            /* LPRB_SETTINGS_APPLIED / _REFUSED */
    unsigned char rgbReplyNonce[LPRB_NONCE_SIZE]; /* the nonce of the request answered */
    char szReason[LPRB_REASON_MAX];               /* NUL-terminated; "" = none given */
    int32_t fTag;                                 /* a tag field of the right size ends it */
    uint32_t cbSigned;                            /* bytes before the tag field */
    unsigned char rgbTag[LPRB_TAG_SIZE];
} LPRB_SETTINGS_AUTH;

/* Finds the settings fields of a datagram that starts with the packet
 * header (fields of the wrong size are passed over, as is every other id).
 * 0 and *pAuth filled (cleared first), or LPRB_E_INVAL. */
LPRB_API int32_t LPRBSettingsRead(const unsigned char *pbPacket, int32_t cbPacket,
                                  LPRB_SETTINGS_AUTH *pAuth);
/* 1 when the datagram ends with a tag field and pfnTag gives the same tag
 * for the bytes before it (compared in constant time); 0 when it has no tag,
 * the tags differ or pfnTag fails; LPRB_E_INVAL. */
LPRB_API int32_t LPRBSettingsVerify(const unsigned char *pbPacket, int32_t cbPacket,
                                    LPRB_PFN_TAG pfnTag, void *pUser);

/* Sends a settings request for the host whose interface has the MAC szMac
 * ("xx:xx:xx:xx:xx:xx", either case) once, by broadcast to usPort (0 =
 * LPRB_QUERY_PORT), out of the receiver's interface szIfName only, from the
 * receiver's socket. The request carries plprbSend's record under its ids
 * (the required ids 0x01, 0xa4, 0x20, 0x21 and 0x29 are put first when the
 * list lacks them, 0x7c is szMac, the packet type 3); the caller's record
 * and list are not changed. With pbNonce (LPRB_NONCE_SIZE bytes) the nonce
 * field goes along, with pfnTag the tag. Returns the bytes sent;
 * LPRB_E_NOIFACE when szIfName is not one the receiver uses, LPRB_E_ENCODE,
 * LPRB_E_SEND / LPRB_E_ACCESS. */
LPRB_API int32_t LPRBReceiverSettings(LPRB_RECEIVER *pRecv, const char *szIfName,
                                      const LPRB_SEND *plprbSend, const char *szMac,
                                      const unsigned char *pbNonce, uint16_t usPort,
                                      LPRB_PFN_TAG pfnTag, void *pTagUser);
/* Within pfnRecord only: the bytes of the datagram being handed on (to find
 * its settings fields with LPRBSettingsRead). 0, or LPRB_E_INVAL outside a
 * callback. */
LPRB_API int32_t LPRBReceiverDatagram(const LPRB_RECEIVER *pRecv, const unsigned char **ppbBytes,
                                      int32_t *pcbBytes);

/* What a settings handler answers. */
typedef struct LPRB_SETTINGS_ANSWER {
    const LPRB_NASINFO *pnasInfo;   /* accepted: the host's new record (copied) */
    const LPRB_SEND *plprbSend;     /* its ids as in LPRBResponderSetRecord; may be null */
    char szReason[LPRB_REASON_MAX]; /* refused: why, sent in the reply ("" allowed) */
} LPRB_SETTINGS_ANSWER;

/* Called for an authenticated request: pnasRequest is the request's record,
 * pSource where it came from. Return 1 to accept (pAnswer->pnasInfo set:
 * from then on the responder answers with that record), anything else to
 * refuse (the record stays). Either way a reply goes out at once, out of
 * the arrival interface. The handler may block; queries wait meanwhile. */
typedef int32_t (*LPRB_PFN_SETTINGS)(void *pUser, const LPRB_NASINFO *pnasRequest,
                                     const LPRB_SOURCE *pSource, LPRB_SETTINGS_ANSWER *pAnswer);

/* Counters of the settings requests a responder saw for its own MACs. */
typedef struct LPRB_SETTINGS_STATS {
    uint64_t ullRequests;    /* for the MAC of the arrival interface, on an interface in use */
    uint64_t ullCapped;      /* beyond the rate cap: dropped unchecked */
    uint64_t ullNoHandler;   /* refused: no handler or tag function set */
    uint64_t ullUntagged;    /* refused: no tag field */
    uint64_t ullBadTag;      /* refused: the tag does not match */
    uint64_t ullStaleNonce;  /* refused: no nonce, or not the current one, or expired */
    uint64_t ullAccepted;    /* handler accepted */
    uint64_t ullRefused;     /* handler refused */
} LPRB_SETTINGS_STATS;

/* Sets (or with pfnSettings null, removes) the settings handler. Requests
 * reach it only when they name the MAC of the interface they arrived on,
 * arrived on an interface in use, pass the rate cap (nPerSecond per
 * interface, 0 = 8), carry the current nonce (a nonce lives nNonceMs, 0 =
 * 30000, and serves one request) and a tag that pfnTag confirms. Requests
 * for other MACs are ignored (ullIgnored); failed checks are counted and
 * logged at level 2 with the sender, at most once a second. 0 or LPRB_E_INVAL
 * (pfnSettings without pfnTag, or a negative time or rate). */
LPRB_API int32_t LPRBResponderSetSettings(LPRB_RESPONDER *pResp, LPRB_PFN_SETTINGS pfnSettings,
                                          void *pUser, LPRB_PFN_TAG pfnTag, void *pTagUser,
                                          int32_t nNonceMs, int32_t nPerSecond);
LPRB_API int32_t LPRBResponderSettingsStats(const LPRB_RESPONDER *pResp,
                                            LPRB_SETTINGS_STATS *pStats);

/* ---- Blocking scan ----------------------------------------------------- */

typedef struct LPRB_SCAN_HOST {
    LPRB_NASINFO nasInfo; /* the newest answer of this host */
    LPRB_SOURCE source;   /* where it came from */
} LPRB_SCAN_HOST;

typedef struct LPRB_SCAN_OPTS {
    const char *szAddr;            /* query destination; null = 255.255.255.255 */
    uint16_t usQueryPort;          /* 0 = LPRB_QUERY_PORT */
    uint16_t usListenPort;         /* 0 = LPRB_CLIENT_PORT */
    const char *const *rgszIfName; /* null = every usable interface */
    int32_t nIfName;
    int32_t nTimeoutMs;            /* time limit, above 0 */
    int32_t nIntervalMs;           /* repeat the query this often; 0 = once */
    int32_t nCount;                /* end once this many hosts answered; 0 = no */
    const char *const *rgszMac;    /* end once all these MACs answered; null = no */
    int32_t nMac;
    LPRB_PFN_CANCEL pfnCancel;     /* 1 asks to stop; may be null */
    const LPRB_LOG *pLog;
} LPRB_SCAN_OPTS;

LPRB_API void LPRBScanOptsInit(LPRB_SCAN_OPTS *pOpts);
/*
 * Queries and collects answers until the time limit, or until nCount hosts
 * or every MAC of rgszMac answered. Hosts are told apart by a well-formed
 * MAC text (xx:xx:xx:xx:xx:xx) in szMacAddr; other answers are dropped. At
 * most nHostMax hosts are kept in rgHost (sorted by MAC); answers of hosts
 * beyond that are counted in *pnDropped (may be null), and so are the
 * answers without a well-formed MAC. The MACs of rgszMac must be well formed
 * and are compared case aside; nHostMax may be 0 (rgHost null) to count only.
 * The cancel hook is asked at least every 50 ms. Returns the number of
 * hosts kept; LPRB_E_TIMEOUT when nCount or rgszMac was given and the time
 * limit passed first (rgHost and *pnFound then hold what did answer);
 * LPRB_E_CANCELED likewise when the cancel hook stopped it; another code on
 * failure. pnFound (may be null) receives the number of hosts kept in all cases
 * but failure.
 */
LPRB_API int32_t LPRBScan(const LPRB_SCAN_OPTS *pOpts, LPRB_SCAN_HOST *rgHost, int32_t nHostMax,
                          int32_t *pnFound, uint64_t *pnDropped);

/* ------------------------------------------------------------------------ */
/* Hosts: members, the JSON form, the browser (version node LANPROBE_1.2)    */
/* ------------------------------------------------------------------------ */
/*
 * Results as for LANPROBE_1.1: 0 or a count on success, a negative LPRB_E_*
 * code on failure, and a failed call writes nothing to its outputs.
 */

#define LPRB_E_BUSY -14 /* called from inside the object's own callback */
#define LPRB_E_JSON -15 /* a JSON text is not a host record (the reason says why) */

/* ---- Members and their plain names ------------------------------------- */

#define LPRB_MEMBER_TEXT 0     /* NUL-terminated char array */
#define LPRB_MEMBER_U32 1      /* uint32_t */
#define LPRB_MEMBER_U64 2      /* uint64_t */
#define LPRB_MEMBER_SERVICES 3 /* uint64_t[2], one bit per service id */
#define LPRB_MEMBER_ARRAY 4    /* char[LPRB_ARRAY_ELEMS][LPRB_ARRAY_ELEM_SIZE], ulArrayCount counts */
#define LPRB_MEMBER_RESERVED 5 /* carried by no field; never in JSON */

#define LPRB_MEMBER_COUNT 92 /* members of LPRB_NASINFO */

/* One member of LPRB_NASINFO. */
typedef struct LPRB_MEMBER {
    const char *szName;  /* its name in this header: "szField11" */
    const char *szPlain; /* the name people use ("name"), or null when it has none */
    uint32_t ulOffset;   /* offsetof(LPRB_NASINFO, member) */
    uint32_t ulSize;     /* sizeof the whole member */
    uint32_t ulKind;     /* LPRB_MEMBER_* */
    uint32_t ulPktID;    /* the field id that carries it; 0 for none */
} LPRB_MEMBER;

/* Member i (0 .. LPRB_MEMBER_COUNT - 1) in record order, or null. Static storage. */
LPRB_API const LPRB_MEMBER *LPRBMemberAt(int32_t i);
/* The index of a member by its name or its plain name (case counts), or
 * LPRB_E_INVAL. The plain names: name (szField11), address (szField19),
 * mac (szMacAddr), model (szField50), firmware (szField51), model_number
 * (ulField54), type (ulPktType), services_supported (rgullServSupp),
 * services_running (rgullServRun). */
LPRB_API int32_t LPRBMemberFind(const char *szName);

/* Clears *pnasInfo and fills it as an answer that the daemon's host list
 * takes: packet type 2, ulFieldA4 LPRB_HOST_FIELDA4 (at least 240),
 * ulField54 1 (a model number: not 0), and the three texts (any may be
 * null or ""). LPRB_E_INVAL when a text does not fit its member (then
 * *pnasInfo is untouched). */
#define LPRB_HOST_FIELDA4 131072u
LPRB_API int32_t LPRBRecordInitHost(LPRB_NASINFO *pnasInfo, const char *szName,
                                    const char *szAddress, const char *szModel);

/* Sends the standard query (stLPRBBroadCastV11, fields 0x01 and 0xa4) as
 * LPRBReceiverQuery does; null/0 address and port: 255.255.255.255:9999. */
LPRB_API int32_t LPRBReceiverQueryStandard(LPRB_RECEIVER *pRecv, const char *szAddr,
                                           uint16_t usPort);

/* ---- The JSON form of a record ------------------------------------------ */
/*
 * One object; members under their names above: integers as numbers, texts
 * as strings, or as {"bytes": S} when not valid UTF-8 (each character of S,
 * U+0000-U+00FF, one byte of that value); the service bitmaps as lists of
 * ids; the text arrays as lists of their counted elements up to the last
 * non-empty one (an empty one before it keeps its place). Empty members are
 * left out. The key "source" is reserved: readers ignore it. Written texts
 * have control characters (U+0000-U+001F, U+007F), C1 controls
 * (U+0080-U+009F), line and paragraph separators and bidirectional
 * embeddings, overrides and isolates (U+2028-U+202E, U+2066-U+2069) as
 * \uXXXX escapes: the text is the same JSON value, and safe on a terminal.
 */

/* Writes the compact JSON form of *pnasInfo into szOut, NUL-terminated when
 * cbOut > 0 (cut short when it does not fit). Returns the length of the
 * whole text without its NUL, as snprintf does: when it is cbOut or more,
 * call again with that much room and one byte more. At most LPRB_JSON_MAX. */
#define LPRB_JSON_MAX 262144
LPRB_API int32_t LPRBRecordToJson(const LPRB_NASINFO *pnasInfo, char *szOut, size_t cbOut);
/* Reads a JSON record (cbJson bytes, no NUL needed; at most 1 MiB) into
 * *pnasInfo (cleared first). 0; or LPRB_E_JSON with one line saying which
 * member and why (or "not valid JSON (near byte N)") in szReason,
 * NUL-terminated and cut to cbReason (szReason may be null), *pnasInfo
 * untouched; LPRB_E_INVAL for null arguments. */
LPRB_API int32_t LPRBRecordFromJson(const char *szJson, size_t cbJson, LPRB_NASINFO *pnasInfo,
                                    char *szReason, size_t cbReason);

/* ---- Browser ------------------------------------------------------------ */
/*
 * The host table over a receiver: it queries (at start, then every interval
 * with a +-10% jitter; or only when asked), keeps one entry per MAC and
 * reports what changed. Same contract as the receiver: poll LPRBBrowserFd
 * for reading with LPRBBrowserTimeout as the timeout and call
 * LPRBBrowserProcess on either. Processing allocates nothing per datagram:
 * the table's slots and index are allocated at open; a host's record is
 * kept as the datagram that carried it, in a buffer of its slot that grows
 * only when a longer datagram than any before in that slot arrives, and is
 * kept for the next host.
 *
 * Hosts are told apart by a well-formed MAC text in szMacAddr (case aside);
 * other answers are counted (ullBadMac) and dropped. The table holds at
 * most nMaxHosts hosts, so memory stays bounded under any flood:
 *  - a host heard in two answers at least nRoundGapMs apart is established;
 *    the others are new;
 *  - new hosts enter at most nAdmitBurst at once and nAdmitPerSecond a
 *    second after that, except the first host of a sender address the table
 *    does not hold yet;
 *  - established hosts take at most 100 - nNewcomerShare percent of the
 *    table: the rest is kept for newcomers. When that part is full, a host
 *    that becomes established takes the place of the established host heard
 *    longest ago if that one has missed its last two rounds (or has not been
 *    heard for twice nRoundGapMs), which becomes new again; otherwise it
 *    stays new;
 *  - at capacity a newcomer takes the place of a new host: among the 256
 *    heard longest ago, the first of the sender address that holds the most
 *    new hosts; with no new host it is refused (ullRefusedFull).
 * So a flood of fake MACs cannot push out hosts that keep answering, nor
 * keep a new real host out: established fakes that stop answering each round
 * give way, and fakes from one address give way to newcomers from others.
 *
 * Rules for callbacks (pfnEvent, pfnAccept):
 *  - LPRBBrowserProcess called from inside one returns LPRB_E_BUSY;
 *  - LPRBBrowserClose from inside one is safe: the browser stops handing
 *    events at once and is freed when its LPRBBrowserProcess returns (which
 *    then returns normally; the pointer must not be used after it);
 *  - LPRBBrowserQuery, LPRBBrowserHosts, LPRBBrowserNext, LPRBBrowserHost
 *    and LPRBBrowserStats may be called from inside them;
 *  - the event and its pointers are valid for the call only.
 */

typedef struct LPRB_BROWSER LPRB_BROWSER;

#define LPRB_EVENT_NEW 1         /* a host answered for the first time */
#define LPRB_EVENT_CHANGED 2     /* its record changed; rgullChanged says which members */
#define LPRB_EVENT_GONE 3        /* missed nMissedRounds rounds, or expired; it is forgotten */
#define LPRB_EVENT_CONFLICT 4    /* its MAC answered from another place within nConflictMs */
#define LPRB_EVENT_ALL_FOR_NOW 5 /* a query round's answer window has passed */

#define LPRB_GONE_MISSED 1  /* nReason of LPRB_EVENT_GONE: missed nMissedRounds rounds */
#define LPRB_GONE_EXPIRED 2 /* not heard for nExpireMs */
#define LPRB_GONE_EVICTED 3 /* a new host that made room for a newcomer (the table is full) */

/* A host of the table. */
typedef struct LPRB_HOST {
    LPRB_NASINFO nasInfo; /* its newest answer */
    LPRB_SOURCE source;   /* where that came from */
    int64_t llFirstSeen;  /* milliseconds since the epoch (CLOCK_REALTIME) */
    int64_t llLastSeen;
    uint64_t ullAnswers;  /* answers heard since it entered */
    int32_t fEstablished; /* 1 when heard in two rounds */
} LPRB_HOST;

typedef struct LPRB_BROWSE_EVENT {
    int32_t nKind;             /* LPRB_EVENT_* */
    int32_t nReason;           /* GONE: LPRB_GONE_*; else 0 */
    const LPRB_HOST *pHost;    /* the host (GONE: as last heard); null for ALL_FOR_NOW */
    const LPRB_SOURCE *pOther; /* CONFLICT: where the MAC answered before; else null */
    uint64_t rgullChanged[2];  /* CHANGED: bit i % 64 of word i / 64 = LPRBMemberAt(i) changed */
    uint64_t ullRound;         /* the query round: ALL_FOR_NOW the one that ended; 0 before any */
    int32_t nHosts;            /* hosts in the table after the event */
} LPRB_BROWSE_EVENT;

typedef void (*LPRB_PFN_BROWSE)(void *pUser, const LPRB_BROWSE_EVENT *pEvent);
/* 1 when an answer counts for the table, 0 to drop it (ullNotAccepted). */
typedef int32_t (*LPRB_PFN_ACCEPT)(void *pUser, const LPRB_NASINFO *pnasInfo,
                                   const LPRB_SOURCE *pSource);
typedef void (*LPRB_PFN_RELEASE)(void *pUser);

#define LPRB_BROWSE_WINDOW_MS 600 /* responders wait up to 500 ms, and a margin */

typedef struct LPRB_BROWSER_OPTS {
    uint16_t usPort;               /* as LPRB_RECEIVER_OPTS */
    const char *szBindAddr;
    const char *const *rgszIfName;
    int32_t nIfName;
    int32_t fdSocket;
    const char *szQueryAddr;       /* query destination; null = 255.255.255.255 */
    uint16_t usQueryPort;          /* 0 = LPRB_QUERY_PORT */
    int32_t nIntervalMs;           /* query at open and then this often; 0 = only LPRBBrowserQuery */
    int32_t nWindowMs;             /* answer window of a round; 0 = LPRB_BROWSE_WINDOW_MS */
    int32_t nMissedRounds;         /* gone after this many rounds unanswered; 0 = 3, -1 = never */
    int32_t nExpireMs;             /* gone when not heard for this long; 0 = never */
    int32_t nMaxHosts;             /* 0 = 1024 */
    int32_t nNewcomerShare;        /* percent kept for new hosts, 0-50; -1 = 0; 0 = 12 */
    int32_t nAdmitBurst;           /* 0 = nMaxHosts */
    int32_t nAdmitPerSecond;       /* 0 = 256 */
    int32_t nConflictMs;           /* 0 = 10000 */
    int32_t nRoundGapMs;           /* 0 = 2000 */
    LPRB_PFN_BROWSE pfnEvent;      /* must not be null */
    LPRB_PFN_ACCEPT pfnAccept;     /* may be null: every answer with a MAC counts */
    LPRB_PFN_RELEASE pfnRelease;   /* called with pUser once the browser is freed; may be null */
    void *pUser;
    const LPRB_LOG *pLog;          /* may be null; must outlive the browser */
    uint32_t ulFlags;              /* LPRB_BROWSE_* */
} LPRB_BROWSER_OPTS;

/* ulFlags: a full table refuses newcomers (ullRefusedFull) instead of making
 * room among the new hosts: the first nMaxHosts hosts stay (a scan's list). */
#define LPRB_BROWSE_KEEP_FIRST 1u

typedef struct LPRB_BROWSER_STATS {
    LPRB_STATS recv;           /* the receiver's counters */
    uint64_t ullRounds;        /* query rounds started */
    uint64_t ullNew;           /* events of each kind */
    uint64_t ullChanged;
    uint64_t ullGone;          /* evicted hosts included */
    uint64_t ullConflicts;
    uint64_t ullBadMac;        /* answers without a well-formed MAC */
    uint64_t ullNotAccepted;   /* answers pfnAccept dropped */
    uint64_t ullRefusedFull;   /* new hosts refused: no room */
    uint64_t ullRefusedRate;   /* new hosts refused: above the admission rate */
    uint64_t ullEvicted;       /* new hosts dropped to make room for newcomers */
    uint64_t ullDemoted;       /* established hosts made new again for a newcomer */
    int32_t nHosts;            /* in the table now */
    int32_t nEstablished;
} LPRB_BROWSER_STATS;

LPRB_API void LPRBBrowserOptsInit(LPRB_BROWSER_OPTS *pOpts);
/* 0 and *ppBrowser set, or a code (as LPRBReceiverOpen's) and *ppBrowser untouched. */
LPRB_API int32_t LPRBBrowserOpen(LPRB_BROWSER **ppBrowser, const LPRB_BROWSER_OPTS *pOpts);
LPRB_API int32_t LPRBBrowserFd(const LPRB_BROWSER *pBrowser);
/* Reads what is queued (as LPRBReceiverProcess), updates the table and calls
 * back with its events, then ends the rounds whose window has passed (gone
 * hosts, then ALL_FOR_NOW), expires hosts and sends a query that is due.
 * Returns the answers read, or a code (LPRB_E_BUSY inside a callback). A
 * query that fails is logged and tried again at the next interval. */
LPRB_API int32_t LPRBBrowserProcess(LPRB_BROWSER *pBrowser);
/* Milliseconds until LPRBBrowserProcess has timed work (0 = now), -1 for none. */
LPRB_API int32_t LPRBBrowserTimeout(const LPRB_BROWSER *pBrowser);
/* Sends the standard query now and starts a round; the copies sent. With
 * an interval, the next timed query is an interval later. */
LPRB_API int32_t LPRBBrowserQuery(LPRB_BROWSER *pBrowser);
/* Copies up to nMax hosts into rgHost (may be null with nMax 0), sorted by
 * MAC; returns the number of hosts in the table. */
LPRB_API int32_t LPRBBrowserHosts(const LPRB_BROWSER *pBrowser, LPRB_HOST *rgHost, int32_t nMax);
/* Walks the table: start with *pnCursor 0; each call copies the next host
 * into *pHost and returns 1, or returns 0 at the end. Changes between calls
 * (callbacks included) never invalidate the walk: a host that is there for
 * the whole walk is seen once; one that comes or goes meanwhile may be missed. */
LPRB_API int32_t LPRBBrowserNext(const LPRB_BROWSER *pBrowser, int32_t *pnCursor,
                                 LPRB_HOST *pHost);
/* The host of one MAC text (case aside): 1 and *pHost, or 0 when it is not in the table. */
LPRB_API int32_t LPRBBrowserHost(const LPRB_BROWSER *pBrowser, const char *szMac,
                                 LPRB_HOST *pHost);
LPRB_API int32_t LPRBBrowserStats(const LPRB_BROWSER *pBrowser, LPRB_BROWSER_STATS *pStats);
/* Closes and frees the browser (later, from inside its callback: see above); null is allowed. */
LPRB_API void LPRBBrowserClose(LPRB_BROWSER *pBrowser);

/* ------------------------------------------------------------------------ */
/* Host list maintenance                                                     */
/* ------------------------------------------------------------------------ */

/* String hash of the platform support library (declared in its header). */
typedef struct DVLIBC_SZHASH DVLIBC_SZHASH;

LPRB_API int32_t BroadcastUdpByInterface(const unsigned char *packet, uint32_t length,
                                         const uint32_t *address);
LPRB_API int32_t ErrLPRBSendBroadcastUdp(const unsigned char *packet, uint32_t length);
LPRB_API int32_t ErrLPRBSendQueryPkt(void);
LPRB_API int32_t DUVOLPRBDumpHost(void);
LPRB_API int32_t DUVOLPRBGet2Hash(DVLIBC_SZHASH **hash);

/* ------------------------------------------------------------------------ */
/* Matrices and the text scrambler                                           */
/* ------------------------------------------------------------------------ */

/* A matrix is one block: the two counts in the room of one double, then
 * nRows * nCols doubles in row-major order (LPRB_MATRIX_ELEMS). */
typedef struct MATRIX {
    int32_t nRows;
    int32_t nCols;
} MATRIX;

#define LPRB_MATRIX_ELEMS(m) ((double *)((MATRIX *)(m) + 1))
#define LPRB_MATRIX_CELEMS(m) ((const double *)((const MATRIX *)(m) + 1))

/* A statically laid out 8 x 8 matrix in the MATRIX block layout. */
typedef struct MATRIX_8X8 {
    MATRIX hdr;
    double rgdElem[64];
} MATRIX_8X8;

LPRB_API MATRIX *MatrixAlloc(int32_t rows, int32_t columns);
LPRB_API void MatrixFree(MATRIX *m);
LPRB_API int32_t MatrixAddition(const MATRIX *a, const MATRIX *b, MATRIX *c);
LPRB_API int32_t MatrixSubtraction(const MATRIX *a, const MATRIX *b, MATRIX *c);
LPRB_API int32_t MatrixMultiply(const MATRIX *a, const MATRIX *b, MATRIX *c);
LPRB_API int32_t MatrixTranspose(const MATRIX *a, MATRIX *b);
LPRB_API int32_t MatrixInversion(const MATRIX *a, MATRIX *b);

/*
 * MatrixEncode / MatrixDecode: a reversible scrambler that keeps text out of
 * plain sight. It is NOT encryption: the key pair ships with the library and
 * anyone holding the library can reverse it. pmtr64 / pmti64 may be pointed
 * at another 8 x 8 key pair (integer key, inverse within tolerance).
 *
 * MatrixEncode takes texts of up to 32760 bytes; out needs room for
 * 2 * (length rounded up to a multiple of 8) + 1 bytes. MatrixDecode writes
 * strlen(text) / 2 bytes, adding no NUL, and returns the count before the
 * first NUL among them; characters outside mapd2c read as digit 0. An empty
 * text gives 0 and an empty text from both; -1 means failure, out untouched.
 */
LPRB_API extern const MATRIX_8X8 mtrx64;
LPRB_API extern const MATRIX_8X8 mtri64;
LPRB_API extern const MATRIX *pmtr64;
LPRB_API extern const MATRIX *pmti64;
LPRB_API extern const char mapd2c[65];
LPRB_API extern const unsigned char mapc2d[128];

LPRB_API int32_t MatrixEncode(const char *text, char *out);
LPRB_API int32_t MatrixDecode(const char *text, char *out);

#ifdef __cplusplus
}
#endif

#endif /* LANPROBE_H */
