#include "core/operation_registry.hpp"

#include <algorithm>
#include <set>

namespace qorv {

using S = OperationState;

bool operation_transition_allowed(OperationState from, OperationState to) noexcept {
  switch (from) {
    case S::Accepted:
    case S::WaitingTool:
      return to == S::Running || to == S::Superseded || to == S::Cancelled || to == S::Failed;
    case S::Running:
    case S::Partial:
      return to == S::Partial || to == S::WaitingTool || to == S::Superseded ||
             to == S::Cancelled || to == S::Failed || to == S::Completed;
    case S::Superseded:
    case S::Cancelled:
    case S::Failed:
    case S::Completed:
      return false;
  }
  return false;
}

OperationScheduling scheduling_of(const OperationRecord& r) noexcept {
  return {r.deadline_unix_ms, r.expire_at_unix_ms, r.scheduling_value_8, r.scheduling_flags,
          r.priority};
}

OperationRegistry::Check OperationRegistry::register_operation(const OperationRecord& record) {
  if (record.session_id == 0) {
    return unexpected(
        QorvError::invalid_operation_relationship("operation session_id must be non-zero"));
  }
  if (record.operation_id == 0) {
    return unexpected(QorvError::invalid_operation_relationship("operation_id must be non-zero"));
  }
  if (record.parent_operation_id == record.operation_id) {
    return unexpected(
        QorvError::invalid_operation_relationship("operation cannot be its own parent"));
  }
  if (record.operation_group_id == std::uint64_t{0}) {
    return unexpected(QorvError::invalid_operation_relationship(
        "operation_group_id must be non-zero when present"));
  }
  if (operations_.contains(record.operation_id)) {
    return unexpected(QorvError::operation_already_exists(record.operation_id));
  }
  if (record.parent_operation_id) {
    const auto parent = operations_.find(*record.parent_operation_id);
    if (parent == operations_.end()) {
      return unexpected(QorvError::operation_unknown(*record.parent_operation_id));
    }
    if (parent->second.session_id != record.session_id) {
      return unexpected(QorvError::invalid_operation_relationship(
          "parent operation must belong to the same session"));
    }
  }
  OperationRecord stored;
  stored.parent_operation_id = record.parent_operation_id;
  stored.operation_group_id = record.operation_group_id;
  stored.session_id = record.session_id;
  stored.operation_id = record.operation_id;
  operations_.emplace(record.operation_id, stored);
  return {};
}

const OperationRecord* OperationRegistry::operation(std::uint64_t operation_id) const {
  const auto it = operations_.find(operation_id);
  return it == operations_.end() ? nullptr : &it->second;
}

OperationRegistry::Check OperationRegistry::transition(std::uint64_t operation_id,
                                                       OperationState to) {
  const auto it = operations_.find(operation_id);
  if (it == operations_.end()) return unexpected(QorvError::operation_unknown(operation_id));
  const OperationState from = it->second.state;
  if (!operation_transition_allowed(from, to)) {
    return unexpected(QorvError::invalid_operation_transition(from, to));
  }
  it->second.state = to;
  return {};
}

bool OperationRegistry::restore(const OperationRecord& record) {
  auto it = operations_.find(record.operation_id);
  if (it == operations_.end()) return false;
  it->second = record;
  return true;
}

OperationRegistry::Check OperationRegistry::complete(std::uint64_t operation_id) {
  const auto it = operations_.find(operation_id);
  if (it == operations_.end()) return unexpected(QorvError::operation_unknown(operation_id));
  const OperationState from = it->second.state;
  if (from != S::Accepted && from != S::Running && from != S::Partial) {
    return unexpected(QorvError::invalid_operation_transition(from, S::Completed));
  }
  it->second.state = S::Completed;
  return {};
}

OperationRegistry::Check OperationRegistry::abort(std::uint64_t operation_id) {
  const auto it = operations_.find(operation_id);
  if (it == operations_.end()) return unexpected(QorvError::operation_unknown(operation_id));
  const OperationState from = it->second.state;
  if (is_terminal(from))
    return unexpected(QorvError::invalid_operation_transition(from, S::Failed));
  it->second.state = S::Failed;
  return {};
}

std::vector<std::uint64_t> OperationRegistry::subtree_ids(std::uint64_t root) const {
  // Children by parent, built once, so the walk is linear in the table instead of one full scan
  // per level. The walk passes through terminal operations: a finished parent can still have live
  // descendants.
  std::multimap<std::uint64_t, std::uint64_t> children;
  for (const auto& [id, record] : operations_) {
    if (record.parent_operation_id) children.emplace(*record.parent_operation_id, id);
  }
  std::set<std::uint64_t> collected{root};
  std::vector<std::uint64_t> frontier{root};
  while (!frontier.empty()) {
    const std::uint64_t parent = frontier.back();
    frontier.pop_back();
    const auto [first, last] = children.equal_range(parent);
    for (auto it = first; it != last; ++it) {
      if (collected.insert(it->second).second) frontier.push_back(it->second);
    }
  }
  return {collected.begin(), collected.end()};
}

expected<std::vector<std::uint64_t>, QorvError> OperationRegistry::cancel(
    const CancelRequest& request) {
  const auto target = operations_.find(request.operation_id);
  if (target == operations_.end()) {
    return unexpected(QorvError::operation_unknown(request.operation_id));
  }
  if (target->second.session_id != request.session_id) {
    return unexpected(QorvError::invalid_operation_relationship(
        "cancel request session_id must match the target operation"));
  }
  std::vector<std::uint64_t> collected;
  switch (request.scope) {
    case CancelScope::Target:
      collected.push_back(request.operation_id);
      break;
    case CancelScope::Subtree:
      collected = subtree_ids(request.operation_id);
      break;
    case CancelScope::Group:
      if (!target->second.operation_group_id) {
        return unexpected(QorvError::invalid_operation_relationship(
            "group cancel requires the target operation to have an operation_group_id"));
      }
      collected = group_operation_ids(*target->second.operation_group_id);
      break;
    case CancelScope::Session:
      collected = session_operation_ids(request.session_id);
      break;
  }
  std::sort(collected.begin(), collected.end());
  std::vector<std::uint64_t> cancelled;
  for (const std::uint64_t id : collected) {
    OperationRecord& record = operations_.at(id);
    if (is_terminal(record.state)) continue;
    record.state = S::Cancelled;
    cancelled.push_back(id);
  }
  return cancelled;
}

expected<std::optional<OperationScheduling>, QorvError> OperationRegistry::expire_if_stale(
    std::uint64_t operation_id, std::uint64_t now_unix_ms) {
  const auto it = operations_.find(operation_id);
  if (it == operations_.end()) return unexpected(QorvError::operation_unknown(operation_id));
  OperationRecord& record = it->second;
  const bool armed = (record.scheduling_flags & SchedulingMetadata::expire_valid) != 0;
  if (is_terminal(record.state) || !armed || record.expire_at_unix_ms == 0 ||
      record.expire_at_unix_ms > now_unix_ms) {
    return std::optional<OperationScheduling>{};
  }
  record.state = S::Superseded;
  return std::optional<OperationScheduling>{scheduling_of(record)};
}

expected<OperationScheduling, QorvError> OperationRegistry::apply_scheduling_update(
    std::uint32_t session_id, MessageType message_type, const SchedulingMetadata& scheduling) {
  const auto it = operations_.find(scheduling.operation_id);
  if (it == operations_.end()) {
    return unexpected(QorvError::operation_unknown(scheduling.operation_id));
  }
  OperationRecord& record = it->second;
  if (record.session_id != session_id) {
    return unexpected(QorvError::invalid_operation_relationship(
        "scheduling update session_id must match the target operation"));
  }
  if (is_terminal(record.state)) {
    return unexpected(QorvError::invalid_operation_transition(record.state, record.state));
  }
  if (message_type != MessageType::PriorityUpdate && message_type != MessageType::Deadline &&
      message_type != MessageType::ExpireAt) {
    return unexpected(QorvError::invalid_protocol_combination(
        "scheduling update requires PRIORITY_UPDATE, DEADLINE, or EXPIRE_AT"));
  }
  record.scheduling_value_8 = scheduling.scheduling_value_8;
  switch (message_type) {
    case MessageType::PriorityUpdate:
      record.priority = scheduling.priority;
      break;
    case MessageType::Deadline:
      record.deadline_unix_ms = scheduling.deadline_unix_ms;
      break;
    default:  // ExpireAt
      record.expire_at_unix_ms = scheduling.deadline_unix_ms;
      record.scheduling_flags = scheduling.scheduling_flags;
      break;
  }
  return scheduling_of(record);
}

std::vector<std::uint64_t> OperationRegistry::group_operation_ids(std::uint64_t group_id) const {
  std::vector<std::uint64_t> ids;
  for (const auto& [id, record] : operations_) {
    if (record.operation_group_id == group_id) ids.push_back(id);
  }
  return ids;
}

std::vector<std::uint64_t> OperationRegistry::session_operation_ids(
    std::uint32_t session_id) const {
  std::vector<std::uint64_t> ids;
  for (const auto& [id, record] : operations_) {
    if (record.session_id == session_id) ids.push_back(id);
  }
  return ids;
}

}  // namespace qorv
