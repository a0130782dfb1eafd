// Clients that try to hurt the server: compression bombs, broken gzip,
// handlers that misbehave, and settings at their edges.
#include <gmock/gmock.h>
#include <zlib.h>

#include <fstream>
#include <future>

#include "rpc/detail/raw_buffer.h"
#include "server_fixture.h"

namespace selvane::rpc::testing {
namespace {

using ::testing::IsEmpty;
using ::testing::StartsWith;

// gzip of `size` zero bytes, made a mebibyte at a time so that the test
// never holds the inflated form itself.
std::string gzip_of_zeros(std::size_t size) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY), Z_OK);
  const std::string chunk(1 << 20, '\0');
  std::string out;
  char buffer[1 << 16];
  std::size_t left = size;
  do {
    std::size_t take = std::min(left, chunk.size());
    left -= take;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(chunk.data()));
    z.avail_in = static_cast<uInt>(take);
    int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
    do {
      z.next_out = reinterpret_cast<Bytef*>(buffer);
      z.avail_out = sizeof buffer;
      deflate(&z, flush);
      out.append(buffer, sizeof buffer - z.avail_out);
    } while (z.avail_out == 0);
  } while (left != 0);
  deflateEnd(&z);
  return out;
}

std::string gzip(std::string_view bytes) {
  uLongf size = compressBound(bytes.size()) + 64;
  std::string out(size, '\0');
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// The peak resident size of this process, in bytes; the peak is reset
// first where the kernel allows it.
std::size_t peak_resident_bytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}
void reset_peak_resident() { std::ofstream("/proc/self/clear_refs") << "5"; }

RawResult send_gzip(const std::shared_ptr<grpc::Channel>& channel, const std::string& method,
                    const std::string& compressed) {
  std::vector<grpc::ByteBuffer> messages;
  messages.push_back(detail::precompressed_buffer(compressed, GRPC_COMPRESS_GZIP));
  return raw_call(channel, path_of(method), std::move(messages), [](grpc::ClientContext& ctx) {
    ctx.set_compression_algorithm(GRPC_COMPRESS_GZIP);
  });
}

TEST_F(ServerTest, GzipBombIsRefusedWithoutInflatingIt) {
  start_with(SelvaneServer(fake_).accept_compressed_gzip());
  constexpr std::size_t kInflated = 200u << 20;
  const std::string bomb = gzip_of_zeros(kInflated);
  ASSERT_LT(bomb.size(), 1u << 20);

  reset_peak_resident();
  const std::size_t before = peak_resident_bytes();
  auto result = send_gzip(channel_, "GetGatewayAddress", bomb);
  const std::size_t after = peak_resident_bytes();

  EXPECT_EQ(result.status.error_code(), grpc::StatusCode::OUT_OF_RANGE);
  EXPECT_EQ(result.status.error_message(),
            "Error, decoded message length too large: found more than 4194304 bytes after "
            "decompression, the limit is: 4194304 bytes");
  EXPECT_THAT(fake_->calls(), IsEmpty());
  // Generous: a quarter of what inflating the bomb would take.
  EXPECT_LT(after - before, kInflated / 4) << "peak grew from " << before << " to " << after;
}

TEST_F(ServerTest, GzipRequestsInflateUpToTheDecodingLimit) {
  GetGatewayAddressRequest request;
  request.set_eth_address(std::string(98, 'a'));  // 100 bytes encoded
  const std::string encoded = request.SerializeAsString();
  ASSERT_EQ(encoded.size(), 100u);
  const std::string compressed = gzip(encoded);
  ASSERT_LT(compressed.size(), 100u);

  start_with(SelvaneServer(fake_).accept_compressed_gzip().max_decoding_message_size(100));
  auto served = send_gzip(channel_, "GetGatewayAddress", compressed);
  ASSERT_TRUE(served.status.ok()) << served.status.error_message();
  ASSERT_EQ(fake_->calls().size(), 1u);
  EXPECT_EQ(fake_->calls()[0].request, encoded);

  start_with(SelvaneServer(fake_).accept_compressed_gzip().max_decoding_message_size(99));
  auto refused = send_gzip(channel_, "GetGatewayAddress", compressed);
  EXPECT_EQ(refused.status.error_code(), grpc::StatusCode::OUT_OF_RANGE);
  EXPECT_EQ(refused.status.error_message(),
            "Error, decoded message length too large: found more than 99 bytes after "
            "decompression, the limit is: 99 bytes");
  EXPECT_EQ(fake_->calls().size(), 1u);
}

TEST_F(ServerTest, CorruptGzipIsAnInternalError) {
  GetGatewayAddressRequest request;
  request.set_eth_address("0xabc");
  const std::string good = gzip(request.SerializeAsString());
  std::string bad_crc = good;
  bad_crc[bad_crc.size() - 6] ^= 1;
  struct Case {
    std::string name;
    std::string payload;
  };
  start_with(SelvaneServer(fake_).accept_compressed_gzip());
  for (const auto& c : std::vector<Case>{{"not gzip", "plain bytes"},
                                         {"truncated", good.substr(0, good.size() - 4)},
                                         {"checksum", bad_crc},
                                         {"trailing bytes", good + "x"}}) {
    auto result = send_gzip(channel_, "GetGatewayAddress", c.payload);
    EXPECT_EQ(result.status.error_code(), grpc::StatusCode::INTERNAL) << c.name;
    EXPECT_THAT(result.status.error_message(), StartsWith("Error decompressing: ")) << c.name;
    EXPECT_THAT(result.status.error_message(), ::testing::EndsWith(", while sending request"))
        << c.name;
  }
  EXPECT_THAT(fake_->calls(), IsEmpty());
}

}  // namespace
}  // namespace selvane::rpc::testing
