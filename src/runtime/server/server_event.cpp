/*
 * Turns one frame the server's decoder accepted into a runtime event. The message type's layout
 * decides how the trailing bytes become the tail, and the metadata record moves over unchanged.
 */
#include "runtime/server/server_event.hpp"

#include <cstdio>
#include <cstdlib>

namespace qorv::runtime {

QorvRuntimeEvent runtime_event_from_server(QorvRuntimeEventContext context,
                                           QorvServerDecodedFrame decoded) {
  QorvRuntimeEvent event;
  event.context = context;
  using T = QorvRuntimeEventTail::Kind;
  // A type that is not valid, or one with no layout, gets no tail and its trailing bytes are
  // dropped.
  const auto layout = is_valid_message_type(context.message_type)
                          ? runtime_event_layout(static_cast<MessageType>(context.message_type))
                          : std::nullopt;
  switch (layout ? layout->tail : T::None) {
    case T::None:
      break;
    case T::Body:
      event.tail = QorvRuntimeEventTail::body(std::move(decoded.trailing));
      break;
    case T::Diagnostic:
      event.tail = QorvRuntimeEventTail::diagnostic(std::move(decoded.trailing));
      break;
    case T::ObjectDelta: {
      const auto* delta = decoded.metadata.get_if<ObjectDeltaMetadata>();
      auto split = QorvRuntimeEventTail::split_object_delta(std::move(decoded.trailing),
                                                            delta ? delta->metadata_len : 0);
      if (!split) {
        std::fprintf(stderr, "internal error: object delta body shorter than its metadata part\n");
        std::abort();
      }
      event.tail = std::move(*split);
      break;
    }
  }
  // The metadata moves only after the switch, because the ObjectDelta case reads it through the
  // delta pointer.
  event.metadata = std::move(decoded.metadata);
  return event;
}
}  // namespace qorv::runtime
