// Fuzzes the capability-token decoder: the first two input bytes are the declared count, the rest
// the body. A body that decodes re-encodes to itself, and every token is a view into the body.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/capability_tokens.hpp"
#include "fuzz_support.hpp"

using namespace qorv;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const auto count = static_cast<std::uint16_t>(data[0] | (data[1] << 8));
  const std::span<const std::uint8_t> body(data + 2, size - 2);
  auto tokens = decode_capability_tokens(body, count);
  if (!tokens) return 0;
  fuzz::check(tokens->size() == count);
  std::vector<std::uint8_t> rebuilt;
  for (auto t : *tokens) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(t.data());
    fuzz::check(p >= body.data() && p + t.size() <= body.data() + body.size());
    fuzz::check(validate_capability_token(t).has_value());
    rebuilt.push_back(static_cast<std::uint8_t>(t.size()));
    rebuilt.push_back(static_cast<std::uint8_t>(t.size() >> 8));
    rebuilt.insert(rebuilt.end(), p, p + t.size());
  }
  fuzz::check(rebuilt.size() == body.size() &&
              std::equal(rebuilt.begin(), rebuilt.end(), body.begin()));
  const std::vector<std::string_view> no_extras;
  (void)validate_registered_capability_tokens(*tokens, no_extras);
  return 0;
}
