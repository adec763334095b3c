// Arbitrary bytes to every runtime control record parser and its combined form.
#include <cstddef>
#include <cstdint>

#include "core/control.hpp"
#include "record_fuzz_support.hpp"

using namespace qorv;
using qorv::fuzz::check_combined;
using qorv::fuzz::check_plain;
using qorv::fuzz::check_vec_writer;
using qorv::fuzz::Input;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Input in(data, size);

  check_plain<ControlRequestMetadata>(in);
  check_plain<SchedulingMetadata>(in);
  check_plain<SupersedeMetadata>(in);
  check_plain<BudgetMetadata>(in);
  check_plain<ProgressMetadata>(in);
  check_plain<PartialResultMetadata>(in);
  check_plain<PressureMetadata>(in);
  check_plain<CapabilityMetadata>(in);
  check_plain<RouteHintMetadata>(in);
  check_plain<TraceContextMetadata>(in);
  check_plain<ResultDropReasonMetadata>(in);
  check_plain<RecoverableErrorMetadata>(in);
  check_plain<RetryAfterMetadata>(in);
  check_plain<FlowUpdateMetadata>(in);

  check_combined<ControlRequestMetadata>(
      in, [](Input b) { return ControlRequestMetadata::parse_with_diagnostics(b); });
  check_combined<SupersedeMetadata>(
      in, [](Input b) { return SupersedeMetadata::parse_with_diagnostics(b); });
  check_combined<ProgressMetadata>(in,
                                   [](Input b) { return ProgressMetadata::parse_with_body(b); });
  check_combined<PartialResultMetadata>(
      in, [](Input b) { return PartialResultMetadata::parse_with_body(b); });
  check_combined<CapabilityMetadata>(
      in, [](Input b) { return CapabilityMetadata::parse_with_body(b); });
  check_combined<RouteHintMetadata>(in,
                                    [](Input b) { return RouteHintMetadata::parse_with_body(b); });
  check_combined<TraceContextMetadata>(
      in, [](Input b) { return TraceContextMetadata::parse_with_body(b); });
  check_combined<ResultDropReasonMetadata>(
      in, [](Input b) { return ResultDropReasonMetadata::parse_with_diagnostics(b); });
  check_combined<RecoverableErrorMetadata>(
      in, [](Input b) { return RecoverableErrorMetadata::parse_with_diagnostics(b); });
  check_combined<RetryAfterMetadata>(
      in, [](Input b) { return RetryAfterMetadata::parse_with_diagnostics(b); });

  // Budget and partial result share one layout: they must agree on every input.
  {
    auto budget = BudgetMetadata::parse(in);
    auto partial = PartialResultMetadata::parse(in);
    fuzz::require(budget.has_value() == partial.has_value());
    if (!budget) fuzz::require(budget.error() == partial.error());
  }

  check_vec_writer<PartialResultMetadata>(
      in, [](Input b) { return PartialResultMetadata::parse_with_body(b); },
      [](const PartialResultMetadata& m, Input part) { return m.to_vec_with_body(part); });
  check_vec_writer<ResultDropReasonMetadata>(
      in, [](Input b) { return ResultDropReasonMetadata::parse_with_diagnostics(b); },
      [](const ResultDropReasonMetadata& m, Input part) {
        return m.to_vec_with_diagnostics(part);
      });
  return 0;
}
