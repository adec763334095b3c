// The rules a runtime frame's record must meet beyond its own parser, shared by both roles and
// both directions: what a decoder checks on a frame it received is what a sender checks before it
// writes one.
//
// `check_record_rules` runs a record's rules in their fixed order (the first failure decides);
// records without such rules pass. `declared_body_len` is the body length a record declares.
// Pure functions; any thread.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>

#include "core/control.hpp"
#include "core/error.hpp"
#include "core/expected.hpp"
#include "core/header.hpp"
#include "core/object_cache.hpp"
#include "core/submit.hpp"

namespace qorv {

using RuleCheck = expected<void, QorvError>;

// A runtime role byte is read as a signed 8-bit value: only 8 to 127 are refused.
RuleCheck check_runtime_role(std::uint8_t role);

RuleCheck check_record_rules(MessageType type, const ControlRequestMetadata& record);
RuleCheck check_record_rules(MessageType type, const SchedulingMetadata& record);
RuleCheck check_record_rules(MessageType type, const ProgressMetadata& record);
RuleCheck check_record_rules(MessageType type, const PartialResultMetadata& record);
RuleCheck check_record_rules(MessageType type, const PressureMetadata& record);
RuleCheck check_record_rules(MessageType type, const TraceContextMetadata& record);
RuleCheck check_record_rules(MessageType type, const ResultDropReasonMetadata& record);
template <class Record>
RuleCheck check_record_rules(MessageType, const Record&) {
  return {};
}

// The scope rules of a FLOW_UPDATE a session with id `session_id` sends (connection scope goes
// out with header session id 0, the others with the session's).
RuleCheck check_flow_update_scope(const FlowUpdateMetadata& record, std::uint32_t session_id);

// The body length a record declares for its frame (0 for records that declare none).
template <class Record>
constexpr std::uint64_t declared_body_len(const Record& record) noexcept {
  if constexpr (requires { record.payload_len; }) {
    // Object deltas: metadata part then payload part, the sum capped at the largest frame body.
    return std::min<std::uint64_t>(std::uint64_t{record.metadata_len} + record.payload_len,
                                   std::numeric_limits<std::uint32_t>::max());
  } else if constexpr (requires { record.diagnostic_len; }) {
    return record.diagnostic_len;
  } else if constexpr (requires { record.body_len; }) {
    return record.body_len;
  } else if constexpr (requires { record.metadata_len; }) {
    return record.metadata_len;
  } else {
    return 0;  // the record declares no body
  }
}

}  // namespace qorv
