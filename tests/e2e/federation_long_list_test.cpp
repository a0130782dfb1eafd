// A long list of pending requests no session can pay keeps no request
// behind it waiting: the coordinator reads the list once.
//
// Against Bitcoin Core with three members.
#include <gtest/gtest.h>

#include <vector>

#include "e2e/federation_e2e.h"

namespace selvane::signing_e2e {
namespace {

using database::PegoutRequest;

// `count` requests of `value` at Korvane height `height`, each to a
// pay-to-taproot script of its own.
std::vector<PegoutRequest> requests(std::uint8_t tag, std::size_t count, std::uint64_t value, std::uint64_t height) {
  std::vector<PegoutRequest> out;
  for (std::size_t i = 0; i < count; ++i) {
    PegoutRequest r;
    r.id.tx_hash.fill(tag);
    r.id.index = static_cast<std::uint32_t>(i << 8 | tag);  // named by its tag in messages
    r.spk = {0x51, 0x20};
    r.spk.resize(34, tag);
    r.spk[2] = static_cast<std::uint8_t>(i);
    r.spk[3] = static_cast<std::uint8_t>(i >> 8);
    r.value = value;
    r.korvane_height = height;
    r.timestamp = 1'700'000'000;
    out.push_back(std::move(r));
  }
  return out;
}

// 499 payable requests, then 10,000 of 700 sat (above the taproot dust
// threshold, below it after any share of the fee at the members' rate),
// then an honest one: the session pays the 499 and the honest one.
TEST_F(FederationE2eTest, RequestsDustAfterTheirShareKeepNoneBehindThemWaiting) {
  report_checkpoint(checkpoint(), keys_and_pegins(std::vector<std::uint64_t>{100'000'000}));
  const std::vector<PegoutRequest> payable = requests(0x51, 499, 50'000, 1);
  const std::vector<PegoutRequest> dust = requests(0xd7, 10'000, 700, 2);
  const PegoutRequest honest = requests(0x77, 1, 1'000'000, 3).front();
  std::vector<PegoutRequest> all = payable;
  all.insert(all.end(), dust.begin(), dust.end());
  all.push_back(honest);
  meet(every_member(), all);
  for (std::size_t n = 0; n < kMembers; ++n) EXPECT_EQ(pending(n), all.size()) << "member " << n;

  const Signed paid = sign_session(session_id(0x01), checkpoint());
  ASSERT_FALSE(paid.to_sign.empty()) << "the session fails";
  std::vector<PegoutRequest> expected = payable;
  expected.push_back(honest);
  EXPECT_EQ(ids_paid(paid.finalized), ids_of(expected));
  mine_blocks(1 + kDepth);
  meet(every_member());
  for (std::size_t n = 0; n < kMembers; ++n) {
    EXPECT_EQ(finalized_ids(n), ids_of(expected)) << "member " << n;
    EXPECT_EQ(pending(n), dust.size()) << "member " << n;
  }
  expect_agreement("the honest request paid");
}

}  // namespace
}  // namespace selvane::signing_e2e
