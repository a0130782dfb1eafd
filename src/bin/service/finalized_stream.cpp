// The finalized pegout ids, streamed in chunks of the caller's size.
//
// The router pulls the next message only once the previous one was written,
// so the stream itself is the back-pressure: nothing waits in a buffer sized
// by the caller, and a caller that goes away ends the stream at its next
// pull (the router then drops it). The pause between chunks is the
// router's to wait, on its timer; the ids are read from the store a chunk
// at a time, so a stream holds no more than its current chunk.
#include <chrono>
#include <memory>
#include <stop_token>

#include "bin/service/errors.h"
#include "bin/service/service.h"

namespace selvane::service {

namespace {

constexpr std::string_view kTask = "get_finalized_pegout_ids stream task: ";
// The pause after each chunk sent: a long stream never floods the caller.
constexpr auto kPauseAfterChunk = std::chrono::milliseconds(20);

std::uint64_t unix_seconds_now() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

GetFinalizedPegoutIdsResponse chunk_message(const database::FinalizedPegoutsChunk& chunk) {
  GetFinalizedPegoutIdsResponse response;
  const std::uint64_t now = unix_seconds_now();
  for (const auto& pegout : chunk.pegouts) {
    auto* item = response.add_data();
    const auto id = pegout.id.to_bytes();
    item->set_id(std::string(id.begin(), id.end()));
    item->set_korvane_block_height(pegout.block_number);
    item->set_korvane_block_timestamp(pegout.timestamp.value_or(now));
  }
  response.set_chunk_index(chunk.chunk_index);
  response.set_total_chunks(chunk.total_chunks);
  response.set_is_final(chunk.chunk_index + 1 == chunk.total_chunks);
  return response;
}

void log_received_chunk(const database::FinalizedPegoutsChunk& chunk) {
  const auto& pegouts = chunk.pegouts;
  if (pegouts.empty()) {
    service_log()->info("{}Received chunk {}/{} from DB stream: no IDs", kTask, chunk.chunk_index + 1,
                        chunk.total_chunks);
  } else {
    service_log()->info("{}Received chunk {}/{} from DB stream: {} IDs, {} .. {}", kTask, chunk.chunk_index + 1,
                        chunk.total_chunks, pegouts.size(), pegouts.front().id.display(),
                        pegouts.back().id.display());
  }
  if (service_log()->should_log(spdlog::level::trace)) {
    service_log()->trace("{}Chunk {}: {}", kTask, chunk.chunk_index + 1, chunk.debug());
  }
}

class FinalizedPegoutIdsStream final : public rpc::MessageStream<GetFinalizedPegoutIdsResponse> {
 public:
  FinalizedPegoutIdsStream(const database::Database& db, std::uint64_t chunk_size, std::stop_token stop)
      : chunks_(db.finalized_pegouts_stream(chunk_size)), stop_(std::move(stop)) {
    service_log()->info("{}Created DB stream.", kTask);
  }

  ~FinalizedPegoutIdsStream() override {
    if (!ended_) service_log()->error("{}Client disconnected, stopping stream. Error = Cancelled", kTask);
  }

  std::optional<Item> next() override {
    if (ended_) return std::nullopt;
    for (;;) {
      if (stop_.stop_requested()) return end_disconnected();
      auto item = chunks_.next();
      if (!item) {
        service_log()->info("{}DB stream finished.", kTask);
        ended_ = true;
        return std::nullopt;
      }
      // A chunk can hold many thousands of ids: the info line says how many
      // and which range, the ids themselves are for trace level only.
      if (item->has_value()) {
        log_received_chunk(**item);
      } else {
        service_log()->info("{}Received chunk from DB stream: {}", kTask, item->error().debug());
      }
      if (!item->has_value()) {
        service_log()->error("{}Error from DB stream: {}. Skipping chunk.", kTask, item->error().display());
        continue;
      }
      const auto& chunk = **item;
      service_log()->info("{}Sending chunk {}/{} with {} IDs to client.", kTask, chunk.chunk_index + 1,
                          chunk.total_chunks, chunk.pegouts.size());
      return Item(chunk_message(chunk));
    }
  }

  std::chrono::milliseconds pause_after_item() const override { return kPauseAfterChunk; }

 private:
  std::optional<Item> end_disconnected() {
    service_log()->error("{}Client disconnected, stopping stream. Error = Cancelled", kTask);
    ended_ = true;
    return std::nullopt;
  }

  database::FinalizedPegoutsStream chunks_;
  std::stop_token stop_;
  bool ended_ = false;
};

}  // namespace

rpc::StreamReply<GetFinalizedPegoutIdsResponse> SelvaneService::get_finalized_pegout_ids(
    rpc::Request<GetFinalizedPegoutIdsRequest> request) {
  if (auto refused = authenticate(request.metadata)) return *refused;
  const std::uint64_t chunk_size = request.message.chunk_size();
  if (chunk_size == 0) {
    return status(grpc::StatusCode::INVALID_ARGUMENT, "chunk_size must be at least 1");
  }
  service_log()->info("get_finalized_pegout_ids: Starting stream task (chunk_size={})...", chunk_size);
  rpc::StreamResponse<GetFinalizedPegoutIdsResponse> response;
  response.stream = std::make_unique<FinalizedPegoutIdsStream>(db_, chunk_size, std::move(request.stop));
  return response;
}

}  // namespace selvane::service
