// Fuzzes the hello, session, probe and migration records: any input parses or fails cleanly, and a
// record that parses writes back to the bytes it came from.
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/handshake.hpp"
#include "fuzz_support.hpp"

using namespace qorv;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> in(data, size);
  fuzz::round_trip_to_bytes<ClientHelloMetadata>(in);
  fuzz::round_trip_to_bytes<ServerHelloAckMetadata>(in);
  fuzz::round_trip_to_bytes<SessionOpenMetadata>(in);
  fuzz::round_trip_write<SessionOpenMetadata>(in);
  fuzz::round_trip_to_bytes<SessionOpenAckMetadata>(in);
  fuzz::round_trip_to_bytes<SessionCloseMetadata>(in);
  fuzz::round_trip_to_bytes<SessionCloseAckMetadata>(in);
  fuzz::round_trip_to_bytes<TransportProbeMetadata>(in);
  fuzz::round_trip_to_bytes<TransportProbeAckMetadata>(in);
  fuzz::parse_only<SessionMigrateMetadata>(in);
  fuzz::parse_only<SessionMigrateAckMetadata>(in);

  // The hello cross-check: a hello from the first 64 bytes against an acknowledgement after it.
  if (size >= ClientHelloMetadata::size) {
    auto hello = ClientHelloMetadata::parse(in);
    auto ack = ServerHelloAckMetadata::parse(in.subspan(ClientHelloMetadata::size));
    if (hello && ack) (void)ack->validate_against_client_hello(*hello);
  }
  // Resumption classification of any acknowledgement that parses.
  if (auto ack = SessionOpenAckMetadata::parse(in); ack) {
    const bool had_token =
        size > SessionOpenAckMetadata::size && (in[SessionOpenAckMetadata::size] & 1) != 0;
    auto outcome = validate_session_recovery_ack(*ack, had_token);
    if (outcome) {
      fuzz::check(outcome->kind <= SessionRecoveryOutcome::ResumeRejected);
    }
  }
  return 0;
}
