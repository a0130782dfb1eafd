/*
 * Converts stored records to the service's protobuf messages, and received UTXO messages back to
 * records. Byte values are copied raw into protobuf string fields, and clock values are turned
 * into seconds since the epoch. A tracked transaction is built from the input, output and
 * pending-pegout converters, all using one `now`. The script of a UTXO gets a length prefix on the
 * way out, and loses it on the way back.
 */
#include "database/conversions.h"

#include "bitcoin/encode.h"
#include "util/panic.h"

namespace selvane::database {
namespace {

// Copies each byte into one char, with no text encoding, as protobuf bytes fields hold them.
std::string as_string(btc::ByteSpan bytes) { return std::string(bytes.begin(), bytes.end()); }

std::uint64_t unix_seconds(SystemTime time) {
  const auto since = time.time_since_epoch();
  // A time before the epoch is fatal here, since it would wrap once cast to unsigned.
  if (since.count() < 0) util::panic("valid duration");
  // Truncates toward zero: 90.9 seconds after the epoch gives 90.
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

::selvane::OutPoint outpoint_to_proto(const btc::OutPoint& outpoint) {
  ::selvane::OutPoint out;
  out.set_txid(as_string(outpoint.txid.bytes()));
  out.set_vout(outpoint.vout);
  return out;
}

DbError mapping_error(std::string_view text) { return DbError{db_error::RpcToDbMap{text}}; }

}  // namespace

::selvane::PendingPegout pegout_request_to_proto(const PegoutRequest& request, SystemTime now) {
  // Computed even when the request has a timestamp, so a pre-epoch `now` is fatal either way.
  const std::uint64_t now_secs = unix_seconds(now);
  ::selvane::PendingPegout out;
  out.set_pegout_id(as_string(request.id.to_bytes()));
  out.set_spk(as_string(request.spk));
  out.set_amount(request.value);
  out.set_height(request.korvane_height);
  // Only a request without a stored timestamp takes `now` in whole seconds.
  out.set_timestamp(request.timestamp.value_or(now_secs));
  return out;
}

::selvane::TxIn tx_in_to_proto(const btc::TxIn& in) {
  ::selvane::TxIn out;
  *out.mutable_previous_outpoint() = outpoint_to_proto(in.previous_output);
  out.mutable_script_sig()->set_script(as_string(in.script_sig.bytes()));
  out.set_sequence(in.sequence);
  // Each witness item becomes one repeated entry, in stack order.
  for (const auto& item : in.witness) out.add_witness(as_string(item));
  return out;
}

::selvane::TxOut tx_out_to_proto(const btc::TxOut& output) {
  ::selvane::TxOut out;
  out.set_value(output.value.to_sat());
  out.mutable_script_pubkey()->set_script(as_string(output.script_pubkey.bytes()));
  return out;
}

util::Result<::selvane::TrackedTx, util::Message> tracked_tx_to_proto(const Tx& tx, SystemTime now) {
  ::selvane::TrackedTx out;
  out.set_txid(as_string(tx.txid.bytes()));
  auto* transaction = out.mutable_tx();
  transaction->set_version(tx.tx.version);
  transaction->set_lock_time(tx.tx.lock_time);
  for (const auto& in : tx.tx.inputs) *transaction->add_input() = tx_in_to_proto(in);
  for (const auto& output : tx.tx.outputs) *transaction->add_output() = tx_out_to_proto(output);
  for (std::uint64_t idx : tx.pegout_idxs) out.add_pegout_idxs(static_cast<std::uint32_t>(idx));
  // Every request uses the same `now`, so those lacking a timestamp all get the same seconds.
  for (const auto& request : tx.pegout_requests) *out.add_pegout_requests() = pegout_request_to_proto(request, now);
  for (std::uint64_t idx : tx.change_idxs) out.add_change_idxs(static_cast<std::uint32_t>(idx));
  const auto since = tx.created.time_since_epoch();
  // Checked before splitting, so the nanosecond part below always lies in [0, 1e9).
  if (since.count() < 0) util::panic("valid duration");
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  // The time is split into whole seconds and the remainder: 1.5 s gives seconds 1 and nanos
  // 500000000.
  out.mutable_created()->set_seconds(secs.count());
  out.mutable_created()->set_nanos(
      static_cast<std::int32_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count()));
  return out;
}

DbResult<::selvane::Utxo> utxo_to_proto(const Utxo& utxo) {
  ::selvane::Utxo out;
  *out.mutable_outpoint() = outpoint_to_proto(utxo.outpoint);
  out.mutable_output()->set_value(utxo.output.value.to_sat());
  btc::Bytes script;
  // Prefixes the compact-size length: a 34-byte script becomes 35 bytes, the first being 0x22.
  btc::write_var_bytes(script, utxo.output.script_pubkey.bytes());
  out.mutable_output()->mutable_script_pubkey()->set_script(as_string(script));
  // An empty string stands for no address, and utxo_from_proto reads it back that way.
  out.set_eth_address(utxo.eth_address ? utxo.eth_address->hex() : "");
  return out;
}

DbResult<Utxo> utxo_from_proto(const ::selvane::Utxo& message) {
  // The checks run in this order, so the first missing or unreadable part names the error.
  if (!message.has_outpoint()) return util::err(mapping_error("Outpoint is None"));
  const std::string& txid_bytes = message.outpoint().txid();
  auto txid = btc::Txid::from_bytes(
      btc::ByteSpan(reinterpret_cast<const std::uint8_t*>(txid_bytes.data()), txid_bytes.size()));
  if (!txid) return util::err(mapping_error("Unparsable Txid"));
  if (!message.has_output()) return util::err(mapping_error("TxOut is None"));
  if (!message.output().has_script_pubkey()) return util::err(mapping_error("Script Pub Key is None"));

  const std::string& encoded = message.output().script_pubkey().script();
  btc::Reader reader(btc::ByteSpan(reinterpret_cast<const std::uint8_t*>(encoded.data()), encoded.size()));
  auto script = reader.var_bytes();
  // Undoes the length prefix added by utxo_to_proto, and the reader must also accept finish().
  if (!script || !reader.finish()) return util::err(mapping_error("Unparsable ScriptBuf"));

  std::optional<EvmAddress> address;
  if (!message.eth_address().empty()) {
    auto parsed = util::parse_eth_address(message.eth_address());
    if (!parsed) return util::err(mapping_error("Unparsable Ethereum Address"));
    address = *parsed;
  }
  Utxo utxo;
  utxo.outpoint = btc::OutPoint{*txid, message.outpoint().vout()};
  // The value is read as satoshis, as utxo_to_proto writes it.
  utxo.output = btc::TxOut{btc::Amount::from_sat(message.output().value()), btc::Script(std::move(*script))};
  utxo.eth_address = address;
  // The message carries no version, so a received UTXO always starts at 0.
  utxo.version = 0;
  return utxo;
}

}  // namespace selvane::database
