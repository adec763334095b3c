// Arbitrary bytes to every runtime control record parser and its combined form.
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/control.hpp"
#include "variable_part_support.hpp"

using namespace qorv;
using Input = std::span<const std::uint8_t>;

// Every parser sees the same whole input; each helper returns nothing, so any failed property ends
// the run inside it.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Input in(data, size);

  // For each record type a successful parse must write back to the bytes it came from.
  fuzz::round_trip_to_bytes<ControlRequestMetadata>(in);
  fuzz::round_trip_to_bytes<SchedulingMetadata>(in);
  fuzz::round_trip_to_bytes<SupersedeMetadata>(in);
  fuzz::round_trip_to_bytes<BudgetMetadata>(in);
  fuzz::round_trip_to_bytes<ProgressMetadata>(in);
  fuzz::round_trip_to_bytes<PartialResultMetadata>(in);
  fuzz::round_trip_to_bytes<PressureMetadata>(in);
  fuzz::round_trip_to_bytes<CapabilityMetadata>(in);
  fuzz::round_trip_to_bytes<RouteHintMetadata>(in);
  fuzz::round_trip_to_bytes<TraceContextMetadata>(in);
  fuzz::round_trip_to_bytes<ResultDropReasonMetadata>(in);
  fuzz::round_trip_to_bytes<RecoverableErrorMetadata>(in);
  fuzz::round_trip_to_bytes<RetryAfterMetadata>(in);
  fuzz::round_trip_to_bytes<FlowUpdateMetadata>(in);

  // Where a record also has a form that returns its trailing diagnostics or body, that form is run
  // against the plain parse on the same input; the records without such a form appear only in the
  // round trips above.
  fuzz::combined_form_matches_parse<ControlRequestMetadata>(
      in, [](Input b) { return ControlRequestMetadata::parse_with_diagnostics(b); });
  fuzz::combined_form_matches_parse<SupersedeMetadata>(
      in, [](Input b) { return SupersedeMetadata::parse_with_diagnostics(b); });
  fuzz::combined_form_matches_parse<ProgressMetadata>(
      in, [](Input b) { return ProgressMetadata::parse_with_body(b); });
  fuzz::combined_form_matches_parse<PartialResultMetadata>(
      in, [](Input b) { return PartialResultMetadata::parse_with_body(b); });
  fuzz::combined_form_matches_parse<CapabilityMetadata>(
      in, [](Input b) { return CapabilityMetadata::parse_with_body(b); });
  fuzz::combined_form_matches_parse<RouteHintMetadata>(
      in, [](Input b) { return RouteHintMetadata::parse_with_body(b); });
  fuzz::combined_form_matches_parse<TraceContextMetadata>(
      in, [](Input b) { return TraceContextMetadata::parse_with_body(b); });
  fuzz::combined_form_matches_parse<ResultDropReasonMetadata>(
      in, [](Input b) { return ResultDropReasonMetadata::parse_with_diagnostics(b); });
  fuzz::combined_form_matches_parse<RecoverableErrorMetadata>(
      in, [](Input b) { return RecoverableErrorMetadata::parse_with_diagnostics(b); });
  fuzz::combined_form_matches_parse<RetryAfterMetadata>(
      in, [](Input b) { return RetryAfterMetadata::parse_with_diagnostics(b); });

  // Budget and partial result share one layout: they must agree on every input.
  {
    auto budget = BudgetMetadata::parse(in);
    auto partial = PartialResultMetadata::parse(in);
    fuzz::check(budget.has_value() == partial.has_value());
    // When both fail they must fail with the same error; when both succeed their fields are not
    // compared here.
    if (!budget) fuzz::check(budget.error() == partial.error());
  }

  // The two records with a variable trailing part are also rebuilt from their parsed form and part
  // through the matching writer, so the part must survive the round trip as well as the fixed
  // fields.
  fuzz::round_trip_with_part(
      in, [](Input b) { return PartialResultMetadata::parse_with_body(b); },
      [](const PartialResultMetadata& m, Input part) { return m.to_vec_with_body(part); });
  fuzz::round_trip_with_part(
      in, [](Input b) { return ResultDropReasonMetadata::parse_with_diagnostics(b); },
      [](const ResultDropReasonMetadata& m, Input part) {
        return m.to_vec_with_diagnostics(part);
      });
  return 0;
}
