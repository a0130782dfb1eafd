// The federation's group key and the gateway address of an EVM address.
#include "bin/service/errors.h"
#include "bin/service/service.h"
#include "util/hex.h"
#include "wallet/keys.h"

namespace selvane::service {

namespace {

// Fixed text that get_gateway_address puts into its own Internal message when the group key will
// not compress.
constexpr std::string_view kGroupError = "Error in elliptic curve Group.";

}  // namespace

rpc::Reply<GetPublicKeyResponse> SelvaneService::get_public_key(rpc::Request<Empty> request) {
  if (auto refused = authenticate(request.metadata)) return *refused;
  auto key_package = db_.get_key_package();
  if (!key_package) return internal_error(std::move(key_package).error());
  // An absent key package is answered INVALID_ARGUMENT here, while get_gateway_address answers the
  // same case INTERNAL. Neither answer writes a log line.
  if (!*key_package) return status(grpc::StatusCode::INVALID_ARGUMENT, "Missing key package");
  const auto compressed = (*key_package)->verifying_key.compressed();
  // A key that will not compress is wrapped as a Frost GroupError, so it is logged and answered
  // Internal through internal_error.
  if (!compressed) return internal_error(frost::FrostError{frost::frost_error::GroupError{}});
  GetPublicKeyResponse response;
  response.set_publickey(util::to_hex(*compressed));
  return rpc::Response<GetPublicKeyResponse>{{}, std::move(response)};
}

rpc::Reply<GetGatewayAddressResponse> SelvaneService::get_gateway_address(
    rpc::Request<GetGatewayAddressRequest> request) {
  if (auto refused = authenticate(request.metadata)) return *refused;
  auto key_package = db_.get_key_package();
  if (!key_package) return internal_error(std::move(key_package).error());
  if (!*key_package) return status(grpc::StatusCode::INTERNAL, "Missing key package");
  // A malformed EVM address goes through internal_error as well, so the caller gets Internal
  // rather than INVALID_ARGUMENT.
  auto address = util::parse_eth_address(request.message.eth_address());
  if (!address) return internal_error(std::move(address).error());
  const auto& group_key = (*key_package)->verifying_key;
  // The gateway key is the group key tweaked by the parsed EVM address. A failed tweak is answered
  // through tweaked_key_status.
  auto gateway_key = wallet::verifying_key_to_secp_pk(group_key, *address);
  if (!gateway_key) return tweaked_key_status(gateway_key.error());
  const auto compressed = group_key.compressed();
  // The caller sees "internal error: Failed to serialize public key: " followed by kGroupError.
  if (!compressed) return internal_status("Failed to serialize public key: " + std::string(kGroupError));
  GetGatewayAddressResponse response;
  response.set_publickey(util::to_hex(*compressed));
  // publickey holds the untweaked group key. tweaked_public_key and gateway_address both come from
  // the tweaked key, and the address is built for network_.
  response.set_tweaked_public_key(util::to_hex(gateway_key->serialize()));
  response.set_gateway_address(wallet::taproot_address(*gateway_key, network_));
  return rpc::Response<GetGatewayAddressResponse>{{}, std::move(response)};
}

}  // namespace selvane::service
