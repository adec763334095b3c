/* API abuse: eight host threads call all 77 functions in random order with live, stale,
 * wrong-kind, garbage and null arguments while real objects do real work underneath (a bound
 * server with a background accept and a policy callback that answers from inside itself, a client
 * connection whose sessions submit, server event waits that answer the submits, a bare listener
 * and connection), with run-time shutdowns in between and now and then in the middle of a round.
 * Nothing may crash, leak or hang (a watchdog aborts a run that does not end in time), and every
 * status must be one that the called function documents.
 *
 * Usage: c_api_abuse <test pki folder> [seed [rounds]]; the seed and the round count may also
 * come from QORV_ABUSE_SEED and QORV_ABUSE_ROUNDS. The seed is printed so a failing run can be
 * repeated (the thread interleaving is not part of the seed, so a repeat is close, not exact). */
#define _POSIX_C_SOURCE 200809L

#include <pthread.h>
#include <stdatomic.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include "check.h"
#include "transport_support.h"

/* Each round starts kThreads workers that each make kCallsPerThread calls. With the defaults a run
   makes 4 × 8 × 250 = 8000 worker calls, plus the setup, policy and event-answering calls that
   seen() also counts. */
enum { kThreads = 8, kDefaultRounds = 4, kCallsPerThread = 250 };

/* ---------------------------------------------------------------------------------------------
 * Random numbers: one xorshift64* state per thread, derived from the run's seed.
 * ------------------------------------------------------------------------------------------- */

typedef struct {
  /* The generator's whole state. It must never be zero, because each shift-and-xor step maps zero
     to zero; worker_main sets the low bit for that reason. */
  uint64_t s;
} Rng;

/* One xorshift64* step: three shift-and-xor mixes update the state, and only the returned value is
   multiplied, so the state keeps the plain xorshift value. Calls on one Rng must not overlap,
   which holds because each worker owns its own Rng. */
static uint64_t next_u64(Rng* r) {
  r->s ^= r->s >> 12;
  r->s ^= r->s << 25;
  r->s ^= r->s >> 27;
  return r->s * 0x2545F4914F6CDD1Dull;
}
/* A value in [0, n) taken by modulo, so n must not be zero. pool_pick and arg_handle check their
   counts before passing them here. */
static uint32_t below(Rng* r, uint32_t n) { return (uint32_t)(next_u64(r) % n); }
/* Returns 1 with odds of about percent in a hundred. For example, chance(r, 5) is 1 exactly when
   below(r, 100) yields 0 through 4. */
static uint32_t chance(Rng* r, uint32_t percent) { return below(r, 100) < percent ? 1u : 0u; }

/* ---------------------------------------------------------------------------------------------
 * The documented statuses of each function.
 * ------------------------------------------------------------------------------------------- */

enum {
  /* Flags that widen what documented() accepts beyond a function's own lists. A function with
     flags 0 passes only success, the {1,0,0,d} details in its args, and the {2,5,0,k} and
     {3,5,0,k} failures from its kinds and conflicts. */
  F_NET = 1 << 0,       /* runs on the run time: time-outs, lost tasks, runtime and record errors */
  F_REC = 1 << 1,       /* validates protocol records: {1,0,0,0} and {4,family,0,0} */
  F_PASS_KIND = 1 << 2, /* a handle failure may carry the kind that was passed */
  F_CACHE = 1 << 3,     /* cache refusals {4,2,value,0} */
  F_SCHEMA = 1 << 4,    /* schema-registry refusals {4,3,value,0} */
  F_OPEN = 1 << 5,      /* a session open refused by the peer {4,1,code,108} */
  F_ACCEPT = 1 << 6,    /* background accept states {5,4,0,160}, {0xFFFF,0xFFFF,0,161/162} */
  F_POLL = 1 << 7,      /* returns {5,0,0,0} */
  F_DISPATCH = 1 << 8,  /* {6,0,0,r} */
  F_INDEX = 1 << 9      /* a failing buffer's index in `detail` */
};

/* One function's documented statuses as read by documented(). name is used only in the error
   message; args and conflicts are short lists of detail values; kinds is a bit set over handle
   kinds. */
typedef struct {
  const char* name;
  int args[8];      /* details of {1,0,0,d}; 0-terminated after the first entry */
  int conflicts[4]; /* details of {3,5,0,d} besides handle kinds */
  uint32_t kinds;   /* bit k: {2,5,0,k} and {3,5,0,k} are documented */
  unsigned flags;
} FnSpec;

/* The bit for handle kind k in FnSpec.kinds. documented() tests detail < 32 before using K on a
   detail the library returned, so the shift never goes past 31. */
#define K(k) (1u << (k))

/* One index per C function under test. The designated initializers of kSpecs tie each entry to its
   index, so the order here need not match anything else. FN_COUNT sizes the table and bounds the
   random pick in worker_main. */
enum {
  FN_BUFFER_ACQUIRE_COPY,
  FN_OBJECT_METADATA_BUFFER_ACQUIRE_COPY,
  FN_BUFFER_VIEW,
  FN_OBJECT_METADATA_BUFFER_VIEW,
  FN_BUFFER_RELEASE,
  FN_OBJECT_METADATA_BUFFER_RELEASE,
  FN_TRANSPORT_RUNTIME_SHUTDOWN,
  FN_CLIENT_SECURITY_CONFIG_CREATE,
  FN_SERVER_SECURITY_CONFIG_CREATE,
  FN_TRANSPORT_CONNECT,
  FN_TRANSPORT_LISTEN,
  FN_TRANSPORT_ACCEPT,
  FN_TRANSPORT_CLOSE,
  FN_TRANSPORT_LISTENER_ENDPOINT,
  FN_TRANSPORT_READ_BATCH,
  FN_TRANSPORT_WRITE_BATCH,
  FN_TRANSPORT_PROBE,
  FN_OBJECT_DESCRIPTOR_CREATE,
  FN_OBJECT_DESCRIPTOR_VIEW,
  FN_OBJECT_DESCRIPTOR_METADATA_SNAPSHOT,
  FN_OBJECT_DESCRIPTOR_RELEASE,
  FN_CACHE_REFERENCE_DESCRIPTOR_CREATE,
  FN_CACHE_REFERENCE_DESCRIPTOR_VIEW,
  FN_CACHE_REFERENCE_DESCRIPTOR_METADATA_SNAPSHOT,
  FN_CACHE_REFERENCE_DESCRIPTOR_RELEASE,
  FN_SCHEMA_DESCRIPTOR_PARSE,
  FN_SCHEMA_DESCRIPTOR_WRITE,
  FN_TOKEN_DELTA_SCHEMA_DESCRIPTOR,
  FN_TYPED_PAYLOAD_DESCRIPTOR_PARSE,
  FN_TYPED_PAYLOAD_DESCRIPTOR_WRITE,
  FN_SCHEMA_REGISTRY_CREATE,
  FN_SCHEMA_REGISTRY_INSTALL,
  FN_SCHEMA_REGISTRY_LOOKUP,
  FN_SCHEMA_REGISTRY_INVALIDATE,
  FN_SCHEMA_REGISTRY_VALIDATE_BINDING,
  FN_SCHEMA_REGISTRY_RELEASE,
  FN_TYPED_PAYLOAD_VALIDATE_BINDING,
  FN_CLIENT_CONNECT,
  FN_CLIENT_OPEN_SESSION,
  FN_SESSION_OPEN,
  FN_CLIENT_RESUME_SESSION,
  FN_CLIENT_SESSION_RECOVERY_TICKET,
  FN_CLIENT_SUBMIT,
  FN_SUBMIT,
  FN_CLIENT_CANCEL,
  FN_CLIENT_CLOSE,
  FN_SESSION_CLOSE,
  FN_CLIENT_CLOSE_CONNECTION,
  FN_CONNECTION_CLOSE,
  FN_SESSION_ID,
  FN_SESSION_RECOVERY_REQUEST_VALIDATE,
  FN_SESSION_RECOVERY_ACK_VALIDATE,
  FN_CLIENT_AWAIT_EVENTS,
  FN_SERVER_AWAIT_EVENTS,
  FN_CLIENT_AWAIT_EVENT,
  FN_SERVER_BIND,
  FN_SERVER_ACCEPT,
  FN_SERVER_SEND_RESULT,
  FN_SERVER_SEND_PARTIAL_RESULT,
  FN_SERVER_DROP_STALE_RESULT,
  FN_SERVER_CLOSE,
  FN_SERVER_ACCEPT_BEGIN,
  FN_SERVER_ACCEPT_WAIT,
  FN_SERVER_ACCEPT_CLAIM,
  FN_SERVER_ACCEPT_RELEASE,
  FN_SERVER_POLICY_COMPLETE,
  FN_RUNTIME_FRAME_SEND,
  FN_CURRENT_PROTOCOL_VERSION,
  FN_RUNTIME_CAPABILITIES,
  FN_DISPATCH_EVENT,
  FN_POLL_EMPTY,
  FN_MIGRATION_RECOVERY_VALIDATE,
  FN_MIGRATION_SHOULD_REPLAY_FRAME,
  FN_CACHE_QUERY,
  FN_CACHE_TOUCH,
  FN_CACHE_PREFETCH,
  FN_CACHE_RELEASE,
  FN_COUNT
};

/* Argument details shared by the three calls that take an endpoint request (connect, listen and
   probe). They are spliced in after each call's own first detail. */
#define ENDPOINT_ARGS 123, 107, 1, 124, 103
/* Handle kinds 1, 2 and 3, which every session-taking call documents as wrong-kind or conflicting
   handles. */
#define SESSION_KINDS (K(1) | K(2) | K(3))

/* Indexed by the FN_* values. in_list honours the zero terminator only after the first entry, so
   an args list of {0} matches detail 0 alone and no other detail. A kinds value of 0 documents no
   handle kind. */
static const FnSpec kSpecs[FN_COUNT] = {
    [FN_BUFFER_ACQUIRE_COPY] = {"qorv_buffer_acquire_copy", {44, 1}, {0}, 0, 0},
    [FN_OBJECT_METADATA_BUFFER_ACQUIRE_COPY] =
        {"qorv_object_metadata_buffer_acquire_copy", {44, 1}, {0}, 0, 0},
    [FN_BUFFER_VIEW] = {"qorv_buffer_view", {45}, {0}, K(5), 0},
    [FN_OBJECT_METADATA_BUFFER_VIEW] = {"qorv_object_metadata_buffer_view", {45}, {0}, K(5), 0},
    [FN_BUFFER_RELEASE] = {"qorv_buffer_release", {0}, {0}, K(5), 0},
    [FN_OBJECT_METADATA_BUFFER_RELEASE] =
        {"qorv_object_metadata_buffer_release", {0}, {0}, K(5), 0},
    [FN_TRANSPORT_RUNTIME_SHUTDOWN] = {"qorv_transport_runtime_shutdown", {0}, {0}, 0, 0},
    [FN_CLIENT_SECURITY_CONFIG_CREATE] =
        {"qorv_transport_client_security_config_create", {113, 107, 114, 1, 115, 117}, {0}, 0, 0},
    [FN_SERVER_SECURITY_CONFIG_CREATE] =
        {"qorv_transport_server_security_config_create", {118, 107, 119, 1, 122}, {0}, 0, 0},
    [FN_TRANSPORT_CONNECT] = {"qorv_transport_connect", {125, ENDPOINT_ARGS}, {0}, K(12), F_NET},
    [FN_TRANSPORT_LISTEN] = {"qorv_transport_listen", {126, ENDPOINT_ARGS}, {0}, K(12), F_NET},
    [FN_TRANSPORT_ACCEPT] = {"qorv_transport_accept", {127}, {0}, K(11), F_NET},
    [FN_TRANSPORT_CLOSE] =
        {"qorv_transport_close", {0}, {0}, K(10) | K(11) | K(12), F_NET | F_PASS_KIND},
    [FN_TRANSPORT_LISTENER_ENDPOINT] =
        {"qorv_transport_listener_endpoint", {135}, {0}, K(11), F_NET},
    [FN_TRANSPORT_READ_BATCH] = {"qorv_transport_read_batch", {130, 103}, {0}, K(10), F_NET},
    [FN_TRANSPORT_WRITE_BATCH] = {"qorv_transport_write_batch",
                                  {(int)QORV_DETAIL_WRITE_BATCH_REQUEST},
                                  {0},
                                  K(10),
                                  F_NET | F_INDEX},
    [FN_TRANSPORT_PROBE] =
        {"qorv_transport_probe", {131, ENDPOINT_ARGS, 132, 133}, {0}, K(12), F_NET},
    [FN_OBJECT_DESCRIPTOR_CREATE] = {"qorv_object_descriptor_create", {50, 51, 1}, {0}, 0, F_REC},
    [FN_OBJECT_DESCRIPTOR_VIEW] = {"qorv_object_descriptor_view", {52}, {0}, K(8), 0},
    [FN_OBJECT_DESCRIPTOR_METADATA_SNAPSHOT] =
        {"qorv_object_descriptor_metadata_snapshot", {56}, {0}, K(8), 0},
    [FN_OBJECT_DESCRIPTOR_RELEASE] = {"qorv_object_descriptor_release", {0}, {0}, K(8), 0},
    [FN_CACHE_REFERENCE_DESCRIPTOR_CREATE] =
        {"qorv_cache_reference_descriptor_create", {53, 54, 1}, {0}, 0, F_REC},
    [FN_CACHE_REFERENCE_DESCRIPTOR_VIEW] =
        {"qorv_cache_reference_descriptor_view", {55}, {0}, K(9), 0},
    [FN_CACHE_REFERENCE_DESCRIPTOR_METADATA_SNAPSHOT] =
        {"qorv_cache_reference_descriptor_metadata_snapshot", {57}, {0}, K(9), 0},
    [FN_CACHE_REFERENCE_DESCRIPTOR_RELEASE] =
        {"qorv_cache_reference_descriptor_release", {0}, {0}, K(9), 0},
    [FN_SCHEMA_DESCRIPTOR_PARSE] = {"qorv_schema_descriptor_parse", {33, 1}, {0}, 0, F_REC},
    [FN_SCHEMA_DESCRIPTOR_WRITE] = {"qorv_schema_descriptor_write", {2}, {0}, 0, F_REC},
    [FN_TOKEN_DELTA_SCHEMA_DESCRIPTOR] = {"qorv_token_delta_schema_descriptor", {34}, {0}, 0, 0},
    [FN_TYPED_PAYLOAD_DESCRIPTOR_PARSE] =
        {"qorv_typed_payload_descriptor_parse", {35, 1}, {0}, 0, F_REC},
    [FN_TYPED_PAYLOAD_DESCRIPTOR_WRITE] =
        {"qorv_typed_payload_descriptor_write", {2}, {0}, 0, F_REC},
    [FN_SCHEMA_REGISTRY_CREATE] = {"qorv_schema_registry_create", {40}, {0}, 0, 0},
    [FN_SCHEMA_REGISTRY_INSTALL] =
        {"qorv_schema_registry_install", {41}, {0}, K(6), F_REC | F_SCHEMA},
    [FN_SCHEMA_REGISTRY_LOOKUP] = {"qorv_schema_registry_lookup", {42}, {0}, K(6), F_SCHEMA},
    [FN_SCHEMA_REGISTRY_INVALIDATE] =
        {"qorv_schema_registry_invalidate", {43}, {0}, K(6), F_SCHEMA},
    [FN_SCHEMA_REGISTRY_VALIDATE_BINDING] =
        {"qorv_schema_registry_validate_binding", {0}, {0}, K(6), F_REC | F_SCHEMA},
    [FN_SCHEMA_REGISTRY_RELEASE] = {"qorv_schema_registry_release", {0}, {0}, K(6), 0},
    [FN_TYPED_PAYLOAD_VALIDATE_BINDING] =
        {"qorv_typed_payload_validate_binding", {36}, {0}, 0, F_REC | F_SCHEMA},
    [FN_CLIENT_CONNECT] = {"qorv_client_connect", {10}, {0}, K(1) | K(10), F_NET},
    [FN_CLIENT_OPEN_SESSION] =
        {"qorv_client_open_session", {11, 173, 174}, {0}, K(1) | K(2), F_NET | F_OPEN},
    [FN_SESSION_OPEN] = {"qorv_session_open", {11, 173, 174}, {0}, K(1) | K(2), F_NET | F_OPEN},
    [FN_CLIENT_RESUME_SESSION] =
        {"qorv_client_resume_session", {39, 1, 175, 173, 174}, {0}, K(1) | K(2), F_NET | F_OPEN},
    [FN_CLIENT_SESSION_RECOVERY_TICKET] =
        {"qorv_client_session_recovery_ticket", {176}, {0}, K(1) | K(2), F_NET},
    [FN_CLIENT_SUBMIT] =
        {"qorv_client_submit", {12, 1, 144, 145, 150}, {0}, SESSION_KINDS, F_NET | F_REC},
    [FN_SUBMIT] = {"qorv_submit", {12, 1, 144, 145, 150}, {0}, SESSION_KINDS, F_NET | F_REC},
    [FN_CLIENT_CANCEL] = {"qorv_client_cancel", {16}, {0}, K(1) | K(2), F_NET},
    [FN_CLIENT_CLOSE] = {"qorv_client_close", {0}, {0}, K(1) | K(2), F_NET},
    [FN_SESSION_CLOSE] = {"qorv_session_close", {0}, {0}, K(1) | K(2), F_NET},
    [FN_CLIENT_CLOSE_CONNECTION] = {"qorv_client_close_connection", {0}, {0}, K(1), 0},
    [FN_CONNECTION_CLOSE] = {"qorv_connection_close", {0}, {0}, K(1), 0},
    [FN_SESSION_ID] = {"qorv_session_id", {177}, {0}, K(2), 0},
    [FN_SESSION_RECOVERY_REQUEST_VALIDATE] =
        {"qorv_session_recovery_request_validate", {1}, {0}, 0, F_REC},
    [FN_SESSION_RECOVERY_ACK_VALIDATE] =
        {"qorv_session_recovery_ack_validate", {37, 1}, {0}, 0, F_REC},
    [FN_CLIENT_AWAIT_EVENTS] =
        {"qorv_client_await_events", {31, 32, 146}, {0}, SESSION_KINDS, F_NET | F_REC},
    [FN_SERVER_AWAIT_EVENTS] =
        {"qorv_server_await_events", {31, 32, 146}, {0}, SESSION_KINDS, F_NET | F_REC},
    [FN_CLIENT_AWAIT_EVENT] =
        {"qorv_client_await_event", {17, 31, 32, 146}, {0}, SESSION_KINDS, F_NET | F_REC},
    [FN_SERVER_BIND] = {"qorv_server_bind", {18, 172, 173, 175}, {0}, K(1) | K(6) | K(11), F_NET},
    [FN_SERVER_ACCEPT] = {"qorv_server_accept", {19}, {0}, K(1) | K(2), F_NET},
    [FN_SERVER_SEND_RESULT] =
        {"qorv_server_send_result", {1, 148}, {0}, SESSION_KINDS, F_NET | F_REC},
    [FN_SERVER_SEND_PARTIAL_RESULT] =
        {"qorv_server_send_partial_result", {132, 1, 133}, {0}, SESSION_KINDS, F_NET | F_REC},
    [FN_SERVER_DROP_STALE_RESULT] =
        {"qorv_server_drop_stale_result", {134, 1, 135}, {0}, SESSION_KINDS, F_NET | F_REC},
    [FN_SERVER_CLOSE] = {"qorv_server_close", {0}, {0}, K(1) | K(2), F_NET},
    [FN_SERVER_ACCEPT_BEGIN] = {"qorv_server_accept_begin", {163}, {163}, K(1), F_NET},
    [FN_SERVER_ACCEPT_WAIT] = {"qorv_server_accept_wait", {164}, {161}, K(13), F_NET | F_ACCEPT},
    [FN_SERVER_ACCEPT_CLAIM] =
        {"qorv_server_accept_claim", {165}, {162, 165}, K(13), F_NET | F_ACCEPT},
    [FN_SERVER_ACCEPT_RELEASE] = {"qorv_server_accept_release", {0}, {0}, K(13), 0},
    [FN_SERVER_POLICY_COMPLETE] = {"qorv_server_policy_complete", {175}, {176, 177}, 0, 0},
    [FN_RUNTIME_FRAME_SEND] =
        {"qorv_runtime_frame_send", {1, 140}, {0}, SESSION_KINDS, F_NET | F_REC | F_PASS_KIND},
    [FN_CURRENT_PROTOCOL_VERSION] = {"qorv_current_protocol_version", {0}, {0}, 0, 0},
    [FN_RUNTIME_CAPABILITIES] = {"qorv_runtime_capabilities", {0}, {0}, 0, 0},
    [FN_DISPATCH_EVENT] = {"qorv_dispatch_event", {14, 15}, {0}, 0, F_DISPATCH},
    [FN_POLL_EMPTY] = {"qorv_poll_empty", {13}, {0}, 0, F_POLL},
    [FN_MIGRATION_RECOVERY_VALIDATE] = {"qorv_migration_recovery_validate", {1}, {0}, 0, F_REC},
    [FN_MIGRATION_SHOULD_REPLAY_FRAME] =
        {"qorv_migration_should_replay_frame", {38, 1}, {0}, 0, F_REC},
    [FN_CACHE_QUERY] =
        {"qorv_cache_query", {49}, {0}, SESSION_KINDS, F_CACHE | F_REC | F_PASS_KIND},
    [FN_CACHE_TOUCH] =
        {"qorv_cache_touch", {46, 49}, {0}, SESSION_KINDS, F_CACHE | F_REC | F_PASS_KIND},
    [FN_CACHE_PREFETCH] =
        {"qorv_cache_prefetch", {47, 49}, {0}, SESSION_KINDS, F_CACHE | F_REC | F_PASS_KIND},
    [FN_CACHE_RELEASE] = {"qorv_cache_release", {48}, {0}, K(7), 0},
};

/* Counts statuses that documented() rejected, plus wrong constant results. main adds it to
   check_failures, so any nonzero value fails the run without stopping it. */
static atomic_int g_bad_statuses;
static atomic_int g_submits_served; /* FRAME_SUBMIT events a server wait delivered */
/* Results that qorv_server_send_result accepted while take_events answered submits. */
static atomic_int g_results_sent;
static atomic_int g_results_received; /* RESULT_PUSH events a client wait delivered */
/* Every checked call, counted in seen() and in the two constant-value cases of random_call. It is
   never reset, so the per-round printout shows running totals. */
static atomic_long g_calls;
/* Calls that returned code 0. This includes the poll case only through seen()'s early return,
   which does not reach this counter. */
static atomic_long g_ok_calls;

/* Reports whether v is in a list of up to n entries. The list ends at the first zero after its
   first entry, so {44, 1} matches 44 and 1, while {0} matches only 0. */
static int in_list(const int* list, int n, uint32_t v) {
  for (int i = 0; i < n; ++i) {
    /* A zero in position 0 is compared like any other value rather than ending the list. */
    if (i > 0 && list[i] == 0) break;
    if ((uint32_t)list[i] == v) return 1;
  }
  return 0;
}

/* Whether `s` is one of the statuses `fn` documents; `passed_kind` is the kind of the handle the
 * call was given (for the calls that report it). */
static int documented(int fn, QorvFfiStatus s, uint32_t passed_kind) {
  /* Decides first by status code, then by family, value and detail. Any combination not explicitly
     allowed below is undocumented. */
  const FnSpec* f = &kSpecs[fn];
  const unsigned fl = f->flags;
  const int net = (fl & F_NET) != 0;
  /* rec is set for record-validating calls and also for every runtime call. Both kinds therefore
     accept the record failures {1,0,0,0} and {3,5,0,0}, and the code 4 refusals with value 0 and
     detail 0 in families 2, 4, 5, 7 and 8. */
  const int rec = (fl & (F_REC | F_NET)) != 0;
  /* Success must be all zeros. A code 0 with any other field set counts as undocumented. */
  if (s.code == 0) return s.family == 0 && s.value == 0 && s.detail == 0;
  /* For a batch write, a detail below 16 with value 0 is read as the failing buffer's index. These
     code and family pairs then pass whatever index they carry, before the switch would judge the
     detail as an ordinary one. For example, {4,5,0,2} is a refusal at buffer 2. */
  if ((fl & F_INDEX) != 0 && s.detail < 16 && s.value == 0) {
    /* A batch write's failure carries the failing buffer's index in place of its detail. */
    if (s.code == 1 && (s.family == 0 || s.family == 4)) return 1;
    if ((s.code == 3 || s.code == 5 || s.code == 0xFFFF) && s.family == 4) return 1;
    if (s.code == 4 && (s.family == 4 || s.family == 5)) return 1;
  }
  switch (s.code) {
    case 1:
      /* Argument failures. Family 0 carries the bad argument's detail; family 4 allows only one
         runtime detail, and only for runtime calls. */
      if (s.value != 0) return 0;
      if (s.family == 0) {
        if (in_list(f->args, 8, s.detail)) return 1;
        if (rec && s.detail == 0) return 1;
        /* A batch write may also name the failing buffer's index, below 16, as an argument detail. */
        return (fl & F_INDEX) != 0 && s.detail < 16;
      }
      if (s.family == 4) return net && s.detail == 104;
      return 0;
    case 2:
      /* Handle failures carry the expected kind in family 5. F_PASS_KIND also allows the kind
         actually passed. For example, qorv_transport_close given a handle of kind 4 may answer
         {2,5,0,4}, although bit 4 is not in its kinds. */
      if (s.family != 5 || s.value != 0) return 0;
      if (s.detail < 32 && (f->kinds & K(s.detail)) != 0) return 1;
      return (fl & F_PASS_KIND) != 0 && s.detail == passed_kind;
    case 3:
      /* Conflicts. Family 5 allows the documented kinds, the extra conflict details and, for
         record or runtime calls, detail 0. Family 4 allows three details, and only for runtime
         calls. */
      if (s.value != 0) return 0;
      if (s.family == 5) {
        if (s.detail < 32 && (f->kinds & K(s.detail)) != 0) return 1;
        if (in_list(f->conflicts, 4, s.detail)) return 1;
        return rec && s.detail == 0;
      }
      if (s.family == 4) return net && (s.detail == 105 || s.detail == 107 || s.detail == 137);
      return 0;
    case 4:
      /* Family 1 is an open refused by the peer, with a nonzero value and detail 108. Families 2
         and 3 need values within fixed ranges. For example, {4,3,0x40002,0} passes only for a
         function flagged F_SCHEMA. */
      if (s.family == 1) return (fl & F_OPEN) != 0 && s.detail == 108 && s.value != 0;
      /* A result for an operation past its expiry tells whether the library's drop went out. */
      if (fn == FN_SERVER_SEND_RESULT && s.family == 5 && s.value == 0 &&
          (s.detail == QORV_DETAIL_RESULT_EXPIRED ||
           s.detail == QORV_DETAIL_RESULT_EXPIRED_DROPPED)) {
        return 1;
      }
      /* Apart from the open refusal and the expired-result case above, every refusal must have
         detail 0. */
      if (s.detail != 0) return 0;
      if (s.family == 2) {
        /* A family 2 refusal with value 0 counts as a record failure, or as a cache refusal for
           F_CACHE calls. A nonzero value must be one of the three cache values. */
        if (s.value == 0) return rec || (fl & F_CACHE) != 0;
        return (fl & F_CACHE) != 0 && s.value >= 0x30001 && s.value <= 0x30003;
      }
      if (s.family == 3) return (fl & F_SCHEMA) != 0 && s.value >= 0x40001 && s.value <= 0x40006;
      if (s.value != 0) return 0;
      /* The remaining families accept only value 0, and only for record-validating, runtime,
         schema and cache calls. */
      if (s.family == 4 || s.family == 5 || s.family == 7 || s.family == 8) {
        return rec || (fl & (F_SCHEMA | F_CACHE)) != 0;
      }
      return 0;
    case 5:
      /* Detail 1 in family 4 is allowed for runtime calls, and detail 160 only for the
         background-accept calls. qorv_poll_empty's {5,0,0,0} is handled in seen() before this
         function is called. */
      if (s.value != 0) return 0;
      if (s.family == 4 && s.detail == 1) return net;
      if (s.family == 4 && s.detail == 160) return (fl & F_ACCEPT) != 0;
      return 0;
    case 6:
      /* Only qorv_dispatch_event may return code 6, with any detail in family 0. */
      return (fl & F_DISPATCH) != 0 && s.family == 0 && s.value == 0;
    case 0xFFFF:
      if (s.value != 0) return 0;
      /* Family 4 allows a fixed set of runtime details for runtime calls. The all-ones family
         allows detail 161 or 162, and only for the accept wait and claim. */
      if (s.family == 4) {
        return net && (s.detail == 1 || s.detail == 106 || s.detail == 108 || s.detail == 109 ||
                       s.detail == 110 || s.detail == 134 || s.detail == 138 || s.detail == 139);
      }
      if (s.family == 0xFFFF) return (fl & F_ACCEPT) != 0 && (s.detail == 161 || s.detail == 162);
      return 0;
    default:
      return 0;
  }
}

/* Checks and counts one status; returns 1 on success. */
static int seen(int fn, QorvFfiStatus s, uint32_t passed_kind) {
  /* Every call is counted first, whether or not its status passes. */
  atomic_fetch_add(&g_calls, 1);
  /* qorv_poll_empty's one documented status is accepted here and returns 1. The poll thus acts as
     a success for its caller but is not added to g_ok_calls. */
  if (fn == FN_POLL_EMPTY && s.code == 5 && s.family == 0 && s.value == 0 && s.detail == 0) {
    return 1;
  }
  /* An undocumented status is printed together with the passed handle kind and counted. The run
     goes on, and only the exit status reports it. */
  if (!documented(fn, s, passed_kind)) {
    fprintf(stderr, "%s: undocumented status {%u, %u, %u, %u} (handle kind passed %u)\n",
            kSpecs[fn].name, s.code, s.family, s.value, s.detail, passed_kind);
    atomic_fetch_add(&g_bad_statuses, 1);
  }
  if (s.code == 0) atomic_fetch_add(&g_ok_calls, 1);
  /* The return value drives the pool bookkeeping: callers add a created handle, or retire a
     released one, only on code 0. */
  return s.code == 0;
}

/* ---------------------------------------------------------------------------------------------
 * The handle pool shared by the threads: live handles by role, and a ring of retired ones.
 * ------------------------------------------------------------------------------------------- */

typedef enum {
  /* Handles are filed by role, and arg_handle picks by role. Client and bare connections may
     therefore share a library kind, and pool_holds tells them apart by tag. */
  T_CLIENT_CONNECTION, /* a client connection whose server answers */
  T_BARE_CONNECTION,   /* a client or server connection nobody answers for: no opens on it */
  T_SERVER_CONNECTION,
  T_CLIENT_SESSION,
  T_SERVER_SESSION,
  T_CLIENT_OPERATION,
  T_SERVER_OPERATION,
  T_BUFFER,
  T_REGISTRY,
  T_CACHE_ENTRY,
  T_OBJECT_DESCRIPTOR,
  T_CACHE_REFERENCE,
  T_TRANSPORT_CONNECTION,
  T_TRANSPORT_LISTENER,
  T_CLIENT_CONFIG,
  T_SERVER_CONFIG,
  T_ACCEPT,
  T_COUNT
} Tag;

/* At most kPoolMax live handles are tracked. The stale ring keeps the last kStaleMax retired
   handles, overwriting the oldest. */
enum { kPoolMax = 256, kStaleMax = 128 };

typedef struct {
  QorvHandle handle;
  Tag tag;
  int keep; /* set up by the round and needed by its real work: never released at random */
} PoolEntry;

/* Guards g_live, g_live_count and the whole stale ring. Every pool function holds it for its whole
   body, so no thread sees a half-made change. */
static pthread_mutex_t g_pool_mu = PTHREAD_MUTEX_INITIALIZER;
/* Unordered, because pool_retire fills a freed slot with the last entry. */
static PoolEntry g_live[kPoolMax];
static int g_live_count;
static QorvHandle g_stale[kStaleMax];
static int g_stale_count;
/* The next ring slot to write. g_stale_count stops at kStaleMax and writes start at slot 0, so the
   first g_stale_count slots are always filled, which is what arg_handle's pick relies on. */
static int g_stale_next;

/* Handles are equal only when all four fields match. A handle whose kind or generation was altered
   is therefore not found in the pool. */
static int same_handle(QorvHandle a, QorvHandle b) {
  return a.kind == b.kind && a.id == b.id && a.generation == b.generation && a.check == b.check;
}

/* The caller holds g_pool_mu. Once the ring is full, each write replaces the oldest entry; with
   kStaleMax at 128, the 129th retirement overwrites the first. */
static void retire_locked(QorvHandle h) {
  g_stale[g_stale_next] = h;
  g_stale_next = (g_stale_next + 1) % kStaleMax;
  if (g_stale_count < kStaleMax) ++g_stale_count;
}

/* keep marks the round's own objects. Random calls that would end a handle pick with releasable
   set, so they never choose a kept entry. */
static void pool_add_kept(QorvHandle h, Tag tag, int keep) {
  pthread_mutex_lock(&g_pool_mu);
  if (g_live_count < kPoolMax) {
    g_live[g_live_count].handle = h;
    g_live[g_live_count].tag = tag;
    g_live[g_live_count].keep = keep;
    ++g_live_count;
  } else {
    retire_locked(h); /* the pool is full: the handle lives on in the library until shutdown */
  }
  pthread_mutex_unlock(&g_pool_mu);
}
/* Handles created by random calls are never kept, so any call may release or consume them. */
static void pool_add(QorvHandle h, Tag tag) { pool_add_kept(h, tag, 0); }

/* Moves a handle that was released (or consumed) from the live pool to the stale ring. */
static void pool_retire(QorvHandle h) {
  pthread_mutex_lock(&g_pool_mu);
  /* Only the first match is removed. Removal moves the last entry into the freed slot, so order is
     not kept. */
  for (int i = 0; i < g_live_count; ++i) {
    if (same_handle(g_live[i].handle, h)) {
      g_live[i] = g_live[--g_live_count];
      break;
    }
  }
  /* The handle goes to the ring even when it was not live, for example a stale handle that was
     released again. */
  retire_locked(h);
  pthread_mutex_unlock(&g_pool_mu);
}

/* After a shutdown every handle is stale. */
static void pool_retire_all(void) {
  /* After this the round's kept objects are stale as well. The next setup_world therefore starts
     from an empty live pool, with only the ring carrying over. */
  pthread_mutex_lock(&g_pool_mu);
  for (int i = 0; i < g_live_count; ++i) retire_locked(g_live[i].handle);
  g_live_count = 0;
  pthread_mutex_unlock(&g_pool_mu);
}

/* Whether `h` is a live handle of `tag`. */
static int pool_holds(QorvHandle h, Tag tag) {
  /* Matches the tag as well as all four handle fields. open_connection_arg uses this to tell a
     bare connection from a client connection of the same library kind. */
  int found = 0;
  pthread_mutex_lock(&g_pool_mu);
  for (int i = 0; i < g_live_count && !found; ++i) {
    found = g_live[i].tag == tag && same_handle(g_live[i].handle, h);
  }
  pthread_mutex_unlock(&g_pool_mu);
  return found;
}

/* A live handle of `tag`; `releasable` leaves out the round's kept objects. 0 when none. */
static int pool_pick(Rng* r, Tag tag, int releasable, QorvHandle* out) {
  /* Starts at a random entry and scans the pool circularly, so every matching entry can be chosen.
     An entry that follows a long run of non-matching ones is chosen more often. out is left
     untouched when nothing matches. */
  int found = 0;
  pthread_mutex_lock(&g_pool_mu);
  /* below() needs a nonzero bound, hence the check for an empty pool. */
  int start = g_live_count > 0 ? (int)below(r, (uint32_t)g_live_count) : 0;
  for (int i = 0; i < g_live_count; ++i) {
    const PoolEntry* e = &g_live[(start + i) % g_live_count];
    if (e->tag == tag && !(releasable && e->keep)) {
      *out = e->handle;
      found = 1;
      break;
    }
  }
  pthread_mutex_unlock(&g_pool_mu);
  return found;
}

static QorvHandle garbage_handle(Rng* r) {
  /* Mixes small values, which may collide with real kinds, ids and generations, with full random
     words. Kinds are below 16 three times in four, ids are below 8 half the time, and check is
     zero 70% of the time. */
  QorvHandle h;
  h.kind = below(r, 4) == 0 ? (uint32_t)next_u64(r) : below(r, 16);
  h.id = chance(r, 50) ? below(r, 8) : next_u64(r);
  h.generation = chance(r, 50) ? below(r, 3) : (uint32_t)next_u64(r);
  h.check = chance(r, 70) ? 0 : (uint32_t)next_u64(r);
  return h;
}

/* An argument where a handle of `tag` belongs: mostly the real thing, otherwise a stale handle,
 * a live handle of another kind, the right object under another kind, or garbage. `releasable`
 * keeps the round's own objects out when the call would end them. */
static QorvHandle arg_handle(Rng* r, Tag tag, int releasable) {
  QorvHandle h;
  /* The roll splits as follows: 0–54 picks the right role; 55–69 picks a live handle of a random
     role; 70–84 picks a stale handle; 85–89 picks a right-role handle under a random kind; 90–92
     gives an all-zero handle; the rest is garbage. A first branch that finds nothing falls into
     the random-role pick, and other failed branches fall into garbage. */
  uint32_t roll = below(r, 100);
  /* Zeroed so that the 90–92 branch returns all zeros, and so that the stale branch can see by
     kind that it picked nothing. */
  memset(&h, 0, sizeof h);
  if (roll < 55 && pool_pick(r, tag, releasable, &h)) return h;
  if (roll < 70) {
    /* releasable is 1 here, so a wrong-role argument never names one of the round's kept objects. */
    if (pool_pick(r, (Tag)below(r, T_COUNT), 1, &h)) return h;
  } else if (roll < 85) {
    pthread_mutex_lock(&g_pool_mu);
    if (g_stale_count > 0) h = g_stale[below(r, (uint32_t)g_stale_count)];
    pthread_mutex_unlock(&g_pool_mu);
    /* A stale pick of kind 0 counts as no pick and is replaced by garbage. */
    if (h.kind != 0) return h;
  } else if (roll < 90) {
    if (pool_pick(r, tag, 1, &h)) {
      /* The same id, generation and check under a random kind below 15, which may be the handle's
         own kind. */
      h.kind = below(r, 15);
      return h;
    }
  } else if (roll < 93) {
    return h; /* all zero */
  }
  return garbage_handle(r);
}

/* A connection where an open goes: a client connection whose peer answers nothing would hold the
 * open for its whole 30 s, so such a one is passed under another generation. */
static QorvHandle open_connection_arg(Rng* r) {
  /* pool_holds matches only when the pick was a bare connection. Flipping the top bit of its
     generation makes the argument differ from the live handle, so an open is never handed a
     connection whose peer would not answer it. */
  QorvHandle h = arg_handle(r, T_CLIENT_CONNECTION, 0);
  if (pool_holds(h, T_BARE_CONNECTION)) h.generation ^= 0x80000000u;
  return h;
}

/* ---------------------------------------------------------------------------------------------
 * The round's world.
 * ------------------------------------------------------------------------------------------- */

static TestPki g_pki;
/* Mixed into every worker's state in worker_main, and printed so that a run can be repeated. */
static uint64_t g_seed;
static atomic_ullong g_next_key = 1000; /* host-chosen ids; never repeated unless on purpose */
/* Operation and frame ids shared by all threads, so that normal submits never reuse one. Only the
   5% of submits that pick small or zero ids on purpose can collide. */
static atomic_ullong g_next_operation = 1;
static atomic_uint g_next_frame = 1;
/* The latest request id the policy callback saw. Random qorv_server_policy_complete calls use it
   half the time, so that they name a real request. */
static atomic_ullong g_last_policy_request;
static atomic_int g_policy_calls;
/* Endpoint texts written by setup_world's two listens and read by endpoint_text. Both sides hold
   g_endpoint_mu. */
static char g_server_endpoint[128];
static char g_bare_endpoint[128];
static pthread_mutex_t g_endpoint_mu = PTHREAD_MUTEX_INITIALIZER;
/* Profiles offered by bind_request and cache kinds offered by some random opens. The requests hold
   only pointers to these arrays, so the arrays have static storage. */
static const uint16_t kProfiles[2] = {1, 2};
static const uint32_t kCacheKinds[2] = {1, 2};

/* Fresh ids for connection, session and accept keys. The atomic add means no two threads get the
   same key. */
static uint64_t new_key(void) { return atomic_fetch_add(&g_next_key, 1); }

/* The policy answers from inside the callback: admit most opens, refuse some. */
static int32_t policy_begin(void* user_data, uint64_t request_id, const uint8_t* session_open,
                            uint32_t len) {
  /* Completes each policy request from inside the callback before returning. Request ids with id %
     8 == 7 are refused: for example, id 15 is refused with reject code 0x10003, while id 16 is
     admitted. The completion's own status is checked through seen() with passed kind 0. */
  QorvServerPolicyCompleteRequest r;
  (void)user_data;
  (void)session_open;
  (void)len;
  memset(&r, 0, sizeof r);
  r.request_id = request_id;
  r.accept = (request_id % 8) == 7 ? 0 : 1;
  r.reject_code = r.accept ? 0 : 0x10003;
  atomic_fetch_add(&g_policy_calls, 1);
  atomic_store(&g_last_policy_request, request_id);
  seen(FN_SERVER_POLICY_COMPLETE, qorv_server_policy_complete(r), 0);
  return 0;
}

static QorvServerBindRequest bind_request(QorvHandle listener, uint64_t id) {
  /* A well-formed bind request on listener. FN_SERVER_BIND in random_call then spoils single
     fields of it; all fields not set here stay zero from the memset. */
  QorvServerBindRequest r;
  memset(&r, 0, sizeof r);
  r.id = id;
  r.generation = 1;
  r.listener = listener;
  r.profiles = kProfiles;
  r.profile_count = 2;
  r.resume_token_len = 24;
  r.max_in_flight = 8;
  r.open_ack_value_16 = 2;
  r.open_ack_value_20 = 30000;
  r.resume_window_ms = 120000;
  r.policy_begin = policy_begin;
  return r;
}

static QorvSessionOpenRequest open_request(QorvHandle connection, uint64_t handle_id) {
  /* A session open with fixed profile, schema and limits. Callers pass new_key() as handle_id, so
     each open names a fresh session id. */
  QorvSessionOpenRequest r;
  memset(&r, 0, sizeof r);
  r.connection = connection;
  r.session_handle_id = handle_id;
  r.session_handle_generation = 1;
  r.profile_id = 1;
  r.session_priority_class = 1;
  r.session_flags = 1;
  r.schema_id = 0x1001;
  r.schema_version = 3;
  r.requested_in_flight_limit = 8;
  r.open_value_24 = 30000;
  return r;
}

/* Sets up the round: configurations, the bound server with a background accept, a client
 * connection with two sessions claimed on the server side, a bare listener and a connection to
 * it, and a few store objects. Failures are reported but the round goes on with what exists. */
static void setup_world(void) {
  /* Each step needs the one before it. Without the first listener nothing is built, and without
     the bound server no client connection is made. Kept objects are marked so that random release
     calls never pick them. */
  QorvHandle ccfg = client_config(&g_pki), scfg = server_config(&g_pki);
  QorvHandle listener, bare_listener, server, accept, transport, client, h;
  QorvBufferView view;
  char text[128];
  pool_add(ccfg, T_CLIENT_CONFIG);
  pool_add(scfg, T_SERVER_CONFIG);
  /* The first listener is the one the server binds to, and its endpoint text is what client
     transports dial. */
  if (!seen(FN_TRANSPORT_LISTEN, listen_loopback(scfg, &listener, text, sizeof text), 12)) return;
  pthread_mutex_lock(&g_endpoint_mu);
  /* Copies the whole 128-byte text buffer, which fits g_server_endpoint exactly. */
  memcpy(g_server_endpoint, text, sizeof text);
  pthread_mutex_unlock(&g_endpoint_mu);
  /* The second listener serves only a transport connection on which no server runs. It is kept, so
     random close and bind calls never take it. */
  if (seen(FN_TRANSPORT_LISTEN, listen_loopback(scfg, &bare_listener, text, sizeof text), 12)) {
    pthread_mutex_lock(&g_endpoint_mu);
    memcpy(g_bare_endpoint, text, sizeof text);
    pthread_mutex_unlock(&g_endpoint_mu);
    pool_add_kept(bare_listener, T_TRANSPORT_LISTENER, 1);
    if (seen(FN_TRANSPORT_CONNECT, qorv_transport_connect(endpoint_request(text, ccfg, 10000), &h),
             12)) {
      pool_add(h, T_TRANSPORT_CONNECTION);
    }
  }
  /* Binding consumes the listener. It never enters the pool; only the resulting server connection
     does. */
  if (!seen(FN_SERVER_BIND, qorv_server_bind(bind_request(listener, new_key()), &server), 11)) {
    return;
  }
  pool_add_kept(server, T_SERVER_CONNECTION, 1);
  if (!seen(FN_TRANSPORT_CONNECT,
            qorv_transport_connect(endpoint_request(g_server_endpoint, ccfg, 10000), &transport),
            12)) {
    return;
  }
  QorvClientConnectRequest cr;
  memset(&cr, 0, sizeof cr);
  cr.id = new_key();
  cr.generation = 1;
  cr.transport = transport;
  /* The client connection takes the transport, which is therefore never pooled on its own. */
  if (!seen(FN_CLIENT_CONNECT, qorv_client_connect(cr, &client), 10)) return;
  pool_add_kept(client, T_CLIENT_CONNECTION, 1);
  /* The loop makes three accepts. The first two each take a session this client opens and claim it
     on the server; the third stays open for the random opens. */
  for (int i = 0; i < 3; ++i) {
    QorvHandle session;
    QorvServerAcceptWaitRequest w;
    QorvServerAcceptClaimResult claim;
    if (!seen(FN_SERVER_ACCEPT_BEGIN,
              qorv_server_accept_begin(accept_request(server, new_key()), &accept), 1)) {
      break;
    }
    if (i == 2) { /* the last one keeps running for the opens of the random calls */
      pool_add_kept(accept, T_ACCEPT, 1);
      break;
    }
    /* The open runs after accept_begin, so a server accept is already pending when the open is
       made. */
    QorvFfiStatus s = qorv_client_open_session(open_request(client, new_key()), &session);
    seen(FN_CLIENT_OPEN_SESSION, s, 1);
    if (s.code == 0) pool_add_kept(session, T_CLIENT_SESSION, 1);
    memset(&w, 0, sizeof w);
    w.handle = accept;
    w.timeout_ms = 10000;
    /* The claim runs only after a successful wait. The claimed session is kept for the server's
       event waits in real_work. */
    if (seen(FN_SERVER_ACCEPT_WAIT, qorv_server_accept_wait(w), 13) &&
        seen(FN_SERVER_ACCEPT_CLAIM,
             qorv_server_accept_claim(accept_request(accept, new_key()), &claim), 13)) {
      pool_add_kept(claim.session, T_SERVER_SESSION, 1);
    }
    /* Released whether or not the wait and claim worked, so each of the first two accepts ends
       here. */
    seen(FN_SERVER_ACCEPT_RELEASE, qorv_server_accept_release(accept), 13);
  }
  /* A registry and a buffer give the random calls objects of these roles from the start. Neither
     is kept, so random releases may end them. */
  if (seen(FN_SCHEMA_REGISTRY_CREATE, qorv_schema_registry_create(&h), 0)) {
    pool_add(h, T_REGISTRY);
  }
  if (seen(FN_BUFFER_ACQUIRE_COPY, qorv_buffer_acquire_copy((const uint8_t*)"abc", 3, &h, &view),
           0)) {
    pool_add(h, T_BUFFER);
  }
}

/* ---------------------------------------------------------------------------------------------
 * Events and their buffers.
 * ------------------------------------------------------------------------------------------- */

/* Takes what a batch of events carries: payload buffers are released (or some kept in the pool
 * for the others to use), and a server FRAME_SUBMIT is answered with a result. */
static void take_events(Rng* r, int server, const QorvEventRecord* events, uint32_t count) {
  /* Each buffer handle found in the records is either released at once (85%) or handed to the
     pool. No payload buffer is left untracked. */
  for (uint32_t i = 0; i < count; ++i) {
    const QorvEventRecord* e = &events[i];
    if (e->payload.handle.kind == QORV_HANDLE_BUFFER) {
      if (chance(r, 85)) {
        seen(FN_BUFFER_RELEASE, qorv_buffer_release(e->payload.handle), 5);
      } else {
        pool_add(e->payload.handle, T_BUFFER);
      }
    }
    if (!server && e->event_kind == QORV_EVENT_RESULT_PUSH) {
      atomic_fetch_add(&g_results_received, 1);
    }
    /* An operation handle of kind 3 from a FRAME_SUBMIT is answered 75% of the time. Otherwise it
       joins the pool, where the random send-result, partial-result and drop calls can use it. */
    if (server && e->event_kind == QORV_EVENT_FRAME_SUBMIT && e->operation.kind == 3) {
      atomic_fetch_add(&g_submits_served, 1);
      if (chance(r, 75)) {
        uint8_t data[64 + 5];
        memset(data, 0, sizeof data);
        memcpy(data + 64, "HELLO", 5);
        /* seen() is passed kind 3 because that is the operation handle's kind, checked above. */
        if (seen(FN_SERVER_SEND_RESULT, qorv_server_send_result(e->operation, data, sizeof data),
                 3)) {
          atomic_fetch_add(&g_results_sent, 1);
        }
      } else {
        pool_add(e->operation, T_SERVER_OPERATION);
      }
    }
  }
}

static QorvFfiStatus await_batch(Rng* r, int fn, QorvHandle session) {
  /* Waits for records in a local array of 4. max_events is 0–4, so it may ask for none, or for as
     many as fit. The wait lasts 10–39 ms, so no worker is held for long. */
  QorvEventRecord events[4];
  QorvAwaitEventsRequest q;
  uint32_t count = 0, capacity = 4;
  QorvEventRecord* ptr = events;
  memset(&q, 0, sizeof q);
  q.session = session;
  q.max_events = below(r, 5);
  q.timeout_ms = 10 + below(r, 30);
  /* Each of the following is spoiled independently with a 5% chance: the reserved field, the array
     pointer, the capacity, and the count pointer. */
  if (chance(r, 5)) q.reserved = 1;
  if (chance(r, 5)) ptr = NULL;
  if (chance(r, 5)) capacity = 0;
  QorvFfiStatus s = fn == FN_SERVER_AWAIT_EVENTS
                        ? qorv_server_await_events(q, ptr, capacity, chance(r, 5) ? NULL : &count)
                        : qorv_client_await_events(q, ptr, capacity, chance(r, 5) ? NULL : &count);
  seen(fn, s, session.kind);
  /* Events are taken only when an array was given and the count fits it. count starts at 0, so a
     call that never wrote it, or had no count pointer, takes nothing. */
  if (ptr != NULL && count <= capacity) take_events(r, fn == FN_SERVER_AWAIT_EVENTS, events, count);
  return s;
}

/* ---------------------------------------------------------------------------------------------
 * One random call of each function.
 * ------------------------------------------------------------------------------------------- */

/* A byte string of random length, mostly short, sometimes null. */
static const uint8_t* random_bytes(Rng* r, uint8_t* buf, uint32_t cap, uint32_t* len) {
  *len = below(r, 3) == 0 ? below(r, cap + 1) : below(r, 100) < 50 ? cap : below(r, 8);
  /* One time in three the length is uniform over 0..cap; otherwise it is cap itself or 0–7, with
     equal odds. The clamp matters only for a cap below 8. */
  if (*len > cap) *len = cap;
  /* Bytes are zero 60% of the time, so short fields often hold small values. */
  for (uint32_t i = 0; i < *len; ++i) buf[i] = (uint8_t)(chance(r, 60) ? 0 : next_u64(r));
  /* The length stays set even when the pointer is null, so calls also see a null pointer with a
     nonzero length. */
  if (chance(r, 6)) return NULL;
  return buf;
}

/* Pools a returned buffer only when the call succeeded. */
static void keep_buffer(QorvFfiStatus s, QorvHandle h) {
  if (s.code == 0) pool_add(h, T_BUFFER);
}

/* Where an out pointer belongs: mostly the real one, now and then null. */
#define OUT(r, p) (chance((r), 6) ? NULL : (p))

static void endpoint_text(Rng* r, char* out, size_t size) {
  /* Picks one of four texts with equal odds: the served endpoint, the bare one, a port-0 QUIC
     text, or a tcp text whose port may go past 65535. */
  pthread_mutex_lock(&g_endpoint_mu);
  switch (below(r, 4)) {
    case 0:
      snprintf(out, size, "%s", g_server_endpoint);
      break;
    case 1:
      snprintf(out, size, "%s", g_bare_endpoint);
      break;
    case 2:
      snprintf(out, size, "quic://127.0.0.1:0");
      break;
    default:
      snprintf(out, size, "tcp://x:%u", below(r, 70000));
      break;
  }
  pthread_mutex_unlock(&g_endpoint_mu);
}

static QorvTransportEndpointRequest random_endpoint(Rng* r, char* text, size_t size, Tag config) {
  /* Builds a normal request and then spoils fields independently: a 5% chance each for a transport
     id below 6, a null endpoint pointer, a zero length and a random frame limit, and a 4% chance
     for each reserved field. */
  endpoint_text(r, text, size);
  QorvTransportEndpointRequest q =
      endpoint_request(text, arg_handle(r, config, 0), 20 + below(r, 60));
  if (chance(r, 5)) q.transport_id = below(r, 6);
  if (chance(r, 4)) q.reserved0 = 1;
  if (chance(r, 4)) q.reserved1 = 1;
  if (chance(r, 5)) q.endpoint_ptr = NULL;
  if (chance(r, 5)) q.endpoint_len = 0;
  if (chance(r, 5)) q.max_frame_len = next_u64(r);
  return q;
}

static void random_call(Rng* r, int fn) {
  /* Each case builds an argument set around a real one, makes the call, and passes the status to
     seen() with the kind of the handle it gave. The pool changes only on success: created handles
     are added, and released or consumed ones are retired. */
  uint8_t bytes[256], out_bytes[64];
  uint32_t len = 0;
  QorvHandle h, out_h;
  QorvBufferView view;
  QorvFfiStatus s;
  char text[160];
  /* Zeroed so that every case passes a defined handle even when it never sets h or out_h. */
  memset(&h, 0, sizeof h);
  memset(&out_h, 0, sizeof out_h);
  switch (fn) {
    case FN_BUFFER_ACQUIRE_COPY:
    case FN_OBJECT_METADATA_BUFFER_ACQUIRE_COPY: {
      const uint8_t* data = random_bytes(r, bytes, 64, &len);
      s = fn == FN_BUFFER_ACQUIRE_COPY
              ? qorv_buffer_acquire_copy(data, len, OUT(r, &out_h), OUT(r, &view))
              : qorv_object_metadata_buffer_acquire_copy(data, len, OUT(r, &out_h), OUT(r, &view));
      if (seen(fn, s, 0)) pool_add(out_h, T_BUFFER);
      break;
    }
    case FN_BUFFER_VIEW:
    case FN_OBJECT_METADATA_BUFFER_VIEW:
      h = arg_handle(r, T_BUFFER, 0);
      s = fn == FN_BUFFER_VIEW ? qorv_buffer_view(h, OUT(r, &view))
                               : qorv_object_metadata_buffer_view(h, OUT(r, &view));
      /* The view's bytes are not read: the buffer comes from the pool that every thread shares,
       * and another thread may release it at once, after which its bytes are gone (as documented;
       * a host reads a view only while it alone holds the buffer). */
      seen(fn, s, h.kind);
      break;
    case FN_BUFFER_RELEASE:
    case FN_OBJECT_METADATA_BUFFER_RELEASE:
      /* releasable is 1, so a kept buffer is never released here. */
      h = arg_handle(r, T_BUFFER, 1);
      s = fn == FN_BUFFER_RELEASE ? qorv_buffer_release(h) : qorv_object_metadata_buffer_release(h);
      if (seen(fn, s, h.kind)) pool_retire(h);
      break;
    case FN_TRANSPORT_RUNTIME_SHUTDOWN:
      /* Rare: everything the round built goes, and the calls still waiting give up. */
      if (below(r, 12) == 0) {
        seen(fn, qorv_transport_runtime_shutdown(), 0);
        pool_retire_all();
      }
      break;
    case FN_CLIENT_SECURITY_CONFIG_CREATE: {
      QorvClientSecurityConfigRequest q;
      memset(&q, 0, sizeof q);
      q.transport_id = chance(r, 80) ? 1 : below(r, 6);
      q.reserved = chance(r, 5);
      q.server_name_ptr = (const uint8_t*)(chance(r, 90) ? "localhost" : "\xff\xfe");
      q.server_name_len = chance(r, 90) ? 9 : 2;
      if (chance(r, 5)) q.server_name_ptr = NULL;
      if (chance(r, 5)) q.server_name_len = 0;
      q.trusted_root_ptr = chance(r, 90) ? g_pki.ca.data : NULL;
      q.trusted_root_len = chance(r, 90) ? g_pki.ca.len : 0;
      s = qorv_transport_client_security_config_create(q, OUT(r, &out_h));
      if (seen(fn, s, 0)) pool_add(out_h, T_CLIENT_CONFIG);
      break;
    }
    case FN_SERVER_SECURITY_CONFIG_CREATE: {
      QorvServerSecurityConfigRequest q;
      memset(&q, 0, sizeof q);
      q.transport_id = chance(r, 80) ? 1 : below(r, 6);
      q.reserved = chance(r, 5);
      q.certificate_ptr = chance(r, 92) ? g_pki.leaf.data : NULL;
      q.certificate_len = chance(r, 92) ? g_pki.leaf.len : 0;
      q.private_key_ptr = chance(r, 92) ? g_pki.key.data : NULL;
      q.private_key_len = chance(r, 92) ? g_pki.key.len : 0;
      s = qorv_transport_server_security_config_create(q, OUT(r, &out_h));
      if (seen(fn, s, 0)) pool_add(out_h, T_SERVER_CONFIG);
      break;
    }
    case FN_TRANSPORT_CONNECT: {
      QorvTransportEndpointRequest q = random_endpoint(r, text, sizeof text, T_CLIENT_CONFIG);
      s = qorv_transport_connect(q, OUT(r, &out_h));
      if (seen(fn, s, q.security_config.kind)) pool_add(out_h, T_TRANSPORT_CONNECTION);
      break;
    }
    case FN_TRANSPORT_LISTEN: {
      QorvTransportEndpointRequest q = random_endpoint(r, text, sizeof text, T_SERVER_CONFIG);
      s = qorv_transport_listen(q, OUT(r, &out_h));
      if (seen(fn, s, q.security_config.kind)) pool_add(out_h, T_TRANSPORT_LISTENER);
      break;
    }
    case FN_TRANSPORT_ACCEPT: {
      QorvTransportAcceptRequest q;
      memset(&q, 0, sizeof q);
      q.listener = arg_handle(r, T_TRANSPORT_LISTENER, 0);
      q.timeout_ms = 10 + below(r, 30);
      q.reserved = chance(r, 5);
      s = qorv_transport_accept(q, OUT(r, &out_h));
      if (seen(fn, s, q.listener.kind)) pool_add(out_h, T_TRANSPORT_CONNECTION);
      break;
    }
    case FN_TRANSPORT_CLOSE: {
      static const Tag tags[] = {T_TRANSPORT_CONNECTION, T_TRANSPORT_LISTENER, T_CLIENT_CONFIG,
                                 T_SERVER_CONFIG};
      /* Close may end any of four roles. releasable keeps out the round's kept bare listener. */
      h = arg_handle(r, tags[below(r, 4)], 1);
      if (seen(fn, qorv_transport_close(h), h.kind)) pool_retire(h);
      break;
    }
    case FN_TRANSPORT_LISTENER_ENDPOINT:
      h = arg_handle(r, T_TRANSPORT_LISTENER, 0);
      s = qorv_transport_listener_endpoint(h, OUT(r, &out_h), OUT(r, &view));
      /* Pools the endpoint text buffer returned on success. */
      if (seen(fn, s, h.kind)) keep_buffer(s, out_h);
      break;
    case FN_TRANSPORT_READ_BATCH: {
      QorvTransportReadBatchRequest q;
      QorvTransportReadBatchResult res;
      memset(&q, 0, sizeof q);
      q.connection = arg_handle(r, T_TRANSPORT_CONNECTION, 0);
      q.max_packets = below(r, 4);
      q.timeout_ms = 10 + below(r, 30);
      /* max_packets may be 0, and one time in ten max_bytes is any 64-bit value. */
      q.max_bytes = chance(r, 10) ? next_u64(r) : below(r, 4096);
      s = qorv_transport_read_batch(q, OUT(r, &res));
      if (seen(fn, s, q.connection.kind)) {
        /* The read returns a buffer handle, which is released at once. Kind 5 is passed because it
           is the only kind documented for buffer release. */
        seen(FN_BUFFER_RELEASE, qorv_buffer_release(res.buffer.handle), 5);
      }
      break;
    }
    case FN_TRANSPORT_WRITE_BATCH: {
      uint8_t frames[2][96];
      QorvBufferView views[3];
      QorvTransportWriteBatchRequest q;
      /* views[0] is always a well-formed frame. views[1] is a frame 70% of the time and otherwise
         a random length, possibly with null data. views[2] reuses frames[0] with a random shorter
         length. buffer_count 0–3 sets how many of these are sent. */
      views[0].data = frames[0];
      views[0].len = make_frame(frames[0], 1, 16, 7);
      views[1].data = chance(r, 80) ? frames[1] : NULL;
      views[1].len = chance(r, 70) ? make_frame(frames[1], 2, 8, 9) : below(r, 60);
      views[2].data = frames[0];
      views[2].len = below(r, 50);
      memset(&q, 0, sizeof q);
      q.connection = arg_handle(r, T_TRANSPORT_CONNECTION, 0);
      q.buffers = chance(r, 90) ? views : NULL;
      q.buffer_count = below(r, 4);
      q.reserved = chance(r, 5);
      seen(fn, qorv_transport_write_batch(q), q.connection.kind);
      break;
    }
    case FN_TRANSPORT_PROBE: {
      QorvTransportProbeRequest q;
      QorvTransportProbeResult res;
      QorvTransportEndpointRequest e = random_endpoint(r, text, sizeof text, T_CLIENT_CONFIG);
      memset(&q, 0, sizeof q);
      /* The probe request begins with the endpoint request's fields, so the spoiled endpoint is
         copied over the start of q before the probe's own fields are set. */
      memcpy(&q, &e, sizeof e);
      q.timeout_ms = 100 + below(r, 200);
      /* Samples are usually 1 or 2 and sometimes 0–39. The payload size is usually 64 and
         sometimes any 32-bit value. */
      q.samples = chance(r, 80) ? 1 + below(r, 2) : below(r, 40);
      q.payload_bytes = chance(r, 80) ? 64 : (uint32_t)next_u64(r);
      seen(fn, qorv_transport_probe(q, OUT(r, &res)), q.security_config.kind);
      break;
    }
    case FN_OBJECT_DESCRIPTOR_CREATE: {
      QorvRuntimeObjectDescriptor d;
      const uint8_t* meta = random_bytes(r, bytes, 32, &len);
      memset(&d, 0, sizeof d);
      d.runtime_object_kind = (uint16_t)below(r, 15);
      d.runtime_role = (uint8_t)below(r, 9);
      d.memory_location_hint = (uint16_t)below(r, 8);
      /* The stated metadata length is one more than the given length 15% of the time. */
      d.metadata_len = chance(r, 85) ? len : len + 1;
      s = qorv_object_descriptor_create(d, meta, len, OUT(r, &out_h));
      if (seen(fn, s, 0)) pool_add(out_h, T_OBJECT_DESCRIPTOR);
      break;
    }
    case FN_OBJECT_DESCRIPTOR_VIEW: {
      QorvRuntimeObjectDescriptor d;
      h = arg_handle(r, T_OBJECT_DESCRIPTOR, 0);
      seen(fn, qorv_object_descriptor_view(h, OUT(r, &d), OUT(r, &view)), h.kind);
      break;
    }
    case FN_OBJECT_DESCRIPTOR_METADATA_SNAPSHOT:
      h = arg_handle(r, T_OBJECT_DESCRIPTOR, 0);
      s = qorv_object_descriptor_metadata_snapshot(h, OUT(r, &out_h), OUT(r, &view));
      if (seen(fn, s, h.kind)) keep_buffer(s, out_h);
      break;
    case FN_OBJECT_DESCRIPTOR_RELEASE:
      h = arg_handle(r, T_OBJECT_DESCRIPTOR, 1);
      if (seen(fn, qorv_object_descriptor_release(h), h.kind)) pool_retire(h);
      break;
    case FN_CACHE_REFERENCE_DESCRIPTOR_CREATE: {
      QorvCacheReferenceDescriptor d;
      const uint8_t* meta = random_bytes(r, bytes, 32, &len);
      memset(&d, 0, sizeof d);
      d.cache_reuse_scope = (uint16_t)below(r, 8);
      d.cache_ref_flags = (uint32_t)next_u64(r);
      d.metadata_len = chance(r, 85) ? len : len + 1;
      s = qorv_cache_reference_descriptor_create(d, meta, len, OUT(r, &out_h));
      if (seen(fn, s, 0)) pool_add(out_h, T_CACHE_REFERENCE);
      break;
    }
    case FN_CACHE_REFERENCE_DESCRIPTOR_VIEW: {
      QorvCacheReferenceDescriptor d;
      h = arg_handle(r, T_CACHE_REFERENCE, 0);
      seen(fn, qorv_cache_reference_descriptor_view(h, OUT(r, &d), OUT(r, &view)), h.kind);
      break;
    }
    case FN_CACHE_REFERENCE_DESCRIPTOR_METADATA_SNAPSHOT:
      h = arg_handle(r, T_CACHE_REFERENCE, 0);
      s = qorv_cache_reference_descriptor_metadata_snapshot(h, OUT(r, &out_h), OUT(r, &view));
      if (seen(fn, s, h.kind)) keep_buffer(s, out_h);
      break;
    case FN_CACHE_REFERENCE_DESCRIPTOR_RELEASE:
      h = arg_handle(r, T_CACHE_REFERENCE, 1);
      if (seen(fn, qorv_cache_reference_descriptor_release(h), h.kind)) pool_retire(h);
      break;
    case FN_SCHEMA_DESCRIPTOR_PARSE: {
      QorvSchemaDescriptorHeader d;
      const uint8_t* data = random_bytes(r, bytes, 40, &len);
      seen(fn, qorv_schema_descriptor_parse(data, len, OUT(r, &d)), 0);
      break;
    }
    case FN_SCHEMA_DESCRIPTOR_WRITE: {
      QorvSchemaDescriptorHeader d;
      memset(&d, 0, sizeof d);
      d.schema_id = below(r, 3);
      d.schema_mode = (uint16_t)below(r, 4);
      d.schema_flags = (uint16_t)below(r, 0x14);
      d.reserved0 = (uint16_t)(chance(r, 10) ? 1 : 0);
      /* The length is usually 32 and otherwise 0–39. The cap to out_bytes never triggers at these
         sizes, but it keeps the stated room within the array. */
      uint32_t out_len = chance(r, 70) ? 32 : below(r, 40);
      if (out_len > sizeof out_bytes) out_len = sizeof out_bytes;
      seen(fn, qorv_schema_descriptor_write(d, chance(r, 8) ? NULL : out_bytes, out_len), 0);
      break;
    }
    case FN_TOKEN_DELTA_SCHEMA_DESCRIPTOR: {
      QorvSchemaDescriptorHeader d;
      seen(fn, qorv_token_delta_schema_descriptor(OUT(r, &d)), 0);
      break;
    }
    case FN_TYPED_PAYLOAD_DESCRIPTOR_PARSE: {
      QorvTypedPayloadDescriptor d;
      const uint8_t* data = random_bytes(r, bytes, 30, &len);
      seen(fn, qorv_typed_payload_descriptor_parse(data, len, OUT(r, &d)), 0);
      break;
    }
    case FN_TYPED_PAYLOAD_DESCRIPTOR_WRITE: {
      QorvTypedPayloadDescriptor d;
      memset(&d, 0, sizeof d);
      /* payload_kind is always a single bit, from 1 through 128. */
      d.payload_kind = (uint8_t)(1u << below(r, 8));
      d.payload_flags = (uint8_t)below(r, 0x14);
      d.reserved0 = (uint16_t)(chance(r, 10) ? 1 : 0);
      uint32_t out_len = chance(r, 70) ? 24 : below(r, 30);
      seen(fn, qorv_typed_payload_descriptor_write(d, chance(r, 8) ? NULL : out_bytes, out_len), 0);
      break;
    }
    case FN_SCHEMA_REGISTRY_CREATE:
      if (seen(fn, qorv_schema_registry_create(OUT(r, &out_h)), 0)) pool_add(out_h, T_REGISTRY);
      break;
    case FN_SCHEMA_REGISTRY_INSTALL: {
      QorvSchemaDescriptorHeader d;
      uint32_t outcome;
      memset(&d, 0, sizeof d);
      /* Ids 0x1001–0x1003 and versions 1–4 keep installs, lookups and invalidations landing on the
         same few entries, so they meet each other's results. */
      d.schema_id = 0x1001 + below(r, 3);
      d.schema_version = 1 + below(r, 4);
      d.schema_mode = (uint16_t)below(r, 4);
      d.reserved0 = (uint16_t)(chance(r, 8) ? 1 : 0);
      d.schema_hash = below(r, 3);
      h = arg_handle(r, T_REGISTRY, 0);
      seen(fn, qorv_schema_registry_install(h, d, OUT(r, &outcome)), h.kind);
      break;
    }
    case FN_SCHEMA_REGISTRY_LOOKUP: {
      QorvSchemaDescriptorHeader d;
      h = arg_handle(r, T_REGISTRY, 0);
      seen(fn, qorv_schema_registry_lookup(h, 0x1001 + below(r, 3), 1 + below(r, 4), OUT(r, &d)),
           h.kind);
      break;
    }
    case FN_SCHEMA_REGISTRY_INVALIDATE: {
      uint32_t outcome;
      h = arg_handle(r, T_REGISTRY, 0);
      seen(fn,
           qorv_schema_registry_invalidate(h, 0x1001 + below(r, 3), 1 + below(r, 4),
                                           OUT(r, &outcome)),
           h.kind);
      break;
    }
    case FN_SCHEMA_REGISTRY_VALIDATE_BINDING:
    case FN_TYPED_PAYLOAD_VALIDATE_BINDING: {
      QorvTypedPayloadDescriptor b;
      QorvSchemaDescriptorHeader schemas[2];
      memset(&b, 0, sizeof b);
      memset(schemas, 0, sizeof schemas);
      b.schema_mode = (uint16_t)below(r, 4);
      b.payload_kind = (uint8_t)(1u << below(r, 8));
      b.schema_id = 0x1001 + below(r, 2);
      b.schema_version = 3;
      b.reserved0 = (uint16_t)(chance(r, 8) ? 1 : 0);
      schemas[0].schema_id = 0x1001;
      schemas[0].schema_version = 3;
      schemas[0].schema_mode = (uint16_t)below(r, 4);
      /* The two schemas share id and version. With count 2 the list holds a duplicate whose hash
         may differ from the first; counts 0–2 and a null list are also tried. */
      schemas[1] = schemas[0];
      schemas[1].schema_hash = below(r, 2);
      schemas[1].reserved0 = (uint16_t)(chance(r, 8) ? 1 : 0);
      if (fn == FN_SCHEMA_REGISTRY_VALIDATE_BINDING) {
        h = arg_handle(r, T_REGISTRY, 0);
        seen(fn, qorv_schema_registry_validate_binding(h, b), h.kind);
      } else {
        seen(fn, qorv_typed_payload_validate_binding(chance(r, 8) ? NULL : schemas, below(r, 3), b),
             0);
      }
      break;
    }
    case FN_SCHEMA_REGISTRY_RELEASE:
      h = arg_handle(r, T_REGISTRY, 1);
      if (seen(fn, qorv_schema_registry_release(h), h.kind)) pool_retire(h);
      break;
    case FN_CLIENT_CONNECT: {
      QorvClientConnectRequest q;
      memset(&q, 0, sizeof q);
      q.id = chance(r, 10) ? 0 : new_key();
      q.generation = chance(r, 5) ? 0 : 1;
      q.reserved = chance(r, 5);
      q.transport = arg_handle(r, T_TRANSPORT_CONNECTION, 1);
      s = qorv_client_connect(q, OUT(r, &out_h));
      /* On success the transport is consumed: it leaves the pool, and the new connection is filed
         as bare. */
      if (seen(fn, s, q.transport.kind)) {
        pool_retire(q.transport);
        pool_add(out_h, T_BARE_CONNECTION); /* its peer may be no server: no opens on it */
      }
      break;
    }
    case FN_CLIENT_OPEN_SESSION:
    case FN_SESSION_OPEN: {
      QorvSessionOpenRequest q = open_request(open_connection_arg(r), new_key());
      if (chance(r, 5)) q.session_priority_class = 3;
      if (chance(r, 5)) q.requested_in_flight_limit = 0;
      if (chance(r, 5)) q.resume_token_capacity = 16;
      if (chance(r, 5)) q.cache_object_kind_count = 2; /* kinds pointer still null */
      /* One open in ten sets both the kinds pointer and the count. The count alone is spoiled 5%
         of the time. */
      if (chance(r, 10)) {
        q.cache_object_kinds = kCacheKinds;
        q.cache_object_kind_count = 2;
      }
      s = fn == FN_SESSION_OPEN ? qorv_session_open(q, OUT(r, &out_h))
                                : qorv_client_open_session(q, OUT(r, &out_h));
      if (seen(fn, s, q.connection.kind)) pool_add(out_h, T_CLIENT_SESSION);
      break;
    }
    case FN_CLIENT_RESUME_SESSION: {
      QorvSessionResumeRequest q;
      QorvSessionRecoveryOutcome outcome;
      QorvHandle ticket;
      QorvBufferView tv;
      int have_ticket = 0;
      memset(&q, 0, sizeof q);
      memset(&tv, 0, sizeof tv);
      q.open = open_request(open_connection_arg(r), new_key());
      /* 60% of resumes borrow a real ticket from a live client session. q.ticket points into that
         ticket buffer, which this thread alone holds until the resume has read it. One time in ten
         the length is cut by one. */
      if (chance(r, 60) && pool_pick(r, T_CLIENT_SESSION, 0, &h) &&
          qorv_client_session_recovery_ticket(h, &ticket, &tv).code == 0) {
        q.ticket = tv.data;
        q.ticket_len = tv.len;
        if (chance(r, 10) && q.ticket_len > 0) --q.ticket_len;
        have_ticket = 1;
      } else {
        q.ticket = random_bytes(r, bytes, 64, &len);
        q.ticket_len = len;
      }
      s = qorv_client_resume_session(q, OUT(r, &out_h), OUT(r, &outcome));
      /* The ticket's bytes are read by the call above, so its buffer is shared (and so may be
       * released by another thread) only after it. */
      if (have_ticket) pool_add(ticket, T_BUFFER);
      if (seen(fn, s, q.open.connection.kind)) pool_add(out_h, T_CLIENT_SESSION);
      break;
    }
    case FN_CLIENT_SESSION_RECOVERY_TICKET:
      h = arg_handle(r, T_CLIENT_SESSION, 0);
      s = qorv_client_session_recovery_ticket(h, OUT(r, &out_h), OUT(r, &view));
      if (seen(fn, s, h.kind)) keep_buffer(s, out_h);
      break;
    case FN_CLIENT_SUBMIT:
    case FN_SUBMIT: {
      QorvSubmitRequest q;
      uint8_t frame[72 + 16];
      memset(&q, 0, sizeof q);
      memset(frame, 0, sizeof frame);
      q.session = arg_handle(r, T_CLIENT_SESSION, 0);
      /* Operation ids are fresh, except in 5% of submits, which reuse ids 0–2. */
      q.operation_id = chance(r, 5) ? below(r, 3) : atomic_fetch_add(&g_next_operation, 1);
      q.frame_id = chance(r, 5) ? 0 : atomic_fetch_add(&g_next_frame, 1);
      q.flags = chance(r, 5) ? 0x40 : 0;
      q.trace_id = next_u64(r);
      /* The 8 bytes at offset 40 of the frame hold the operation id, except in 5% of submits,
         which put one more there. A frame_len of 71 is one byte short of the 72 bytes before the
         payload. */
      put_u64(frame + 40, chance(r, 5) ? q.operation_id + 1 : q.operation_id);
      memcpy(frame + 72, "hello", 5);
      q.frame = chance(r, 5) ? NULL : frame;
      q.frame_len = chance(r, 5) ? 71 : 72 + 5;
      s = fn == FN_SUBMIT ? qorv_submit(q, OUT(r, &out_h)) : qorv_client_submit(q, OUT(r, &out_h));
      if (seen(fn, s, q.session.kind)) pool_add(out_h, T_CLIENT_OPERATION);
      break;
    }
    case FN_CLIENT_CANCEL:
      h = arg_handle(r, T_CLIENT_SESSION, 0);
      seen(fn, qorv_client_cancel(h, chance(r, 10) ? 0 : 1 + below(r, 64)), h.kind);
      break;
    case FN_CLIENT_CLOSE:
    case FN_SESSION_CLOSE:
      /* A live close waits for the server host to answer it, which the random calls may never
       * do: only the round's end closes live sessions (close_pairs). */
      h = arg_handle(r, T_CLIENT_SESSION, 1);
      /* A kind-2 handle gets the top bit of its generation flipped, so it no longer equals any
         live session handle. */
      if (h.kind == 2) h.generation ^= 0x80000000u;
      s = fn == FN_CLIENT_CLOSE ? qorv_client_close(h) : qorv_session_close(h);
      if (seen(fn, s, h.kind)) pool_retire(h);
      break;
    case FN_CLIENT_CLOSE_CONNECTION:
    case FN_CONNECTION_CLOSE:
      /* Only bare and server connections are chosen. releasable keeps out the round's kept server
         connection. */
      h = arg_handle(r, chance(r, 50) ? T_BARE_CONNECTION : T_SERVER_CONNECTION, 1);
      s = fn == FN_CLIENT_CLOSE_CONNECTION ? qorv_client_close_connection(h)
                                           : qorv_connection_close(h);
      if (seen(fn, s, h.kind)) pool_retire(h);
      break;
    case FN_SESSION_ID: {
      uint32_t id;
      h = arg_handle(r, chance(r, 50) ? T_CLIENT_SESSION : T_SERVER_SESSION, 0);
      seen(fn, qorv_session_id(h, OUT(r, &id)), h.kind);
      break;
    }
    case FN_SESSION_RECOVERY_REQUEST_VALIDATE: {
      const uint8_t* data = random_bytes(r, bytes, 56, &len);
      seen(fn, qorv_session_recovery_request_validate(data, len), 0);
      break;
    }
    case FN_SESSION_RECOVERY_ACK_VALIDATE: {
      QorvSessionRecoveryOutcome outcome;
      uint32_t ack_len = 0;
      const uint8_t* request = random_bytes(r, bytes, 48, &len);
      const uint8_t* ack = random_bytes(r, bytes + 64, 64, &ack_len);
      seen(fn, qorv_session_recovery_ack_validate(request, len, ack, ack_len, OUT(r, &outcome)), 0);
      break;
    }
    case FN_CLIENT_AWAIT_EVENTS:
      await_batch(r, fn, arg_handle(r, T_CLIENT_SESSION, 0));
      break;
    case FN_SERVER_AWAIT_EVENTS:
      await_batch(r, fn, arg_handle(r, T_SERVER_SESSION, 0));
      break;
    case FN_CLIENT_AWAIT_EVENT: {
      /* It waits 30 s for an event of a live session; the random calls give it only handles that
       * fail at once, and null. */
      QorvAwaitEventResult res;
      h = arg_handle(r, T_CLIENT_SESSION, 1);
      /* Flipping bit 62 of a kind-2 id means the handle no longer equals any live session, so the
         30 s wait is never started on one. */
      if (h.kind == 2) h.id ^= 1ull << 62;
      s = qorv_client_await_event(h, OUT(r, &res));
      /* Only a successful call's event is taken, and only when has_event is set. */
      if (seen(fn, s, h.kind)) take_events(r, 0, &res.event, res.has_event ? 1 : 0);
      break;
    }
    case FN_SERVER_BIND: {
      QorvServerBindRequest q = bind_request(arg_handle(r, T_TRANSPORT_LISTENER, 1), new_key());
      if (chance(r, 5)) q.profiles = NULL;
      if (chance(r, 5)) q.profile_count = 0;
      if (chance(r, 5)) q.cache_object_kind_count = 1;
      if (chance(r, 5)) q.open_ack_value_16 = 9;
      if (chance(r, 5)) q.max_in_flight = 0;
      /* One bind in five names a registry drawn like any other handle argument. */
      if (chance(r, 20)) q.schema_registry = arg_handle(r, T_REGISTRY, 0);
      if (chance(r, 5)) {
        q.id = 0;
      } else if (chance(r, 5)) {
        /* If no server connection is live, out_h keeps its zeroed id, and the bind passes id 0. */
        pool_pick(r, T_SERVER_CONNECTION, 0, &out_h);
        q.id = out_h.id; /* a key that may be in use */
      }
      s = qorv_server_bind(q, OUT(r, &out_h));
      /* Binding consumes the listener, so it is retired and the new server connection is pooled. */
      if (seen(fn, s, q.listener.kind)) {
        pool_retire(q.listener);
        pool_add(out_h, T_SERVER_CONNECTION);
      }
      break;
    }
    case FN_SERVER_ACCEPT: {
      QorvServerAcceptRequest q = accept_request(arg_handle(r, T_SERVER_CONNECTION, 0), new_key());
      q.timeout_ms = 10 + below(r, 30);
      if (chance(r, 5)) q.new_id = 0;
      s = qorv_server_accept(q, OUT(r, &out_h));
      if (seen(fn, s, q.handle.kind)) pool_add(out_h, T_SERVER_SESSION);
      break;
    }
    case FN_SERVER_SEND_RESULT: {
      uint8_t data[64 + 4];
      memset(data, 0, sizeof data);
      h = arg_handle(r, T_SERVER_OPERATION, 0);
      s = qorv_server_send_result(h, chance(r, 5) ? NULL : data,
                                  chance(r, 10) ? 63 : (uint32_t)sizeof data);
      seen(fn, s, h.kind);
      break;
    }
    case FN_SERVER_SEND_PARTIAL_RESULT: {
      QorvPartialResultRequest q;
      QorvAwaitEventResult res;
      memset(&q, 0, sizeof q);
      q.operation = arg_handle(r, T_SERVER_OPERATION, 0);
      /* Half the time the first 8 metadata bytes match the operation's id, and otherwise hold 0–4,
         so both matching and mismatching ids reach the call. */
      put_u64(q.metadata, chance(r, 50) ? q.operation.id : below(r, 5));
      put_u32(q.metadata + 32, 3);
      q.body = chance(r, 90) ? (const uint8_t*)"abc" : NULL;
      q.body_len = chance(r, 90) ? 3 : below(r, 5);
      seen(fn, qorv_server_send_partial_result(q, OUT(r, &res)), q.operation.kind);
      break;
    }
    case FN_SERVER_DROP_STALE_RESULT: {
      QorvDropStaleResultRequest q;
      QorvAwaitEventResult res;
      memset(&q, 0, sizeof q);
      q.operation = arg_handle(r, T_SERVER_OPERATION, 0);
      q.operation_id = chance(r, 50) ? q.operation.id : below(r, 5);
      q.drop_reason_code = (uint16_t)below(r, 3);
      q.runtime_role = (int8_t)below(r, 10);
      q.drop_flags = (uint8_t)below(r, 5);
      q.diagnostics = chance(r, 90) ? (const uint8_t*)"why" : NULL;
      /* The two length fields are separate, and one time in ten the second is 2, so they then
         disagree. */
      q.diagnostics_len = 3;
      q.diagnostic_len = chance(r, 90) ? 3 : 2;
      seen(fn, qorv_server_drop_stale_result(q, OUT(r, &res)), q.operation.kind);
      break;
    }
    case FN_SERVER_CLOSE:
      h = arg_handle(r, T_SERVER_SESSION, 1);
      if (seen(fn, qorv_server_close(h), h.kind)) pool_retire(h);
      break;
    case FN_SERVER_ACCEPT_BEGIN: {
      QorvServerAcceptRequest q = accept_request(arg_handle(r, T_SERVER_CONNECTION, 0), new_key());
      if (chance(r, 5)) q.timeout_ms = 5;
      if (chance(r, 5)) q.new_generation = 0;
      s = qorv_server_accept_begin(q, OUT(r, &out_h));
      if (seen(fn, s, q.handle.kind)) pool_add(out_h, T_ACCEPT);
      break;
    }
    case FN_SERVER_ACCEPT_WAIT: {
      QorvServerAcceptWaitRequest q;
      memset(&q, 0, sizeof q);
      q.handle = arg_handle(r, T_ACCEPT, 0);
      q.timeout_ms = 10 + below(r, 30);
      q.reserved = chance(r, 5);
      seen(fn, qorv_server_accept_wait(q), q.handle.kind);
      break;
    }
    case FN_SERVER_ACCEPT_CLAIM: {
      QorvServerAcceptClaimResult res;
      QorvServerAcceptRequest q = accept_request(arg_handle(r, T_ACCEPT, 0), new_key());
      if (chance(r, 5)) q.timeout_ms = 5;
      s = qorv_server_accept_claim(q, OUT(r, &res));
      if (seen(fn, s, q.handle.kind)) pool_add(res.session, T_SERVER_SESSION);
      break;
    }
    case FN_SERVER_ACCEPT_RELEASE:
      h = arg_handle(r, T_ACCEPT, 1);
      if (seen(fn, qorv_server_accept_release(h), h.kind)) pool_retire(h);
      break;
    case FN_SERVER_POLICY_COMPLETE: {
      QorvServerPolicyCompleteRequest q;
      memset(&q, 0, sizeof q);
      /* Half the completions name the latest real request, which policy_begin has completed
         itself, so these usually repeat a completion. The rest use ids 0–3. */
      q.request_id = chance(r, 50) ? atomic_load(&g_last_policy_request) : below(r, 4);
      q.accept = (uint8_t)below(r, 3);
      q.reject_code = chance(r, 50) ? 0 : 0x10003;
      q.reserved[0] = (uint8_t)(chance(r, 5) ? 1 : 0);
      q.reason = chance(r, 90) ? (const uint8_t*)"no" : NULL;
      q.reason_len = below(r, 3);
      seen(fn, qorv_server_policy_complete(q), 0);
      break;
    }
    case FN_RUNTIME_FRAME_SEND: {
      static const uint32_t types[] = {48, 49, 24, 64, 11, 16, 256, 255, 50, 60};
      static const Tag tags[] = {T_CLIENT_SESSION, T_SERVER_SESSION, T_SERVER_OPERATION,
                                 T_CLIENT_OPERATION};
      QorvRuntimeFrameSendRequest q;
      memset(&q, 0, sizeof q);
      /* Ten message types are mixed with four handle roles, so most pairings are ones the library
         does not expect. */
      q.handle = arg_handle(r, tags[below(r, 4)], 0);
      q.message_type = types[below(r, 10)];
      q.frame_id = 1 + below(r, 100);
      q.payload = random_bytes(r, bytes, 64, &len);
      q.payload_len = len;
      /* Half the time the payload's first 8 bytes carry a small value, 1–8. */
      if (q.payload != NULL && len >= 8 && chance(r, 50)) put_u64(bytes, 1 + below(r, 8));
      seen(fn, qorv_runtime_frame_send(q), q.handle.kind);
      break;
    }
    case FN_CURRENT_PROTOCOL_VERSION:
      /* These two calls return values rather than statuses. They are counted here and checked
         against fixed values instead of going through seen(). */
      atomic_fetch_add(&g_calls, 1);
      if (qorv_current_protocol_version().version != 1) {
        fprintf(stderr, "qorv_current_protocol_version: not 1\n");
        atomic_fetch_add(&g_bad_statuses, 1);
      }
      break;
    case FN_RUNTIME_CAPABILITIES: {
      QorvRuntimeCapabilities c = qorv_runtime_capabilities();
      atomic_fetch_add(&g_calls, 1);
      if (c.capability_value_0 != 4 || c.capability_value_18 != 26 ||
          c.capability_value_28 != 0x001E3FFFu) {
        fprintf(stderr, "qorv_runtime_capabilities: not the constant record\n");
        atomic_fetch_add(&g_bad_statuses, 1);
      }
      break;
    }
    case FN_DISPATCH_EVENT: {
      QorvEventRecord e;
      QorvEventCallback cb;
      memset(&e, 0, sizeof e);
      cb.user_data = NULL;
      cb.function = NULL;
      /* The callback has no function, and one time in five the event pointer is null. */
      seen(fn, qorv_dispatch_event(cb, chance(r, 20) ? NULL : &e), 0);
      break;
    }
    case FN_POLL_EMPTY: {
      QorvAwaitEventResult res;
      seen(fn, qorv_poll_empty(OUT(r, &res)), 0);
      break;
    }
    case FN_MIGRATION_RECOVERY_VALIDATE: {
      uint32_t ack_len = 0;
      const uint8_t* m = random_bytes(r, bytes, 24, &len);
      const uint8_t* a = random_bytes(r, bytes + 32, 24, &ack_len);
      seen(fn, qorv_migration_recovery_validate(m, len, a, ack_len), 0);
      break;
    }
    case FN_MIGRATION_SHOULD_REPLAY_FRAME: {
      uint8_t replay;
      const uint8_t* a = random_bytes(r, bytes, 24, &len);
      seen(fn, qorv_migration_should_replay_frame(a, len, next_u64(r), OUT(r, &replay)), 0);
      break;
    }
    case FN_CACHE_QUERY:
    case FN_CACHE_TOUCH:
    case FN_CACHE_PREFETCH: {
      static const Tag owners[] = {T_CLIENT_CONNECTION, T_CLIENT_SESSION, T_SERVER_SESSION,
                                   T_CLIENT_OPERATION, T_SERVER_OPERATION};
      QorvCacheQueryRequest q;
      QorvCacheEntryRecord rec[3];
      QorvCacheItem items[3];
      memset(&q, 0, sizeof q);
      memset(items, 0, sizeof items);
      /* One time in ten the owner is garbage, and otherwise it is drawn from five owner roles.
         After either pick, 5% of owners are zeroed. */
      q.owner = chance(r, 10) ? garbage_handle(r) : arg_handle(r, owners[below(r, 5)], 0);
      if (chance(r, 5)) memset(&q.owner, 0, sizeof q.owner);
      q.item.item_value = below(r, 3);
      q.item.cache_object_kind = below(r, 11);
      q.version = below(r, 3);
      q.now_ms = 1000000 + below(r, 100000);
      q.ttl_ms = chance(r, 20) ? 0 : 30000 + below(r, 100);
      for (int i = 0; i < 3; ++i) items[i] = q.item;
      items[1].cache_object_kind = 1 + below(r, 9);
      if (fn == FN_CACHE_PREFETCH) {
        s = qorv_cache_prefetch(q.owner, chance(r, 8) ? NULL : items, below(r, 4), q.now_ms,
                                q.ttl_ms, chance(r, 8) ? NULL : rec);
      } else {
        s = fn == FN_CACHE_QUERY ? qorv_cache_query(q, OUT(r, rec))
                                 : qorv_cache_touch(q, OUT(r, rec));
        /* On success, query and touch pool their first record's handle as a cache entry; prefetch
           results are not kept. */
        if (s.code == 0) pool_add(rec[0].handle, T_CACHE_ENTRY);
      }
      /* seen() runs after the pool update and is passed the owner's kind, since the cache calls
         allow the passed kind. */
      seen(fn, s, q.owner.kind);
      break;
    }
    case FN_CACHE_RELEASE: {
      QorvCacheEntryRecord rec;
      h = arg_handle(r, T_CACHE_ENTRY, 1);
      if (seen(fn, qorv_cache_release(h, OUT(r, &rec)), h.kind)) pool_retire(h);
      break;
    }
    default:
      break;
  }
}

/* ---------------------------------------------------------------------------------------------
 * Threads, rounds, the watchdog.
 * ------------------------------------------------------------------------------------------- */

typedef struct {
  /* Per-worker parameters. The array lives on main's stack and is joined before the round ends. */
  int index;
  int round;
  pthread_t thread;
} Worker;

/* The real work a worker does between its random calls: submits on a client session and the
 * server's event waits that answer them, and the client's waits that take the results. */
static void real_work(Rng* r) {
  /* Picks one of three tasks with equal odds. The waits use live sessions from the shared pool, so
     submits made by one worker can be served and answered by others. */
  QorvHandle h;
  switch (below(r, 3)) {
    case 0:
      random_call(r, chance(r, 50) ? FN_CLIENT_SUBMIT : FN_SUBMIT);
      break;
    case 1:
      if (pool_pick(r, T_SERVER_SESSION, 0, &h)) await_batch(r, FN_SERVER_AWAIT_EVENTS, h);
      break;
    default:
      if (pool_pick(r, T_CLIENT_SESSION, 0, &h)) await_batch(r, FN_CLIENT_AWAIT_EVENTS, h);
      break;
  }
}

static void* worker_main(void* arg) {
  Worker* w = (Worker*)arg;
  Rng r;
  /* Seed, round and index are mixed with fixed multipliers so that each worker in each round gets
     its own stream. Setting the low bit keeps the state nonzero. */
  r.s = (g_seed ^ ((uint64_t)(w->round + 1) * UINT64_C(0x9E3779B97F4A7C15)) ^
         ((uint64_t)(w->index + 1) * UINT64_C(0xBF58476D1CE4E5B9))) |
        1;
  for (int i = 0; i < kCallsPerThread; ++i) {
    /* 35% of calls are real work, and 65% are random calls spread evenly over all FN_COUNT
       functions. */
    if (chance(&r, 35)) {
      real_work(&r);
    } else {
      random_call(&r, (int)below(&r, FN_COUNT));
    }
  }
  return NULL;
}

static atomic_int g_done;
static int g_watchdog_seconds;

static void* watchdog_main(void* arg) {
  (void)arg;
  /* Checks g_done every 100 ms, so the watchdog waits g_watchdog_seconds in all, which is 140 s
     for the default 4 rounds. */
  for (int i = 0; i < g_watchdog_seconds * 10; ++i) {
    if (atomic_load(&g_done)) return NULL;
    struct timespec ts = {0, 100 * 1000 * 1000};
    nanosleep(&ts, NULL);
  }
  fprintf(stderr, "api_abuse: no end after %d s (seed %llu): a call hangs\n", g_watchdog_seconds,
          (unsigned long long)g_seed);
  /* abort() ends the process at once, so a hanging call fails the run instead of stalling it. */
  abort();
}

static uint64_t number_from(const char* arg, const char* env, uint64_t fallback) {
  /* A command-line argument wins over the environment. strtoull with base 0 takes decimal, hex
     with 0x, or octal with a leading 0; text that is not a number gives 0. */
  const char* text = arg != NULL ? arg : getenv(env);
  if (text == NULL || *text == '\0') return fallback;
  return strtoull(text, NULL, 0);
}

int main(int argc, char** argv) {
  pthread_t watchdog;
  g_pki = load_pki(argc, argv);
  g_seed = number_from(argc > 2 ? argv[2] : NULL, "QORV_ABUSE_SEED", 0x51A7E5EEDull);
  int rounds = (int)number_from(argc > 3 ? argv[3] : NULL, "QORV_ABUSE_ROUNDS", kDefaultRounds);
  /* 60 s plus 20 s per round. */
  g_watchdog_seconds = 60 + 20 * rounds;
  printf("api_abuse: seed %llu, %d rounds of %d threads x %d calls\n", (unsigned long long)g_seed,
         rounds, kThreads, kCallsPerThread);
  fflush(stdout);
  pthread_create(&watchdog, NULL, watchdog_main, NULL);

  for (int round = 0; round < rounds; ++round) {
    Worker workers[kThreads];
    /* Each round builds a new world, because the previous round's shutdown made every handle
       stale. */
    setup_world();
    for (int i = 0; i < kThreads; ++i) {
      workers[i].index = i;
      workers[i].round = round;
      pthread_create(&workers[i].thread, NULL, worker_main, &workers[i]);
    }
    for (int i = 0; i < kThreads; ++i) pthread_join(workers[i].thread, NULL);
    /* A final shutdown after all workers have joined ends whatever the round left running, and
       pool_retire_all then marks all of it stale. */
    seen(FN_TRANSPORT_RUNTIME_SHUTDOWN, qorv_transport_runtime_shutdown(), 0);
    pool_retire_all();
    /* The counters are never reset, so each line shows totals since the start of the run. */
    printf(
        "round %d: %ld calls, %ld succeeded; %d policy requests, %d submits served, %d results "
        "sent, %d received\n",
        round, atomic_load(&g_calls), atomic_load(&g_ok_calls), atomic_load(&g_policy_calls),
        atomic_load(&g_submits_served), atomic_load(&g_results_sent),
        atomic_load(&g_results_received));
    fflush(stdout);
  }

  atomic_store(&g_done, 1);
  pthread_join(watchdog, NULL);
  free_pki(&g_pki);
  /* Undocumented statuses become check failures, so check_result reports a failure if any was
     seen. */
  check_failures += atomic_load(&g_bad_statuses);
  return check_result("api_abuse");
}
