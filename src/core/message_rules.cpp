/*
 * Each check reads one record's fields in a fixed order and returns the first violation as an
 * unexpected `QorvError`, or an empty success when every rule holds. Rules broken by a mix of
 * fields become protocol-combination errors through the local helper. Out-of-range enum bytes
 * become unknown-enum errors.
 */
#include "core/message_rules.hpp"

namespace qorv {
namespace {

RuleCheck combination(std::string_view text) {
  return unexpected(QorvError::invalid_protocol_combination(text));
}

}  // namespace

RuleCheck check_runtime_role(std::uint8_t role) {
  // The byte is reinterpreted as signed: 7 passes, 8 is refused, and 200 reads as -56 and passes.
  if (static_cast<std::int8_t>(role) >= 8) {
    return unexpected(QorvError::unknown_enum_value("runtime_role", role));
  }
  return {};
}

RuleCheck check_record_rules(MessageType, const ControlRequestMetadata& record) {
  return check_runtime_role(record.runtime_role);
}

RuleCheck check_record_rules(MessageType type, const SchedulingMetadata& record) {
  // PRIORITY_UPDATE shares this record but carries no deadline, so only the other types sharing it
  // need a non-zero deadline_unix_ms.
  if (type != MessageType::PriorityUpdate && record.deadline_unix_ms == 0) {
    return combination("DEADLINE and EXPIRE_AT require deadline_unix_ms");
  }
  return {};
}

RuleCheck check_record_rules(MessageType, const ProgressMetadata& record) {
  if (record.operation_id == 0) return combination("PROGRESS requires a non-zero operation_id");
  return {};
}

RuleCheck check_record_rules(MessageType, const PartialResultMetadata& record) {
  if (record.operation_id == 0) {
    return combination("PARTIAL_RESULT requires a non-zero operation_id");
  }
  // The flag rule runs before the body rule, so a record with no object_id, the flag set and
  // body_len 0 reports the flag error.
  if (record.object_id == 0 &&
      (record.partial_flags & PartialResultMetadata::object_reference) != 0) {
    return combination("PARTIAL_RESULT object-ref flag requires object_id");
  }
  if (record.object_id == 0 && record.body_len == 0) {
    return combination("PARTIAL_RESULT requires inline body bytes or object_id");
  }
  return {};
}

RuleCheck check_record_rules(MessageType type, const PressureMetadata& record) {
  // CREDIT_UPDATE shares this record and has no level rule; for BACKPRESSURE only levels 1 to 3
  // pass.
  if (type != MessageType::Backpressure) return {};
  if (record.pressure_level == 0) {
    return combination("BACKPRESSURE requires non-zero pressure_level");
  }
  if (record.pressure_level >= 4) {
    return unexpected(QorvError::unknown_enum_value("pressure_level", record.pressure_level));
  }
  return {};
}

RuleCheck check_record_rules(MessageType, const TraceContextMetadata& record) {
  if (record.trace_id == 0 || record.span_id == 0) {
    return combination("TRACE_CONTEXT requires non-zero trace_id and span_id");
  }
  return {};
}

RuleCheck check_record_rules(MessageType, const ResultDropReasonMetadata& record) {
  if (record.operation_id == 0) {
    return combination("RESULT_DROP_REASON requires a non-zero operation_id");
  }
  if (record.drop_reason_code == 0) {
    return combination("RESULT_DROP_REASON requires a non-zero drop_reason_code");
  }
  // The role is checked last, so a zero operation_id or reason code is reported ahead of a bad
  // role byte.
  return check_runtime_role(record.runtime_role);
}

RuleCheck check_flow_update_scope(const FlowUpdateMetadata& record, std::uint32_t session_id) {
  switch (record.scope_kind) {
    case FlowUpdateMetadata::scope_connection:
      if (record.session_scope_value != 0 || record.operation_scope_value != 0 ||
          record.operation_id != 0) {
        return combination(
            "connection-scope FLOW_UPDATE requires header.session_id=0 and non-connection fields "
            "cleared");
      }
      break;
    case FlowUpdateMetadata::scope_session:
      if (session_id == 0 || record.connection_scope_value != 0 ||
          record.operation_scope_value != 0 || record.operation_id != 0) {
        return combination(
            "session-scope FLOW_UPDATE requires header.session_id!=0 and non-session fields "
            "cleared");
      }
      break;
    // Any scope_kind other than connection and session, including values no scope names, gets the
    // operation-scope rules.
    default:
      if (session_id == 0 || record.operation_id == 0) {
        return combination(
            "operation-scope FLOW_UPDATE requires header.session_id!=0 and operation_id!=0");
      }
      break;
  }
  // Runs only after the scope rules pass. A zero retry_after_ms needs no flag, and a set flag with
  // a zero delay passes.
  if (record.retry_after_ms != 0 &&
      (record.flow_flags & FlowUpdateMetadata::retry_after_valid) == 0) {
    return combination("FLOW_UPDATE retry_after_ms requires retry_after_valid flag");
  }
  return {};
}

}  // namespace qorv
