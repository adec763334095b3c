// Each role's wording of every message's shape errors, built from the message table's words: the
// texts each decoder gives, exactly.
#include "runtime/frame_shape.hpp"

#include <gtest/gtest.h>

#include "runtime/client/client_session.hpp"
#include "runtime/server/server_session.hpp"

namespace qorv::runtime {
namespace {

// The texts a decoder can give for a message: the session text where the row checks the session,
// the length text where the metadata or an empty body is checked, the body text where the record
// declares the body (an empty view where the decoder never gives one).
TEST(FrameShapeTest, EachRoleWordsEveryMessageAsItAlwaysHas) {
  using M = MessageType;
  // One expected entry per role and message. The rules in the message's row decide which of the
  // three texts are compared, so a text the row never calls for is left unchecked.
  struct Case {
    // Chooses the role. The entry is checked against that role's decoder and text table, and it
    // adds to that role's count.
    bool server;
    MessageType type;
    // Compared only when the row checks the session id. FlowUpdate's empty view passes only if its
    // row's session rule is Any or its text is empty.
    std::string_view session;
    // Holds whatever length text the decoder gives. For the client's RESULT_DROP that is the
    // header-only wording, not a "malformed ... length" one.
    std::string_view metadata;
    std::string_view body;
  };
  // Client entries come first, then server entries. RESULT_DROP, RESULT_HINT and RESULT_PUSH
  // appear only for the client, and FRAME_CANCEL, FRAME_SUBMIT and SESSION_CLOSE only for the
  // server. Several messages share one wording, such as ABORT and CANCEL, or OBJECT_DELTA and
  // OBJECT_PATCH. Some wordings differ between roles: the server says "lengths" for runtime
  // control, and "diagnostic body" for CACHE_MISS.
  const Case cases[] = {
      {false, M::Abort, "client received control for another session",
       "client received malformed runtime control metadata length",
       "client received runtime control diagnostic body length mismatch"},
      {false,
       M::Backpressure,
       "client received pressure update for another session",
       "client received malformed pressure metadata length",
       {}},
      {false,
       M::BudgetUpdate,
       "client received budget update for another session",
       "client received malformed BUDGET_UPDATE lengths",
       {}},
      {false,
       M::CacheInvalidate,
       "client received cache invalidate for another session",
       "client received malformed CACHE_INVALIDATE lengths",
       {}},
      {false, M::CacheMiss, "client received cache miss for another session",
       "client received malformed CACHE_MISS metadata length",
       "client received CACHE_MISS body length mismatch"},
      {false, M::CacheReference, "client received cache reference for another session",
       "client received malformed CACHE_REFERENCE metadata length",
       "client received CACHE_REFERENCE body length mismatch"},
      {false, M::Cancel, "client received control for another session",
       "client received malformed runtime control metadata length",
       "client received runtime control diagnostic body length mismatch"},
      {false, M::CapabilityNegotiation, "client received capability update for another session",
       "client received malformed capability metadata length",
       "client received capability body length mismatch"},
      {false,
       M::CreditUpdate,
       "client received pressure update for another session",
       "client received malformed pressure metadata length",
       {}},
      {false,
       M::Deadline,
       "client received scheduling update for another session",
       "client received malformed scheduling metadata length",
       {}},
      {false, M::DegradeProfile, "client received capability update for another session",
       "client received malformed capability metadata length",
       "client received capability body length mismatch"},
      {false, M::ErrorRecoverable, "client received recoverable error for another session",
       "client received malformed ERROR_RECOVERABLE metadata length",
       "client received ERROR_RECOVERABLE diagnostic body length mismatch"},
      {false, M::ExecutionHint, "client received route hint for another session",
       "client received malformed route hint metadata length",
       "client received route hint body length mismatch"},
      {false,
       M::ExpireAt,
       "client received scheduling update for another session",
       "client received malformed scheduling metadata length",
       {}},
      {false, M::FlowUpdate, {}, "client received malformed FLOW_UPDATE lengths", {}},
      {false, M::ObjectDeclare, "client received object declaration for another session",
       "client received malformed OBJECT_DECLARE metadata length",
       "client received OBJECT_DECLARE body length mismatch"},
      {false, M::ObjectDelta, "client received object delta for another session",
       "client received malformed object delta metadata length",
       "client received object delta body length mismatch"},
      {false, M::ObjectPatch, "client received object delta for another session",
       "client received malformed object delta metadata length",
       "client received object delta body length mismatch"},
      {false, M::ObjectRef, "client received object reference for another session",
       "client received malformed OBJECT_REF metadata length",
       "client received OBJECT_REF body length mismatch"},
      {false, M::ObjectRelease, "client received object release for another session",
       "client received malformed OBJECT_RELEASE metadata length",
       "client received OBJECT_RELEASE body length mismatch"},
      {false, M::PartialResult, "client received partial result for another session",
       "client received malformed PARTIAL_RESULT metadata length",
       "client received PARTIAL_RESULT body length mismatch"},
      {false,
       M::PriorityUpdate,
       "client received scheduling update for another session",
       "client received malformed scheduling metadata length",
       {}},
      {false, M::Progress, "client received progress for another session",
       "client received malformed PROGRESS metadata length",
       "client received PROGRESS body length mismatch"},
      {false,
       M::ResultDrop,
       "client received drop for another session",
       "RESULT_DROP is header-only and requires meta_len=0 and body_len=0",
       {}},
      {false, M::ResultDropReason, "client received drop reason for another session",
       "client received malformed RESULT_DROP_REASON metadata length",
       "client received RESULT_DROP_REASON body length mismatch"},
      {false,
       M::ResultHint,
       "client received result hint for another session",
       "client received malformed RESULT_HINT payload",
       {}},
      {false,
       M::ResultPush,
       "client received result for another session",
       "client received malformed RESULT_PUSH metadata length",
       {}},
      {false, M::RetryAfter, "client received retry-after for another session",
       "client received malformed RETRY_AFTER metadata length",
       "client received RETRY_AFTER diagnostic body length mismatch"},
      {false, M::RouteHint, "client received route hint for another session",
       "client received malformed route hint metadata length",
       "client received route hint body length mismatch"},
      {false, M::Supersede, "client received supersede for another session",
       "client received malformed SUPERSEDE metadata length",
       "client received SUPERSEDE diagnostic body length mismatch"},
      {false, M::TraceContext, "client received trace context for another session",
       "client received malformed TRACE_CONTEXT metadata length",
       "client received TRACE_CONTEXT body length mismatch"},
      {true, M::Abort, "server received control for another session",
       "server received malformed runtime control lengths",
       "server received runtime control diagnostic body length mismatch"},
      {true,
       M::Backpressure,
       "server received pressure update for another session",
       "server received malformed pressure metadata length",
       {}},
      {true,
       M::BudgetUpdate,
       "server received budget update for another session",
       "server received malformed BUDGET_UPDATE lengths",
       {}},
      {true,
       M::CacheInvalidate,
       "server received cache invalidate for another session",
       "server received malformed CACHE_INVALIDATE lengths",
       {}},
      {true, M::CacheMiss, "server received cache miss for another session",
       "server received malformed CACHE_MISS metadata length",
       "server received CACHE_MISS diagnostic body length mismatch"},
      {true, M::CacheReference, "server received cache reference for another session",
       "server received malformed CACHE_REFERENCE metadata length",
       "server received CACHE_REFERENCE body length mismatch"},
      {true, M::Cancel, "server received control for another session",
       "server received malformed runtime control lengths",
       "server received runtime control diagnostic body length mismatch"},
      {true, M::CapabilityNegotiation, "server received capability update for another session",
       "server received malformed capability metadata length",
       "server received capability body length mismatch"},
      {true,
       M::CreditUpdate,
       "server received pressure update for another session",
       "server received malformed pressure metadata length",
       {}},
      {true,
       M::Deadline,
       "server received scheduling update for another session",
       "server received malformed scheduling metadata length",
       {}},
      {true, M::DegradeProfile, "server received capability update for another session",
       "server received malformed capability metadata length",
       "server received capability body length mismatch"},
      {true, M::ErrorRecoverable, "server received recoverable error for another session",
       "server received malformed ERROR_RECOVERABLE metadata length",
       "server received ERROR_RECOVERABLE diagnostic body length mismatch"},
      {true, M::ExecutionHint, "server received route hint for another session",
       "server received malformed route hint metadata length",
       "server received route hint body length mismatch"},
      {true,
       M::ExpireAt,
       "server received scheduling update for another session",
       "server received malformed scheduling metadata length",
       {}},
      {true, M::FlowUpdate, {}, "server received malformed FLOW_UPDATE lengths", {}},
      {true,
       M::FrameCancel,
       "server received cancel for another session",
       "server received malformed FRAME_CANCEL lengths",
       {}},
      {true,
       M::FrameSubmit,
       "server received submit for another session",
       "server received malformed FRAME_SUBMIT metadata length",
       {}},
      {true, M::ObjectDeclare, "server received object declaration for another session",
       "server received malformed OBJECT_DECLARE metadata length",
       "server received OBJECT_DECLARE body length mismatch"},
      {true, M::ObjectDelta, "server received object delta for another session",
       "server received malformed object delta metadata length",
       "server received object delta body length mismatch"},
      {true, M::ObjectPatch, "server received object delta for another session",
       "server received malformed object delta metadata length",
       "server received object delta body length mismatch"},
      {true, M::ObjectRef, "server received object reference for another session",
       "server received malformed OBJECT_REF metadata length",
       "server received OBJECT_REF body length mismatch"},
      {true, M::ObjectRelease, "server received object release for another session",
       "server received malformed OBJECT_RELEASE metadata length",
       "server received OBJECT_RELEASE body length mismatch"},
      {true, M::PartialResult, "server received partial result for another session",
       "server received malformed PARTIAL_RESULT metadata length",
       "server received PARTIAL_RESULT body length mismatch"},
      {true,
       M::PriorityUpdate,
       "server received scheduling update for another session",
       "server received malformed scheduling metadata length",
       {}},
      {true, M::Progress, "server received progress for another session",
       "server received malformed PROGRESS metadata length",
       "server received PROGRESS body length mismatch"},
      {true, M::ResultDropReason, "server received drop reason for another session",
       "server received malformed RESULT_DROP_REASON metadata length",
       "server received RESULT_DROP_REASON body length mismatch"},
      {true, M::RetryAfter, "server received retry-after for another session",
       "server received malformed RETRY_AFTER metadata length",
       "server received RETRY_AFTER diagnostic body length mismatch"},
      {true, M::RouteHint, "server received route hint for another session",
       "server received malformed route hint metadata length",
       "server received route hint body length mismatch"},
      {true, M::SessionClose, "server received close for another session", {}, {}},
      {true, M::Supersede, "server received supersede for another session",
       "server received malformed SUPERSEDE metadata length",
       "server received SUPERSEDE diagnostic body length mismatch"},
      {true, M::TraceContext, "server received trace context for another session",
       "server received malformed TRACE_CONTEXT metadata length",
       "server received TRACE_CONTEXT body length mismatch"},
  };
  // Entries seen per role. They are compared at the end with how many byte codes that role's
  // decoder accepts, so an entry missing from the table shows up as a count mismatch.
  std::size_t server = 0, client = 0;
  // Every entry runs every applicable check; EXPECT is used rather than ASSERT, so one wrong text
  // does not hide the rest.
  for (const Case& c : cases) {
    // Many entries carry identical texts, so a bare mismatch would not say which entry failed. The
    // trace adds the role and the message name to each failure reported inside this iteration.
    SCOPED_TRACE(std::string(c.server ? "server " : "client ") +
                 std::string(message_type_name(c.type)));
    (c.server ? server : client) += 1;
    // A listed type must be one the role actually decodes. Otherwise its texts would describe a
    // message that decoder never handles, and it should not be counted.
    EXPECT_TRUE(c.server ? server_decodes(to_u8(c.type)) : client_decodes(to_u8(c.type)));
    // The row is the same for both roles. It is what picks which texts are compared below, while
    // the role only picks the text table.
    const MessageRow& row = message_row(c.type);
    // Both text tables are indexed by the message's byte code, the same value given to the decode
    // check.
    const InboundTexts& texts =
        (c.server ? server_inbound_texts() : client_inbound_texts())[to_u8(c.type)];
    // A row whose session rule is Any accepts any session id, so there is no "for another session"
    // text to compare.
    if (row.session != SessionIdRule::Any) {
      EXPECT_EQ(texts.session, c.session);
    }
    // The length text is compared unless the metadata is a declared record with a non-empty body.
    // An empty body is always checked through this text, even when the metadata is a record.
    if (row.metadata != MetadataRule::Record || row.body == BodyRule::Empty) {
      EXPECT_EQ(texts.metadata, c.metadata);
    }
    // Only rows that declare the body, by itself or as a sum, have a body-length-mismatch text.
    // For every other row the entry's body view stays empty and is never read.
    if (row.body == BodyRule::Declared || row.body == BodyRule::DeclaredSum) {
      EXPECT_EQ(texts.body, c.body);
    }
    // Checked for every entry, whatever its row. The flag must be set only for the client's
    // RESULT_DROP and clear for each other entry, including the server side, which has no
    // RESULT_DROP entry at all.
    EXPECT_EQ(texts.header_only_combination, !c.server && c.type == M::ResultDrop);
  }
  // Every message either decoder takes is here.
  std::size_t server_types = 0, client_types = 0;
  // The counter is an int so the loop can reach 256 and stop. A uint8_t counter would wrap from
  // 255 to 0 and loop forever.
  for (int code = 0; code < 256; ++code) {
    // Counts every byte code the server decoder accepts, whether or not the table lists it.
    server_types += server_decodes(static_cast<std::uint8_t>(code)) ? 1 : 0;
    client_types += client_decodes(static_cast<std::uint8_t>(code)) ? 1 : 0;
  }
  // Equal counts, together with the decode check on each entry, mean the server entries cover
  // exactly the codes the server decodes. This holds as long as no entry is listed twice, since a
  // duplicate would offset a missing one.
  EXPECT_EQ(server, server_types);
  // The same coverage check for the client.
  EXPECT_EQ(client, client_types);
}

}  // namespace
}  // namespace qorv::runtime
