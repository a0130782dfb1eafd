// GetFinalizedPegoutIds: the stream of finalized pegout ids in chunks.
#include <gtest/gtest.h>

#include <fstream>
#include <stop_token>
#include <string>

#include "../support/peak_memory.h"
#include "../support/sanitizers.h"
#include "service/service_fixture.h"

namespace selvane::service::testing {
namespace {

using Stream = rpc::MessageStream<GetFinalizedPegoutIdsResponse>;

// Reads until next() returns nothing. Each item is either a response or a status; a status fails
// the expectation and is left out of the result.
std::vector<GetFinalizedPegoutIdsResponse> drain(Stream& stream) {
  std::vector<GetFinalizedPegoutIdsResponse> out;
  while (auto item = stream.next()) {
    auto* message = std::get_if<GetFinalizedPegoutIdsResponse>(&*item);
    EXPECT_NE(message, nullptr) << "the stream carries no status";
    if (message != nullptr) out.push_back(*message);
  }
  return out;
}

// The stop token rides on the request, so stopping it reaches the stream. The function returns
// null when the call itself is refused.
std::unique_ptr<Stream> open(SelvaneService& service, std::uint64_t chunk_size, std::stop_token stop = {}) {
  GetFinalizedPegoutIdsRequest r;
  r.set_chunk_size(chunk_size);
  auto req = request(r);
  req.stop = std::move(stop);
  auto reply = service.get_finalized_pegout_ids(std::move(req));
  EXPECT_TRUE(reply.has_value());
  return reply.has_value() ? std::move(reply->stream) : nullptr;
}

struct ChunkCase {
  std::uint64_t chunk_size;
  // Expected number of ids in each message, in stream order; its length is the number of messages.
  std::vector<std::size_t> sizes;  // ids per message
};

void PrintTo(const ChunkCase& c, std::ostream* os) { *os << "chunk_size " << c.chunk_size; }

class FinalizedStreamTest : public ::testing::TestWithParam<ChunkCase> {};

// Three pegouts are stored, so the expected messages hold ceil(3 / chunk_size) chunks. For
// example, chunk 2 gives {2, 1}, and chunk 1 << 62 still gives a single chunk of 3.
TEST_P(FinalizedStreamTest, SendsEveryIdOnceInChunks) {
  const auto& c = GetParam();
  ServiceHarness h;
  ASSERT_TRUE(h.db()
                  .apply_finalized_pegouts_transaction(std::vector{
                      database::FinalizedPegout{pegout_id(1, 7), 11, 1'700'000'001},
                      database::FinalizedPegout{pegout_id(2, 0), 12, 1'700'000'002},
                      database::FinalizedPegout{pegout_id(3, 0), 13, 1'700'000'003}})
                  .has_value());
  LogCapture log;
  auto stream = open(h.service(), c.chunk_size);
  ASSERT_NE(stream, nullptr);
  const auto messages = drain(*stream);
  ASSERT_EQ(messages.size(), c.sizes.size());
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    // chunk_index counts from 0, while the log numbers chunks from 1 out of the total.
    EXPECT_EQ(messages[i].chunk_index(), i);
    EXPECT_EQ(messages[i].total_chunks(), c.sizes.size());
    // is_final is set on the last message only.
    EXPECT_EQ(messages[i].is_final(), i + 1 == messages.size());
    EXPECT_EQ(static_cast<std::size_t>(messages[i].data_size()), c.sizes[i]);
    for (const auto& d : messages[i].data()) ids.push_back(d.id());
    EXPECT_TRUE(log.has("info", "get_finalized_pegout_ids stream task: Sending chunk " + std::to_string(i + 1) +
                                    "/" + std::to_string(c.sizes.size()) + " with " +
                                    std::to_string(c.sizes[i]) + " IDs to client."));
  }
  ASSERT_EQ(ids.size(), 3u);
  // Ids come out in stored order, each one being the bytes of a pegout_id.
  EXPECT_EQ(ids[0], str(pegout_id(1, 7).to_bytes()));
  // The 4 bytes after the first 32 are the second argument of pegout_id(1, 7) as a big-endian
  // 32-bit number.
  EXPECT_EQ(ids[0].substr(32), std::string("\0\0\0\7", 4));
  EXPECT_EQ(messages[0].data(0).korvane_block_height(), 11u);
  EXPECT_EQ(messages[0].data(0).korvane_block_timestamp(), 1'700'000'001u);
  EXPECT_TRUE(log.has("info", "get_finalized_pegout_ids: Starting stream task (chunk_size=" +
                                  std::to_string(c.chunk_size) + ")..."));
  EXPECT_TRUE(log.has("info", "get_finalized_pegout_ids stream task: DB stream finished."));
}

INSTANTIATE_TEST_SUITE_P(Cases, FinalizedStreamTest,
                         ::testing::Values(ChunkCase{1, {1, 1, 1}}, ChunkCase{2, {2, 1}}, ChunkCase{3, {3}},
                                           ChunkCase{1ull << 62, {3}}));

// A large chunk is logged by its count and range: the ids themselves would
// make the log grow by hundreds of bytes per id sent.
TEST(FinalizedStream, ChunkIsLoggedByCountAndRange) {
  ServiceHarness h;
  std::vector<database::FinalizedPegout> pegouts;
  // i % 251 keeps the first argument within std::uint8_t; the height and the timestamp are both i.
  for (std::uint32_t i = 0; i < 500; ++i) pegouts.push_back({pegout_id(static_cast<std::uint8_t>(i % 251), i), i, i});
  ASSERT_TRUE(h.db().apply_finalized_pegouts_transaction(pegouts).has_value());
  LogCapture log;
  // A chunk size of 500 puts all 500 ids into one message.
  auto stream = open(h.service(), 500);
  ASSERT_EQ(drain(*stream).size(), 1u);
  std::size_t bytes = 0;
  for (const auto& line : log.lines()) bytes += line.size();
  // All captured log text together must stay under 2000 bytes.
  EXPECT_LT(bytes, 2000u) << "the log holds the ids of the chunk";
  bool counted = false;
  for (const auto& line : log.lines()) {
    // The line begins with the chunk number and its count; what follows the comma is not checked.
    counted |= line.starts_with("info get_finalized_pegout_ids stream task: Received chunk 1/1 from DB stream: 500 IDs, ");
  }
  EXPECT_TRUE(counted);
}

TEST(FinalizedStream, NoIdsEndsAtOnce) {
  ServiceHarness h;
  auto stream = open(h.service(), 5);
  ASSERT_NE(stream, nullptr);
  // An empty store ends the stream with no message, not with an empty chunk.
  EXPECT_TRUE(drain(*stream).empty());
}

TEST(FinalizedStream, RecordWithoutTimestampIsAnsweredWithTheTimeOfItsChunk) {
  ServiceHarness h;
  // store_finalized_pegouts accepts a record with no timestamp.
  ASSERT_TRUE(h.db()
                  .store_finalized_pegouts(std::vector{database::FinalizedPegout{pegout_id(1, 0), 5, std::nullopt}})
                  .has_value());
  // Taken before the stream is opened, so the time filled in at send time must fall between this
  // value and the time after draining.
  const auto before = static_cast<std::uint64_t>(unix_now());
  auto stream = open(h.service(), 1);
  const auto messages = drain(*stream);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_GE(messages[0].data(0).korvane_block_timestamp(), before);
  EXPECT_LE(messages[0].data(0).korvane_block_timestamp(), static_cast<std::uint64_t>(unix_now()));
}

TEST(FinalizedStream, ChunkSizeZeroIsRefused) {
  ServiceHarness h;
  GetFinalizedPegoutIdsRequest r;
  // A default request has chunk_size 0, which is refused with INVALID_ARGUMENT and no stream.
  auto reply = h.service().get_finalized_pegout_ids(request(r));
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().code, grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(reply.error().message, "chunk_size must be at least 1");
}

TEST(FinalizedStream, RefusedTokenGivesTheStatusAndNoStream) {
  ServiceSetup setup;
  setup.jwt_secret_hex = std::string(kSecretHex);
  ServiceHarness h(std::move(setup));
  LogCapture log;
  GetFinalizedPegoutIdsRequest r;
  r.set_chunk_size(1);
  // With a JWT secret configured, this request is answered UNAUTHENTICATED.
  auto reply = h.service().get_finalized_pegout_ids(request(r));
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().code, grpc::StatusCode::UNAUTHENTICATED);
  // No line names the method, so the refusal comes before the handler logs anything.
  for (const auto& line : log.lines()) EXPECT_EQ(line.find("get_finalized_pegout_ids"), std::string::npos);
}

TEST(FinalizedStream, CallerThatGoesAwayEndsTheStream) {
  ServiceHarness h;
  // Two pegouts with a chunk size of 1 ensure a second chunk is still pending when the caller
  // leaves.
  ASSERT_TRUE(h.db()
                  .apply_finalized_pegouts_transaction(std::vector{
                      database::FinalizedPegout{pegout_id(1, 0), 1, 1}, database::FinalizedPegout{pegout_id(2, 0), 2, 2}})
                  .has_value());
  std::stop_source caller;
  LogCapture log;
  auto stream = open(h.service(), 1, caller.get_token());
  ASSERT_TRUE(stream->next().has_value());
  // After the stop, the next read returns nothing, and the disconnect is logged once at error
  // level as Cancelled.
  caller.request_stop();
  EXPECT_FALSE(stream->next().has_value());
  EXPECT_EQ(log.count("error", "get_finalized_pegout_ids stream task: Client disconnected, stopping stream. Error = "
                               "Cancelled"),
            1u);
  // Destroying the stream after it has ended must not log the disconnect again.
  stream.reset();  // logs nothing more
  EXPECT_EQ(log.count("error", "get_finalized_pegout_ids stream task: Client disconnected, stopping stream. Error = "
                               "Cancelled"),
            1u);
}

using ::selvane::testing::peak_growth;
using ::selvane::testing::peak_resident_bytes;
using ::selvane::testing::reset_peak_resident;

// A stream holds its current chunk, not every id: many streams open at once
// over a long history cost little memory.
TEST(FinalizedStream, OpenStreamsHoldOnlyTheirChunk) {
  // Under AddressSanitizer, resident memory does not reflect what the stream holds, so the
  // measurement is skipped.
  if (::selvane::testing::kAddressSanitizer) GTEST_SKIP() << "peak memory says nothing under AddressSanitizer";
  ServiceHarness h;
  constexpr std::uint32_t kIds = 80'000;
  std::vector<database::FinalizedPegout> pegouts;
  pegouts.reserve(kIds);
  for (std::uint32_t i = 0; i < kIds; ++i) pegouts.push_back({pegout_id(static_cast<std::uint8_t>(i % 251), i), i, i});
  ASSERT_TRUE(h.db().apply_finalized_pegouts_transaction(pegouts).has_value());
  // Releases the test's own copy of the ids so it does not count toward the peak.
  pegouts = {};
  spdlog::level::level_enum level = service_log()->level();
  // Restored once the measurement ends.
  service_log()->set_level(spdlog::level::warn);  // a line per chunk is not what is measured

  reset_peak_resident();
  const std::size_t before = peak_resident_bytes();
  std::vector<std::unique_ptr<Stream>> streams;
  // Each of the 200 streams is opened with chunk size 1 and advanced one chunk, so all are open at
  // once.
  for (int i = 0; i < 200; ++i) {
    streams.push_back(open(h.service(), 1));
    ASSERT_TRUE(streams.back()->next().has_value());
  }
  const std::size_t after = peak_resident_bytes();
  service_log()->set_level(level);
  // Every id copied per stream would be 200 * 80 000 * 36 bytes, over 500 MB.
  EXPECT_LT(peak_growth(before, after), std::size_t{64} << 20) << "peak grew from " << before << " to " << after;
  // The next chunk follows on from the last.
  auto second = streams.front()->next();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(std::get<GetFinalizedPegoutIdsResponse>(*second).chunk_index(), 1u);
  // With chunk size 1, total_chunks equals the number of ids, 80,000.
  EXPECT_EQ(std::get<GetFinalizedPegoutIdsResponse>(*second).total_chunks(), kIds);
}

}  // namespace
}  // namespace selvane::service::testing
