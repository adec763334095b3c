// Umbrella header of the wire protocol core: includes every core header.
#pragma once

#include "core/bytes.hpp"
#include "core/capability_tokens.hpp"
#include "core/control.hpp"
#include "core/error.hpp"
#include "core/expected.hpp"
#include "core/handshake.hpp"
#include "core/header.hpp"
#include "core/lifecycle.hpp"
#include "core/object_cache.hpp"
#include "core/operation_registry.hpp"
#include "core/operation_state.hpp"
#include "core/record_support.hpp"
#include "core/schema.hpp"
#include "core/submit.hpp"
#include "core/text.hpp"
