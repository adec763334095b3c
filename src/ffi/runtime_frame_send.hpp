// The payload checks of the runtime-frame send: for each message type a host may send on a
// session, the record parser (and the form that needs the payload to be exactly the record and its
// declared trailing part) with the rules the sender would refuse anyway, run before any handle is
// looked at. Pure; any thread; nothing blocks.
#pragma once

#include <cstdint>
#include <span>

#include "qorv/qorv.h"

namespace qorv::ffi {

// The status of the first failing check of `payload` as a frame of `message_type` (a valid
// message type); success when it passes. Types that are not control, object or cache messages
// fail with "runtime frame send requires a preview4 control, object, or cache message".
QorvFfiStatus validate_runtime_frame_payload(std::uint8_t message_type,
                                             std::span<const std::uint8_t> payload);

}  // namespace qorv::ffi
