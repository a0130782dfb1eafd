// Chain state of the stand-in node: a block tree with the active chain, the
// UTXO set with undo data, a mempool with parent/child links, a transaction
// index and block mining (real serialisation, real proof of work against the
// regtest target).
import { Transaction, p2tr } from '@scure/btc-signer';
import { schnorr } from '@noble/curves/secp256k1.js';
import {
  Amount, COIN, Tx, concat, formatMoney, fromHexReversed, heightPush, merkleRoot, outpointKey,
  parseTx, serializeBlock, serializeHeader, sha256, sha256d, toHex, toHexReversed, witnessCommitmentScript,
} from './encoding.mjs';

export const REGTEST_BITS = 0x207fffff;
const TARGET = 0x7fffffn << 232n;
const BLOCK_WORK = (1n << 256n) / (TARGET + 1n);
const COINBASE_MATURITY = 100;
const MIN_RELAY_SAT_PER_KVB = 100n;
const INCREMENTAL_RELAY_SAT_PER_KVB = 100n;
const MAX_TIP_AGE = 24 * 60 * 60;

// A failure that the RPC layer answers as {code, message}.
export class RpcError extends Error {
  constructor(code, message) {
    super(message);
    this.code = code;
  }
}

const nowSeconds = () => Math.floor(Date.now() / 1000);

function genesisBlockTx() {
  const text = Buffer.from(
    'The Times 03/Jan/2009 Chancellor on brink of second bailout for banks', 'ascii');
  const scriptSig = concat([0x04, 0xff, 0xff, 0x00, 0x1d, 0x01, 0x04, text.length], text);
  const pubkey = Buffer.from(
    '04678afdb0fe5548271967f1a67130b7105cd6a828e03909a67962e0ea1f61deb649f6bc3f4cef38c4f35504e51ec112de5c384df7ba0b8d578a4c702b6bf11d5f',
    'hex');
  return new Tx({
    version: 1,
    segwitFlag: false,
    inputs: [{ txid: new Uint8Array(32), index: 0xffffffff, finalScriptSig: scriptSig, sequence: 0xffffffff }],
    outputs: [{ amount: 50n * COIN, script: concat([0x41], pubkey, [0xac]) }],
    witnesses: [],
    lockTime: 0,
  });
}

function blockSubsidy(height) {
  const halvings = Math.floor(height / 150);
  return halvings >= 64 ? 0n : (50n * COIN) >> BigInt(halvings);
}

function hashMeetsTarget(hashBytes) {
  return BigInt(`0x${toHexReversed(hashBytes)}`) <= TARGET;
}

// Fills in the nonce so that the header's hash meets the regtest target.
function grind(header) {
  for (header.nonce = 0; ; header.nonce++) {
    const hash = sha256d(serializeHeader(header));
    if (hashMeetsTarget(hash)) return toHexReversed(hash);
  }
}

export class Chain {
  constructor({ txindex = true, walletSecret } = {}) {
    this.blocks = new Map(); // hash -> block
    this.active = []; // blocks of the active chain by height
    this.utxos = new Map(); // "txid:n" -> {value, script, height, coinbase}
    this.txIndex = new Map(); // txid -> hash of the active block holding it
    this.mempool = new Map(); // txid -> {tx, time, height, fee, seq}
    this.mempoolSpends = new Map(); // "txid:n" -> spending mempool txid
    this.txindex = txindex;
    this.seq = 0;
    this.ibdOverride = null;
    this.ibdLatched = false;
    this.walletSecret = walletSecret ?? sha256(Buffer.from('stand-in node wallet key'));
    this.walletPub = schnorr.getPublicKey(this.walletSecret);
    this.walletPayment = p2tr(this.walletPub);
    this.walletScript = this.walletPayment.script;
    this.addGenesis();
  }

  // ---- blocks and the active chain -------------------------------------------

  addGenesis() {
    const tx = genesisBlockTx();
    const header = {
      version: 1,
      prev: '00'.repeat(32),
      merkleroot: tx.txid,
      time: 1296688602,
      bits: REGTEST_BITS,
      nonce: 2,
    };
    const block = this.makeBlock(header, [tx], null);
    block.genesis = true;
    this.blocks.set(block.hash, block);
    this.active = [block];
    this.txIndex.set(tx.txid, block.hash);
  }

  makeBlock(header, txs, parent) {
    const raw = serializeBlock(header, txs);
    const stripped = raw.length - txs.reduce((n, t) => n + t.size - t.strippedSize, 0);
    return {
      hash: toHexReversed(sha256d(serializeHeader(header))),
      header,
      txs,
      raw,
      size: raw.length,
      strippedSize: stripped,
      weight: stripped * 3 + raw.length,
      height: parent ? parent.height + 1 : 0,
      parent,
      chainwork: (parent ? parent.chainwork : 0n) + BLOCK_WORK,
      invalid: false,
      undo: null,
      seq: this.seq++,
    };
  }

  get tip() {
    return this.active[this.active.length - 1];
  }
  get height() {
    return this.active.length - 1;
  }
  isActive(block) {
    return this.active[block.height] === block;
  }
  confirmations(block) {
    return this.isActive(block) ? this.height - block.height + 1 : -1;
  }
  medianTime(block) {
    const times = [];
    for (let b = block, i = 0; b && i < 11; b = b.parent, i++) times.push(b.header.time);
    times.sort((a, b) => a - b);
    return times[Math.floor(times.length / 2)];
  }
  blockByHash(hash) {
    return this.blocks.get(hash);
  }

  // Initial block download: a tip older than a day, latched off once left.
  initialBlockDownload() {
    if (this.ibdOverride !== null) return this.ibdOverride;
    if (this.ibdLatched) return false;
    if (this.tip.header.time < nowSeconds() - MAX_TIP_AGE) return true;
    this.ibdLatched = true;
    return false;
  }

  // ---- UTXO set ----------------------------------------------------------------

  connectBlock(block) {
    const undo = [];
    block.txs.forEach((tx, k) => {
      if (!tx.isCoinbase) {
        for (let i = 0; i < tx.inputs.length; i++) {
          const key = tx.prevoutKey(i);
          const coin = this.utxos.get(key);
          if (coin) {
            undo.push([key, coin]);
            this.utxos.delete(key);
          }
        }
      }
      if (!block.genesis) {
        tx.outputs.forEach((out, n) => {
          if (out.script.length > 0 && out.script[0] === 0x6a) return;
          this.utxos.set(outpointKey(tx.txid, n), {
            value: out.amount,
            script: out.script,
            height: block.height,
            coinbase: k === 0,
          });
        });
      }
      this.txIndex.set(tx.txid, block.hash);
    });
    block.undo = undo;
    this.active.push(block);
  }

  disconnectTip() {
    const block = this.active.pop();
    for (const tx of block.txs) {
      tx.outputs.forEach((_, n) => this.utxos.delete(outpointKey(tx.txid, n)));
      if (this.txIndex.get(tx.txid) === block.hash) this.txIndex.delete(tx.txid);
    }
    for (const [key, coin] of block.undo) this.utxos.set(key, coin);
    return block;
  }

  // Spent coins of a block's transaction, from its undo data (for fees).
  spentCoin(block, key) {
    const entry = (block.undo ?? []).find(([k]) => k === key);
    return entry ? entry[1] : undefined;
  }

  hasInvalidAncestor(block) {
    for (let b = block; b; b = b.parent) if (b.invalid) return true;
    return false;
  }

  // Moves the active chain to the valid block with the most work (the
  // current tip wins ties, then the block seen first), re-filling the
  // mempool with the transactions of disconnected blocks.
  activateBestChain() {
    let best = this.hasInvalidAncestor(this.tip) ? null : this.tip;
    for (const b of this.blocks.values()) {
      if (this.hasInvalidAncestor(b)) continue;
      if (!best || b.chainwork > best.chainwork ||
          (b.chainwork === best.chainwork && best !== this.tip && b.seq < best.seq)) {
        best = b;
      }
    }
    if (best === this.tip) return;
    const path = [];
    let fork = best;
    while (!this.isActive(fork)) {
      path.push(fork);
      fork = fork.parent;
    }
    const disconnected = [];
    while (this.tip !== fork) disconnected.unshift(this.disconnectTip());
    for (const b of path.reverse()) this.connectBlock(b);
    const returning = [];
    for (const b of disconnected) for (const tx of b.txs) if (!tx.isCoinbase) returning.push({ tx });
    this.rebuildMempool(returning);
  }

  invalidate(block) {
    if (block.genesis) throw new RpcError(-8, 'Genesis block cannot be invalidated');
    block.invalid = true;
    this.activateBestChain();
  }

  reconsider(block) {
    for (const b of this.blocks.values()) {
      let a = b;
      while (a && a !== block) a = a.parent;
      if (a) b.invalid = false;
    }
    for (let b = block; b; b = b.parent) b.invalid = false;
    this.activateBestChain();
  }

  // ---- mempool -------------------------------------------------------------------

  // The coin an input spends: confirmed, or an output of a mempool tx.
  coinFor(key) {
    const coin = this.utxos.get(key);
    if (coin) return coin;
    const [txid, n] = key.split(':');
    const parent = this.mempool.get(txid);
    if (parent && parent.tx.outputs[Number(n)]) {
      const out = parent.tx.outputs[Number(n)];
      return { value: out.amount, script: out.script, height: -1, coinbase: false, mempool: true };
    }
    return undefined;
  }

  addToMempool(tx, fee, time) {
    this.mempool.set(tx.txid, { tx, fee, time: time ?? nowSeconds(), height: this.height, seq: this.seq++ });
    for (let i = 0; i < tx.inputs.length; i++) this.mempoolSpends.set(tx.prevoutKey(i), tx.txid);
  }

  removeFromMempool(txid) {
    const entry = this.mempool.get(txid);
    if (!entry) return;
    for (const child of this.mempoolChildren(txid)) this.removeFromMempool(child);
    this.mempool.delete(txid);
    for (let i = 0; i < entry.tx.inputs.length; i++) {
      const key = entry.tx.prevoutKey(i);
      if (this.mempoolSpends.get(key) === txid) this.mempoolSpends.delete(key);
    }
  }

  mempoolChildren(txid) {
    const entry = this.mempool.get(txid);
    if (!entry) return [];
    const children = new Set();
    entry.tx.outputs.forEach((_, n) => {
      const spender = this.mempoolSpends.get(outpointKey(txid, n));
      if (spender) children.add(spender);
    });
    return [...children];
  }

  mempoolParents(txid) {
    const entry = this.mempool.get(txid);
    const parents = new Set();
    for (let i = 0; i < entry.tx.inputs.length; i++) {
      const parent = toHex(entry.tx.inputs[i].txid);
      if (this.mempool.has(parent)) parents.add(parent);
    }
    return [...parents];
  }

  closure(txid, step) {
    const seen = new Set([txid]);
    const todo = [txid];
    while (todo.length) for (const next of step(todo.pop())) if (!seen.has(next)) {
      seen.add(next);
      todo.push(next);
    }
    return [...seen];
  }
  ancestors(txid) {
    return this.closure(txid, (t) => this.mempoolParents(t));
  }
  descendants(txid) {
    return this.closure(txid, (t) => this.mempoolChildren(t));
  }

  // Mempool transactions ordered so that parents come before children.
  mempoolInOrder() {
    return [...this.mempool.values()].sort((a, b) => a.seq - b.seq);
  }

  // Re-admits the given transactions, then the current mempool, dropping
  // what is confirmed, double-spent or missing its inputs now.
  rebuildMempool(first = []) {
    const candidates = [...first, ...this.mempoolInOrder()];
    this.mempool.clear();
    this.mempoolSpends.clear();
    for (const { tx, time } of candidates) {
      if (this.mempool.has(tx.txid) || this.txIndex.has(tx.txid)) continue;
      let valueIn = 0n;
      let ok = true;
      for (let i = 0; i < tx.inputs.length && ok; i++) {
        const key = tx.prevoutKey(i);
        const coin = this.coinFor(key);
        if (!coin || this.mempoolSpends.has(key)) ok = false;
        else valueIn += coin.value;
      }
      if (!ok) continue;
      const valueOut = tx.outputs.reduce((s, o) => s + o.amount, 0n);
      this.addToMempool(tx, valueIn - valueOut, time);
    }
  }

  // ---- transaction acceptance ---------------------------------------------------------

  // Accepts a transaction into the mempool as a node's sendrawtransaction
  // does; returns its txid or throws RpcError with the node's code and text.
  acceptTransaction(tx, maxFeeRateSatPerKvb) {
    const inMempool = this.mempool.get(tx.txid);
    if (inMempool) {
      if (inMempool.tx.wtxid === tx.wtxid) return tx.txid;
      throw new RpcError(-26, 'txn-same-nonwitness-data-in-mempool');
    }
    for (let n = 0; n < tx.outputs.length; n++) {
      if (this.utxos.has(outpointKey(tx.txid, n))) {
        throw new RpcError(-27, 'Transaction outputs already in utxo set');
      }
    }
    if (tx.isCoinbase) throw new RpcError(-26, 'coinbase');

    const conflicts = new Set();
    const coins = [];
    for (let i = 0; i < tx.inputs.length; i++) {
      const key = tx.prevoutKey(i);
      const spender = this.mempoolSpends.get(key);
      if (spender) conflicts.add(spender);
      const coin = this.coinFor(key);
      if (!coin) throw new RpcError(-25, 'bad-txns-inputs-missingorspent');
      coins.push(coin);
    }
    for (const coin of coins) {
      if (coin.coinbase && this.height + 1 - coin.height < COINBASE_MATURITY) {
        throw new RpcError(-26,
          `bad-txns-premature-spend-of-coinbase, tried to spend coinbase at depth ${this.height + 1 - coin.height}`);
      }
    }
    const valueIn = coins.reduce((s, c) => s + c.value, 0n);
    const valueOut = tx.outputs.reduce((s, o) => s + o.amount, 0n);
    if (valueIn < valueOut) {
      throw new RpcError(-26,
        `bad-txns-in-belowout, value in (${formatMoney(valueIn)}) < value out (${formatMoney(valueOut)})`);
    }
    const fee = valueIn - valueOut;
    const minFee = (BigInt(tx.vsize) * MIN_RELAY_SAT_PER_KVB + 999n) / 1000n;
    if (fee < minFee) throw new RpcError(-26, `min relay fee not met, ${fee} < ${minFee}`);

    let replaced = [];
    if (conflicts.size > 0) {
      replaced = [...new Set([...conflicts].flatMap((t) => this.descendants(t)))];
      const oldFees = replaced.reduce((s, t) => s + this.mempool.get(t).fee, 0n);
      if (fee < oldFees) {
        throw new RpcError(-26,
          `insufficient fee, rejecting replacement ${tx.txid}, less fees than conflicting txs; ${formatMoney(fee)} < ${formatMoney(oldFees)}`);
      }
      const needed = (BigInt(tx.vsize) * INCREMENTAL_RELAY_SAT_PER_KVB + 999n) / 1000n;
      if (fee - oldFees < needed) {
        throw new RpcError(-26,
          `insufficient fee, rejecting replacement ${tx.txid}, not enough additional fees to relay; ${formatMoney(fee - oldFees)} < ${formatMoney(needed)}`);
      }
    }

    this.verifyTaprootKeyPathSpends(tx, coins);

    if (maxFeeRateSatPerKvb > 0n) {
      const maxFee = (maxFeeRateSatPerKvb * BigInt(tx.vsize)) / 1000n;
      if (fee > maxFee) {
        throw new RpcError(-25, 'Fee exceeds maximum configured by user (e.g. -maxtxfee, maxfeerate)');
      }
    }
    for (const t of replaced) this.removeFromMempool(t);
    this.addToMempool(tx, fee);
    return tx.txid;
  }

  // Every input must be a BIP 341 key-path spend of a pay-to-taproot output
  // whose BIP 340 signature verifies (sighash by @scure/btc-signer,
  // verification by @noble/curves).
  verifyTaprootKeyPathSpends(tx, coins) {
    const reject = (why) => {
      throw new RpcError(-26, `mandatory-script-verify-flag-failed (${why})`);
    };
    let signer;
    try {
      signer = Transaction.fromRaw(tx.raw, {
        allowUnknownOutputs: true, allowUnknownInputs: true, disableScriptCheck: true,
      });
    } catch {
      reject('Signature must be zero for failed CHECK(MULTI)SIG operation');
    }
    const scripts = coins.map((c) => c.script);
    const amounts = coins.map((c) => c.value);
    for (let i = 0; i < tx.inputs.length; i++) {
      const script = coins[i].script;
      if (script.length !== 34 || script[0] !== 0x51 || script[1] !== 0x20) {
        reject('stand-in node verifies pay-to-taproot key-path spends only');
      }
      let stack = tx.witness(i);
      let annex;
      if (stack.length >= 2 && stack[stack.length - 1][0] === 0x50) {
        annex = stack[stack.length - 1];
        stack = stack.slice(0, -1);
      }
      if (stack.length === 0) reject('Witness program was passed an empty witness');
      if (stack.length !== 1) reject('stand-in node verifies pay-to-taproot key-path spends only');
      const sig = stack[0];
      if (sig.length !== 64 && sig.length !== 65) reject('Invalid Schnorr signature size');
      const hashType = sig.length === 65 ? sig[64] : 0;
      if (sig.length === 65 && (hashType === 0 || ![1, 2, 3, 0x81, 0x82, 0x83].includes(hashType))) {
        reject('Invalid Schnorr signature hash type');
      }
      let msg;
      try {
        msg = signer.preimageWitnessV1(i, scripts, hashType, amounts, -1, undefined, 0xc0, annex);
      } catch {
        reject('Invalid Schnorr signature hash type');
      }
      let ok = false;
      try {
        ok = schnorr.verify(sig.subarray(0, 64), msg, script.subarray(2));
      } catch {
        ok = false;
      }
      if (!ok) reject('Invalid Schnorr signature');
    }
  }

  // ---- mining ----------------------------------------------------------------------------

  // Mines one block on the tip with the given transactions (mempool entries
  // or raw filler) and coinbase outputs; the coinbase pays any remainder of
  // subsidy plus fees to the node's own key.
  mineBlock({ txs = [], coinbaseOutputs = [], time } = {}) {
    const parent = this.tip;
    const height = parent.height + 1;
    let fees = 0n;
    for (const tx of txs) {
      const entry = this.mempool.get(tx.txid);
      if (entry) fees += entry.fee;
    }
    const reward = blockSubsidy(height) + fees;
    const paid = coinbaseOutputs.reduce((s, o) => s + o.amount, 0n);
    if (paid > reward) {
      throw new RpcError(-8, `coinbase outputs pay ${paid} sat, more than the reward of ${reward} sat`);
    }
    const outputs = coinbaseOutputs.map((o) => ({ amount: o.amount, script: o.script }));
    if (paid < reward || outputs.length === 0) outputs.push({ amount: reward - paid, script: this.walletScript });
    // A block identical to one already known (same height, time and
    // contents, as after a reorganisation within one second) gets an extra
    // nonce in its coinbase so that the branches stay apart.
    for (let extraNonce = 0; ; extraNonce++) {
      const block = this.assembleBlock(parent, height, outputs, txs, time, extraNonce);
      if (this.blocks.has(block.hash)) continue;
      this.blocks.set(block.hash, block);
      this.connectBlock(block);
      this.rebuildMempool();
      return block;
    }
  }

  assembleBlock(parent, height, outputs, txs, time, extraNonce) {
    let scriptSig = height <= 16 ? concat(heightPush(height), [0x00]) : heightPush(height);
    if (extraNonce > 0) scriptSig = concat(scriptSig, heightPush(extraNonce));
    const coinbaseDecoded = {
      version: 2,
      segwitFlag: true,
      inputs: [{ txid: new Uint8Array(32), index: 0xffffffff, finalScriptSig: scriptSig, sequence: 0xfffffffe }],
      outputs,
      witnesses: [[new Uint8Array(32)]],
      lockTime: height - 1,
    };
    let coinbase = new Tx(coinbaseDecoded);
    coinbaseDecoded.outputs = [...outputs, { amount: 0n, script: witnessCommitmentScript([coinbase, ...txs]) }];
    coinbase = new Tx(coinbaseDecoded);
    const all = [coinbase, ...txs];
    const header = {
      version: 0x20000000,
      prev: parent.hash,
      merkleroot: toHexReversed(merkleRoot(all.map((t) => t.txidBytes))),
      time: time ?? Math.max(nowSeconds(), this.medianTime(parent) + 1),
      bits: REGTEST_BITS,
      nonce: 0,
    };
    grind(header);
    return this.makeBlock(header, all, parent);
  }

  // Spends coins of the node's own key to the given outputs (change back to
  // the key unless `change` is false: then the rest is fee), signed with @scure/btc-signer, through the normal acceptance.
  fund(outputs, fee = 10000n, change = true) {
    const need = outputs.reduce((s, o) => s + o.amount, 0n) + fee;
    const script = Buffer.from(this.walletScript);
    const spendable = [];
    for (const [key, coin] of this.utxos) {
      if (!Buffer.from(coin.script).equals(script) || this.mempoolSpends.has(key)) continue;
      if (coin.coinbase && this.height + 1 - coin.height < COINBASE_MATURITY) continue;
      spendable.push([key, coin]);
    }
    for (const entry of this.mempoolInOrder()) {
      entry.tx.outputs.forEach((out, n) => {
        const key = outpointKey(entry.tx.txid, n);
        if (Buffer.from(out.script).equals(script) && !this.mempoolSpends.has(key)) {
          spendable.push([key, { value: out.amount, script: out.script }]);
        }
      });
    }
    spendable.sort((a, b) => (a[1].value > b[1].value ? -1 : a[1].value < b[1].value ? 1 : 0));
    const chosen = [];
    let total = 0n;
    for (const c of spendable) {
      if (total >= need) break;
      chosen.push(c);
      total += c[1].value;
    }
    if (total < need) throw new RpcError(-6, 'Insufficient funds');
    const t = new Transaction({ allowUnknownOutputs: true });
    for (const [key, coin] of chosen) {
      const [txid, n] = key.split(':');
      t.addInput({
        txid, index: Number(n),
        witnessUtxo: { script: coin.script, amount: coin.value },
        tapInternalKey: this.walletPub,
      });
    }
    for (const o of outputs) t.addOutput({ script: o.script, amount: o.amount });
    if (change && total - need > 1000n) t.addOutput({ script: this.walletScript, amount: total - need });
    t.sign(this.walletSecret);
    t.finalize();
    return parseTx(t.extract());
  }
}

export { Amount, toHex, fromHexReversed };
