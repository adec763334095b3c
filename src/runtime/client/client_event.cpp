/*
 * Turns one event the client decoder accepted into the runtime event handed to the host. A
 * terminal result already holds its complete runtime event, which is moved out unchanged. Every
 * other kind is built from the frame's header as context, its parsed record as metadata, and its
 * trailing bytes shaped into the tail that its message type's layout declares. Any decoder output
 * that breaks these rules aborts the process instead of returning an error.
 */
#include "runtime/client/client_event.hpp"

#include <cstdio>
#include <cstdlib>

namespace qorv::runtime {

namespace {
[[noreturn]] void client_event_invariant_broken(const char* what) {
  std::fprintf(stderr, "internal error: entered unreachable code: %s\n", what);
  std::abort();
}
}  // namespace

QorvRuntimeEvent runtime_event_from_client(QorvRuntimeEventContext context,
                                           QorvClientEvent&& event) {
  if (event.kind == QorvClientEvent::Kind::Result) {
    // A missing result, or one wrapping a local lifecycle event, has no runtime event to move out.
    QorvRuntimeEvent* runtime = event.result ? event.result->event.runtime_event() : nullptr;
    if (runtime == nullptr) {
      client_event_invariant_broken("packet decoder cannot produce a local lifecycle result");
    }
    return std::move(*runtime);
  }
  const auto layout = runtime_event_layout(event.message_type);
  if (!layout) client_event_invariant_broken("client decoder produced a non-event message type");
  QorvRuntimeEvent out;
  out.context = context;
  out.metadata = std::move(event.record);
  switch (layout->tail) {
    case QorvRuntimeEventTail::Kind::None:
      break;
    case QorvRuntimeEventTail::Kind::Body:
      out.tail = QorvRuntimeEventTail::body(std::move(event.trailing));
      break;
    case QorvRuntimeEventTail::Kind::Diagnostic:
      out.tail = QorvRuntimeEventTail::diagnostic(std::move(event.trailing));
      break;
    case QorvRuntimeEventTail::Kind::ObjectDelta: {
      const auto* delta = out.metadata.get_if<ObjectDeltaMetadata>();
      if (delta == nullptr) client_event_invariant_broken("object delta event without its record");
      // The decoder checked the body against both declared lengths, so the cut always fits.
      auto tail =
          QorvRuntimeEventTail::split_object_delta(std::move(event.trailing), delta->metadata_len);
      if (!tail) client_event_invariant_broken("object delta body shorter than its metadata part");
      out.tail = std::move(*tail);
      break;
    }
  }
  return out;
}

}  // namespace qorv::runtime
