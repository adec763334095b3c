/*
 * qorv.h: the C interface of libqorv.
 *
 * libqorv speaks QORV/1, a binary session protocol carried over QUIC with TLS 1.3. This header is
 * the whole public interface: 77 functions, every record they take and return, and the numbers
 * that appear in those records. It compiles as C11 and as C++.
 *
 * Conventions
 * -----------
 * - Every function but qorv_current_protocol_version() and qorv_runtime_capabilities() returns a
 *   QorvFfiStatus. The all-zero status is success; a failure always has a non-zero `code`. The
 *   `detail` number names the failing check and is unique within one function only.
 * - Records are passed by value; out pointers follow them. An out record is written only when the
 *   call succeeds, unless the function says otherwise.
 * - Every object the library keeps for the host is named by a 20-byte QorvHandle and is given
 *   back through a release or close call. Handles of released objects never resolve again.
 * - Library-owned bytes (QorvBufferView) stay valid and unchanged until their buffer handle is
 *   released or qorv_transport_runtime_shutdown() runs.
 * - Layout (x86-64): records use 4-byte packing; data and function pointers are native 8-byte
 *   pointers, lengths are 32-bit. Every record's size and field offsets are pinned below with
 *   static assertions. All integers are in host (little-endian) order. Under 4-byte packing a
 *   64-bit field or a pointer may sit at an address that is not 8-byte aligned: C++ code reads
 *   such fields by value and does not bind references or pointers to them.
 * - Details: every detail number the library returns has a named constant below
 *   (QORV_DETAIL_...); each function lists its statuses in the order it checks them.
 * - No function lets a C++ exception or an abort cross into the caller for any input. A fault
 *   inside a call, a failed allocation among them, returns {0xFFFF,4,0,106}
 *   (QORV_DETAIL_IO_FAILURE), also into the await record of the calls that write one, and leaves
 *   every handle as it was. Work that already reached the peer is not undone: a session opened on
 *   the wire before the fault is dropped without a close.
 *
 * Blocking calls and time-outs
 * ----------------------------
 * - A call that reaches the network blocks the calling thread until its work is done, fails or
 *   times out. Its time-out is the request's timeout_ms (0 = 30,000 ms), or a fixed 30,000 ms for
 *   the calls that have none: every client and server send, open, cancel and close,
 *   qorv_transport_close() and qorv_transport_write_batch().
 * - Calls on one open session (the event waits qorv_client_await_events(),
 *   qorv_client_await_event() and qorv_server_await_events(); qorv_client_submit(),
 *   qorv_submit(), qorv_client_cancel(), qorv_client_session_recovery_ticket();
 *   qorv_server_send_result(), qorv_server_send_partial_result(),
 *   qorv_server_drop_stale_result(); qorv_runtime_frame_send()) do their work on the calling
 *   thread. They may block on three things only: the session's lock, which every call on the
 *   session holds from start to end and which callers get first come, first served (a send waits
 *   while an event wait of the same session holds it); the session's next frame, for an event
 *   wait with nothing ready; and the connection's answer to a frame handed to it, for a send.
 *   Ready work (a held event, a frame already received, a send's checks and table changes) never
 *   waits. Their time-out counts from the start of the call. An event wait that returns more than
 *   one event waits at most 1 ms for each event after the first.
 * - Every other call that reaches the network (connect, listen, accept, open, resume, close, the
 *   transport's batch read and write, the probe) runs its work on the library's run time (two
 *   worker threads) while the calling thread waits. Its time-out counts from the moment a worker
 *   first runs the work, so when the workers are busy a wait may end up to one second after its
 *   time-out; the calling thread never waits longer than that.
 * - A time-out returns {5,4,0,1} and drops the work where it stands: an event wait that times
 *   out takes no event (the next wait gets it). Work that cannot be interrupted is the
 *   exception: a QUIC handshake (qorv_transport_connect(), qorv_transport_probe()), a batch
 *   write and the close of a transport connection complete in the background and their late
 *   outcome is dropped; a frame that a session send had already queued still goes out (each send
 *   says what it records then).
 * - qorv_transport_runtime_shutdown() under a waiting call makes it return {0xFFFF,4,0,1} within
 *   about a second.
 *
 * Threads
 * -------
 * - Any host thread may call any function, several at once. Handles may be passed between threads.
 * - The library calls the host back in two places: qorv_dispatch_event() calls its function on the
 *   calling thread, and a server's QorvServerPolicyBeginCallback runs on a library worker thread.
 *   The library runs two worker threads ("qorv-ffi-transp"); while a policy callback holds one,
 *   the other serves every connection, woken through a small thread of the library's own
 *   ("qorv-ffi-wake", made on the first policy callback).
 * - On a library worker thread (inside a policy callback, or anything it calls) every call that
 *   waits on the run time returns {3,4,0,107} (QORV_DETAIL_ON_LIBRARY_THREAD) at once and changes
 *   nothing: the transport connect, listen, accept, read and write batches, probe and the close of
 *   a transport connection; qorv_client_connect(), every client open, resume, ticket, submit,
 *   cancel and close; the event waits; qorv_server_accept(), qorv_server_accept_wait(), every
 *   server send and qorv_server_close(); qorv_runtime_frame_send().
 * - Safe inside a callback (they never wait on the run time): the buffer, descriptor, schema,
 *   registry, cache, validator, constant and dispatch calls and qorv_poll_empty(); both security
 *   configuration constructors, qorv_transport_listener_endpoint() and qorv_transport_close() of
 *   a listener or a security configuration; qorv_transport_runtime_shutdown(); qorv_session_id();
 *   qorv_client_close_connection() (also of the server whose callback runs: it waits only for
 *   callbacks on other threads); qorv_server_bind(), qorv_server_accept_begin(),
 *   qorv_server_accept_claim(), qorv_server_accept_release() and qorv_server_policy_complete().
 */
#ifndef QORV_QORV_H
#define QORV_QORV_H

#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__)
#define QORV_API __attribute__((visibility("default")))
#else
#define QORV_API
#endif

/* No function lets a C++ exception out; C++ callers see that in the declarations. */
#ifdef __cplusplus
#define QORV_NOEXCEPT noexcept
#define QORV_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
extern "C" {
#else
#define QORV_NOEXCEPT
#define QORV_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

#define QORV_ASSERT_SIZE(type, size) QORV_STATIC_ASSERT(sizeof(type) == (size), #type " size")
#define QORV_ASSERT_OFFSET(type, field, offset) \
  QORV_STATIC_ASSERT(offsetof(type, field) == (offset), #type "." #field " offset")

#pragma pack(push, 4)

/* ============================================================================================
 * Statuses
 * ========================================================================================== */

/* QorvFfiStatus.code */
typedef uint32_t QorvStatusCode;
enum {
  QORV_STATUS_OK = 0,
  QORV_STATUS_INVALID_ARGUMENT = 1, /* null pointer, length, request field, enumeration value */
  QORV_STATUS_INVALID_HANDLE = 2,   /* wrong kind, zero id/generation, stale or missing entry */
  QORV_STATUS_STATE_CONFLICT = 3,   /* key in use, busy, claimed, wrong state, closed */
  QORV_STATUS_REJECTED = 4,         /* protocol record invalid, peer/cache/registry refusal */
  QORV_STATUS_NOT_READY = 5,        /* time-out; nothing available yet */
  QORV_STATUS_CALLBACK_FAILED = 6,  /* a host callback returned non-zero */
  QORV_STATUS_INTERNAL = 0xFFFF     /* lost task, transport I/O failure, internal fault */
};

/* QorvFfiStatus.family: the area a failure comes from. Family 6 is never used. */
typedef uint32_t QorvStatusFamily;
enum {
  QORV_FAMILY_ARGUMENT = 0,        /* argument checks (code 1); callback failures (code 6) */
  QORV_FAMILY_SESSION_OPEN = 1,    /* session open rejected by the peer: value = reject code */
  QORV_FAMILY_CACHE = 2,           /* cache fields and the cache calls */
  QORV_FAMILY_SCHEMA_REGISTRY = 3, /* schema-registry calls: value = 0x40001..0x40006 */
  QORV_FAMILY_RUNTIME = 4,         /* runtime and protocol errors of no named family */
  QORV_FAMILY_HANDLE = 5,          /* handle resolution, lifecycle of stored objects */
  QORV_FAMILY_CONTROL = 7,         /* control, scheduling, hint, pressure, trace ... fields */
  QORV_FAMILY_OBJECT = 8,          /* object, cache-reference and cache-miss fields */
  QORV_FAMILY_INTERNAL = 0xFFFF    /* a background accept whose state can no longer be read */
};

/* `value` of a schema-registry refusal (code 4, family 3). */
enum {
  QORV_SCHEMA_UNKNOWN = 0x40001,
  QORV_SCHEMA_VERSION_UNKNOWN = 0x40002,
  QORV_SCHEMA_HASH_CONFLICT = 0x40003,
  QORV_SCHEMA_INCOMPATIBLE = 0x40004,
  QORV_SCHEMA_UPDATE_REJECTED = 0x40006
};

/* `value` of a cache refusal (code 4, family 2, detail 0). */
enum {
  QORV_CACHE_NO_OWNER = 0x30001,
  QORV_CACHE_EXPIRED = 0x30002,
  QORV_CACHE_VERSION_MISMATCH = 0x30003
};

/*
 * The outcome of a call. {0, 0, 0, 0} is success.
 * - A handle failure is {2, 5, 0, kind the call expected}; a key already in use {3, 5, 0, kind}.
 * - A failure the call detects itself carries a check number in `detail`: 1 always means "a
 *   pointer is null while its length is not 0"; 2 in the writer calls "the output pointer is null
 *   while the output length is not 0".
 * - A protocol-record failure is {1, 0, 0, 0} for a source or destination too short, otherwise
 *   {4, family of the named field, 0, 0}.
 */
typedef struct QorvFfiStatus {
  uint32_t code;   /* QorvStatusCode */
  uint32_t family; /* QorvStatusFamily */
  uint32_t value;  /* peer reject code, cache or schema-registry refusal code; else 0 */
  uint32_t detail; /* which check failed */
} QorvFfiStatus;
QORV_ASSERT_SIZE(QorvFfiStatus, 16);
QORV_ASSERT_OFFSET(QorvFfiStatus, code, 0);
QORV_ASSERT_OFFSET(QorvFfiStatus, family, 4);
QORV_ASSERT_OFFSET(QorvFfiStatus, value, 8);
QORV_ASSERT_OFFSET(QorvFfiStatus, detail, 12);

/* ============================================================================================
 * Detail numbers (QorvFfiStatus.detail)
 *
 * A detail names the failing check and is unique within one function only, so one number may
 * have a name per function that uses it. A handle failure carries a QorvHandleKind instead
 * ({2,5,0,kind}; a key in use {3,5,0,kind}); a protocol-record failure carries
 * QORV_DETAIL_RECORD; a batch write's failing frame carries the frame's index.
 * ========================================================================================== */

/* Shared by every function. */
enum {
  QORV_DETAIL_RECORD = 0,           /* {1,0,0,0} record too short; {4,family,0,0} record error */
  QORV_DETAIL_NULL_WITH_LENGTH = 1, /* {1,0,0,1} a pointer is null while its length is not 0 */
  QORV_DETAIL_OUTPUT_NULL_WITH_LENGTH = 2 /* {1,0,0,2} writers: output null with a length */
};

/* The outcome of a call that waited on the library's run time: family 4, but for a session open
 * the peer refused (family 1). */
enum {
  QORV_DETAIL_TIMED_OUT = 1,             /* {5,4,0,1} the call's time-out passed */
  QORV_DETAIL_TASK_LOST = 1,             /* {0xFFFF,4,0,1} its task was dropped (a shutdown) */
  QORV_DETAIL_REFUSED_INPUT = 104,       /* {1,4,0,104} a configuration or input the run time
                                            refused (endpoint, security configuration, frame too
                                            large, no resumption negotiated) */
  QORV_DETAIL_PEER_UNAVAILABLE = 105,    /* {3,4,0,105} transport closed or unavailable, an
                                            unexpected answer, a send the session refused */
  QORV_DETAIL_IO_FAILURE = 106,          /* {0xFFFF,4,0,106} QUIC, TLS, socket, resolver or
                                            internal failure */
  QORV_DETAIL_ON_LIBRARY_THREAD = 107,   /* {3,4,0,107} a blocking call made on a library worker
                                            thread (from inside a callback) */
  QORV_DETAIL_OPEN_REJECTED = 108,       /* {4,1,reject code,108} the peer refused a session open */
  QORV_DETAIL_TRANSPORT_BUSY = 137,      /* {3,4,0,137} qorv_client_connect(): a batch read,
                                            batch write or close holds the transport connection */
  QORV_DETAIL_SERVER_EVENTS_ENDED = 147, /* {3,4,0,147} qorv_server_await_events(): the session
                                            can yield no more events */
  QORV_DETAIL_ACCEPT_PENDING = 160       /* {5,4,0,160} a background accept holds nothing yet */
};

/* Family 5 (handle store), besides handle kinds: background accepts and policy requests. */
enum {
  QORV_DETAIL_ACCEPT_RELEASED = 161,     /* {3,5,0,161} qorv_server_accept_wait(): released */
  QORV_DETAIL_ACCEPT_GONE = 162,         /* {3,5,0,162} an accept already claimed or released */
  QORV_DETAIL_ACCEPT_BEGIN_IN_USE = 163, /* {3,5,0,163} an accept runs already, or key in use */
  QORV_DETAIL_ACCEPT_CLAIM_IN_USE = 165, /* {3,5,0,165} the session key is in use */
  QORV_DETAIL_POLICY_NOT_PENDING = 176,  /* {3,5,0,176} no such pending policy request */
  QORV_DETAIL_POLICY_GONE = 177          /* {3,5,0,177} the waiting evaluation is gone */
};

/* qorv_server_send_result() on an operation past its expiry: the Superseded-to-Completed
 * transition error ({4,5,0,...}) with a detail saying what became of the operation's reply. */
enum {
  QORV_DETAIL_RESULT_EXPIRED = 178,        /* {4,5,0,178} no RESULT_DROP_REASON was written: the
                                              handle stays for the host's own drop */
  QORV_DETAIL_RESULT_EXPIRED_DROPPED = 179 /* {4,5,0,179} the library's RESULT_DROP_REASON was
                                              queued: it is the terminal reply */
};

/* Family 0 (argument checks, code 1), by function. */
enum {
  /* Transport (bare transport and probe) */
  QORV_DETAIL_ABOVE_32_BITS = 103,            /* max_frame_len or max_bytes has a high word */
  QORV_DETAIL_TRANSPORT_ID = 107,             /* transport_id not 1 (security configs: not 1..4) */
  QORV_DETAIL_CLIENT_CONFIG_REQUEST = 113,    /* out_config null or reserved not 0 */
  QORV_DETAIL_CLIENT_CONFIG_TRANSPORT = 114,  /* transport_id 2..4 */
  QORV_DETAIL_SERVER_NAME_UTF8 = 115,         /* the server name is not UTF-8 */
  QORV_DETAIL_CLIENT_CONFIG_EMPTY = 117,      /* empty server name or trusted root */
  QORV_DETAIL_SERVER_CONFIG_REQUEST = 118,    /* out_config null or reserved not 0 */
  QORV_DETAIL_SERVER_CONFIG_TRANSPORT = 119,  /* transport_id 2..4 */
  QORV_DETAIL_SERVER_CONFIG_EMPTY = 122,      /* empty certificate or private key */
  QORV_DETAIL_ENDPOINT_RESERVED = 123,        /* reserved0 or reserved1 not 0 */
  QORV_DETAIL_ENDPOINT_TEXT = 124,            /* endpoint text empty or not UTF-8 */
  QORV_DETAIL_CONNECT_OUT = 125,              /* qorv_transport_connect(): out null */
  QORV_DETAIL_LISTEN_OUT = 126,               /* qorv_transport_listen(): out null */
  QORV_DETAIL_TRANSPORT_ACCEPT_REQUEST = 127, /* qorv_transport_accept(): out null, reserved */
  QORV_DETAIL_READ_BATCH_OUT = 130,           /* qorv_transport_read_batch(): out null */
  QORV_DETAIL_PROBE_OUT = 131,                /* qorv_transport_probe(): out null */
  QORV_DETAIL_PROBE_SAMPLES = 132,            /* samples above 32 */
  QORV_DETAIL_PROBE_PAYLOAD = 133,            /* 56 + payload_bytes above max_frame_len */
  QORV_DETAIL_LISTENER_ENDPOINT_OUT = 135,    /* qorv_transport_listener_endpoint(): out null */

  /* Buffers, descriptors, schemas */
  QORV_DETAIL_BUFFER_ACQUIRE_OUT = 44,           /* out_handle or out_view null */
  QORV_DETAIL_BUFFER_VIEW_OUT = 45,              /* out_view null */
  QORV_DETAIL_OBJECT_DESCRIPTOR_OUT = 50,        /* create: out_handle null */
  QORV_DETAIL_OBJECT_METADATA_LEN = 51,          /* create: metadata_len mismatch */
  QORV_DETAIL_OBJECT_VIEW_OUT = 52,              /* view: an out pointer null */
  QORV_DETAIL_CACHE_REFERENCE_OUT = 53,          /* create: out_handle null */
  QORV_DETAIL_CACHE_REFERENCE_METADATA_LEN = 54, /* create: metadata_len mismatch */
  QORV_DETAIL_CACHE_REFERENCE_VIEW_OUT = 55,     /* view: an out pointer null */
  QORV_DETAIL_OBJECT_SNAPSHOT_OUT = 56,          /* metadata snapshot: an out pointer null */
  QORV_DETAIL_CACHE_REFERENCE_SNAPSHOT_OUT = 57, /* metadata snapshot: an out pointer null */
  QORV_DETAIL_SCHEMA_PARSE_OUT = 33,             /* qorv_schema_descriptor_parse(): out null */
  QORV_DETAIL_TOKEN_DELTA_SCHEMA_OUT = 34,       /* qorv_token_delta_schema_descriptor() */
  QORV_DETAIL_TYPED_PAYLOAD_PARSE_OUT = 35,      /* qorv_typed_payload_descriptor_parse() */
  QORV_DETAIL_BINDING_SCHEMAS = 36,              /* qorv_typed_payload_validate_binding(): schemas
                                                    null with a count */
  QORV_DETAIL_REGISTRY_CREATE_OUT = 40,          /* qorv_schema_registry_create() */
  QORV_DETAIL_REGISTRY_INSTALL_OUT = 41,         /* qorv_schema_registry_install() */
  QORV_DETAIL_REGISTRY_LOOKUP_OUT = 42,          /* qorv_schema_registry_lookup() */
  QORV_DETAIL_REGISTRY_INVALIDATE_OUT = 43,      /* qorv_schema_registry_invalidate() */

  /* Client role */
  QORV_DETAIL_CLIENT_CONNECT_REQUEST = 10,   /* out null, id or generation 0, reserved not 0 */
  QORV_DETAIL_OPEN_OUT = 11,                 /* qorv_client_open_session(): out null */
  QORV_DETAIL_SUBMIT_REQUEST = 12,           /* out null, operation_id or frame_id 0 */
  QORV_DETAIL_CANCEL_FRAME_ID = 16,          /* qorv_client_cancel(): frame_id 0 */
  QORV_DETAIL_RECOVERY_ACK_OUT = 37,         /* qorv_session_recovery_ack_validate(): out null */
  QORV_DETAIL_RESUME_OUT = 39,               /* qorv_client_resume_session(): an out pointer null */
  QORV_DETAIL_SUBMIT_FRAME_SHORT = 144,      /* frame_len below 72 */
  QORV_DETAIL_SUBMIT_OPERATION_IN_USE = 145, /* the operation id is in use on the session handle */
  QORV_DETAIL_SUBMIT_OPERATION_ID = 150,     /* the record's operation id is not operation_id */
  QORV_DETAIL_CACHE_KINDS_NULL = 173,        /* open, resume, bind: cache kinds null with a count */
  QORV_DETAIL_OPEN_REQUEST = 174,            /* open, resume: a request field refused */
  QORV_DETAIL_RESUME_TICKET = 175,           /* qorv_client_resume_session(): not a valid ticket */
  QORV_DETAIL_RECOVERY_TICKET_OUT = 176,     /* qorv_client_session_recovery_ticket() */
  QORV_DETAIL_SESSION_ID_OUT = 177,          /* qorv_session_id(): out null */

  /* Events, dispatch, validators */
  QORV_DETAIL_POLL_EMPTY_OUT = 13,      /* qorv_poll_empty(): out null */
  QORV_DETAIL_DISPATCH_EVENT = 14,      /* qorv_dispatch_event(): event null */
  QORV_DETAIL_DISPATCH_FUNCTION = 15,   /* qorv_dispatch_event(): function null */
  QORV_DETAIL_AWAIT_EVENT_OUT = 17,     /* qorv_client_await_event(): out null */
  QORV_DETAIL_AWAIT_COUNT = 31,         /* event waits: count null */
  QORV_DETAIL_AWAIT_EVENTS = 32,        /* event waits: events null or capacity 0 */
  QORV_DETAIL_AWAIT_RESERVED = 146,     /* event waits: reserved not 0 */
  QORV_DETAIL_REPLAY_OUT = 38,          /* qorv_migration_should_replay_frame(): out null */
  QORV_DETAIL_FRAME_MESSAGE_TYPE = 140, /* qorv_runtime_frame_send(): message type above 255 */

  /* Server role */
  QORV_DETAIL_BIND_OUT = 18,                  /* qorv_server_bind(): out null */
  QORV_DETAIL_SERVER_ACCEPT_REQUEST = 19,     /* qorv_server_accept(): out null, new_id or
                                                 new_generation 0 */
  QORV_DETAIL_PARTIAL_RESULT_OUT = 132,       /* qorv_server_send_partial_result(): out null */
  QORV_DETAIL_PARTIAL_RESULT_OPERATION = 133, /* the record names another operation */
  QORV_DETAIL_DROP_OUT = 134,                 /* qorv_server_drop_stale_result(): out null */
  QORV_DETAIL_DROP_OPERATION = 135,           /* operation_id is not the handle's */
  QORV_DETAIL_RESULT_SHORT = 148,             /* qorv_server_send_result(): len below 64 */
  QORV_DETAIL_ACCEPT_BEGIN_REQUEST = 163,     /* out null, new_id or new_generation 0, time-out */
  QORV_DETAIL_ACCEPT_WAIT_RESERVED = 164,     /* qorv_server_accept_wait(): reserved not 0 */
  QORV_DETAIL_ACCEPT_CLAIM_REQUEST = 165,     /* out null, new_id or new_generation 0, time-out */
  QORV_DETAIL_BIND_PROFILES = 172,            /* qorv_server_bind(): profiles null */
  QORV_DETAIL_BIND_REQUEST = 175,             /* qorv_server_bind(): a request field refused */
  QORV_DETAIL_POLICY_REQUEST = 175,           /* qorv_server_policy_complete(): request refused */

  /* Cache entries */
  QORV_DETAIL_CACHE_TOUCH_TTL = 46,     /* qorv_cache_touch(): ttl_ms 0 */
  QORV_DETAIL_CACHE_PREFETCH_NULL = 47, /* qorv_cache_prefetch(): items or results null */
  QORV_DETAIL_CACHE_RELEASE_OUT = 48,   /* qorv_cache_release(): out null */
  QORV_DETAIL_CACHE_QUERY_OUT = 49      /* qorv_cache_query(), qorv_cache_touch(): out null */
};

/* qorv_transport_write_batch() refused its request ({1,0,0,this}: reserved not 0, buffer_count 0
 * or buffers null). Every other failure of a batch write carries the failing frame's index, which
 * is below buffer_count and so never this number. A macro: the value does not fit an enum. */
#define QORV_DETAIL_WRITE_BATCH_REQUEST 0xFFFFFFFFu

/* ============================================================================================
 * Handles
 * ========================================================================================== */

/* QorvHandle.kind. Kind 4 does not exist. */
typedef uint32_t QorvHandleKind;
enum {
  QORV_HANDLE_CONNECTION = 1,                 /* client or server connection; host-chosen key */
  QORV_HANDLE_SESSION = 2,                    /* client or server session; host-chosen key */
  QORV_HANDLE_OPERATION = 3,                  /* library id, generation of its session */
  QORV_HANDLE_BUFFER = 5,                     /* library-owned bytes */
  QORV_HANDLE_SCHEMA_REGISTRY = 6,            /* a schema registry */
  QORV_HANDLE_CACHE_ENTRY = 7,                /* a cache entry */
  QORV_HANDLE_OBJECT_DESCRIPTOR = 8,          /* an object descriptor with its metadata */
  QORV_HANDLE_CACHE_REFERENCE_DESCRIPTOR = 9, /* a cache-reference descriptor */
  QORV_HANDLE_TRANSPORT_CONNECTION = 10,      /* a bare QUIC connection */
  QORV_HANDLE_TRANSPORT_LISTENER = 11,        /* a bare QUIC listener */
  QORV_HANDLE_SECURITY_CONFIG = 12,           /* a TLS security configuration */
  QORV_HANDLE_SERVER_ACCEPT = 13              /* a background accept; host-chosen key */
};

/*
 * Names one object kept by the library. `id` and `generation` are never 0. Ids the library
 * chooses count from 1 per kind and are never handed out twice, not even across a run-time
 * shutdown; generation 1. The host chooses id and generation of connections, sessions and
 * background accepts.
 * `check` is 0 in every handle the library makes for kinds 1-9 and 13 and is ignored by lookups;
 * where the library compares stored handles (the owner of an operation or cache entry) it
 * compares all five words, so pass handles back exactly as you received them. Transport handles
 * (kinds 10-12) carry a per-process check word that every lookup compares.
 */
typedef struct QorvHandle {
  uint32_t kind; /* QorvHandleKind */
  uint64_t id;
  uint32_t generation;
  uint32_t check;
} QorvHandle;
QORV_ASSERT_SIZE(QorvHandle, 20);
QORV_ASSERT_OFFSET(QorvHandle, kind, 0);
QORV_ASSERT_OFFSET(QorvHandle, id, 4);
QORV_ASSERT_OFFSET(QorvHandle, generation, 12);
QORV_ASSERT_OFFSET(QorvHandle, check, 16);

/* ============================================================================================
 * Library-owned bytes
 * ========================================================================================== */

/* A view of library-owned bytes; valid until the buffer handle is released or the run time is
 * shut down. The address of an empty buffer is not null but must not be read. */
typedef struct QorvBufferView {
  const uint8_t* data;
  uint32_t len;
} QorvBufferView;
QORV_ASSERT_SIZE(QorvBufferView, 12);
QORV_ASSERT_OFFSET(QorvBufferView, data, 0);
QORV_ASSERT_OFFSET(QorvBufferView, len, 8);

/* Library-owned bytes handed out inside a result record: a buffer handle (kind 5) and its view.
 * Give the handle back with qorv_buffer_release(). */
typedef struct QorvOwnedBuffer {
  QorvHandle handle;
  const uint8_t* data;
  uint32_t len;
} QorvOwnedBuffer;
QORV_ASSERT_SIZE(QorvOwnedBuffer, 32);
QORV_ASSERT_OFFSET(QorvOwnedBuffer, handle, 0);
QORV_ASSERT_OFFSET(QorvOwnedBuffer, data, 20);
QORV_ASSERT_OFFSET(QorvOwnedBuffer, len, 28);

/* ============================================================================================
 * Transport store records: security configurations, bare transport, probe
 * ========================================================================================== */

/* Transport numbers (`transport_id`). Only QUIC is built. */
enum { QORV_TRANSPORT_QUIC = 1 };

typedef struct QorvClientSecurityConfigRequest {
  uint32_t transport_id; /* must be 1 (QUIC) */
  uint32_t reserved;     /* must be 0 */
  const uint8_t* server_name_ptr;
  uint32_t server_name_len; /* UTF-8 server name to verify; not 0 */
  const uint8_t* trusted_root_ptr;
  uint32_t trusted_root_len; /* the one trusted DER root certificate; not 0 */
} QorvClientSecurityConfigRequest;
QORV_ASSERT_SIZE(QorvClientSecurityConfigRequest, 32);
QORV_ASSERT_OFFSET(QorvClientSecurityConfigRequest, transport_id, 0);
QORV_ASSERT_OFFSET(QorvClientSecurityConfigRequest, reserved, 4);
QORV_ASSERT_OFFSET(QorvClientSecurityConfigRequest, server_name_ptr, 8);
QORV_ASSERT_OFFSET(QorvClientSecurityConfigRequest, server_name_len, 16);
QORV_ASSERT_OFFSET(QorvClientSecurityConfigRequest, trusted_root_ptr, 20);
QORV_ASSERT_OFFSET(QorvClientSecurityConfigRequest, trusted_root_len, 28);

typedef struct QorvServerSecurityConfigRequest {
  uint32_t transport_id; /* must be 1 (QUIC) */
  uint32_t reserved;     /* must be 0 */
  const uint8_t* certificate_ptr;
  uint32_t certificate_len; /* one DER certificate; not 0 */
  const uint8_t* private_key_ptr;
  uint32_t private_key_len; /* its PKCS#8 DER private key; not 0 */
} QorvServerSecurityConfigRequest;
QORV_ASSERT_SIZE(QorvServerSecurityConfigRequest, 32);
QORV_ASSERT_OFFSET(QorvServerSecurityConfigRequest, transport_id, 0);
QORV_ASSERT_OFFSET(QorvServerSecurityConfigRequest, reserved, 4);
QORV_ASSERT_OFFSET(QorvServerSecurityConfigRequest, certificate_ptr, 8);
QORV_ASSERT_OFFSET(QorvServerSecurityConfigRequest, certificate_len, 16);
QORV_ASSERT_OFFSET(QorvServerSecurityConfigRequest, private_key_ptr, 20);
QORV_ASSERT_OFFSET(QorvServerSecurityConfigRequest, private_key_len, 28);

/* Input of qorv_transport_connect() and qorv_transport_listen(). */
typedef struct QorvTransportEndpointRequest {
  uint32_t transport_id; /* must be 1 (QUIC) */
  uint32_t reserved0;    /* must be 0 */
  const uint8_t* endpoint_ptr;
  uint32_t endpoint_len;      /* "quic://" host ":" port, UTF-8; not 0 */
  QorvHandle security_config; /* kind 12: client form to connect, server form to listen */
  uint64_t max_frame_len;     /* largest frame; 0 = 67,108,864; must fit in 32 bits */
  uint32_t timeout_ms;        /* time-out of the whole call; 0 = 30,000 */
  uint32_t reserved1;         /* must be 0 */
} QorvTransportEndpointRequest;
QORV_ASSERT_SIZE(QorvTransportEndpointRequest, 56);
QORV_ASSERT_OFFSET(QorvTransportEndpointRequest, transport_id, 0);
QORV_ASSERT_OFFSET(QorvTransportEndpointRequest, reserved0, 4);
QORV_ASSERT_OFFSET(QorvTransportEndpointRequest, endpoint_ptr, 8);
QORV_ASSERT_OFFSET(QorvTransportEndpointRequest, endpoint_len, 16);
QORV_ASSERT_OFFSET(QorvTransportEndpointRequest, security_config, 20);
QORV_ASSERT_OFFSET(QorvTransportEndpointRequest, max_frame_len, 40);
QORV_ASSERT_OFFSET(QorvTransportEndpointRequest, timeout_ms, 48);
QORV_ASSERT_OFFSET(QorvTransportEndpointRequest, reserved1, 52);

typedef struct QorvTransportAcceptRequest {
  QorvHandle listener; /* kind 11 */
  uint32_t timeout_ms; /* 0 = 30,000 */
  uint32_t reserved;   /* must be 0 */
} QorvTransportAcceptRequest;
QORV_ASSERT_SIZE(QorvTransportAcceptRequest, 28);
QORV_ASSERT_OFFSET(QorvTransportAcceptRequest, listener, 0);
QORV_ASSERT_OFFSET(QorvTransportAcceptRequest, timeout_ms, 20);
QORV_ASSERT_OFFSET(QorvTransportAcceptRequest, reserved, 24);

typedef struct QorvTransportReadBatchRequest {
  QorvHandle connection; /* kind 10 */
  uint32_t max_packets;  /* most frames returned; 0 = 16 */
  uint32_t timeout_ms;   /* 0 = 30,000 */
  uint64_t max_bytes;    /* byte budget of the output; 0 = 67,108,864; must fit in 32 bits */
} QorvTransportReadBatchRequest;
QORV_ASSERT_SIZE(QorvTransportReadBatchRequest, 36);
QORV_ASSERT_OFFSET(QorvTransportReadBatchRequest, connection, 0);
QORV_ASSERT_OFFSET(QorvTransportReadBatchRequest, max_packets, 20);
QORV_ASSERT_OFFSET(QorvTransportReadBatchRequest, timeout_ms, 24);
QORV_ASSERT_OFFSET(QorvTransportReadBatchRequest, max_bytes, 28);

/* The buffer holds, per frame in the order read, a 32-bit little-endian length followed by the
 * frame exactly as on the wire; nothing else. */
typedef struct QorvTransportReadBatchResult {
  QorvOwnedBuffer buffer;
  uint64_t packet_count;
} QorvTransportReadBatchResult;
QORV_ASSERT_SIZE(QorvTransportReadBatchResult, 40);
QORV_ASSERT_OFFSET(QorvTransportReadBatchResult, buffer, 0);
QORV_ASSERT_OFFSET(QorvTransportReadBatchResult, packet_count, 32);

typedef struct QorvTransportWriteBatchRequest {
  QorvHandle connection;         /* kind 10 */
  const QorvBufferView* buffers; /* buffer_count views, one whole frame each */
  uint32_t buffer_count;         /* not 0 */
  uint32_t reserved;             /* must be 0 */
} QorvTransportWriteBatchRequest;
QORV_ASSERT_SIZE(QorvTransportWriteBatchRequest, 36);
QORV_ASSERT_OFFSET(QorvTransportWriteBatchRequest, connection, 0);
QORV_ASSERT_OFFSET(QorvTransportWriteBatchRequest, buffers, 20);
QORV_ASSERT_OFFSET(QorvTransportWriteBatchRequest, buffer_count, 28);
QORV_ASSERT_OFFSET(QorvTransportWriteBatchRequest, reserved, 32);

/* The endpoint request's fields at the same offsets, then the probe's own two. */
typedef struct QorvTransportProbeRequest {
  uint32_t transport_id;
  uint32_t reserved0;
  const uint8_t* endpoint_ptr;
  uint32_t endpoint_len;
  QorvHandle security_config; /* kind 12, client form */
  uint64_t max_frame_len;
  uint32_t timeout_ms;
  uint32_t reserved1;
  uint32_t samples;       /* probe exchanges; 0 = 3; at most 32 */
  uint32_t payload_bytes; /* body of each probe frame; 0 = 32,768; 56 + this <= max_frame_len */
} QorvTransportProbeRequest;
QORV_ASSERT_SIZE(QorvTransportProbeRequest, 64);
QORV_ASSERT_OFFSET(QorvTransportProbeRequest, transport_id, 0);
QORV_ASSERT_OFFSET(QorvTransportProbeRequest, reserved0, 4);
QORV_ASSERT_OFFSET(QorvTransportProbeRequest, endpoint_ptr, 8);
QORV_ASSERT_OFFSET(QorvTransportProbeRequest, endpoint_len, 16);
QORV_ASSERT_OFFSET(QorvTransportProbeRequest, security_config, 20);
QORV_ASSERT_OFFSET(QorvTransportProbeRequest, max_frame_len, 40);
QORV_ASSERT_OFFSET(QorvTransportProbeRequest, timeout_ms, 48);
QORV_ASSERT_OFFSET(QorvTransportProbeRequest, reserved1, 52);
QORV_ASSERT_OFFSET(QorvTransportProbeRequest, samples, 56);
QORV_ASSERT_OFFSET(QorvTransportProbeRequest, payload_bytes, 60);

typedef struct QorvTransportProbeResult {
  uint32_t samples_requested;
  uint32_t samples_completed;
  uint64_t median_throughput; /* bytes per second */
  uint64_t median_rtt_us;
} QorvTransportProbeResult;
QORV_ASSERT_SIZE(QorvTransportProbeResult, 24);
QORV_ASSERT_OFFSET(QorvTransportProbeResult, samples_requested, 0);
QORV_ASSERT_OFFSET(QorvTransportProbeResult, samples_completed, 4);
QORV_ASSERT_OFFSET(QorvTransportProbeResult, median_throughput, 8);
QORV_ASSERT_OFFSET(QorvTransportProbeResult, median_rtt_us, 16);

/* ============================================================================================
 * Descriptors and schemas
 * ========================================================================================== */

/* The first 40 bytes of an OBJECT_DECLARE record. */
typedef struct QorvRuntimeObjectDescriptor {
  uint64_t object_value_0;
  uint16_t runtime_object_kind; /* 0..12 */
  uint8_t runtime_role;         /* 0..7 */
  uint8_t second_runtime_role;  /* 0..7 */
  uint8_t object_key[16];
  uint16_t memory_location_hint; /* 0..6 */
  uint16_t ownership_hint;       /* 0..6 */
  uint32_t object_value_32;
  uint32_t metadata_len; /* must equal the metadata length passed with it */
} QorvRuntimeObjectDescriptor;
QORV_ASSERT_SIZE(QorvRuntimeObjectDescriptor, 40);
QORV_ASSERT_OFFSET(QorvRuntimeObjectDescriptor, object_value_0, 0);
QORV_ASSERT_OFFSET(QorvRuntimeObjectDescriptor, runtime_object_kind, 8);
QORV_ASSERT_OFFSET(QorvRuntimeObjectDescriptor, runtime_role, 10);
QORV_ASSERT_OFFSET(QorvRuntimeObjectDescriptor, second_runtime_role, 11);
QORV_ASSERT_OFFSET(QorvRuntimeObjectDescriptor, object_key, 12);
QORV_ASSERT_OFFSET(QorvRuntimeObjectDescriptor, memory_location_hint, 28);
QORV_ASSERT_OFFSET(QorvRuntimeObjectDescriptor, ownership_hint, 30);
QORV_ASSERT_OFFSET(QorvRuntimeObjectDescriptor, object_value_32, 32);
QORV_ASSERT_OFFSET(QorvRuntimeObjectDescriptor, metadata_len, 36);

/* The first 52 bytes of a CACHE_REFERENCE record. */
typedef struct QorvCacheReferenceDescriptor {
  uint32_t cache_ref_value_0;
  uint16_t cache_ref_value_4;
  uint16_t cache_reuse_scope; /* 0..5 */
  uint8_t cache_ref_value_8[32];
  uint32_t cache_ref_value_40;
  uint32_t metadata_len;    /* must equal the metadata length passed with it */
  uint32_t cache_ref_flags; /* kept as given */
} QorvCacheReferenceDescriptor;
QORV_ASSERT_SIZE(QorvCacheReferenceDescriptor, 52);
QORV_ASSERT_OFFSET(QorvCacheReferenceDescriptor, cache_ref_value_0, 0);
QORV_ASSERT_OFFSET(QorvCacheReferenceDescriptor, cache_ref_value_4, 4);
QORV_ASSERT_OFFSET(QorvCacheReferenceDescriptor, cache_reuse_scope, 6);
QORV_ASSERT_OFFSET(QorvCacheReferenceDescriptor, cache_ref_value_8, 8);
QORV_ASSERT_OFFSET(QorvCacheReferenceDescriptor, cache_ref_value_40, 40);
QORV_ASSERT_OFFSET(QorvCacheReferenceDescriptor, metadata_len, 44);
QORV_ASSERT_OFFSET(QorvCacheReferenceDescriptor, cache_ref_flags, 48);

/* A schema descriptor: one schema under its key (schema_id, schema_version). */
typedef struct QorvSchemaDescriptorHeader {
  uint32_t schema_id;
  uint32_t schema_version;
  uint16_t schema_mode;  /* 0..2 */
  uint16_t schema_flags; /* within 0x0F */
  uint8_t schema_value_12;
  uint8_t schema_value_13;
  uint16_t reserved0; /* must be 0 */
  uint32_t schema_value_16;
  uint32_t schema_value_20;
  uint64_t schema_hash; /* the descriptor's identity within its key */
} QorvSchemaDescriptorHeader;
QORV_ASSERT_SIZE(QorvSchemaDescriptorHeader, 32);
QORV_ASSERT_OFFSET(QorvSchemaDescriptorHeader, schema_id, 0);
QORV_ASSERT_OFFSET(QorvSchemaDescriptorHeader, schema_version, 4);
QORV_ASSERT_OFFSET(QorvSchemaDescriptorHeader, schema_mode, 8);
QORV_ASSERT_OFFSET(QorvSchemaDescriptorHeader, schema_flags, 10);
QORV_ASSERT_OFFSET(QorvSchemaDescriptorHeader, schema_value_12, 12);
QORV_ASSERT_OFFSET(QorvSchemaDescriptorHeader, schema_value_13, 13);
QORV_ASSERT_OFFSET(QorvSchemaDescriptorHeader, reserved0, 14);
QORV_ASSERT_OFFSET(QorvSchemaDescriptorHeader, schema_value_16, 16);
QORV_ASSERT_OFFSET(QorvSchemaDescriptorHeader, schema_value_20, 20);
QORV_ASSERT_OFFSET(QorvSchemaDescriptorHeader, schema_hash, 24);

/* Binds a payload to a schema. */
typedef struct QorvTypedPayloadDescriptor {
  uint16_t schema_mode;    /* 0..2; 0 binds to no schema */
  uint8_t payload_kind;    /* exactly one of bits 0..6 */
  uint8_t payload_flags;   /* within 0x0F */
  uint32_t schema_id;      /* 0 when schema_mode is 0 */
  uint32_t schema_version; /* 0 when schema_mode is 0 */
  uint16_t typed_value_12;
  uint16_t reserved0; /* must be 0 */
  uint64_t typed_value_16;
} QorvTypedPayloadDescriptor;
QORV_ASSERT_SIZE(QorvTypedPayloadDescriptor, 24);
QORV_ASSERT_OFFSET(QorvTypedPayloadDescriptor, schema_mode, 0);
QORV_ASSERT_OFFSET(QorvTypedPayloadDescriptor, payload_kind, 2);
QORV_ASSERT_OFFSET(QorvTypedPayloadDescriptor, payload_flags, 3);
QORV_ASSERT_OFFSET(QorvTypedPayloadDescriptor, schema_id, 4);
QORV_ASSERT_OFFSET(QorvTypedPayloadDescriptor, schema_version, 8);
QORV_ASSERT_OFFSET(QorvTypedPayloadDescriptor, typed_value_12, 12);
QORV_ASSERT_OFFSET(QorvTypedPayloadDescriptor, reserved0, 14);
QORV_ASSERT_OFFSET(QorvTypedPayloadDescriptor, typed_value_16, 16);

/* Outcomes written by qorv_schema_registry_install() and qorv_schema_registry_invalidate(). */
enum {
  QORV_SCHEMA_INSTALLED = 0,
  QORV_SCHEMA_ALREADY_INSTALLED = 1,
  QORV_SCHEMA_UPGRADED = 2,
  QORV_SCHEMA_INVALIDATED = 3
};

/* ============================================================================================
 * Client role
 * ========================================================================================== */

typedef struct QorvClientConnectRequest {
  uint64_t id;          /* id of the new connection handle; not 0 */
  uint32_t generation;  /* its generation; not 0 */
  uint32_t reserved;    /* must be 0 */
  QorvHandle transport; /* transport connection (kind 10); consumed on success */
} QorvClientConnectRequest;
QORV_ASSERT_SIZE(QorvClientConnectRequest, 36);
QORV_ASSERT_OFFSET(QorvClientConnectRequest, id, 0);
QORV_ASSERT_OFFSET(QorvClientConnectRequest, generation, 8);
QORV_ASSERT_OFFSET(QorvClientConnectRequest, reserved, 12);
QORV_ASSERT_OFFSET(QorvClientConnectRequest, transport, 16);

typedef struct QorvSessionOpenRequest {
  QorvHandle connection;              /* client connection (kind 1) */
  uint32_t requested_session_id;      /* 0: the server chooses */
  uint64_t session_handle_id;         /* id of the new session handle; not 0 */
  uint32_t session_handle_generation; /* not 0 */
  uint16_t profile_id;
  uint8_t session_priority_class; /* 0..2 */
  uint8_t session_flags;          /* 0 or 1; bit 0 allows resumption */
  uint32_t schema_id;
  uint32_t schema_version;
  uint32_t open_value_16;             /* carried into SESSION_OPEN bytes 16..19 */
  uint16_t requested_in_flight_limit; /* not 0 */
  uint16_t reserved;                  /* must be 0 */
  uint32_t open_value_24;             /* carried into SESSION_OPEN bytes 24..27 */
  uint32_t resume_token_capacity;     /* 0 = no limit; must be 0 when session_flags is 0 */
  const uint32_t* cache_object_kinds; /* cache object kind codes 1..9 */
  uint32_t cache_object_kind_count;   /* the pointer may be null only when this is 0 */
} QorvSessionOpenRequest;
QORV_ASSERT_SIZE(QorvSessionOpenRequest, 76);
QORV_ASSERT_OFFSET(QorvSessionOpenRequest, connection, 0);
QORV_ASSERT_OFFSET(QorvSessionOpenRequest, requested_session_id, 20);
QORV_ASSERT_OFFSET(QorvSessionOpenRequest, session_handle_id, 24);
QORV_ASSERT_OFFSET(QorvSessionOpenRequest, session_handle_generation, 32);
QORV_ASSERT_OFFSET(QorvSessionOpenRequest, profile_id, 36);
QORV_ASSERT_OFFSET(QorvSessionOpenRequest, session_priority_class, 38);
QORV_ASSERT_OFFSET(QorvSessionOpenRequest, session_flags, 39);
QORV_ASSERT_OFFSET(QorvSessionOpenRequest, schema_id, 40);
QORV_ASSERT_OFFSET(QorvSessionOpenRequest, schema_version, 44);
QORV_ASSERT_OFFSET(QorvSessionOpenRequest, open_value_16, 48);
QORV_ASSERT_OFFSET(QorvSessionOpenRequest, requested_in_flight_limit, 52);
QORV_ASSERT_OFFSET(QorvSessionOpenRequest, reserved, 54);
QORV_ASSERT_OFFSET(QorvSessionOpenRequest, open_value_24, 56);
QORV_ASSERT_OFFSET(QorvSessionOpenRequest, resume_token_capacity, 60);
QORV_ASSERT_OFFSET(QorvSessionOpenRequest, cache_object_kinds, 64);
QORV_ASSERT_OFFSET(QorvSessionOpenRequest, cache_object_kind_count, 72);

typedef struct QorvSessionResumeRequest {
  QorvSessionOpenRequest open; /* requested_session_id and session_flags are replaced */
  const uint8_t* ticket;       /* a recovery ticket ("QRTK" record) */
  uint32_t ticket_len;         /* the pointer may be null only when this is 0 */
} QorvSessionResumeRequest;
QORV_ASSERT_SIZE(QorvSessionResumeRequest, 88);
QORV_ASSERT_OFFSET(QorvSessionResumeRequest, open, 0);
QORV_ASSERT_OFFSET(QorvSessionResumeRequest, ticket, 76);
QORV_ASSERT_OFFSET(QorvSessionResumeRequest, ticket_len, 84);

/* QorvSessionRecoveryOutcome.outcome */
enum {
  QORV_RECOVERY_NOT_RESUMABLE = 0,
  QORV_RECOVERY_RESUME_ENABLED = 1, /* a new session that may later be resumed */
  QORV_RECOVERY_RESUMED = 2,
  QORV_RECOVERY_RESUME_REJECTED = 3 /* the server refused (session error 0x10006) */
};

typedef struct QorvSessionRecoveryOutcome {
  uint32_t outcome;          /* QORV_RECOVERY_* */
  uint32_t resume_window_ms; /* for outcomes 1 and 2, else 0 */
} QorvSessionRecoveryOutcome;
QORV_ASSERT_SIZE(QorvSessionRecoveryOutcome, 8);
QORV_ASSERT_OFFSET(QorvSessionRecoveryOutcome, outcome, 0);
QORV_ASSERT_OFFSET(QorvSessionRecoveryOutcome, resume_window_ms, 4);

typedef struct QorvSubmitRequest {
  QorvHandle session;    /* client session (kind 2) */
  uint64_t operation_id; /* not 0; equals the FRAME_SUBMIT record's operation_id */
  uint32_t frame_id;     /* header frame id; not 0 */
  uint32_t flags;        /* header flags; below 0x40 */
  uint32_t header_word;  /* header bytes 28..31 */
  uint64_t trace_id;     /* header trace id */
  const uint8_t* frame;  /* the 72-byte FRAME_SUBMIT record followed by the payload */
  uint32_t frame_len;    /* at least 72 */
} QorvSubmitRequest;
QORV_ASSERT_SIZE(QorvSubmitRequest, 60);
QORV_ASSERT_OFFSET(QorvSubmitRequest, session, 0);
QORV_ASSERT_OFFSET(QorvSubmitRequest, operation_id, 20);
QORV_ASSERT_OFFSET(QorvSubmitRequest, frame_id, 28);
QORV_ASSERT_OFFSET(QorvSubmitRequest, flags, 32);
QORV_ASSERT_OFFSET(QorvSubmitRequest, header_word, 36);
QORV_ASSERT_OFFSET(QorvSubmitRequest, trace_id, 40);
QORV_ASSERT_OFFSET(QorvSubmitRequest, frame, 48);
QORV_ASSERT_OFFSET(QorvSubmitRequest, frame_len, 56);

/* ============================================================================================
 * Server role
 * ========================================================================================== */

/* The host's session-open policy: called on a library worker thread with a request id (counted
 * from 1 across all servers of the process) and the encoded 48-byte SESSION_OPEN record, which is
 * valid only during the call: copy it there. Return 0 to take the request and answer it later
 * with qorv_server_policy_complete(), from any thread, also from inside the callback; never wait
 * for the decision inside the callback (it holds a worker thread). Any other return value n
 * refuses the open with 0x10002 "server policy begin callback failed with status n" (n unsigned).
 * Once the server connection handle was closed the callback is not called again; closing it waits
 * for a callback still running on another thread. */
typedef int32_t (*QorvServerPolicyBeginCallback)(void* user_data, uint64_t request_id,
                                                 const uint8_t* session_open, uint32_t len);

typedef struct QorvServerBindRequest {
  uint64_t id;                        /* id of the new connection handle; not 0 */
  uint32_t generation;                /* not 0 */
  uint32_t reserved;                  /* must be 0 */
  QorvHandle listener;                /* transport listener (kind 11); consumed on success */
  const uint16_t* profiles;           /* profile ids, in order of preference; not null */
  uint32_t profile_count;             /* not 0 */
  const uint32_t* cache_object_kinds; /* codes 1..9; null only when the count is 0 */
  uint32_t cache_object_kind_count;
  uint64_t server_hello_value_40;
  uint32_t server_hello_value_44;
  uint32_t resume_token_len;  /* 0: no resume tokens are issued */
  uint16_t max_in_flight;     /* not 0 */
  uint16_t open_ack_value_16; /* not above max_in_flight */
  uint32_t open_ack_value_20;
  uint32_t resume_window_ms;
  QorvHandle schema_registry; /* kind 0: the standard registry; else kind 6, copied at bind */
  void* policy_user_data;     /* passed back to policy_begin */
  QorvServerPolicyBeginCallback policy_begin; /* null: every open is admitted */
} QorvServerBindRequest;
QORV_ASSERT_SIZE(QorvServerBindRequest, 124);
QORV_ASSERT_OFFSET(QorvServerBindRequest, id, 0);
QORV_ASSERT_OFFSET(QorvServerBindRequest, generation, 8);
QORV_ASSERT_OFFSET(QorvServerBindRequest, reserved, 12);
QORV_ASSERT_OFFSET(QorvServerBindRequest, listener, 16);
QORV_ASSERT_OFFSET(QorvServerBindRequest, profiles, 36);
QORV_ASSERT_OFFSET(QorvServerBindRequest, profile_count, 44);
QORV_ASSERT_OFFSET(QorvServerBindRequest, cache_object_kinds, 48);
QORV_ASSERT_OFFSET(QorvServerBindRequest, cache_object_kind_count, 56);
QORV_ASSERT_OFFSET(QorvServerBindRequest, server_hello_value_40, 60);
QORV_ASSERT_OFFSET(QorvServerBindRequest, server_hello_value_44, 68);
QORV_ASSERT_OFFSET(QorvServerBindRequest, resume_token_len, 72);
QORV_ASSERT_OFFSET(QorvServerBindRequest, max_in_flight, 76);
QORV_ASSERT_OFFSET(QorvServerBindRequest, open_ack_value_16, 78);
QORV_ASSERT_OFFSET(QorvServerBindRequest, open_ack_value_20, 80);
QORV_ASSERT_OFFSET(QorvServerBindRequest, resume_window_ms, 84);
QORV_ASSERT_OFFSET(QorvServerBindRequest, schema_registry, 88);
QORV_ASSERT_OFFSET(QorvServerBindRequest, policy_user_data, 108);
QORV_ASSERT_OFFSET(QorvServerBindRequest, policy_begin, 116);

/* Request of qorv_server_accept(), qorv_server_accept_begin() and qorv_server_accept_claim(). */
typedef struct QorvServerAcceptRequest {
  QorvHandle handle;       /* accept, begin: server connection (kind 1); claim: accept (kind 13) */
  uint64_t new_id;         /* id of the handle the call makes; not 0 */
  uint32_t new_generation; /* not 0 */
  uint32_t timeout_ms;     /* accept: 0 = 30,000; begin and claim: must be 0 */
} QorvServerAcceptRequest;
QORV_ASSERT_SIZE(QorvServerAcceptRequest, 36);
QORV_ASSERT_OFFSET(QorvServerAcceptRequest, handle, 0);
QORV_ASSERT_OFFSET(QorvServerAcceptRequest, new_id, 20);
QORV_ASSERT_OFFSET(QorvServerAcceptRequest, new_generation, 28);
QORV_ASSERT_OFFSET(QorvServerAcceptRequest, timeout_ms, 32);

typedef struct QorvPartialResultRequest {
  QorvHandle operation; /* server operation (kind 3) */
  uint8_t metadata[40]; /* a PARTIAL_RESULT record */
  const uint8_t* body;  /* inline body bytes; null only when body_len is 0 */
  uint32_t body_len;
  uint32_t reserved; /* not read */
} QorvPartialResultRequest;
QORV_ASSERT_SIZE(QorvPartialResultRequest, 76);
QORV_ASSERT_OFFSET(QorvPartialResultRequest, operation, 0);
QORV_ASSERT_OFFSET(QorvPartialResultRequest, metadata, 20);
QORV_ASSERT_OFFSET(QorvPartialResultRequest, body, 60);
QORV_ASSERT_OFFSET(QorvPartialResultRequest, body_len, 68);
QORV_ASSERT_OFFSET(QorvPartialResultRequest, reserved, 72);

/* The fields of the RESULT_DROP_REASON record the library builds (its bytes 24..31 are 0). */
typedef struct QorvDropStaleResultRequest {
  QorvHandle operation;      /* server operation (kind 3) */
  uint64_t operation_id;     /* equals the handle's operation id; not 0 */
  uint64_t drop_value_8;     /* carried unchanged */
  uint16_t drop_reason_code; /* not 0 */
  int8_t runtime_role;       /* below 8 */
  uint8_t drop_flags;        /* 0..3 */
  uint32_t diagnostic_len;   /* must equal diagnostics_len */
  const uint8_t* diagnostics;
  uint32_t diagnostics_len;
  uint32_t reserved; /* not read */
} QorvDropStaleResultRequest;
QORV_ASSERT_SIZE(QorvDropStaleResultRequest, 60);
QORV_ASSERT_OFFSET(QorvDropStaleResultRequest, operation, 0);
QORV_ASSERT_OFFSET(QorvDropStaleResultRequest, operation_id, 20);
QORV_ASSERT_OFFSET(QorvDropStaleResultRequest, drop_value_8, 28);
QORV_ASSERT_OFFSET(QorvDropStaleResultRequest, drop_reason_code, 36);
QORV_ASSERT_OFFSET(QorvDropStaleResultRequest, runtime_role, 38);
QORV_ASSERT_OFFSET(QorvDropStaleResultRequest, drop_flags, 39);
QORV_ASSERT_OFFSET(QorvDropStaleResultRequest, diagnostic_len, 40);
QORV_ASSERT_OFFSET(QorvDropStaleResultRequest, diagnostics, 44);
QORV_ASSERT_OFFSET(QorvDropStaleResultRequest, diagnostics_len, 52);
QORV_ASSERT_OFFSET(QorvDropStaleResultRequest, reserved, 56);

typedef struct QorvServerAcceptWaitRequest {
  QorvHandle handle;   /* the accept (kind 13) */
  uint32_t timeout_ms; /* longest wait; 0 = 30,000 */
  uint32_t reserved;   /* must be 0 */
} QorvServerAcceptWaitRequest;
QORV_ASSERT_SIZE(QorvServerAcceptWaitRequest, 28);
QORV_ASSERT_OFFSET(QorvServerAcceptWaitRequest, handle, 0);
QORV_ASSERT_OFFSET(QorvServerAcceptWaitRequest, timeout_ms, 20);
QORV_ASSERT_OFFSET(QorvServerAcceptWaitRequest, reserved, 24);

typedef struct QorvServerAcceptClaimResult {
  QorvHandle session;    /* {2, new_id, new_generation, 0} */
  uint32_t transport_id; /* transport of the listener that accepted the connection */
  uint32_t reserved;     /* 0 */
} QorvServerAcceptClaimResult;
QORV_ASSERT_SIZE(QorvServerAcceptClaimResult, 28);
QORV_ASSERT_OFFSET(QorvServerAcceptClaimResult, session, 0);
QORV_ASSERT_OFFSET(QorvServerAcceptClaimResult, transport_id, 20);
QORV_ASSERT_OFFSET(QorvServerAcceptClaimResult, reserved, 24);

typedef struct QorvServerPolicyCompleteRequest {
  uint64_t request_id;  /* as passed to the policy callback; not 0 */
  uint8_t accept;       /* 0 deny, 1 allow */
  uint8_t reserved[3];  /* all 0 */
  uint32_t reject_code; /* 0 when accepting; not 0 when denying */
  const uint8_t* reason;
  uint32_t reason_len; /* the pointer may be null only when this is 0 */
} QorvServerPolicyCompleteRequest;
QORV_ASSERT_SIZE(QorvServerPolicyCompleteRequest, 28);
QORV_ASSERT_OFFSET(QorvServerPolicyCompleteRequest, request_id, 0);
QORV_ASSERT_OFFSET(QorvServerPolicyCompleteRequest, accept, 8);
QORV_ASSERT_OFFSET(QorvServerPolicyCompleteRequest, reserved, 9);
QORV_ASSERT_OFFSET(QorvServerPolicyCompleteRequest, reject_code, 12);
QORV_ASSERT_OFFSET(QorvServerPolicyCompleteRequest, reason, 16);
QORV_ASSERT_OFFSET(QorvServerPolicyCompleteRequest, reason_len, 24);

/* ============================================================================================
 * Events
 * ========================================================================================== */

typedef struct QorvAwaitEventsRequest {
  QorvHandle session;  /* kind 2 */
  uint32_t max_events; /* 0 = 16 */
  uint32_t timeout_ms; /* time-out of the first wait; 0 = 30,000 */
  uint64_t reserved;   /* must be 0 */
} QorvAwaitEventsRequest;
QORV_ASSERT_SIZE(QorvAwaitEventsRequest, 36);
QORV_ASSERT_OFFSET(QorvAwaitEventsRequest, session, 0);
QORV_ASSERT_OFFSET(QorvAwaitEventsRequest, max_events, 20);
QORV_ASSERT_OFFSET(QorvAwaitEventsRequest, timeout_ms, 24);
QORV_ASSERT_OFFSET(QorvAwaitEventsRequest, reserved, 28);

/* QorvEventRecord.event_kind, by the message type of the frame that carried the event. */
typedef uint32_t QorvEventKind;
enum {
  QORV_EVENT_SESSION_CLOSE = 4,   /* SESSION_CLOSE */
  QORV_EVENT_FRAME_SUBMIT = 5,    /* FRAME_SUBMIT */
  QORV_EVENT_RESULT_PUSH = 6,     /* RESULT_PUSH */
  QORV_EVENT_RESULT_DROP = 7,     /* RESULT_DROP, RESULT_DROP_REASON */
  QORV_EVENT_FLOW_UPDATE = 8,     /* FLOW_UPDATE */
  QORV_EVENT_CONTROL = 9,         /* FRAME_CANCEL and the control messages */
  QORV_EVENT_RESULT_HINT = 11,    /* RESULT_HINT */
  QORV_EVENT_PARTIAL_RESULT = 12, /* PARTIAL_RESULT */
  QORV_EVENT_OTHER = 13,          /* every other message type */
  QORV_EVENT_LIFECYCLE = 14       /* an operation's state changed; no frame */
};

/* One event. Every byte is written. For a packet event `payload` holds the event's metadata
 * record and tail sections (all zero when empty). For a lifecycle event (event_kind 14) the header
 * fields are 0 and `payload` is a one-byte buffer holding the operation's state code (0 Accepted,
 * 1 Running, 2 Partial, 3 WaitingTool, 4 Superseded, 5 Cancelled, 6 Failed, 7 Completed). Either
 * way the host owns the payload buffer and gives it back with qorv_buffer_release(); closing the
 * session or the connection does not free it.
 * `session` is the handle exactly as passed to the wait; `connection` the connection handle
 * stored with the session; `operation` the operation handle the event names ({3, id, generation,
 * 0}), all zero when it names none. connection_id is connection.id; session_id the header's session
 * id (lifecycle: the session's wire id); operation_id the operation the event names; frame_id the
 * header frame id (lifecycle: the operation's frame id, 0 when it has no handle). */
typedef struct QorvEventRecord {
  uint32_t event_kind; /* QorvEventKind */
  uint8_t has_header;
  uint8_t version;
  uint8_t wire_format;
  uint8_t message_type;
  uint32_t flags;
  uint32_t header_session_id;
  uint32_t header_frame_id;
  uint32_t header_word;
  uint64_t trace_id;
  QorvHandle connection; /* the connection handle stored with the session */
  QorvHandle session;    /* the session handle exactly as passed to the wait */
  QorvHandle operation;  /* {3, id, generation, 0}; all zero when none */
  QorvOwnedBuffer payload; /* the event's bytes; lifecycle: one byte, the operation's state */
  uint8_t reserved[16];
  uint64_t connection_id;
  uint32_t session_id;
  uint64_t operation_id;
  uint32_t frame_id;
} QorvEventRecord;
QORV_ASSERT_SIZE(QorvEventRecord, 164);
QORV_ASSERT_OFFSET(QorvEventRecord, event_kind, 0);
QORV_ASSERT_OFFSET(QorvEventRecord, has_header, 4);
QORV_ASSERT_OFFSET(QorvEventRecord, version, 5);
QORV_ASSERT_OFFSET(QorvEventRecord, wire_format, 6);
QORV_ASSERT_OFFSET(QorvEventRecord, message_type, 7);
QORV_ASSERT_OFFSET(QorvEventRecord, flags, 8);
QORV_ASSERT_OFFSET(QorvEventRecord, header_session_id, 12);
QORV_ASSERT_OFFSET(QorvEventRecord, header_frame_id, 16);
QORV_ASSERT_OFFSET(QorvEventRecord, header_word, 20);
QORV_ASSERT_OFFSET(QorvEventRecord, trace_id, 24);
QORV_ASSERT_OFFSET(QorvEventRecord, connection, 32);
QORV_ASSERT_OFFSET(QorvEventRecord, session, 52);
QORV_ASSERT_OFFSET(QorvEventRecord, operation, 72);
QORV_ASSERT_OFFSET(QorvEventRecord, payload, 92);
QORV_ASSERT_OFFSET(QorvEventRecord, reserved, 124);
QORV_ASSERT_OFFSET(QorvEventRecord, connection_id, 140);
QORV_ASSERT_OFFSET(QorvEventRecord, session_id, 148);
QORV_ASSERT_OFFSET(QorvEventRecord, operation_id, 152);
QORV_ASSERT_OFFSET(QorvEventRecord, frame_id, 160);

/* The result of a single-event wait, also written with no event by qorv_poll_empty(),
 * qorv_server_send_partial_result() and qorv_server_drop_stale_result(). */
typedef struct QorvAwaitEventResult {
  QorvFfiStatus status;  /* the status the call also returns */
  uint8_t has_event;     /* 1 when `event` holds an event */
  uint8_t padding[3];    /* left as it was */
  QorvEventRecord event; /* all zero when has_event is 0 */
} QorvAwaitEventResult;
QORV_ASSERT_SIZE(QorvAwaitEventResult, 184);
QORV_ASSERT_OFFSET(QorvAwaitEventResult, status, 0);
QORV_ASSERT_OFFSET(QorvAwaitEventResult, has_event, 16);
QORV_ASSERT_OFFSET(QorvAwaitEventResult, padding, 17);
QORV_ASSERT_OFFSET(QorvAwaitEventResult, event, 20);

/* A host function that qorv_dispatch_event() calls with `user_data` and the event; 0 is success. */
typedef int32_t (*QorvEventCallbackFunction)(void* user_data, const QorvEventRecord* event);

typedef struct QorvEventCallback {
  void* user_data;
  QorvEventCallbackFunction function;
} QorvEventCallback;
QORV_ASSERT_SIZE(QorvEventCallback, 16);
QORV_ASSERT_OFFSET(QorvEventCallback, user_data, 0);
QORV_ASSERT_OFFSET(QorvEventCallback, function, 8);

/* ============================================================================================
 * Runtime frames, constants
 * ========================================================================================== */

typedef struct QorvRuntimeFrameSendRequest {
  QorvHandle handle;      /* a session (kind 2) or an operation (kind 3) */
  uint32_t message_type;  /* a control, object or cache message type */
  uint32_t frame_id;      /* client: the frame's id; server: used by TRACE_CONTEXT only */
  const uint8_t* payload; /* the metadata record followed by its trailing part */
  uint32_t payload_len;   /* the pointer may be null only when this is 0 */
} QorvRuntimeFrameSendRequest;
QORV_ASSERT_SIZE(QorvRuntimeFrameSendRequest, 40);
QORV_ASSERT_OFFSET(QorvRuntimeFrameSendRequest, handle, 0);
QORV_ASSERT_OFFSET(QorvRuntimeFrameSendRequest, message_type, 20);
QORV_ASSERT_OFFSET(QorvRuntimeFrameSendRequest, frame_id, 24);
QORV_ASSERT_OFFSET(QorvRuntimeFrameSendRequest, payload, 28);
QORV_ASSERT_OFFSET(QorvRuntimeFrameSendRequest, payload_len, 36);

typedef struct QorvProtocolVersion {
  uint16_t version; /* 1, the frame header's version */
} QorvProtocolVersion;
QORV_ASSERT_SIZE(QorvProtocolVersion, 2);
QORV_ASSERT_OFFSET(QorvProtocolVersion, version, 0);

/* Fixed facts about this build. Every field holds the constant shown. */
typedef struct QorvRuntimeCapabilities {
  uint16_t capability_value_0;  /* 4 */
  uint16_t capability_value_2;  /* 4 */
  uint16_t capability_value_4;  /* 0 */
  uint16_t capability_value_6;  /* 0 */
  uint16_t capability_value_8;  /* 1 */
  uint16_t capability_value_10; /* 1 */
  uint16_t capability_value_12; /* 0 */
  uint16_t capability_value_14; /* 0 */
  uint16_t capability_value_16; /* 4 */
  uint16_t capability_value_18; /* 26 */
  uint16_t capability_value_20; /* 0 */
  uint16_t reserved_22;         /* 0 */
  uint32_t capability_value_24; /* 1 */
  uint32_t capability_value_28; /* 0x001E3FFF */
  uint32_t capability_value_32; /* 0 */
} QorvRuntimeCapabilities;
QORV_ASSERT_SIZE(QorvRuntimeCapabilities, 36);
QORV_ASSERT_OFFSET(QorvRuntimeCapabilities, capability_value_0, 0);
QORV_ASSERT_OFFSET(QorvRuntimeCapabilities, capability_value_18, 18);
QORV_ASSERT_OFFSET(QorvRuntimeCapabilities, reserved_22, 22);
QORV_ASSERT_OFFSET(QorvRuntimeCapabilities, capability_value_24, 24);
QORV_ASSERT_OFFSET(QorvRuntimeCapabilities, capability_value_28, 28);
QORV_ASSERT_OFFSET(QorvRuntimeCapabilities, capability_value_32, 32);

/* ============================================================================================
 * Cache entries
 * ========================================================================================== */

typedef struct QorvCacheItem {
  uint32_t item_value;        /* part of the item's identity */
  uint32_t cache_object_kind; /* 1..9 */
  uint8_t cache_key[16];      /* part of the item's identity */
} QorvCacheItem;
QORV_ASSERT_SIZE(QorvCacheItem, 24);
QORV_ASSERT_OFFSET(QorvCacheItem, item_value, 0);
QORV_ASSERT_OFFSET(QorvCacheItem, cache_object_kind, 4);
QORV_ASSERT_OFFSET(QorvCacheItem, cache_key, 8);

typedef struct QorvCacheQueryRequest {
  QorvHandle owner; /* connection (1), session (2) or operation (3); kind 0: no owner */
  QorvCacheItem item;
  uint64_t version; /* 0 = any version on lookup; a new entry gets 1 */
  uint64_t now_ms;  /* the host's current time, in the unit of ttl_ms */
  uint32_t ttl_ms;  /* new entry: lifetime (at least 30,000); hit: non-zero touches */
} QorvCacheQueryRequest;
QORV_ASSERT_SIZE(QorvCacheQueryRequest, 64);
QORV_ASSERT_OFFSET(QorvCacheQueryRequest, owner, 0);
QORV_ASSERT_OFFSET(QorvCacheQueryRequest, item, 20);
QORV_ASSERT_OFFSET(QorvCacheQueryRequest, version, 44);
QORV_ASSERT_OFFSET(QorvCacheQueryRequest, now_ms, 52);
QORV_ASSERT_OFFSET(QorvCacheQueryRequest, ttl_ms, 60);

/* QorvCacheEntryRecord.state */
typedef uint32_t QorvCacheEntryState;
enum {
  QORV_CACHE_ENTRY_VALID = 0,
  QORV_CACHE_ENTRY_UNAVAILABLE = 1,
  QORV_CACHE_ENTRY_EXPIRED = 2,
  QORV_CACHE_ENTRY_RELEASED = 3
};

/* QorvCacheEntryRecord.scope_kind: what owns the entry; scope_id is the connection handle's id,
 * the wire session id, or the wire operation id. */
enum {
  QORV_CACHE_SCOPE_CONNECTION = 0,
  QORV_CACHE_SCOPE_SESSION = 1,
  QORV_CACHE_SCOPE_OPERATION = 2
};

typedef struct QorvCacheEntryRecord {
  uint32_t state;    /* QorvCacheEntryState */
  QorvHandle handle; /* the cache-entry handle (kind 7); all zero in state 1 */
  uint32_t item_value;
  uint32_t cache_object_kind;
  uint8_t cache_key[16];
  uint64_t version; /* this and every later field are 0 in state 1 */
  uint64_t entry_id;
  uint32_t scope_kind;
  uint32_t ttl_ms;
  uint64_t scope_id;
  uint64_t touched_at; /* now_ms of the creation or last touch */
} QorvCacheEntryRecord;
QORV_ASSERT_SIZE(QorvCacheEntryRecord, 88);
QORV_ASSERT_OFFSET(QorvCacheEntryRecord, state, 0);
QORV_ASSERT_OFFSET(QorvCacheEntryRecord, handle, 4);
QORV_ASSERT_OFFSET(QorvCacheEntryRecord, item_value, 24);
QORV_ASSERT_OFFSET(QorvCacheEntryRecord, cache_object_kind, 28);
QORV_ASSERT_OFFSET(QorvCacheEntryRecord, cache_key, 32);
QORV_ASSERT_OFFSET(QorvCacheEntryRecord, version, 48);
QORV_ASSERT_OFFSET(QorvCacheEntryRecord, entry_id, 56);
QORV_ASSERT_OFFSET(QorvCacheEntryRecord, scope_kind, 64);
QORV_ASSERT_OFFSET(QorvCacheEntryRecord, ttl_ms, 68);
QORV_ASSERT_OFFSET(QorvCacheEntryRecord, scope_id, 72);
QORV_ASSERT_OFFSET(QorvCacheEntryRecord, touched_at, 80);

#pragma pack(pop)

/* ============================================================================================
 * Buffers. No blocking; any thread.
 * ========================================================================================== */

/* Copies `len` bytes into a new library-owned buffer and writes its handle and view.
 * len 0 makes an empty buffer (data may then be null).
 * Status: {1,0,0,44} (QORV_DETAIL_BUFFER_ACQUIRE_OUT) out_handle or out_view null; {1,0,0,1}
 * (QORV_DETAIL_NULL_WITH_LENGTH) data null while len is not 0. The host owns the new handle and
 * gives it back with qorv_buffer_release(). */
QORV_API QorvFfiStatus qorv_buffer_acquire_copy(const uint8_t* data, uint32_t len,
                                                QorvHandle* out_handle,
                                                QorvBufferView* out_view) QORV_NOEXCEPT;
/* The same entry point under its object-metadata name. */
QORV_API QorvFfiStatus
qorv_object_metadata_buffer_acquire_copy(const uint8_t* data, uint32_t len, QorvHandle* out_handle,
                                         QorvBufferView* out_view) QORV_NOEXCEPT;

/* Writes the view of a buffer. Status: {1,0,0,45} (QORV_DETAIL_BUFFER_VIEW_OUT) out_view null;
 * {2,5,0,5} not a live buffer. */
QORV_API QorvFfiStatus qorv_buffer_view(QorvHandle handle, QorvBufferView* out_view) QORV_NOEXCEPT;
QORV_API QorvFfiStatus qorv_object_metadata_buffer_view(QorvHandle handle,
                                                        QorvBufferView* out_view) QORV_NOEXCEPT;

/* Frees a buffer; its views become invalid. Status: {2,5,0,5} not a live buffer. */
QORV_API QorvFfiStatus qorv_buffer_release(QorvHandle handle) QORV_NOEXCEPT;
QORV_API QorvFfiStatus qorv_object_metadata_buffer_release(QorvHandle handle) QORV_NOEXCEPT;

/* ============================================================================================
 * Run time and bare transport. Calls that reach the network wait on the library's run time
 * with a time-out; every such wait on a library worker thread returns {3,4,0,107}
 * (QORV_DETAIL_ON_LIBRARY_THREAD) before it changes anything. Failures of the run time carry
 * family 4: {1,4,0,104} a refused endpoint, security configuration or frame size
 * (QORV_DETAIL_REFUSED_INPUT); {3,4,0,105} an unexpected answer to a probe
 * (QORV_DETAIL_PEER_UNAVAILABLE); {0xFFFF,4,0,106} a QUIC, TLS, socket or resolver failure, or a
 * stream or connection the peer ended (QORV_DETAIL_IO_FAILURE); {5,4,0,1} the time-out (QORV_DETAIL_TIMED_OUT); {0xFFFF,4,0,1} the
 * run time was shut down under the call (QORV_DETAIL_TASK_LOST); {4,x,0,0} a frame that breaks
 * the protocol's record rules.
 * ========================================================================================== */

/* Invalidates every handle (buffers included; ids chosen by the library are never reused),
 * empties the transport store and shuts the run time down with a 1 s grace. Calls still waiting
 * on dropped work return {0xFFFF,4,0,1}. The next call that needs the run time builds a new one.
 * Any thread, also a library worker thread (inside a callback). Always returns success. */
QORV_API QorvFfiStatus qorv_transport_runtime_shutdown(void) QORV_NOEXCEPT;

/* Makes a client security configuration (kind 12) that trusts exactly the given root and
 * verifies the server name; the certificate is not looked at until a connect uses it. The host
 * releases it with qorv_transport_close(). Does not block. Status, in order: {1,0,0,113}
 * out_config null or reserved not 0 (QORV_DETAIL_CLIENT_CONFIG_REQUEST); {1,0,0,107}
 * transport_id outside 1..4 (QORV_DETAIL_TRANSPORT_ID); {1,0,0,114} transport_id 2..4
 * (QORV_DETAIL_CLIENT_CONFIG_TRANSPORT); {1,0,0,1} server name null with a length;
 * {1,0,0,115} server name not UTF-8 (QORV_DETAIL_SERVER_NAME_UTF8); {1,0,0,1} root null with a
 * length; {1,0,0,117} root or server name empty (QORV_DETAIL_CLIENT_CONFIG_EMPTY). */
QORV_API QorvFfiStatus qorv_transport_client_security_config_create(
    QorvClientSecurityConfigRequest request, QorvHandle* out_config) QORV_NOEXCEPT;
/* Makes a server security configuration (kind 12) from one certificate and its key; the library
 * wipes its copies of the key when they are freed. Does not block. Status, in order: {1,0,0,118}
 * out_config null or reserved not 0 (QORV_DETAIL_SERVER_CONFIG_REQUEST); {1,0,0,107}
 * transport_id outside 1..4; {1,0,0,119} transport_id 2..4
 * (QORV_DETAIL_SERVER_CONFIG_TRANSPORT); {1,0,0,1} certificate, then key, null with a length;
 * {1,0,0,122} key or certificate empty (QORV_DETAIL_SERVER_CONFIG_EMPTY). */
QORV_API QorvFfiStatus qorv_transport_server_security_config_create(
    QorvServerSecurityConfigRequest request, QorvHandle* out_config) QORV_NOEXCEPT;

/* Connects to a QUIC endpoint; on success writes a transport connection handle (kind 10).
 * Blocks up to the request's time-out, which covers name resolution and the handshake; a
 * handshake still running at the time-out completes in the background and its connection is
 * dropped. Status, in order: {1,0,0,125} out null (QORV_DETAIL_CONNECT_OUT); {1,0,0,123}
 * reserved0 or reserved1 not 0 (QORV_DETAIL_ENDPOINT_RESERVED); {1,0,0,107} transport_id not 1;
 * {1,0,0,1} endpoint null with a length; {1,0,0,124} endpoint text empty or not UTF-8
 * (QORV_DETAIL_ENDPOINT_TEXT); {1,0,0,103} max_frame_len above 32 bits
 * (QORV_DETAIL_ABOVE_32_BITS); {3,4,0,107}; {1,4,0,104} a text that does not start with
 * "quic://" (compared exactly) or has nothing after it, a name that resolves to no address, or
 * security_config not a live client configuration; {0xFFFF,4,0,106} a host or port that cannot
 * be read, a resolver, QUIC or TLS failure; {5,4,0,1}; {0xFFFF,4,0,1}. Nothing is stored on
 * failure. */
QORV_API QorvFfiStatus qorv_transport_connect(QorvTransportEndpointRequest request,
                                              QorvHandle* out) QORV_NOEXCEPT;
/* Binds a QUIC listener; on success writes a transport listener handle (kind 11); port 0 binds a
 * free port (see qorv_transport_listener_endpoint()). Blocks up to the request's time-out.
 * Status as for qorv_transport_connect(), with {1,0,0,126} out null (QORV_DETAIL_LISTEN_OUT) and
 * {1,4,0,104} when security_config is not a live server configuration. */
QORV_API QorvFfiStatus qorv_transport_listen(QorvTransportEndpointRequest request,
                                             QorvHandle* out) QORV_NOEXCEPT;
/* Waits up to timeout_ms (0 = 30,000) for the next connection whose handshake succeeds and
 * writes a transport connection handle (kind 10). Status, in order: {1,0,0,127} out null or
 * reserved not 0 (QORV_DETAIL_TRANSPORT_ACCEPT_REQUEST); {2,5,0,11} not a live listener;
 * {3,4,0,107}; {0xFFFF,4,0,106} the listener's endpoint has ended; {5,4,0,1} (the pending accept
 * is abandoned); {0xFFFF,4,0,1}. */
QORV_API QorvFfiStatus qorv_transport_accept(QorvTransportAcceptRequest request,
                                             QorvHandle* out) QORV_NOEXCEPT;
/* Frees a transport connection, a listener or a security configuration. A connection's stream is
 * finished first, which waits for the connection's lock (a batch read or write in progress) and
 * the peer's acknowledgement for a fixed 30,000 ms; past that the close completes in the
 * background and the call returns {5,4,0,1}. The handle is gone once the call gets past the
 * handle checks, whatever the outcome. Closing the same handle again succeeds until its id is
 * handed out anew. Listeners and security configurations are dropped at once (an accept in
 * progress keeps its listener until it ends; a connection keeps no reference to its
 * configuration). Status: {2,5,0,kind} a kind other than 10, 11, 12, or a stale or foreign
 * handle of that kind; {3,4,0,107} a connection closed from a library worker thread (the handle
 * stays); the close's own failure (such as {0xFFFF,4,0,106}); {5,4,0,1}; {0xFFFF,4,0,1}. */
QORV_API QorvFfiStatus qorv_transport_close(QorvHandle handle) QORV_NOEXCEPT;
/* Writes a new buffer (kind 5) holding the listener's endpoint text ("quic://" address ":" port,
 * no terminating zero; IPv6 addresses in brackets). Does not block.
 * Status: {1,0,0,135} an out pointer null (QORV_DETAIL_LISTENER_ENDPOINT_OUT); {2,5,0,11}. */
QORV_API QorvFfiStatus qorv_transport_listener_endpoint(QorvHandle listener, QorvHandle* out_handle,
                                                        QorvBufferView* out_view) QORV_NOEXCEPT;
/* Reads up to max_packets (0 = 16) whole frames into one buffer (see
 * QorvTransportReadBatchResult), holding the connection's lock for the whole call.
 * - `out` is zeroed as soon as it is known not to be null, so a failed call leaves it all zero
 *   (no buffer to release).
 * - The first frame waits up to timeout_ms (0 = 30,000); each further frame at most 1 ms, so a
 *   batch returns about 1 ms after the frames already there are drained.
 * - A frame costs 4 + its length of the max_bytes budget (0 = 67,108,864). A first frame that
 *   does not fit fails the call with {1,4,0,104} and stays queued, first in line for the next
 *   read (or for a client built on the connection); a later frame that does not fit ends the
 *   batch and stays queued the same way.
 * - Frames collected before a read failure are returned with success; the failure is kept and
 *   returned by the next read of the connection once the queued frames are drained. The time-out
 *   passing after the first frame also ends the batch with success.
 * - TRANSPORT_PROBE frames are answered inside the read and never appear in a batch; a
 *   successful batch holds at least one frame.
 * Status, in order: {1,0,0,130} out null (QORV_DETAIL_READ_BATCH_OUT; nothing written);
 * {2,5,0,10} not a live connection; {1,0,0,103} max_bytes above 32 bits; {3,4,0,107};
 * {1,4,0,104} first frame over the budget; {5,4,0,1} no frame within the time-out; the read's
 * failure ({0xFFFF,4,0,106} the peer ended the stream or the connection failed, {1,4,0,104} an
 * incoming frame longer than the connection's max_frame_len, {4,x,0,0} a frame that breaks the
 * record rules); {0xFFFF,4,0,1}. */
QORV_API QorvFfiStatus qorv_transport_read_batch(QorvTransportReadBatchRequest request,
                                                 QorvTransportReadBatchResult* out) QORV_NOEXCEPT;
/* Writes whole frames in order, under the connection's lock, within a fixed 30,000 ms. Each
 * buffer must be one complete frame: at least the 40-byte header, at most the connection's
 * max_frame_len, and exactly the length its header declares.
 * A request refused as a whole carries QORV_DETAIL_WRITE_BATCH_REQUEST; every failure of one
 * frame carries that frame's index (from 0) in `detail` in place of a check number: the frames
 * before it were sent, none after it. At the time-out the batch is not cut short: it completes in
 * the background and the call returns {5,4,0,1}.
 * Status, in order: {1,0,0,QORV_DETAIL_WRITE_BATCH_REQUEST} reserved not 0, buffer_count 0 or
 * buffers null; {2,5,0,10} not a live connection; {1,0,0,i} buffer i null with a length (nothing
 * sent); {3,4,0,107}; then for frame i: {1,0,0,i} shorter than 40 bytes, {1,4,0,i} longer than
 * max_frame_len, {4,x,0,i} a header error or a declared length that differs, {3,4,0,i} or
 * {0xFFFF,4,0,i} the transport failed (so {0xFFFF,4,0,1} is either frame 1 failing or the run
 * time shut down under the call); {5,4,0,1}. */
QORV_API QorvFfiStatus qorv_transport_write_batch(QorvTransportWriteBatchRequest request)
    QORV_NOEXCEPT;
/* Measures round trip and throughput to an endpoint over a new connection of its own (never
 * stored, dropped at the end): `samples` exchanges, one at a time, of a TRANSPORT_PROBE with
 * payload_bytes zero bytes and its TRANSPORT_PROBE_ACK; writes the medians (of an even count the
 * upper middle value). The request's time-out covers the whole probe, handshake included.
 * Status, in order: {1,0,0,131} out null (QORV_DETAIL_PROBE_OUT); the endpoint checks of
 * qorv_transport_connect() (123, 107, 1, 124, 103); {1,0,0,132} samples above 32
 * (QORV_DETAIL_PROBE_SAMPLES); {1,0,0,133} 56 + payload_bytes above max_frame_len
 * (QORV_DETAIL_PROBE_PAYLOAD); {3,4,0,107}; the connect failures; {3,4,0,105} an answer that is
 * not the acknowledgement of the probe just sent; {4,x,0,0} an acknowledgement that cannot be
 * read; {5,4,0,1}; {0xFFFF,4,0,1}. Nothing is written on failure. */
QORV_API QorvFfiStatus qorv_transport_probe(QorvTransportProbeRequest request,
                                            QorvTransportProbeResult* out) QORV_NOEXCEPT;

/* ============================================================================================
 * Object and cache-reference descriptors. No blocking; any thread.
 * ========================================================================================== */

/* Stores a copy of the descriptor and its metadata bytes under a new handle (kind 8).
 * Status, in order: {1,0,0,50} (QORV_DETAIL_OBJECT_DESCRIPTOR_OUT) out_handle null; {1,0,0,51}
 * (QORV_DETAIL_OBJECT_METADATA_LEN) descriptor.metadata_len differs from metadata_len; {1,0,0,1}
 * metadata null while metadata_len is not 0; {4,8,0,0} an enumeration out of range
 * (runtime_object_kind > 12, a role > 7, memory_location_hint or ownership_hint > 6). The host
 * releases the handle with qorv_object_descriptor_release(). */
QORV_API QorvFfiStatus qorv_object_descriptor_create(QorvRuntimeObjectDescriptor descriptor,
                                                     const uint8_t* metadata, uint32_t metadata_len,
                                                     QorvHandle* out_handle) QORV_NOEXCEPT;
/* Writes the descriptor as created and a view of its metadata, valid until the descriptor is
 * released. Status: {1,0,0,52} (QORV_DETAIL_OBJECT_VIEW_OUT) an out pointer null; {2,5,0,8} not a
 * live object descriptor. */
QORV_API QorvFfiStatus qorv_object_descriptor_view(QorvHandle handle,
                                                   QorvRuntimeObjectDescriptor* out_descriptor,
                                                   QorvBufferView* out_view) QORV_NOEXCEPT;
/* Copies the metadata into a new buffer (kind 5) that outlives the descriptor.
 * Status: {1,0,0,56} (QORV_DETAIL_OBJECT_SNAPSHOT_OUT) an out pointer null; {2,5,0,8} not a live
 * object descriptor. */
QORV_API QorvFfiStatus qorv_object_descriptor_metadata_snapshot(
    QorvHandle handle, QorvHandle* out_handle, QorvBufferView* out_view) QORV_NOEXCEPT;
/* Frees the descriptor and its metadata. Status: {2,5,0,8} not a live object descriptor. */
QORV_API QorvFfiStatus qorv_object_descriptor_release(QorvHandle handle) QORV_NOEXCEPT;

/* As qorv_object_descriptor_create() for a cache reference (kind 9). Status, in order:
 * {1,0,0,53} (QORV_DETAIL_CACHE_REFERENCE_OUT) out_handle null; {1,0,0,54}
 * (QORV_DETAIL_CACHE_REFERENCE_METADATA_LEN) metadata_len mismatch; {1,0,0,1} metadata null while
 * metadata_len is not 0; {4,8,0,0} cache_reuse_scope > 5. cache_ref_flags is kept as given. */
QORV_API QorvFfiStatus qorv_cache_reference_descriptor_create(
    QorvCacheReferenceDescriptor descriptor, const uint8_t* metadata, uint32_t metadata_len,
    QorvHandle* out_handle) QORV_NOEXCEPT;
/* Status: {1,0,0,55} (QORV_DETAIL_CACHE_REFERENCE_VIEW_OUT) an out pointer null; {2,5,0,9} not a
 * live cache-reference descriptor. */
QORV_API QorvFfiStatus qorv_cache_reference_descriptor_view(
    QorvHandle handle, QorvCacheReferenceDescriptor* out_descriptor,
    QorvBufferView* out_view) QORV_NOEXCEPT;
/* Status: {1,0,0,57} (QORV_DETAIL_CACHE_REFERENCE_SNAPSHOT_OUT) an out pointer null; {2,5,0,9} not
 * a live cache-reference descriptor. */
QORV_API QorvFfiStatus qorv_cache_reference_descriptor_metadata_snapshot(
    QorvHandle handle, QorvHandle* out_handle, QorvBufferView* out_view) QORV_NOEXCEPT;
/* Status: {2,5,0,9} not a live cache-reference descriptor. */
QORV_API QorvFfiStatus qorv_cache_reference_descriptor_release(QorvHandle handle) QORV_NOEXCEPT;

/* ============================================================================================
 * Schemas and schema registries. No blocking; any thread. A registry handle may be used from
 * several threads; each call sees the registry whole.
 * ========================================================================================== */

/* Parses the first 32 of `len` bytes. Status, in order: {1,0,0,33} (QORV_DETAIL_SCHEMA_PARSE_OUT)
 * out null; {1,0,0,1} data null while len is not 0; {1,0,0,0} (QORV_DETAIL_RECORD) fewer than 32
 * bytes; {4,4,0,0} reserved0 not 0 or flags outside 0x0F. */
QORV_API QorvFfiStatus qorv_schema_descriptor_parse(const uint8_t* data, uint32_t len,
                                                    QorvSchemaDescriptorHeader* out) QORV_NOEXCEPT;
/* Writes exactly 32 bytes. Status, in order: {1,0,0,2} (QORV_DETAIL_OUTPUT_NULL_WITH_LENGTH) out
 * null while out_len is not 0; {4,4,0,0} reserved0 not 0; {1,0,0,0} out_len below 32 (also a null
 * out with out_len 0); {4,4,0,0} flags outside 0x0F. */
QORV_API QorvFfiStatus qorv_schema_descriptor_write(QorvSchemaDescriptorHeader descriptor,
                                                    uint8_t* out, uint32_t out_len) QORV_NOEXCEPT;
/* Writes the standard token delta schema: (4097, 3), mode 2, hash "qorvtok3".
 * Status: {1,0,0,34} (QORV_DETAIL_TOKEN_DELTA_SCHEMA_OUT) out null. */
QORV_API QorvFfiStatus qorv_token_delta_schema_descriptor(QorvSchemaDescriptorHeader* out)
    QORV_NOEXCEPT;
/* Parses the first 24 of `len` bytes. Status, in order: {1,0,0,35}
 * (QORV_DETAIL_TYPED_PAYLOAD_PARSE_OUT) out null; {1,0,0,1} data null while len is not 0; {1,0,0,0}
 * fewer than 24 bytes; {4,4,0,0} reserved0, payload_kind (not exactly one of bits 0..6) or
 * payload_flags (outside 0x0F). */
QORV_API QorvFfiStatus qorv_typed_payload_descriptor_parse(
    const uint8_t* data, uint32_t len, QorvTypedPayloadDescriptor* out) QORV_NOEXCEPT;
/* Writes exactly 24 bytes. Status, in order: {1,0,0,2} (QORV_DETAIL_OUTPUT_NULL_WITH_LENGTH) out
 * null while out_len is not 0; {4,4,0,0} reserved0 or payload_kind; {1,0,0,0} out_len below 24;
 * {4,4,0,0} payload_flags. */
QORV_API QorvFfiStatus qorv_typed_payload_descriptor_write(QorvTypedPayloadDescriptor descriptor,
                                                           uint8_t* out,
                                                           uint32_t out_len) QORV_NOEXCEPT;

/* Makes a registry (kind 6) holding the standard token delta schema. Status: {1,0,0,40}
 * (QORV_DETAIL_REGISTRY_CREATE_OUT) out_handle null. The host releases it with
 * qorv_schema_registry_release(). */
QORV_API QorvFfiStatus qorv_schema_registry_create(QorvHandle* out_handle) QORV_NOEXCEPT;
/* Installs a schema; writes 0 installed, 1 already installed (same hash and mode), 2 upgraded
 * (an older version of the id is present). Status, in order: {1,0,0,41}
 * (QORV_DETAIL_REGISTRY_INSTALL_OUT) out_outcome null; {4,4,0,0} reserved0 not 0; {2,5,0,6} not a
 * live registry; {4,3,value,0} refused (0x40003 hash conflict, 0x40006 mode above 2). */
QORV_API QorvFfiStatus qorv_schema_registry_install(QorvHandle registry,
                                                    QorvSchemaDescriptorHeader descriptor,
                                                    uint32_t* out_outcome) QORV_NOEXCEPT;
/* Writes the schema installed under exactly (schema_id, schema_version).
 * Status: {1,0,0,42} (QORV_DETAIL_REGISTRY_LOOKUP_OUT) out null; {2,5,0,6}; {4,3,0x40002,0} no such
 * key. */
QORV_API QorvFfiStatus qorv_schema_registry_lookup(QorvHandle registry, uint32_t schema_id,
                                                   uint32_t schema_version,
                                                   QorvSchemaDescriptorHeader* out) QORV_NOEXCEPT;
/* Removes a key and writes 3. Status: {1,0,0,43} (QORV_DETAIL_REGISTRY_INVALIDATE_OUT) out_outcome
 * null; {2,5,0,6}; {4,3,0x40002,0} the key was not installed. */
QORV_API QorvFfiStatus qorv_schema_registry_invalidate(QorvHandle registry, uint32_t schema_id,
                                                       uint32_t schema_version,
                                                       uint32_t* out_outcome) QORV_NOEXCEPT;
/* Checks that `binding` names a schema of the registry in the same mode. Status, in order:
 * {4,4,0,0} binding reserved0 or payload_kind; {2,5,0,6}; {4,3,value,0} (0x40001 unknown id,
 * 0x40002 unknown version, 0x40004 incompatible mode). payload_flags is not looked at. */
QORV_API QorvFfiStatus qorv_schema_registry_validate_binding(
    QorvHandle registry, QorvTypedPayloadDescriptor binding) QORV_NOEXCEPT;
/* Frees a registry. Servers bound with it keep their own copy. Status: {2,5,0,6}. */
QORV_API QorvFfiStatus qorv_schema_registry_release(QorvHandle registry) QORV_NOEXCEPT;
/* Checks a binding against exactly the given schemas (the standard schema is not added).
 * Status, in order: {1,0,0,36} (QORV_DETAIL_BINDING_SCHEMAS) schemas null while schema_count is not
 * 0; per schema {4,4,0,0} reserved0 or {4,3,value,0} refused install; then the binding as in
 * qorv_schema_registry_validate_binding(). Keeps no state. */
QORV_API QorvFfiStatus qorv_typed_payload_validate_binding(
    const QorvSchemaDescriptorHeader* schemas, uint32_t schema_count,
    QorvTypedPayloadDescriptor binding) QORV_NOEXCEPT;

/* ============================================================================================
 * Client role. Network calls block up to 30,000 ms.
 * ========================================================================================== */

/* Makes a client connection {1, id, generation, 0} over a transport connection (kind 10), which
 * leaves the transport store on success; on any failure it stays there, usable. Nothing is sent
 * yet. Status: {1,0,0,10} (QORV_DETAIL_CLIENT_CONNECT_REQUEST) out null, id or generation 0 or
 * reserved not 0; {2,5,0,10} no such transport connection; {3,4,0,137} (QORV_DETAIL_TRANSPORT_BUSY)
 * a batch read, batch write or close holds it; {3,4,0,107} (QORV_DETAIL_ON_LIBRARY_THREAD) called
 * on a library worker thread; {3,5,0,1} the key is in use. The connection handle lives until
 * qorv_client_close_connection() or qorv_transport_runtime_shutdown(). */
QORV_API QorvFfiStatus qorv_client_connect(QorvClientConnectRequest request,
                                           QorvHandle* out) QORV_NOEXCEPT;
/* Opens a session (CLIENT_HELLO on the connection's first open, then SESSION_OPEN) and writes
 * {2, session_handle_id, session_handle_generation, 0}. Opens on one connection run one at a time.
 * Status: {1,0,0,11} (QORV_DETAIL_OPEN_OUT) out null; {1,0,0,174} (QORV_DETAIL_OPEN_REQUEST) handle
 * id or generation 0, session_flags above 1, reserved not 0, in-flight limit 0, or a token capacity
 * without resumption; {1,0,0,173} (QORV_DETAIL_CACHE_KINDS_NULL) cache kinds null with a count;
 * {4,4,0,0} priority class above 2; {4,2,0,0} a cache kind outside 1..9; {2,5,0,1} not a client
 * connection; {4,1,code,108} (QORV_DETAIL_OPEN_REJECTED) the server refused with `code`;
 * {3,4,0,105} (QORV_DETAIL_PEER_UNAVAILABLE) an unexpected answer or the connection closed;
 * {5,4,0,1} no answer within 30,000 ms (a late answer is consumed by the next open, which closes
 * the session it granted); {0xFFFF,4,0,1} the run time was shut down; {3,4,0,107} called on a
 * library worker thread; {3,5,0,2} the key is in use: the session opened on the wire is closed
 * again with SESSION_CLOSE. The session handle lives until a successful close, the close of its
 * connection handle or the shutdown. */
QORV_API QorvFfiStatus qorv_client_open_session(QorvSessionOpenRequest request,
                                                QorvHandle* out) QORV_NOEXCEPT;
/* Another name for qorv_client_open_session(). */
QORV_API QorvFfiStatus qorv_session_open(QorvSessionOpenRequest request,
                                         QorvHandle* out) QORV_NOEXCEPT;
/* Resumes a session from a recovery ticket: SESSION_OPEN for the ticket's session id with
 * resumption allowed and the ticket's token (the request's requested_session_id and session_flags
 * are replaced). On success writes the session handle and the outcome the server's answer gave:
 * {QORV_RECOVERY_RESUMED, window} when it resumed the session, {QORV_RECOVERY_RESUME_ENABLED,
 * window} when it made a new session instead (it did not know the token), with the resume window
 * it acknowledged; {QORV_RECOVERY_NOT_RESUMABLE, 0} for a new session without resumption.
 * Status: {1,0,0,39} (QORV_DETAIL_RESUME_OUT) an out pointer null; {1,0,0,1} ticket null with a
 * length; {1,0,0,175} (QORV_DETAIL_RESUME_TICKET) not a valid ticket; {1,0,0,174}, {1,0,0,173} and
 * the rest as for qorv_client_open_session(). When the server refuses the resumption the status is
 * {4,1,0x10006,108} and out_outcome, alone, is still written: {QORV_RECOVERY_RESUME_REJECTED, 0}.
 */
QORV_API QorvFfiStatus
qorv_client_resume_session(QorvSessionResumeRequest request, QorvHandle* out_session,
                           QorvSessionRecoveryOutcome* out_outcome) QORV_NOEXCEPT;
/* Writes a new buffer (kind 5, released with qorv_buffer_release()) holding the session's
 * recovery ticket with its highest operation id brought up to date.
 * Status: {1,0,0,176} (QORV_DETAIL_RECOVERY_TICKET_OUT) an out pointer null; {2,5,0,2} not a client
 * session; {1,4,0,104} (QORV_DETAIL_REFUSED_INPUT) the session did not negotiate resumption;
 * {5,4,0,1} the session stayed busy for 30,000 ms. */
QORV_API QorvFfiStatus qorv_client_session_recovery_ticket(QorvHandle session,
                                                           QorvHandle* out_handle,
                                                           QorvBufferView* out_view) QORV_NOEXCEPT;
/* Sends FRAME_SUBMIT (flags, header_word and trace_id fill its header) and writes the new
 * operation handle {3, id, session generation, 0}. The handle exists from before the frame is
 * sent, so an event wait can match the result to it; it is freed when the event wait delivers the
 * operation's RESULT_PUSH, RESULT_DROP or RESULT_DROP_REASON, or with its session or connection
 * handle; a cancel does not free it.
 * Status: {1,0,0,12} (QORV_DETAIL_SUBMIT_REQUEST) out null, operation_id or frame_id 0; {1,0,0,1}
 * frame null with a length; {1,0,0,144} (QORV_DETAIL_SUBMIT_FRAME_SHORT) frame_len below 72;
 * {1,0,0,0} or {4,x,0,0} the FRAME_SUBMIT record is invalid; {1,0,0,150}
 * (QORV_DETAIL_SUBMIT_OPERATION_ID) its operation id differs from operation_id; {4,4,0,0} flags
 * 0x40 or above; {2,5,0,2} not a client session; {1,0,0,145} (QORV_DETAIL_SUBMIT_OPERATION_IN_USE)
 * the operation id is already in use on this session handle; {3,4,0,105} the session refused it (a
 * frame id not above the last, an operation id used before, as many operations live as the
 * session's in-flight limit: nothing is sent) or the connection closed; {0xFFFF,4,0,1} the run time
 * was shut down; {5,4,0,1} the time-out (30,000 ms): when the frame had been queued it still goes
 * out, the handle stays valid and is written to *out with this status; otherwise nothing was sent
 * and *out is not written. */
QORV_API QorvFfiStatus qorv_client_submit(QorvSubmitRequest request, QorvHandle* out) QORV_NOEXCEPT;
/* Another name for qorv_client_submit(). */
QORV_API QorvFfiStatus qorv_submit(QorvSubmitRequest request, QorvHandle* out) QORV_NOEXCEPT;
/* Sends FRAME_CANCEL for a frame; its operation ends locally as Cancelled (an event wait reports
 * that). The operation handle stays until its terminal result is delivered or its session goes.
 * Status: {1,0,0,16} (QORV_DETAIL_CANCEL_FRAME_ID) frame_id 0; {2,5,0,2} not a client session;
 * {3,4,0,105} no operation was submitted with this frame id, or the connection closed; {4,5,0,0}
 * the operation already ended locally; {5,4,0,1} time-out. */
QORV_API QorvFfiStatus qorv_client_cancel(QorvHandle session, uint32_t frame_id) QORV_NOEXCEPT;
/* Closes a session (SESSION_CLOSE, then its acknowledgement; events arriving meanwhile are kept
 * for the event waits) and frees its handle with its operation handles and their cache entries.
 * Status: {2,5,0,2} not a client session; {3,4,0,105} the server refused the close or the
 * connection closed; {5,4,0,1} no acknowledgement within 30,000 ms. A failed close leaves the
 * handle usable. A handle that another thread freed while the close waited is no failure. */
QORV_API QorvFfiStatus qorv_client_close(QorvHandle session) QORV_NOEXCEPT;
/* Another name for qorv_client_close(). */
QORV_API QorvFfiStatus qorv_session_close(QorvHandle session) QORV_NOEXCEPT;
/* Frees a connection handle of either role with its sessions, operations, background accepts and
 * cache entries. Sends nothing. Status: {2,5,0,1}. */
QORV_API QorvFfiStatus qorv_client_close_connection(QorvHandle connection) QORV_NOEXCEPT;
/* Another name for qorv_client_close_connection(). */
QORV_API QorvFfiStatus qorv_connection_close(QorvHandle connection) QORV_NOEXCEPT;
/* Writes the wire session id of a session of either role. Status: {1,0,0,177}
 * (QORV_DETAIL_SESSION_ID_OUT); {2,5,0,2}. */
QORV_API QorvFfiStatus qorv_session_id(QorvHandle session, uint32_t* out) QORV_NOEXCEPT;

/* Checks a SESSION_OPEN record (at least 48 bytes) for resumption: a resume token requires the
 * allow_resume flag and a requested session id. Status: {1,0,0,1} data null while len is not 0;
 * {1,0,0,0} too short; {4,x,0,0} record errors; {4,5,0,0} the resumption rules. No state. */
QORV_API QorvFfiStatus qorv_session_recovery_request_validate(const uint8_t* data,
                                                              uint32_t len) QORV_NOEXCEPT;
/* Classifies a SESSION_OPEN_ACK (at least 56 bytes) against its SESSION_OPEN (48) and writes the
 * outcome. Status: {1,0,0,37} (QORV_DETAIL_RECOVERY_ACK_OUT) out null; {1,0,0,1} a pointer null
 * with a non-zero length; record errors; {4,5,0,0} contradicting resumption fields. No state. */
QORV_API QorvFfiStatus
qorv_session_recovery_ack_validate(const uint8_t* request, uint32_t request_len, const uint8_t* ack,
                                   uint32_t ack_len, QorvSessionRecoveryOutcome* out) QORV_NOEXCEPT;

/* ============================================================================================
 * Events
 * ========================================================================================== */

/* Waits for up to min(capacity, max_events) events of a client session (max_events 0 means 16):
 * the first wait lasts up to timeout_ms (0 means 30,000 ms), each further one 1 ms, so a batch
 * returns about 1 ms after the events already queued are drained. Records go to the first *count
 * elements of `events`; records already written stay valid when a later step fails, and *count
 * always tells how many there are.
 * Client operation handles: a RESULT_PUSH, RESULT_DROP or RESULT_DROP_REASON record frees the
 * operation handle it names (the record still carries its value); lifecycle records of client
 * operations leave it.
 * An event taken from the session after the caller stopped waiting is not lost: the next wait on
 * the session returns it first. A second wait on the same session queues behind the first, and so
 * do the session's sends (submit, cancel, runtime frames, close): a host that waits with a long
 * time-out delays its own sends, so wait in short slices.
 * Status: {1,0,0,31} (QORV_DETAIL_AWAIT_COUNT) count null; {1,0,0,32} (QORV_DETAIL_AWAIT_EVENTS)
 * events null or capacity 0; {1,0,0,146} (QORV_DETAIL_AWAIT_RESERVED) reserved not 0; {2,5,0,2}
 * session bad, stale, of the other role or gone meanwhile; {2,5,0,1} the session's connection
 * handle gone (the event is lost); {2,5,0,3} an event names an operation id with no operation
 * handle of this session, or a result, drop or partial result has none (the event is lost; an
 * operation belongs to the session handle as passed to the submit, compared by all five words: pass
 * handles exactly as the library wrote them); {5,4,0,1} nothing arrived within the first wait
 * (later time-outs end the batch with success); {0xFFFF,4,0,1} the run time was shut down;
 * {3,4,0,107} called on a library worker thread (from a host callback); the status of a failed
 * session read (for instance {3,4,0,105} a closed transport); a record error status when an event
 * payload cannot be encoded. */
QORV_API QorvFfiStatus qorv_client_await_events(QorvAwaitEventsRequest request,
                                                QorvEventRecord* events, uint32_t capacity,
                                                uint32_t* count) QORV_NOEXCEPT;
/* The same for a server session, with the same statuses (the connection is resolved once, at the
 * start). Each FRAME_SUBMIT record carries a new operation handle {3, id, session generation, 0};
 * it lives until both a lifecycle record naming it has been delivered and a terminal reply was
 * sent for it (qorv_server_send_result(), qorv_server_drop_stale_result(), or a RESULT_DROP_REASON
 * through qorv_runtime_frame_send() on the operation handle), in either order, or until its session
 * or connection handle goes. When the lifecycle record comes second it carries an all-zero
 * `operation` (the handle was freed while it was built) but still operation_id and frame_id. A
 * DEADLINE that arrives before its FRAME_SUBMIT carries no operation handle. A message kept for the
 * server role's own use (such as CACHE_PUT) fails its wait ({3,4,0,105}) and ends the session's
 * events for good: every later wait returns {3,4,0,147} (QORV_DETAIL_SERVER_EVENTS_ENDED) at once;
 * close the session. */
QORV_API QorvFfiStatus qorv_server_await_events(QorvAwaitEventsRequest request,
                                                QorvEventRecord* events, uint32_t capacity,
                                                uint32_t* count) QORV_NOEXCEPT;
/* Waits up to 30,000 ms for one event of a client session and writes the status, has_event and the
 * record into `out` (the record all zero and has_event 0 when there is none; the padding is left as
 * it was). Status: {1,0,0,17} (QORV_DETAIL_AWAIT_EVENT_OUT) out null (nothing written); otherwise
 * as qorv_client_await_events(). */
QORV_API QorvFfiStatus qorv_client_await_event(QorvHandle session,
                                               QorvAwaitEventResult* out) QORV_NOEXCEPT;

/* ============================================================================================
 * Server role
 * ========================================================================================== */

/* Handles are compared by all five words wherever the library compares a handle it kept with one
 * the host passes (the connection handle stored with a session or a background accept): pass
 * handles exactly as the library wrote them. Network calls of the server role wait at most their
 * time-out on the calling thread (up to a second more while the workers are busy): accept its own
 * (0 = 30,000 ms); every send and the close a fixed 30,000 ms. A send or close takes the session's
 * lock, which an event wait on that session holds while it waits (its default time-out is also
 * 30,000 ms), so hosts that both wait for events and send on one session wait for events in short
 * slices. Any call that needs the network, made from a library worker thread (inside a policy
 * callback), returns {3,4,0,107} at once. When the run time is shut down under a call, the call
 * returns {0xFFFF,4,0,1}. */

/* Makes a server {1, id, generation, 0} over a transport listener, which leaves the transport
 * store on success (until then the listener handle stays usable). Every setting comes from the
 * request; connections are taken only while an accept (blocking or background) runs. With a
 * policy_begin, each SESSION_OPEN that passes the protocol checks is handed to the host (see
 * QorvServerPolicyBeginCallback and qorv_server_policy_complete()). Does not block.
 * Status, in order: {1,0,0,18} (QORV_DETAIL_BIND_OUT) out null; {1,0,0,175}
 * (QORV_DETAIL_BIND_REQUEST) id or generation 0, reserved not 0, profile_count 0, max_in_flight 0,
 * open_ack_value_16 above max_in_flight, resume_token_len above 4,096; {1,0,0,172}
 * (QORV_DETAIL_BIND_PROFILES) profiles null; {1,0,0,173} (QORV_DETAIL_CACHE_KINDS_NULL)
 * cache_object_kinds null with a count; {1,0,0,175} a profile id of 0 or above 32; {4,x,0,0} a
 * cache object kind outside 1..9; {2,5,0,6} schema_registry neither kind 0 nor a live registry
 * (copied: later changes do not reach the server); {2,5,0,11} listener not a live transport
 * listener; {3,5,0,1} key in use. Nothing is bound on failure. The handle lives until
 * qorv_client_close_connection() or the run-time shutdown; closing it frees its sessions,
 * operations, background accepts and cache entries, and from then on no policy callback of this
 * server is called. */
QORV_API QorvFfiStatus qorv_server_bind(QorvServerBindRequest request,
                                        QorvHandle* out) QORV_NOEXCEPT;
/* Waits up to timeout_ms (0 = 30,000) for the next admitted session and writes
 * {2, new_id, new_generation, 0}. Status: {1,0,0,19} (QORV_DETAIL_SERVER_ACCEPT_REQUEST) out null,
 * new_id or new_generation 0; {2,5,0,1} not a server connection, or the connection handle closed
 * while the accept waited (the session is then discarded); {5,4,0,1} time-out (a session admitted
 * later stays queued for the next accept); {3,5,0,2} key in use (the admitted session is discarded,
 * nothing is sent); {3,4,0,107}; {0xFFFF,4,0,1}. The session handle lives until a successful
 * qorv_server_close(), the close of its connection handle or the shutdown. */
QORV_API QorvFfiStatus qorv_server_accept(QorvServerAcceptRequest request,
                                          QorvHandle* out) QORV_NOEXCEPT;
/* Sends RESULT_PUSH (`data`: the 64-byte record then the body) and completes the operation.
 * Blocks up to 30,000 ms. An operation past its expiry (an EXPIRE_AT from the client with flag
 * bit 0, whose time has come) gets no RESULT_PUSH: it becomes Superseded, its lifecycle event is
 * queued and the call fails with one of two statuses:
 * - {4,5,0,179} (QORV_DETAIL_RESULT_EXPIRED_DROPPED): the EXPIRE_AT also had flag bit 1, so the
 *   library queued a RESULT_DROP_REASON for the operation (reason code 1, role 2). That drop is the
 *   operation's terminal reply: the handle is freed as after a result.
 * - {4,5,0,178} (QORV_DETAIL_RESULT_EXPIRED): nothing was written and no reply is recorded. The
 *   handle stays: send the operation's one RESULT_DROP_REASON with
 *   qorv_server_drop_stale_result(), or leave it to go with its session or connection handle.
 * Status, in order: {1,0,0,1} data null with a length; {1,0,0,148} (QORV_DETAIL_RESULT_SHORT) len
 * below 64; {4,x,0,0} record errors; {2,5,0,3} not a live server operation handle, also one whose
 * terminal reply was already queued (nothing is written); {2,5,0,2} its session gone; {2,5,0,1} its
 * connection gone; {4,5,0,179} and {4,5,0,178} as above; runtime failures ({3,4,0,x}, {4,x,0,0}
 * such as {4,5,0,0} for an operation that cannot complete, {0xFFFF,4,0,x}); {5,4,0,1} time-out:
 * when the frame (the result, or the library's drop) was already queued it still goes out and the
 * reply is recorded as on success. A server operation handle (made by qorv_server_await_events()
 * for each FRAME_SUBMIT) is freed once both its lifecycle event was delivered and a terminal reply
 * (a result or a RESULT_DROP_REASON naming it) was queued, in either order; otherwise it lives
 * until its session or connection handle goes. Between the two it takes no second reply: a result
 * or drop through it returns {2,5,0,3} and writes nothing. A handle that another thread swept
 * meanwhile is no failure. */
QORV_API QorvFfiStatus qorv_server_send_result(QorvHandle operation, const uint8_t* data,
                                               uint32_t len) QORV_NOEXCEPT;
/* Sends PARTIAL_RESULT; the status is also written into `out` (has_event 0, an all-zero event,
 * padding untouched). Records no terminal reply. Blocks up to 30,000 ms.
 * Status, in order: {1,0,0,132} (QORV_DETAIL_PARTIAL_RESULT_OUT) out null (nothing written);
 * {1,0,0,1} body null with a length; {2,5,0,3} not a live operation handle (also once its
 * terminal reply was queued); {1,0,0,133} (QORV_DETAIL_PARTIAL_RESULT_OPERATION) the record's
 * operation id is not the handle's; {4,5,0,0} operation_id 0, object-ref flag without object_id,
 * or neither body nor object_id; {4,x,0,0} other record errors (body_len differing from the bytes
 * given); {2,5,0,2}; {2,5,0,1}; runtime failures; {5,4,0,1} time-out. */
QORV_API QorvFfiStatus qorv_server_send_partial_result(QorvPartialResultRequest request,
                                                       QorvAwaitEventResult* out) QORV_NOEXCEPT;
/* Sends RESULT_DROP_REASON for an operation whose result will not come; the status is also written
 * into `out` as for qorv_server_send_partial_result(). A drop that was sent (or queued before a
 * time-out) is the operation's terminal reply: its handle is freed as after a result. An operation
 * gets one terminal reply: after a result, after the library's own drop for an expired operation
 * ({4,5,0,179} from qorv_server_send_result()) or after an earlier drop, the handle returns
 * {2,5,0,3} and nothing is written, until it is freed. After {4,5,0,178} this call sends the
 * operation's only drop. Blocks up to 30,000 ms. Status, in order: {1,0,0,134}
 * (QORV_DETAIL_DROP_OUT) out null (nothing written); {1,0,0,1} diagnostics null with a length;
 * {2,5,0,3} not a live operation handle, or one whose terminal reply was already queued;
 * {1,0,0,135}
 * (QORV_DETAIL_DROP_OPERATION) operation_id is not the handle's; {4,5,0,0} operation_id or
 * drop_reason_code 0; {4,x,0,0} runtime_role 8 or above, drop_flags above 3, diagnostic_len
 * differing from diagnostics_len; {2,5,0,2}; {2,5,0,1}; runtime failures; {5,4,0,1} time-out. */
QORV_API QorvFfiStatus qorv_server_drop_stale_result(QorvDropStaleResultRequest request,
                                                     QorvAwaitEventResult* out) QORV_NOEXCEPT;
/* Answers a session close (SESSION_CLOSE_ACK when the client asked), forgets the session for
 * resumption and frees the session handle with its operations and cache entries. Blocks up to
 * 30,000 ms. Status: {2,5,0,2} not a server session; runtime failures and {5,4,0,1}, after which
 * the handle stays usable. Success also when another thread swept the handle meanwhile. */
QORV_API QorvFfiStatus qorv_server_close(QorvHandle session) QORV_NOEXCEPT;
/* Starts a background accept {13, new_id, new_generation, 0}: a task that waits, with no time
 * limit, for the server's next admitted session (failures of one connection are retried). At most
 * one per server connection handle. While it runs, a qorv_server_accept() on the same server waits
 * behind it. Does not block. Status: {1,0,0,163} (QORV_DETAIL_ACCEPT_BEGIN_REQUEST) out null,
 * new_id or new_generation 0, timeout_ms not 0; {2,5,0,1} not a server connection; {3,5,0,163}
 * (QORV_DETAIL_ACCEPT_BEGIN_IN_USE) an accept already runs for this connection handle, or the key
 * is taken. The accept handle lives until a successful claim, a release, the close of its
 * connection handle or the shutdown. */
QORV_API QorvFfiStatus qorv_server_accept_begin(QorvServerAcceptRequest request,
                                                QorvHandle* out) QORV_NOEXCEPT;
/* Waits up to timeout_ms (0 = 30,000), to the deadline, for the background accept to hold a
 * session or fail; changes nothing. On a library worker thread (inside a policy callback) it is
 * refused at once, whatever the accept holds: a wait there would hold that worker, which the
 * admissions it waits for need. Status: success when a session waits to be claimed;
 * {1,0,0,164} (QORV_DETAIL_ACCEPT_WAIT_RESERVED) reserved not 0; {2,5,0,13} not a live accept
 * handle; {3,4,0,107} (QORV_DETAIL_ON_LIBRARY_THREAD) called on a library worker thread;
 * {5,4,0,160} (QORV_DETAIL_ACCEPT_PENDING) still pending; {3,5,0,161}
 * (QORV_DETAIL_ACCEPT_RELEASED) released (also when its connection closed or the run time shut down
 * during the wait); the accept's failure status when it failed ({0xFFFF,4,0,1} when its task was
 * lost). */
QORV_API QorvFfiStatus qorv_server_accept_wait(QorvServerAcceptWaitRequest request) QORV_NOEXCEPT;
/* Takes the accepted session under {2, new_id, new_generation, 0} and frees the accept handle;
 * writes the session handle and the listener's transport id (1: QUIC). `out` is zeroed first.
 * Does not block. Status: {1,0,0,165} (QORV_DETAIL_ACCEPT_CLAIM_REQUEST) out null, new_id or
 * new_generation 0, timeout_ms not 0; {3,5,0,165} (QORV_DETAIL_ACCEPT_CLAIM_IN_USE) the session key
 * is taken; {2,5,0,13} not a live accept handle (also after a successful claim); {5,4,0,160} still
 * pending; the failure status when it failed. */
QORV_API QorvFfiStatus qorv_server_accept_claim(QorvServerAcceptRequest request,
                                                QorvServerAcceptClaimResult* out) QORV_NOEXCEPT;
/* Ends a background accept and frees its handle; a session accepted but not claimed is discarded
 * without anything being sent, and waiters wake with {3,5,0,161}. Does not block.
 * Status: {2,5,0,13} not a live accept handle. */
QORV_API QorvFfiStatus qorv_server_accept_release(QorvHandle accept) QORV_NOEXCEPT;
/* Answers a pending policy request (the id passed to the callback). Any thread, also inside the
 * callback; does not block. A deny carries reject_code and the reason (invalid UTF-8 replaced by
 * U+FFFD) to the client in its refused SESSION_OPEN_ACK. Status, in order: {1,0,0,175}
 * (QORV_DETAIL_POLICY_REQUEST) reserved not 0, accept above 1, request_id 0, reason null with a
 * length, allow with a reject_code, deny without one, or a reason longer than 4,096 bytes once
 * invalid UTF-8 is replaced (the request stays pending); {3,5,0,176}
 * (QORV_DETAIL_POLICY_NOT_PENDING) the id is not pending (unknown, already answered, refused by a
 * failed callback, or cancelled); {3,5,0,177} (QORV_DETAIL_POLICY_GONE) the waiting evaluation is
 * gone (its connection ended or the run time was shut down). A request the host never answers keeps
 * its connection's hello and session opens waiting (open sessions keep working) until the
 * connection ends, the server connection handle is closed or the run time is shut down; then it is
 * denied with 0x10002 "server policy request was cancelled before completion". Opens that arrive
 * after the server connection handle was closed are denied the same way without calling the host.
 */
QORV_API QorvFfiStatus qorv_server_policy_complete(QorvServerPolicyCompleteRequest request)
    QORV_NOEXCEPT;

/* ============================================================================================
 * Runtime frames, constants, dispatch and migration validators
 * ========================================================================================== */

/* Sends a control, object or cache message (types 22-24 and 48-73) on a session of either role,
 * or for an operation, through the role's sender; blocks up to 30,000 ms. The payload is the
 * message's metadata record followed by its trailing part, and is checked before the handle is
 * looked at. A server's RESULT_DROP_REASON through an operation handle is that operation's terminal
 * reply once queued (also when the call then times out): the handle is freed once its end has also
 * been delivered by the server's event wait. Through a handle whose terminal reply was already
 * queued (a result, an earlier drop, the library's drop for an expired operation) it returns
 * {2,5,0,3} and writes nothing.
 * Status, in the order checked: {1,0,0,1} payload null with a length; {1,0,0,140}
 * (QORV_DETAIL_FRAME_MESSAGE_TYPE) message type above 255; {4,4,0,0} not a message type; {4,5,0,0}
 * a type that is not a control, object or cache message, or a payload rule (a zero operation id,
 * deadline, reason, trace or span id ...); {1,0,0,0} payload shorter than its record; {4,x,0,0}
 * other record errors; {2,5,0,k} a handle of kind k other than 2 or 3; {2,5,0,3} no such operation;
 * {2,5,0,2} no such session, or one whose role differs from its connection's; {2,5,0,1} its
 * connection is gone; {4,5,0,0} RESULT_HINT on a client session; then the sender's refusals
 * ({3,4,0,105}, {4,x,0,0}), {5,4,0,1} time-out, {0xFFFF,4,0,1} the run time was shut down. */
QORV_API QorvFfiStatus qorv_runtime_frame_send(QorvRuntimeFrameSendRequest request) QORV_NOEXCEPT;

/* The protocol version this library speaks: {1}. No status; never fails. */
QORV_API QorvProtocolVersion qorv_current_protocol_version(void) QORV_NOEXCEPT;
/* The constant capability record of this build. No status; never fails. */
QORV_API QorvRuntimeCapabilities qorv_runtime_capabilities(void) QORV_NOEXCEPT;

/* Calls callback.function(callback.user_data, event) once on the calling thread, passing the
 * record through unchecked. Status: {1,0,0,14} (QORV_DETAIL_DISPATCH_EVENT) event null; {1,0,0,15}
 * (QORV_DETAIL_DISPATCH_FUNCTION) function null; {6,0,0,r} the function returned r != 0. */
QORV_API QorvFfiStatus qorv_dispatch_event(QorvEventCallback callback,
                                           const QorvEventRecord* event) QORV_NOEXCEPT;
/* Fills `out` as "no event yet": status {5,0,0,0}, has_event 0, an all-zero event; the padding is
 * left as it was. Returns {5,0,0,0}, or {1,0,0,13} (QORV_DETAIL_POLL_EMPTY_OUT) when out is null.
 */
QORV_API QorvFfiStatus qorv_poll_empty(QorvAwaitEventResult* out) QORV_NOEXCEPT;

/* Checks a 24-byte session migration record against its 24-byte acknowledgement: the transports
 * must differ and the resume cursor must not be behind the last result frame.
 * Status: {1,0,0,1} a pointer null with a non-zero length; {1,0,0,0} a record too short;
 * {4,4,0,0} a transport id outside 1..4 or 0; {4,5,0,0} the rules above. No state. */
QORV_API QorvFfiStatus qorv_migration_recovery_validate(const uint8_t* migration,
                                                        uint32_t migration_len, const uint8_t* ack,
                                                        uint32_t ack_len) QORV_NOEXCEPT;
/* Writes 1 to *out_replay when frame_sequence is at or after the acknowledgement's resume cursor,
 * else 0. Status: {1,0,0,38} (QORV_DETAIL_REPLAY_OUT) out_replay null; {1,0,0,1} ack null with a
 * non-zero length; {1,0,0,0} ack too short. No state. */
QORV_API QorvFfiStatus qorv_migration_should_replay_frame(const uint8_t* ack, uint32_t ack_len,
                                                          uint64_t frame_sequence,
                                                          uint8_t* out_replay) QORV_NOEXCEPT;

/* ============================================================================================
 * Cache entries. A host-side table of cached objects; the library never reads a clock here and
 * sends nothing. Entries go with their owner's session or connection, or at shutdown.
 * ========================================================================================== */

/* Finds the live entry of `item` under `owner`, or creates one; writes its record.
 * Status, in order: {1,0,0,49} (QORV_DETAIL_CACHE_QUERY_OUT) out null; {4,2,0,0} cache_object_kind
 * outside 1..9 (out not written); owner kind 0: state 1 and {4,2,0x30001,0}; owner kind
 * outside 1..3: state 1 and {2,5,0,kind}; {2,5,0,kind} owner not live (out not written); found but
 * expired: state 2 and {4,2,0x30002,0}; found with another version: state 0 and {4,2,0x30003,0}. */
QORV_API QorvFfiStatus qorv_cache_query(QorvCacheQueryRequest request,
                                        QorvCacheEntryRecord* out) QORV_NOEXCEPT;
/* As qorv_cache_query() but always touches a found entry. Status: {1,0,0,46}
 * (QORV_DETAIL_CACHE_TOUCH_TTL) ttl_ms 0. */
QORV_API QorvFfiStatus qorv_cache_touch(QorvCacheQueryRequest request,
                                        QorvCacheEntryRecord* out) QORV_NOEXCEPT;
/* Queries item_count items in order into results[i] (version 0); stops at the first failure,
 * leaving later records untouched. Status: success at once for item_count 0; {1,0,0,47}
 * (QORV_DETAIL_CACHE_PREFETCH_NULL) items or results null; else the first failing query's status.
 */
QORV_API QorvFfiStatus qorv_cache_prefetch(QorvHandle owner, const QorvCacheItem* items,
                                           uint32_t item_count, uint64_t now_ms, uint32_t ttl_ms,
                                           QorvCacheEntryRecord* results) QORV_NOEXCEPT;
/* Marks an entry released (later queries skip it) and writes its record in state 3.
 * Status: {1,0,0,48} (QORV_DETAIL_CACHE_RELEASE_OUT) out null; {2,5,0,7} not a live cache entry. */
QORV_API QorvFfiStatus qorv_cache_release(QorvHandle handle,
                                          QorvCacheEntryRecord* out) QORV_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* QORV_QORV_H */
