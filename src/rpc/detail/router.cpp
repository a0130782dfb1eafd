/*
 * Serves the selvane.Selvane methods through gRPC's generic callback API. CreateReactor looks the
 * path up in a static method table, counts the call, and starts a Call, which owns itself through
 * self_ until OnDone. A Call copies its metadata and origin, sets the time limit, and may wait in
 * the connection limiter's line before it reads. Once the client's half ends, it runs the handler
 * on a worker pool (a separate one for HealthCheck) and sizes and optionally gzips the answer. A
 * streaming answer is pulled one item at a time, with pauses waited on the timer. All call state
 * is under mutex_, and finished_ ensures Finish is reached once.
 */
#include "rpc/detail/router.h"

#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <unordered_map>
#include <utility>
#include <variant>

#include "rpc/detail/decode.h"
#include "rpc/detail/inflate.h"
#include "rpc/detail/raw_buffer.h"
#include "rpc/port/request_head.h"
#include "rpc/detail/payload.h"
#include "util/log.h"
#include "util/panic.h"

// Exported by libgrpc (C++ linkage), declared in none of its public headers.
std::uint32_t grpc_call_test_only_get_encodings_accepted_by_peer(grpc_call* call);

namespace selvane::rpc::detail {
namespace {

using ProtoMessage = google::protobuf::Message;

// A stream's items are a message, or a Status that ends the stream; nullopt means it ended
// cleanly.
class ErasedStream {
 public:
  using Item = std::variant<std::unique_ptr<ProtoMessage>, Status>;
  virtual ~ErasedStream() = default;
  virtual std::optional<Item> next() = 0;
  virtual std::chrono::milliseconds pause_after_item() const = 0;
};

// What a handler operation gave, with the message types erased.
struct Outcome {
  // A set status means the operation failed, and the other fields are left empty.
  std::optional<Status> status;
  Metadata metadata;
  std::unique_ptr<ProtoMessage> message;  // unary methods
  std::unique_ptr<ErasedStream> stream;   // the streaming method
};

struct CallInput {
  Metadata metadata;
  std::string peer;
  std::stop_token stop;
  std::unique_ptr<ProtoMessage> message;
};

class Method {
 public:
  // The path is "/", the service name, "/", and the method name, matched exactly by find_method.
  // Only HealthCheck is marked for the liveness pool.
  Method(std::string_view name, bool streaming)
      : path_(std::string("/") + std::string(SelvaneServer::kServiceName) + "/" +
              std::string(name)),
        streaming_(streaming),
        liveness_(name == "HealthCheck") {}
  virtual ~Method() = default;
  const std::string& path() const { return path_; }
  bool streaming() const { return streaming_; }
  // Served by threads of its own, so that handlers stuck elsewhere cannot
  // make the server look dead.
  bool liveness() const { return liveness_; }
  virtual std::unique_ptr<ProtoMessage> new_request() const = 0;
  virtual Outcome invoke(Selvane& handler, CallInput input) const = 0;

 private:
  std::string path_;
  bool streaming_;
  bool liveness_;
};

// The static_cast relies on input.message having come from the same method's new_request. The
// message is moved out of it.
template <class Req>
Request<Req> make_request(CallInput& input) {
  Request<Req> request;
  request.metadata = std::move(input.metadata);
  request.message = std::move(static_cast<Req&>(*input.message));
  request.peer = std::move(input.peer);
  request.stop = input.stop;
  return request;
}

template <class Req, class Resp, Reply<Resp> (Selvane::*Operation)(Request<Req>)>
class Unary final : public Method {
 public:
  explicit Unary(std::string_view name) : Method(name, false) {}
  std::unique_ptr<ProtoMessage> new_request() const override { return std::make_unique<Req>(); }
  Outcome invoke(Selvane& handler, CallInput input) const override {
    // A handler's error becomes the outcome's status, and no message is set.
    auto reply = (handler.*Operation)(make_request<Req>(input));
    Outcome outcome;
    if (!reply) {
      outcome.status = std::move(reply).error();
      return outcome;
    }
    outcome.metadata = std::move(reply->metadata);
    outcome.message = std::make_unique<Resp>(std::move(reply->message));
    return outcome;
  }
};

template <class M>
class StreamOf final : public ErasedStream {
 public:
  explicit StreamOf(std::unique_ptr<MessageStream<M>> inner) : inner_(std::move(inner)) {}
  // A stream without an inner source is empty. A Status item is passed through as it is, and a
  // message is boxed behind the erased type.
  std::optional<Item> next() override {
    if (!inner_) return std::nullopt;
    auto item = inner_->next();
    if (!item) return std::nullopt;
    if (auto* status = std::get_if<Status>(&*item)) return Item(std::move(*status));
    return Item(std::make_unique<M>(std::move(std::get<M>(*item))));
  }
  std::chrono::milliseconds pause_after_item() const override {
    return inner_ ? inner_->pause_after_item() : std::chrono::milliseconds(0);
  }

 private:
  std::unique_ptr<MessageStream<M>> inner_;
};

template <class Req, class Resp, StreamReply<Resp> (Selvane::*Operation)(Request<Req>)>
class ServerStreaming final : public Method {
 public:
  explicit ServerStreaming(std::string_view name) : Method(name, true) {}
  std::unique_ptr<ProtoMessage> new_request() const override { return std::make_unique<Req>(); }
  Outcome invoke(Selvane& handler, CallInput input) const override {
    auto reply = (handler.*Operation)(make_request<Req>(input));
    Outcome outcome;
    if (!reply) {
      outcome.status = std::move(reply).error();
      return outcome;
    }
    outcome.metadata = std::move(reply->metadata);
    outcome.stream = std::make_unique<StreamOf<Resp>>(std::move(reply->stream));
    return outcome;
  }
};

using S = Selvane;

// The methods in the schema's order.
const std::vector<std::unique_ptr<Method>>& methods() {
  // Built once, on first use; static initialization is thread-safe in C++.
  static const auto table = [] {
    std::vector<std::unique_ptr<Method>> m;
    m.push_back(std::make_unique<Unary<Empty, Empty, &S::health_check>>("HealthCheck"));
    m.push_back(std::make_unique<Unary<Empty, GetPendingPegoutsResponse, &S::get_pending_pegouts>>(
        "GetPendingPegouts"));
    m.push_back(std::make_unique<ServerStreaming<GetFinalizedPegoutIdsRequest,
                                                 GetFinalizedPegoutIdsResponse,
                                                 &S::get_finalized_pegout_ids>>(
        "GetFinalizedPegoutIds"));
    m.push_back(std::make_unique<Unary<GetGatewayAddressRequest, GetGatewayAddressResponse,
                                       &S::get_gateway_address>>("GetGatewayAddress"));
    m.push_back(std::make_unique<Unary<Empty, GetPublicKeyResponse, &S::get_public_key>>(
        "GetPublicKey"));
    m.push_back(std::make_unique<Unary<Empty, DkgPayloads, &S::get_dkg_payloads>>(
        "GetDkgPayloads"));
    m.push_back(std::make_unique<Unary<DkgPayload, DkgPayloads, &S::new_dkg_payload>>(
        "NewDkgPayload"));
    m.push_back(std::make_unique<Unary<SigningPackageRequest, SigningPackage,
                                       &S::get_round1_signing_package>>(
        "GetRound1SigningPackage"));
    m.push_back(std::make_unique<Unary<SigningPackageRequest, SigningPackage,
                                       &S::get_round2_signing_package>>(
        "GetRound2SigningPackage"));
    m.push_back(std::make_unique<Unary<FinalizeSignerRequest, FinalizeSigningResponse,
                                       &S::signer_finalize>>("SignerFinalize"));
    m.push_back(std::make_unique<Unary<Empty, Empty, &S::abort_signing>>("AbortSigning"));
    m.push_back(std::make_unique<Unary<SigningPackage, Empty, &S::new_round1_signing_package>>(
        "NewRound1SigningPackage"));
    m.push_back(std::make_unique<Unary<SigningPackage, Empty, &S::new_round2_signing_package>>(
        "NewRound2SigningPackage"));
    m.push_back(std::make_unique<Unary<MakeTxRequest, SigningPackage, &S::get_psbt>>("GetPsbt"));
    m.push_back(std::make_unique<Unary<ToSignRequest, SigningPackage, &S::get_to_sign_package>>(
        "GetToSignPackage"));
    m.push_back(std::make_unique<Unary<FinalizeSigningRequest, FinalizeSigningResponse,
                                       &S::finalize_signing>>("FinalizeSigning"));
    m.push_back(std::make_unique<Unary<Empty, GetAllUtxosResponse, &S::get_all_utxos>>(
        "GetAllUtxos"));
    m.push_back(std::make_unique<Unary<Empty, WalletStateResponse, &S::get_wallet_state>>(
        "GetWalletState"));
    m.push_back(std::make_unique<Unary<ResetAllUtxosRequest, Empty, &S::reset_all_utxos>>(
        "ResetAllUtxos"));
    m.push_back(std::make_unique<Unary<RecoverMissingUtxosRequest, RecoverMissingUtxosResponse,
                                       &S::recover_missing_utxos>>("RecoverMissingUtxos"));
    m.push_back(std::make_unique<Unary<GetSigningStatusRequest, GetSigningStatusResponse,
                                       &S::get_signing_status>>("GetSigningStatus"));
    m.push_back(std::make_unique<Unary<GetSessionIdsRequest, GetSessionIdsResponse,
                                       &S::get_session_ids>>("GetSessionIds"));
    m.push_back(std::make_unique<Unary<Empty, GetTrackedTxsResponse, &S::get_tracked_txs>>(
        "GetTrackedTxs"));
    m.push_back(std::make_unique<Unary<ResetWalletStateRequest, Empty, &S::reset_wallet_state>>(
        "ResetWalletState"));
    m.push_back(std::make_unique<Unary<ConsensusCheckpointRequest, Empty,
                                       &S::new_consensus_checkpoint>>("NewConsensusCheckpoint"));
    return m;
  }();
  return table;
}

// Exact, whole-path, case-sensitive match.
const Method* find_method(std::string_view path) {
  // A query is no part of the path.
  path = path.substr(0, path.find('?'));
  // Keys view the paths inside the static table, which lives as long as the index.
  static const auto index = [] {
    std::unordered_map<std::string_view, const Method*> by_path;
    for (const auto& m : methods()) by_path.emplace(m->path(), m.get());
    return by_path;
  }();
  auto it = index.find(path);
  return it == index.end() ? nullptr : it->second;
}

// Whether the client listed gzip in its grpc-accept-encoding. gRPC parses
// that header for itself and never hands it to the application; its own
// reading of it is the only one there is.
bool peer_accepts_gzip(grpc::GenericCallbackServerContext& ctx) {
  grpc_call* call = ctx.c_call();
  // Without a C call, gzip is taken as not accepted.
  if (call == nullptr) return false;
  // The peer's accepted encodings form a bit set, and the gzip bit is tested.
  return (grpc_call_test_only_get_encodings_accepted_by_peer(call) >> GRPC_COMPRESS_GZIP) & 1u;
}

// What gRPC will put on the wire: it aborts the process on anything else.
// Keys are lower-case letters, digits, "-", "_" and "."; values of keys that
// do not end "-bin" are printable ASCII.
bool sendable(const Metadata& metadata) {
  auto key_char = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
  };
  auto value_char = [](char c) { return c >= 0x20 && c <= 0x7e; };
  for (const auto& [key, value] : metadata.entries()) {
    if (key.empty() || !std::all_of(key.begin(), key.end(), key_char)) return false;
    // Values of UINT32_MAX bytes or more are refused as well.
    if (value.size() >= UINT32_MAX) return false;
    if (!key.ends_with("-bin") && !std::all_of(value.begin(), value.end(), value_char)) {
      return false;
    }
  }
  return true;
}

Status invalid_metadata() {
  return Status(grpc::StatusCode::INTERNAL, "the answer's metadata has an invalid key or value");
}

// A call answered at once, before reading anything.
class Refusal final : public grpc::ServerGenericBidiReactor {
 public:
  // Finishes at once; gRPC calls OnDone afterward, and the reactor deletes itself.
  explicit Refusal(grpc::Status status) { Finish(status); }
  void OnDone() override { delete this; }
};

class Call final : public grpc::ServerGenericBidiReactor {
 public:
  Call(Router& router, grpc::GenericCallbackServerContext* ctx, const Method& method)
      : router_(router), ctx_(ctx), method_(method) {}

  static void start(std::shared_ptr<Call> call) {
    // self_ is set before begin, so the weak pointers made there can lock.
    call->self_ = call;
    call->begin();
  }

  void OnReadDone(bool ok) override {
    std::lock_guard lock(mutex_);
    if (finished_) return;
    // A failed read means the client's half ended or the call was cancelled; only then, with a
    // request in hand, does the handler run.
    if (!ok) {
      if (ctx_->IsCancelled()) return finish_locked(Status(grpc::StatusCode::CANCELLED, "Cancelled"));
      if (!request_) {
        return finish_locked(Status(grpc::StatusCode::INTERNAL, "Missing request message."));
      }
      return dispatch_locked();
    }
    // Each message is held to the decoding limit before it is decoded, including ones that will be
    // dropped.
    auto payload = request_payload(read_buffer_, router_.settings().decoding_limit());
    if (auto* refusal = std::get_if<Status>(&payload)) return finish_locked(*refusal);
    auto message = method_.new_request();
    if (auto fault = decode_message(std::get<std::string>(payload), *message)) {
      return finish_locked(Status(grpc::StatusCode::INTERNAL, std::move(*fault)));
    }
    // The first message is the request; later ones are checked and dropped.
    if (!request_) request_ = std::move(message);
    StartRead(&read_buffer_);
  }

  void OnWriteDone(bool ok) override {
    if (!ok) {
      std::lock_guard lock(mutex_);
      // A write that failed can only be finished as cancelled.
      return finish_locked(Status(grpc::StatusCode::CANCELLED, "Cancelled"));
    }
    // Only the stream's items are written one by one; its pause is waited
    // on the timer, not on a worker thread.
    const auto pause = stream_->pause_after_item();
    if (pause <= std::chrono::milliseconds(0)) return post_pull();
    // The timer holds only a weak pointer, so a pending pause never keeps a finished call alive.
    std::weak_ptr<Call> weak = self_;
    router_.timer().schedule(Timer::Clock::now() + pause, [weak] {
      if (auto call = weak.lock()) call->post_pull();
    });
  }

  void OnCancel() override {
    stop_.request_stop();
    // Finished at once, whatever the handler is doing: gRPC (and a server
    // shutting down) waits for every call to finish, and a handler that
    // ignores its stop token must not hold that up. Its answer is dropped.
    std::lock_guard lock(mutex_);
    finish_locked(Status(grpc::StatusCode::CANCELLED, "Cancelled"));
  }

  void OnDone() override {
    // Moving self_ keeps the Call alive through this method and then lets it go; later post_pull
    // calls find no self_ and stop.
    auto keep = std::move(self_);
    bool release = false;
    std::optional<ConnectionLimiter::Ticket> in_line;
    {
      std::lock_guard lock(mutex_);
      finished_ = true;
      if (timer_id_) router_.timer().cancel(*timer_id_);
      release = holds_slot_;
      holds_slot_ = false;
      in_line = std::exchange(ticket_, std::nullopt);
    }
    stop_.request_stop();
    // A call holds at most one of a slot or a line ticket, and the limiter is told outside the
    // mutex.
    if (release) router_.limiter()->release(connection_);
    if (in_line) router_.limiter()->withdraw(connection_, *in_line);
    router_.call_ended();
  }

 private:
  void begin() {
    // The relay's connection header is kept out of the metadata handlers see.
    for (const auto& [key, value] : ctx_->client_metadata()) {
      const std::string_view name(key.data(), key.size());
      if (name == port::kConnectionHeader) continue;
      metadata_.add(std::string(name), std::string(value.data(), value.size()));
    }
    auto origin = origin_of(*ctx_);
    peer_ = std::move(origin.peer);
    connection_ = std::move(origin.connection);

    std::lock_guard lock(mutex_);
    // The time limit runs from the call's start, including any wait in the limiter's line.
    if (auto limit = router_.settings().time_limit()) {
      std::weak_ptr<Call> weak = self_;
      timer_id_ = router_.timer().schedule(Timer::Clock::now() + *limit, [weak] {
        if (auto call = weak.lock()) call->expire();
      });
    }
    if (auto* limiter = router_.limiter()) {
      std::weak_ptr<Call> weak = self_;
      // The limiter calls this when a slot frees up for this call. It answers false when the call
      // is gone or finished, so the slot is not spent on it.
      auto place = limiter->acquire(connection_, [weak] {
        auto call = weak.lock();
        return call && call->take_slot();
      });
      // A call refused a place in line is answered at once. A queued call keeps its ticket and
      // starts reading in take_slot.
      if (place.refused) {
        return finish_locked(
            Status(grpc::StatusCode::RESOURCE_EXHAUSTED, "too many requests wait on this connection"));
      }
      if (!place.granted) {
        ticket_ = place.ticket;
        return;
      }
      holds_slot_ = true;
    }
    StartRead(&read_buffer_);
  }

  bool take_slot() {
    // Starts the read that begin held back while the call waited for a slot.
    std::lock_guard lock(mutex_);
    if (finished_) return false;
    holds_slot_ = true;
    ticket_.reset();
    StartRead(&read_buffer_);
    return true;
  }

  void expire() {
    std::lock_guard lock(mutex_);
    if (finished_) return;
    stop_.request_stop();
    finish_locked(Status(grpc::StatusCode::DEADLINE_EXCEEDED, "Timeout expired"));
  }

  void finish_locked(const Status& status) {
    if (finished_) return;
    // invalid_metadata carries no metadata, so this goes back through finish_locked once at most.
    if (!sendable(status.metadata)) return finish_locked(invalid_metadata());
    finished_ = true;
    // Trailing metadata must be added before Finish sends the trailers.
    for (const auto& [key, value] : status.metadata.entries()) ctx_->AddTrailingMetadata(key, value);
    Finish(grpc::Status(status.code, status.message));
  }

  void dispatch_locked() {
    // The metadata and request move into the input, so a call can dispatch only once.
    CallInput input{std::move(metadata_), peer_, stop_.get_token(), std::move(request_)};
    auto self = self_;
    // The task holds the handler object itself: a handler left running past
    // shutdown outlives the router.
    auto handler = router_.settings().handler();
    pool().post([self, handler, input = std::make_shared<CallInput>(std::move(input))]() mutable {
      {
        // Gone while it waited for a worker: not worth a handler's time.
        std::lock_guard lock(self->mutex_);
        if (self->finished_) return;
      }
      Outcome outcome;
      try {
        // The handler runs without the mutex. OnCancel or expire may finish the call meanwhile,
        // and deliver then drops the answer.
        outcome = self->method_.invoke(*handler, std::move(*input));
      } catch (const util::Panic&) {
        return self->end_without_answer();
      } catch (...) {
        return self->fail_internally(std::current_exception());
      }
      self->deliver(std::move(outcome));
    });
  }

  // A broken invariant in a handler ends its call without an answer.
  void end_without_answer() {
    std::lock_guard lock(mutex_);
    if (finished_) return;
    // Cancelling the call outright makes the client see a cancellation, not a status the handler
    // never chose.
    ctx_->TryCancel();
    finish_locked(Status(grpc::StatusCode::CANCELLED, "Cancelled"));
  }

  // Any other exception is a fault of ours that must not go unseen.
  void fail_internally(std::exception_ptr thrown) {
    std::string what = "an exception that is not a std::exception";
    try {
      // The exception is rethrown only to read its message.
      std::rethrow_exception(thrown);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    util::logger("selvanelib::rpc")->error("{} failed with an exception: {}", method_.path(), what);
    std::lock_guard lock(mutex_);
    finish_locked(Status(grpc::StatusCode::INTERNAL, "internal error"));
  }

  void add_response_headers(const Metadata& metadata) {
    for (const auto& [key, value] : metadata.entries()) ctx_->AddInitialMetadata(key, value);
    // gzip or nothing: a compression level would let gRPC pick deflate for
    // a client that lists deflate and not gzip.
    gzip_answers_ = router_.settings().sends_gzip() && peer_accepts_gzip(*ctx_);
    if (gzip_answers_) ctx_->set_compression_algorithm(GRPC_COMPRESS_GZIP);
  }

  // The size checks of an outgoing message, on the length of the frame as
  // sent: after compression when the answer is compressed. On success the
  // message is in the write buffer.
  std::optional<Status> frame(const ProtoMessage& message) {
    if (!gzip_answers_) {
      // Uncompressed, the size comes from ByteSizeLong before any serializing.
      if (auto refused = size_refusal(message.ByteSizeLong())) return refused;
      write_buffer_ = plain_buffer(message.SerializeAsString());
      return std::nullopt;
    }
    auto compressed = gzip_message(message.SerializeAsString());
    if (auto* failed = std::get_if<DeflateFailed>(&compressed)) {
      return Status(grpc::StatusCode::INTERNAL, "Error compressing: " + failed->reason);
    }
    const std::string& bytes = std::get<std::string>(compressed);
    if (auto refused = size_refusal(bytes.size())) return refused;
    // Sent as it is: gRPC marks the frame compressed and leaves it alone.
    write_buffer_ = precompressed_buffer(bytes, GRPC_COMPRESS_GZIP);
    return std::nullopt;
  }

  std::optional<Status> size_refusal(std::uint64_t length) const {
    // The encoding limit is checked first: with a limit of 1000, a 1500-byte frame gets
    // OUT_OF_RANGE. Beyond that, anything over 4 GB gets RESOURCE_EXHAUSTED.
    if (auto limit = router_.settings().encoding_limit(); limit && length > *limit) {
      return Status(grpc::StatusCode::OUT_OF_RANGE,
                    "Error, encoded message length too large: found " + std::to_string(length) +
                        " bytes, the limit is: " + std::to_string(*limit) + " bytes");
    }
    if (length > UINT32_MAX) {
      return Status(grpc::StatusCode::RESOURCE_EXHAUSTED,
                    "Cannot return body with more than 4GB of data but got " +
                        std::to_string(length) + " bytes");
    }
    return std::nullopt;
  }

  static grpc::ByteBuffer plain_buffer(const std::string& bytes) {
    grpc::Slice slice(bytes);
    return grpc::ByteBuffer(&slice, 1);
  }

  void deliver(Outcome outcome) {
    std::lock_guard lock(mutex_);
    if (finished_) return;
    // Statuses and metadata are checked before any header is added, so a refused answer sends no
    // initial metadata.
    if (outcome.status) return finish_locked(*outcome.status);
    if (!sendable(outcome.metadata)) return finish_locked(invalid_metadata());
    add_response_headers(outcome.metadata);
    if (method_.streaming()) {
      // The time limit covers the operation's answer, not the stream's
      // body: from here the stream ends with its items or its client.
      if (timer_id_) router_.timer().cancel(*std::exchange(timer_id_, std::nullopt));
      stream_ = std::move(outcome.stream);
      // Headers go out before the first item; each written item brings OnWriteDone, which pulls
      // the next.
      StartSendInitialMetadata();
      post_pull();
      return;
    }
    if (auto failure = frame(*outcome.message)) {
      // The headers go out first: the failure arrives in the trailers.
      StartSendInitialMetadata();
      return finish_locked(*failure);
    }
    // finished_ is set before the final write, so cancellation or expiry cannot finish the call a
    // second time.
    finished_ = true;
    StartWriteAndFinish(&write_buffer_, grpc::WriteOptions(), grpc::Status::OK);
  }

  // HealthCheck runs on its own pool, so busy workers cannot delay it.
  WorkerPool& pool() { return method_.liveness() ? router_.liveness_pool() : router_.pool(); }

  void post_pull() {
    // After OnDone, self_ is empty and nothing more is posted.
    auto self = self_;
    if (!self) return;
    pool().post([self] { self->pull(); });
  }

  void pull() {
    std::optional<ErasedStream::Item> item;
    {
      std::lock_guard lock(mutex_);
      if (finished_) return;
    }
    try {
      // next() may block or run long, so it is called without the mutex and checked for finish
      // again after.
      item = stream_->next();
    } catch (const util::Panic&) {
      return end_without_answer();
    } catch (...) {
      return fail_internally(std::current_exception());
    }
    std::lock_guard lock(mutex_);
    if (finished_) return;
    // A stream that runs out ends the call with OK and no message.
    if (!item) return finish_locked(Status(grpc::StatusCode::OK, ""));
    if (auto* status = std::get_if<Status>(&*item)) return finish_locked(*status);
    if (auto failure = frame(*std::get<std::unique_ptr<ProtoMessage>>(*item))) {
      return finish_locked(*failure);
    }
    StartWrite(&write_buffer_);
  }

  Router& router_;
  grpc::GenericCallbackServerContext* ctx_;
  const Method& method_;
  std::shared_ptr<Call> self_;  // the call keeps itself alive until gRPC is done with it

  std::mutex mutex_;
  bool finished_ = false;
  bool holds_slot_ = false;
  std::optional<ConnectionLimiter::Ticket> ticket_;  // while waiting in line
  std::optional<std::uint64_t> timer_id_;
  std::stop_source stop_;
  Metadata metadata_;
  std::string peer_;
  std::string connection_;  // the key of the per-connection limit
  grpc::ByteBuffer read_buffer_;
  grpc::ByteBuffer write_buffer_;
  std::unique_ptr<ProtoMessage> request_;
  std::unique_ptr<ErasedStream> stream_;
  bool gzip_answers_ = false;
};

}  // namespace

Router::Router(SelvaneServer settings)
    : settings_(std::move(settings)),
      limiter_(settings_.connection_limit()
                   ? std::make_unique<ConnectionLimiter>(*settings_.connection_limit())
                   : nullptr),
      pool_(std::make_unique<WorkerPool>(settings_.workers())),
      liveness_pool_(std::make_unique<WorkerPool>(kLivenessWorkers)) {}

Router::~Router() = default;

std::size_t Router::stop_workers(WorkerPool::Clock::time_point deadline) {
  // The sum of what the two pools report when stopped by the deadline.
  return pool_->stop(deadline) + liveness_pool_->stop(deadline);
}

bool Router::call_started() {
  // The counter is raised first and lowered back if it was already at kMaxOpenCalls, so it may
  // pass the cap for a moment but no extra call starts.
  if (open_calls_.fetch_add(1) < kMaxOpenCalls) return true;
  open_calls_.fetch_sub(1);
  return false;
}

void Router::call_ended() { open_calls_.fetch_sub(1); }

bool is_selvane_method(std::string_view path) { return find_method(path) != nullptr; }

// Without the relay's header, the transport peer fills both fields. With it, the fields take the
// whole value and the text after its first space, or the whole value when it has no space.
CallOrigin origin_of(grpc::GenericCallbackServerContext& ctx) {
  const auto& metadata = ctx.client_metadata();
  auto it = metadata.find(grpc::string_ref(port::kConnectionHeader.data(), port::kConnectionHeader.size()));
  if (it == metadata.end()) return CallOrigin{ctx.peer(), ctx.peer()};
  const std::string value(it->second.data(), it->second.size());
  const auto space = value.find(' ');
  return CallOrigin{value, space == std::string::npos ? value : value.substr(space + 1)};
}

grpc::ServerGenericBidiReactor* Router::CreateReactor(grpc::GenericCallbackServerContext* ctx) {
  const Method* method = find_method(ctx->method());
  // Unknown paths are refused before counting; only counted calls reach OnDone's call_ended.
  if (method == nullptr) return new Refusal(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, ""));
  if (!call_started()) {
    return new Refusal(grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, "too many calls in progress"));
  }
  auto call = std::make_shared<Call>(*this, ctx, *method);
  auto* reactor = call.get();
  // start stores the shared pointer in the Call itself, so the raw reactor handed to gRPC stays
  // valid until OnDone.
  Call::start(std::move(call));
  return reactor;
}

}  // namespace selvane::rpc::detail
