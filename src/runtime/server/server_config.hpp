// The server's settings (`QorvServerConfig`) and its admission policy interface
// (`QorvServerPolicy`, with the admit-everything default `AllowAllServerPolicy`).
//
// The server keeps one copy of the settings and gives every connection task its own copy when the
// connection is accepted. Nothing is validated when the settings are made: bad values fail the
// hellos or admissions that meet them.
//
// Threading: the settings are a plain value. A policy object is shared by every connection task of
// the server and must be usable from several tasks at once; its `evaluate` returns a coroutine the
// connection task awaits with no time limit. A connection task abandoned during the wait simply
// drops that coroutine.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/handshake.hpp"
#include "core/object_cache.hpp"
#include "core/schema.hpp"
#include "runtime/transport.hpp"

namespace qorv::runtime {

struct QorvServerPolicyDecision {
  bool allow = false;
  std::uint32_t code = 0;             // the session error code of a denial
  std::optional<std::string> reason;  // the reject text of a denial

  friend bool operator==(const QorvServerPolicyDecision&,
                         const QorvServerPolicyDecision&) = default;
};

class QorvServerPolicy {
 public:
  virtual ~QorvServerPolicy() = default;
  // Decides one SESSION_OPEN that passed the protocol checks.
  virtual Task<QorvServerPolicyDecision> evaluate(const SessionOpenMetadata& open) = 0;
};

class AllowAllServerPolicy final : public QorvServerPolicy {
 public:
  Task<QorvServerPolicyDecision> evaluate(const SessionOpenMetadata&) override {
    co_return QorvServerPolicyDecision{true, 0, std::nullopt};
  }
};

// A refused SESSION_OPEN: the session error code and the text sent with it.
struct SessionOpenReject {
  std::uint32_t code = 0;
  std::string text;
};

struct QorvServerConfig {
  std::vector<std::uint16_t> profiles{2};
  std::vector<CacheObjectKind> cache_object_kinds;
  std::shared_ptr<QorvServerPolicy> policy = std::make_shared<AllowAllServerPolicy>();
  std::uint64_t server_hello_value_40 = 0;
  std::uint32_t server_hello_value_44 = 0;
  SchemaRegistry schema_registry = SchemaRegistry::standard();
  std::uint32_t resume_token_len = 24;
  std::uint32_t open_ack_value_20 = 30000;
  std::uint32_t resume_window_ms = 120000;
  // Live sessions one connection may hold (reservations included); an open beyond is refused.
  std::uint32_t max_sessions_per_connection = 4096;
  // Live sessions (reservations included) across the server's connections; a new open beyond is
  // refused (a resume takes its own record back and is not counted).
  std::uint32_t max_sessions = 65536;
  // Ended sessions kept for resumption across the server, apart from the live ones: past this the
  // oldest is dropped (its token stops resuming, as at expiry), so they never refuse a live open.
  std::uint32_t max_resumable_sessions = 65536;
  // Of those, the most that sessions admitted from one source address keep: past it that
  // address's own oldest goes first, so one peer cannot flush other clients' records.
  std::uint32_t max_resumable_sessions_per_address = 4096;
  // Admitted sessions waiting for an accept; while this many wait, connection tasks stop reading
  // their control channels (at least 1).
  std::uint32_t max_queued_sessions = 1024;
  std::uint16_t max_in_flight = 4;
  std::uint16_t open_ack_value_16 = 2;
  // Runs of ended operation and frame ids one session remembers (so that late frames for them
  // are still told apart from new work). Ids that rise at a steady pace cost one run however many
  // operations end, and outcomes other than Completed a run where they differ; past this bound the
  // session forgets its oldest history, the lowest operation ids first, and a frame naming a
  // forgotten id is treated as naming one never seen. No FRAME_SUBMIT is refused for it. At most
  // about 130 bytes a run (at least 11 runs are kept).
  std::uint32_t max_ended_operation_ranges = 4096;
  // Runs of session ids one connection remembers having granted (an id admitted on a connection
  // is not granted there again). Ids that rise at a steady pace (the server's own picks, or a
  // client counting up by any step) cost one run however many sessions the connection opens; past
  // this bound the lowest runs are forgotten: a client asking for a forgotten id again is answered
  // as for an id never granted on the connection (no open is refused for the record's sake), and
  // the server picks no id at or below the highest forgotten one. At most about 80 bytes a run (at
  // least 3 runs are kept).
  std::uint32_t max_connection_session_ranges = 4096;
  // A connection whose hello is not done this long after its connection task started is closed,
  // whatever it sent meanwhile (keep-alive would otherwise keep a silent peer up for good). 0:
  // no deadline.
  std::uint32_t hello_deadline_ms = 10000;

  // Exactly the defaults above.
  static QorvServerConfig defaults() { return QorvServerConfig{}; }

  // The protocol checks of an open, in order: the profile (listed and at most 2), the schema
  // (installed), the in-flight limit (at most `max_in_flight`). The first that fails, or none.
  std::optional<SessionOpenReject> validate_client_open(const SessionOpenMetadata& open) const;
};

}  // namespace qorv::runtime
