// Test oracle: answers questions about transactions, PSBTs and taproot
// signature hashes with an independent implementation (@scure/btc-signer).
// Reads one JSON request on standard input and writes one JSON answer.
//
// Request:  { txs: [hex], psbts: [hex], finalize: [hex],
//             sighashes: [{ tx, scripts: [hex], amounts: [decimal], index, type }] }
// Answer:   { txs: [{ txid, wtxid, weight, vsize, hex } | { error }],
//             psbts: [{ hex, txid, fee } | { error }],
//             finalize: [{ psbt, tx } | { error }],
//             sighashes: [hex | { error }] }
import * as btc from '@scure/btc-signer';
import { sha256 } from '@noble/hashes/sha2.js';
import { hex } from '@scure/base';

const opts = {
  allowUnknownOutputs: true,
  allowUnknownInputs: true,
  disableScriptCheck: true,
  allowLegacyWitnessUtxo: true,
  allowUnknown: true,
  allowUnknownVersion: true,
};

const reversedHex = (bytes) => hex.encode(Uint8Array.from(bytes).reverse());
const guard = (f) => {
  try {
    return f();
  } catch (e) {
    return { error: String(e && e.message ? e.message : e) };
  }
};

function describeTx(h) {
  const tx = btc.Transaction.fromRaw(hex.decode(h), opts);
  const full = tx.toBytes(true, true);
  return {
    txid: tx.id,
    wtxid: reversedHex(sha256(sha256(full))),
    weight: tx.weight,
    vsize: tx.vsize,
    hex: hex.encode(full),
  };
}

function describePsbt(h) {
  const tx = btc.Transaction.fromPSBT(hex.decode(h), opts);
  let fee = null;
  try {
    fee = tx.fee.toString();
  } catch (e) {
    fee = null;
  }
  return { hex: hex.encode(tx.toPSBT(0)), txid: tx.id, fee };
}

function finalizePsbt(h) {
  const tx = btc.Transaction.fromPSBT(hex.decode(h), opts);
  tx.finalize();
  return { psbt: hex.encode(tx.toPSBT(0)), tx: hex.encode(tx.extract()) };
}

function sighash(q) {
  const tx = btc.Transaction.fromRaw(hex.decode(q.tx), opts);
  const scripts = q.scripts.map((s) => hex.decode(s));
  const amounts = q.amounts.map((a) => BigInt(a));
  return hex.encode(tx.preimageWitnessV1(q.index, scripts, q.type, amounts));
}

let input = '';
process.stdin.setEncoding('utf8');
process.stdin.on('data', (chunk) => (input += chunk));
process.stdin.on('end', () => {
  const req = JSON.parse(input);
  const answer = {
    txs: (req.txs || []).map((h) => guard(() => describeTx(h))),
    psbts: (req.psbts || []).map((h) => guard(() => describePsbt(h))),
    finalize: (req.finalize || []).map((h) => guard(() => finalizePsbt(h))),
    sighashes: (req.sighashes || []).map((q) => guard(() => sighash(q))),
  };
  process.stdout.write(JSON.stringify(answer));
});
