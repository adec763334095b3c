// What the server's inbound decoder hands over for one accepted frame, and the runtime event it
// becomes.
//
// Plain owned values; any thread, one at a time per value. Nothing here suspends or can be
// cancelled.
#pragma once

#include "runtime/events.hpp"

namespace qorv::runtime {

// The parsed record (none for FRAME_CANCEL) and the frame's trailing bytes as one vector (for
// OBJECT_PATCH / OBJECT_DELTA the metadata part followed by the payload part).
struct QorvServerDecodedFrame {
  QorvRuntimeEventMetadata metadata;
  Bytes trailing;
};

// Maps one frame the server's decoder accepted: the record becomes the metadata, the trailing
// bytes the tail of the kind the message type calls for (moved, not copied, except for the payload
// part of an object delta), and `context` is kept as given. Frames of types that carry no trailing
// bytes drop them. The decoder has checked every length, so a delta body shorter than its declared
// metadata part is a broken invariant and stops the process.
QorvRuntimeEvent runtime_event_from_server(QorvRuntimeEventContext context,
                                           QorvServerDecodedFrame decoded);

}  // namespace qorv::runtime
