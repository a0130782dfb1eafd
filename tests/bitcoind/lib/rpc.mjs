// The JSON-RPC methods of the stand-in node: the Bitcoin Core calls the
// server makes (answer shapes, codes and texts as a real node gives them)
// and the test-only controls, all prefixed "test_".
import { randomBytes } from 'node:crypto';
import { p2tr } from '@scure/btc-signer';
import { RpcError } from './chain.mjs';
import {
  Amount, COIN, Tx, fromHexReversed, isHex, outpointKey, parseTx, scriptAsm, scriptPubKeyJson,
  serializeHeader, toHex, toHexReversed,
} from './encoding.mjs';

const DIFFICULTY = 4.656542373906925e-10;
const TARGET_HEX = `7fffff${'0'.repeat(58)}`;
const NO_FEE_ESTIMATE = { errors: ['Insufficient data or no feerate found'], blocks: 0 };

const HELP = {
  getblockcount:
    "getblockcount\n\nReturns the height of the most-work fully-validated chain.\nThe genesis block has height 0.\n\nResult:\nn    (numeric) The current block count\n\nExamples:\n> bitcoin-cli getblockcount \n> curl --user myusername --data-binary '{\"jsonrpc\": \"2.0\", \"id\": \"curltest\", \"method\": \"getblockcount\", \"params\": []}' -H 'content-type: application/json' http://127.0.0.1:8332/\n",
  getblockhash:
    "getblockhash height\n\nReturns hash of block in best-block-chain at height provided.\n\nArguments:\n1. height    (numeric, required) The height index\n\nResult:\n\"hex\"    (string) The block hash\n\nExamples:\n> bitcoin-cli getblockhash 1000\n> curl --user myusername --data-binary '{\"jsonrpc\": \"2.0\", \"id\": \"curltest\", \"method\": \"getblockhash\", \"params\": [1000]}' -H 'content-type: application/json' http://127.0.0.1:8332/\n",
};

function jsonTypeName(v) {
  if (v === null) return 'null';
  if (Array.isArray(v)) return 'array';
  if (typeof v === 'boolean') return 'bool';
  return typeof v;
}

function parseHash(value, name) {
  if (value.length !== 64) {
    throw new RpcError(-8, `${name} must be of length 64 (not ${value.length}, for '${value}')`);
  }
  if (!isHex(value)) throw new RpcError(-8, `${name} must be hexadecimal string (not '${value}')`);
  return value.toLowerCase();
}

function amountToSats(value, name) {
  const n = typeof value === 'string' ? Number(value) : value;
  if (typeof n !== 'number' || !Number.isFinite(n) || n < 0) throw new RpcError(-3, `Invalid amount for ${name}`);
  return BigInt(Math.round(n * Number(COIN)));
}

export class Rpc {
  constructor(chain) {
    this.chain = chain;
    this.started = Date.now();
    this.feeEstimate = null; // null: no estimate, as a fresh regtest node answers
    this.mempoolMissingText = 'Transaction not in mempool';
    this.headerHeights = new Map(); // block hash -> height that getblockheader reports instead
    this.failures = []; // injected failures: {method, kind, code, message, httpStatus, body, count}
    this.calls = [];
    this.methods = this.buildMethods();
  }

  // ---- JSON forms -------------------------------------------------------------

  headerJson(block) {
    const c = this.chain;
    const h = block.header;
    const out = {
      hash: block.hash,
      confirmations: c.confirmations(block),
      height: this.headerHeights.get(block.hash) ?? block.height,
      version: h.version,
      versionHex: h.version.toString(16).padStart(8, '0'),
      merkleroot: h.merkleroot,
      time: h.time,
      mediantime: c.medianTime(block),
      nonce: h.nonce,
      bits: h.bits.toString(16).padStart(8, '0'),
      target: TARGET_HEX,
      difficulty: DIFFICULTY,
      chainwork: block.chainwork.toString(16).padStart(64, '0'),
      nTx: block.txs.length,
    };
    if (block.parent) out.previousblockhash = block.parent.hash;
    if (c.isActive(block) && block.height < c.height) out.nextblockhash = c.active[block.height + 1].hash;
    return out;
  }

  txJson(tx, { fee } = {}) {
    const vin = tx.inputs.map((input, k) => {
      const witness = tx.witness(k);
      const entry = tx.isCoinbase
        ? { coinbase: toHex(input.finalScriptSig) }
        : {
            txid: toHex(input.txid),
            vout: input.index,
            scriptSig: { asm: scriptAsm(input.finalScriptSig), hex: toHex(input.finalScriptSig) },
          };
      if (witness.length > 0) entry.txinwitness = witness.map(toHex);
      entry.sequence = input.sequence;
      return entry;
    });
    const vout = tx.outputs.map((o, n) => ({
      value: new Amount(o.amount), n, scriptPubKey: scriptPubKeyJson(o.script),
    }));
    const out = {
      txid: tx.txid, hash: tx.wtxid, version: tx.d.version, size: tx.size, vsize: tx.vsize,
      weight: tx.weight, locktime: tx.d.lockTime, vin, vout,
    };
    if (fee !== undefined) out.fee = new Amount(fee);
    out.hex = toHex(tx.raw);
    return out;
  }

  // Verbosity 2 of getrawtransaction for a transaction of a block: every
  // input with the output it spends (from the block's undo data), and the fee.
  txJsonWithPrevouts(block, tx) {
    const out = this.txJson(tx, { fee: this.blockTxFee(block, tx) });
    out.vin.forEach((entry, i) => {
      const coin = this.chain.spentCoin(block, tx.prevoutKey(i));
      if (!coin) return;
      entry.prevout = {
        generated: Boolean(coin.coinbase), height: coin.height,
        value: new Amount(coin.value), scriptPubKey: scriptPubKeyJson(coin.script),
      };
    });
    return out;
  }

  blockTxFee(block, tx) {
    if (tx.isCoinbase) return undefined;
    let valueIn = 0n;
    for (let i = 0; i < tx.inputs.length; i++) {
      const coin = this.chain.spentCoin(block, tx.prevoutKey(i));
      if (!coin) return undefined;
      valueIn += coin.value;
    }
    return valueIn - tx.outputs.reduce((s, o) => s + o.amount, 0n);
  }

  blockJson(block, verbosity) {
    const out = this.headerJson(block);
    const next = out.nextblockhash;
    delete out.nextblockhash;
    if (next) out.nextblockhash = next;
    out.strippedsize = block.strippedSize;
    out.size = block.size;
    out.weight = block.weight;
    // The genesis block's coinbase is described too, as a real node does.
    const cb = block.txs[0];
    out.coinbase_tx = {
      version: cb.d.version,
      locktime: cb.d.lockTime,
      sequence: cb.inputs[0].sequence,
      coinbase: toHex(cb.inputs[0].finalScriptSig),
    };
    const w = cb.witness(0);
    if (w.length > 0) out.coinbase_tx.witness = toHex(w[0]);
    out.tx = verbosity >= 2
      ? block.txs.map((tx) => this.txJson(tx, { fee: this.blockTxFee(block, tx) }))
      : block.txs.map((tx) => tx.txid);
    return out;
  }

  mempoolEntryJson(entry) {
    const c = this.chain;
    const txid = entry.tx.txid;
    const sum = (ids, f) => ids.reduce((s, t) => s + f(c.mempool.get(t)), 0n);
    const anc = c.ancestors(txid);
    const desc = c.descendants(txid);
    const fee = new Amount(entry.fee);
    return {
      vsize_adjusted: entry.tx.vsize,
      vsize: entry.tx.vsize,
      vsize_bip141: entry.tx.vsize,
      weight: entry.tx.weight,
      time: entry.time,
      height: entry.height,
      descendantcount: desc.length,
      descendantsize: Number(sum(desc, (e) => BigInt(e.tx.vsize))),
      ancestorcount: anc.length,
      ancestorsize: Number(sum(anc, (e) => BigInt(e.tx.vsize))),
      wtxid: entry.tx.wtxid,
      chunkweight: entry.tx.weight,
      fees: {
        base: fee, modified: fee,
        ancestor: new Amount(sum(anc, (e) => e.fee)),
        descendant: new Amount(sum(desc, (e) => e.fee)),
        chunk: fee,
      },
      depends: c.mempoolParents(txid),
      spentby: c.mempoolChildren(txid),
      unbroadcast: true,
    };
  }

  // ---- dispatch -------------------------------------------------------------------

  // Runs one call; returns the result or throws RpcError.
  call(method, params) {
    const spec = this.methods[method];
    if (!spec) throw new RpcError(-32601, 'Method not found');
    const args = this.bindParams(method, spec, params);
    return spec.run(...args);
  }

  bindParams(method, spec, params) {
    const names = spec.params.map((p) => p.name);
    let args;
    if (spec.options) {
      // Test controls take one options object, positionally or as named params.
      if (Array.isArray(params)) args = [params[0] ?? {}];
      else args = [params];
      if (jsonTypeName(args[0]) !== 'object') throw new RpcError(-8, `${method} takes an options object`);
      return args;
    }
    if (Array.isArray(params)) {
      args = params;
    } else {
      args = [];
      for (const [k, v] of Object.entries(params)) {
        const pos = names.indexOf(k);
        if (pos < 0) throw new RpcError(-8, `Unknown named parameter ${k}`);
        args[pos] = v;
      }
      for (let i = 0; i < args.length; i++) if (args[i] === undefined) args[i] = null;
    }
    const required = spec.params.filter((p) => !p.optional).length;
    const given = args.length;
    const missingRequired = spec.params.some((p, i) => !p.optional && (args[i] === undefined || args[i] === null));
    if (given > spec.params.length || missingRequired || given < required) {
      throw new RpcError(-1, HELP[method] ?? `${method} ${names.join(' ')}\n`);
    }
    const wrong = [];
    spec.params.forEach((p, i) => {
      const v = args[i];
      if (v === undefined || v === null) return;
      const t = jsonTypeName(v);
      if (!p.types.includes(t)) {
        wrong.push(`    "Position ${i + 1} (${p.name})": "JSON value of type ${t} is not of expected type ${p.types[0]}"`);
      }
    });
    if (wrong.length) throw new RpcError(-3, `Wrong type passed:\n{\n${wrong.join(',\n')}\n}`);
    return spec.params.map((p, i) => (args[i] === undefined || args[i] === null ? p.default : args[i]));
  }

  blockOrThrow(hashText, name = 'blockhash') {
    const block = this.chain.blockByHash(parseHash(hashText, name));
    if (!block) throw new RpcError(-5, 'Block not found');
    return block;
  }

  // An injected failure planned for this method, consumed by the call.
  takeFailure(method) {
    const k = this.failures.findIndex((f) => f.method === method);
    if (k < 0) return null;
    const f = this.failures[k];
    if (f.after > 0) {
      f.after -= 1;
      return null;
    }
    if (--f.count <= 0) this.failures.splice(k, 1);
    return f;
  }

  buildMethods() {
    const c = this.chain;
    const p = (name, types, opts = {}) => ({ name, types, ...opts });
    const NUM = ['number'];
    const STR = ['string'];
    const BOOL = ['bool'];
    return {
      // ---- Bitcoin Core calls ----
      getblockcount: { params: [], run: () => c.height },
      getbestblockhash: { params: [], run: () => c.tip.hash },
      getblockhash: {
        params: [p('height', NUM)],
        run: (height) => {
          if (!Number.isInteger(height) || height < 0 || height > c.height) {
            throw new RpcError(-8, 'Block height out of range');
          }
          return c.active[height].hash;
        },
      },
      getblock: {
        params: [p('blockhash', STR), p('verbosity', ['number', 'bool'], { optional: true, default: 1 })],
        run: (hash, verbosity) => {
          const block = this.blockOrThrow(hash);
          const v = verbosity === true ? 1 : verbosity === false ? 0 : verbosity;
          if (v <= 0) return toHex(block.raw);
          return this.blockJson(block, v);
        },
      },
      getblockheader: {
        params: [p('blockhash', STR), p('verbose', BOOL, { optional: true, default: true })],
        run: (hash, verbose) => {
          const block = this.blockOrThrow(hash);
          return verbose ? this.headerJson(block) : toHex(serializeHeader(block.header));
        },
      },
      getblockchaininfo: {
        params: [],
        run: () => ({
          chain: 'regtest',
          blocks: c.height,
          headers: c.height,
          bestblockhash: c.tip.hash,
          bits: c.tip.header.bits.toString(16).padStart(8, '0'),
          target: TARGET_HEX,
          difficulty: DIFFICULTY,
          time: c.tip.header.time,
          mediantime: c.medianTime(c.tip),
          verificationprogress: 1,
          initialblockdownload: c.initialBlockDownload(),
          chainwork: c.tip.chainwork.toString(16).padStart(64, '0'),
          size_on_disk: c.active.reduce((s, b) => s + b.size, 0),
          pruned: false,
          warnings: [],
        }),
      },
      getrawtransaction: {
        params: [
          p('txid', STR),
          p('verbosity', ['number', 'bool'], { optional: true, default: 0 }),
          p('blockhash', STR, { optional: true }),
        ],
        run: (txidText, verbosity, blockhashText) => this.getRawTransaction(txidText, verbosity, blockhashText),
      },
      getmempoolentry: {
        params: [p('txid', STR)],
        run: (txidText) => {
          const entry = c.mempool.get(parseHash(txidText, 'txid'));
          if (!entry) throw new RpcError(-5, this.mempoolMissingText);
          return this.mempoolEntryJson(entry);
        },
      },
      getrawmempool: {
        params: [p('verbose', BOOL, { optional: true, default: false })],
        run: (verbose) => {
          const entries = c.mempoolInOrder();
          if (!verbose) return entries.map((e) => e.tx.txid);
          return Object.fromEntries(entries.map((e) => [e.tx.txid, this.mempoolEntryJson(e)]));
        },
      },
      gettxspendingprevout: {
        params: [p('outputs', ['array'])],
        run: (outputs) => outputs.map((o) => {
          if (jsonTypeName(o) !== 'object' || jsonTypeName(o.txid) !== 'string' || jsonTypeName(o.vout) !== 'number') {
            throw new RpcError(-8, 'Invalid parameter, expected txid and vout');
          }
          const txid = parseHash(o.txid, 'txid');
          const spender = c.mempoolSpends.get(outpointKey(txid, o.vout));
          return spender ? { txid, vout: o.vout, spendingtxid: spender } : { txid, vout: o.vout };
        }),
      },
      gettxout: {
        params: [p('txid', STR), p('n', NUM), p('include_mempool', BOOL, { optional: true, default: true })],
        run: (txidText, n, includeMempool) => this.getTxOut(parseHash(txidText, 'txid'), n, includeMempool),
      },
      estimatesmartfee: {
        params: [p('conf_target', NUM), p('estimate_mode', STR, { optional: true, default: 'economical' })],
        run: (target, mode) => {
          if (!Number.isInteger(target) || target < 1 || target > 1008) {
            throw new RpcError(-8, 'Invalid conf_target, must be between 1 and 1008');
          }
          if (!['unset', 'economical', 'conservative'].includes(mode.toLowerCase())) {
            throw new RpcError(-8,
              'Invalid estimate_mode parameter, must be one of: "unset", "economical", "conservative"');
          }
          return this.feeEstimate ?? NO_FEE_ESTIMATE;
        },
      },
      sendrawtransaction: {
        params: [
          p('hexstring', STR),
          p('maxfeerate', ['number', 'string'], { optional: true, default: 0.1 }),
          p('maxburnamount', ['number', 'string'], { optional: true, default: 0 }),
        ],
        run: (hex, maxfeerate) => {
          const tx = isHex(hex) ? parseTx(Buffer.from(hex, 'hex')) : null;
          if (!tx) throw new RpcError(-22, 'TX decode failed. Make sure the tx has at least one input.');
          return c.acceptTransaction(tx, amountToSats(maxfeerate, 'maxfeerate'));
        },
      },
      invalidateblock: {
        params: [p('blockhash', STR)],
        run: (hash) => {
          c.invalidate(this.blockOrThrow(hash));
          return null;
        },
      },
      reconsiderblock: {
        params: [p('blockhash', STR)],
        run: (hash) => {
          c.reconsider(this.blockOrThrow(hash));
          return null;
        },
      },
      ping: { params: [], run: () => null },
      uptime: { params: [], run: () => Math.floor((Date.now() - this.started) / 1000) },

      // ---- test controls ----
      test_mine: { options: true, params: [], run: (o) => this.testMine(o) },
      test_reorg: { options: true, params: [], run: (o) => this.testReorg(o) },
      test_fund: { options: true, params: [], run: (o) => this.testFund(o) },
      test_evict: {
        options: true, params: [],
        run: ({ txid }) => {
          if (!c.mempool.has(txid)) throw new RpcError(-5, 'Transaction not in mempool');
          c.removeFromMempool(txid);
          return null;
        },
      },
      test_setfeeestimate: {
        options: true, params: [],
        run: ({ feerate = null, blocks = 2, errors }) => {
          if (feerate === null) {
            this.feeEstimate = errors ? { errors, blocks } : null;
          } else {
            this.feeEstimate = { feerate: new Amount(amountToSats(feerate, 'feerate')), blocks };
          }
          return null;
        },
      },
      test_failnext: {
        options: true, params: [],
        run: ({ method, kind = 'rpc', code = -1, message = 'injected failure', http_status, body = '', count = 1, after = 0, ms = 1000 }) => {
          if (typeof method !== 'string') throw new RpcError(-8, 'method must be a string');
          if (!['rpc', 'http', 'disconnect', 'hang', 'garbage', 'mine', 'delay'].includes(kind)) {
            throw new RpcError(-8, `unknown failure kind ${kind}`);
          }
          this.failures.push({ method, kind, code, message, httpStatus: http_status, body, count, after, ms });
          return null;
        },
      },
      test_setibd: {
        options: true, params: [],
        run: ({ value = null }) => {
          c.ibdOverride = value;
          return null;
        },
      },
      test_setheaderheight: {
        options: true, params: [],
        run: ({ hash, height }) => {
          this.headerHeights.set(hash, height);
          return null;
        },
      },
      test_setmempoolmessage: {
        options: true, params: [],
        run: ({ message = 'Transaction not in mempool' }) => {
          this.mempoolMissingText = message;
          return null;
        },
      },
      test_settxindex: {
        options: true, params: [],
        run: ({ enabled = true }) => {
          c.txindex = enabled;
          return null;
        },
      },
      test_calls: {
        options: true, params: [],
        run: ({ clear = false }) => {
          const calls = this.calls;
          if (clear) this.calls = [];
          return calls;
        },
      },
      // The BIP 341 key-path output script (no script tree) of an x-only key,
      // as @scure/btc-signer computes it.
      test_p2tr: {
        options: true, params: [],
        run: ({ xonly }) => {
          if (!isHex(xonly) || xonly.length !== 64) throw new RpcError(-8, 'xonly must be 64 hex digits');
          return toHex(p2tr(Buffer.from(xonly, 'hex')).script);
        },
      },
      test_wallet: {
        options: true, params: [],
        run: () => ({ script: toHex(c.walletScript), pubkey: toHex(c.walletPub) }),
      },
    };
  }

  getRawTransaction(txidText, verbosity, blockhashText) {
    const c = this.chain;
    const txid = parseHash(txidText, 'parameter 1');
    const verbose = verbosity === true || (typeof verbosity === 'number' && verbosity >= 1);
    let tx;
    let block;
    let inActive;
    if (blockhashText !== undefined && blockhashText !== null) {
      block = c.blockByHash(parseHash(blockhashText, 'parameter 3'));
      if (!block) throw new RpcError(-5, 'Block hash not found');
      tx = block.txs.find((t) => t.txid === txid);
      if (!tx) {
        throw new RpcError(-5,
          'No such transaction found in the provided block. Use gettransaction for wallet transactions.');
      }
      inActive = c.isActive(block);
    } else {
      if (txid === c.active[0].txs[0].txid) {
        throw new RpcError(-5,
          'The genesis block coinbase is not considered an ordinary transaction and cannot be retrieved');
      }
      const entry = c.mempool.get(txid);
      if (entry) {
        tx = entry.tx;
      } else {
        const hash = c.txIndex.get(txid);
        if (!c.txindex) {
          throw new RpcError(-5,
            'No such mempool transaction. Use -txindex or provide a block hash to enable blockchain transaction queries. Use gettransaction for wallet transactions.');
        }
        if (!hash) {
          throw new RpcError(-5,
            'No such mempool or blockchain transaction. Use gettransaction for wallet transactions.');
        }
        block = c.blockByHash(hash);
        tx = block.txs.find((t) => t.txid === txid);
      }
    }
    if (!verbose) return toHex(tx.raw);
    let out = verbosity >= 2 && block && !tx.isCoinbase
      ? this.txJsonWithPrevouts(block, tx)
      : this.txJson(tx);
    if (!block) return { vsize_adjusted: tx.vsize, ...out };
    if (inActive !== undefined) out = { in_active_chain: inActive, ...out };
    out.blockhash = block.hash;
    if (c.isActive(block)) {
      out.confirmations = c.confirmations(block);
      out.time = block.header.time;
      out.blocktime = block.header.time;
    } else {
      out.confirmations = 0;
    }
    return out;
  }

  getTxOut(txid, n, includeMempool) {
    const c = this.chain;
    const key = outpointKey(txid, n);
    if (includeMempool && c.mempoolSpends.has(key)) return null;
    let value;
    let script;
    let confirmations;
    let coinbase = false;
    const coin = c.utxos.get(key);
    if (coin) {
      ({ value, script, coinbase } = coin);
      confirmations = c.height - coin.height + 1;
    } else if (includeMempool && c.mempool.has(txid) && c.mempool.get(txid).tx.outputs[n]) {
      const out = c.mempool.get(txid).tx.outputs[n];
      value = out.amount;
      script = out.script;
      confirmations = 0;
    } else {
      return null;
    }
    return {
      bestblock: c.tip.hash, confirmations, value: new Amount(value),
      scriptPubKey: scriptPubKeyJson(script), coinbase,
    };
  }

  // ---- test controls ----------------------------------------------------------------

  parseOutputs(outputs = []) {
    if (!Array.isArray(outputs)) throw new RpcError(-8, 'outputs must be an array');
    return outputs.map((o) => {
      if (!o || !isHex(o.script)) throw new RpcError(-8, 'each output needs a hex script');
      if (!Number.isInteger(o.value) || o.value < 0) throw new RpcError(-8, 'each output needs a value in satoshis');
      return { script: Buffer.from(o.script, 'hex'), amount: BigInt(o.value) };
    });
  }

  // Mempool transactions to mine: all of them (null) or the listed ones.
  selectMempoolTxs(txids) {
    const c = this.chain;
    if (txids === null || txids === undefined) return c.mempoolInOrder().map((e) => e.tx);
    if (!Array.isArray(txids)) throw new RpcError(-8, 'txids must be an array or null');
    const chosen = new Set(txids);
    for (const t of txids) if (!c.mempool.has(t)) throw new RpcError(-5, `Transaction ${t} not in mempool`);
    for (const t of txids) {
      for (const parent of c.mempoolParents(t)) {
        if (!chosen.has(parent)) throw new RpcError(-8, `Transaction ${t} needs its mempool parent ${parent}`);
      }
    }
    return c.mempoolInOrder().filter((e) => chosen.has(e.tx.txid)).map((e) => e.tx);
  }

  fillerTxs(count) {
    const txs = [];
    for (let k = 0; k < count; k++) {
      const r = randomBytes(32 + 64 + 64);
      txs.push(new Tx({
        version: 2,
        segwitFlag: true,
        inputs: [{ txid: r.subarray(0, 32), index: 0, finalScriptSig: new Uint8Array(), sequence: 0xfffffffd }],
        outputs: [
          { amount: 10000n, script: Buffer.concat([Buffer.from([0x51, 0x20]), r.subarray(96, 128)]) },
          { amount: 20000n, script: Buffer.concat([Buffer.from([0x51, 0x20]), r.subarray(128, 160)]) },
        ],
        witnesses: [[r.subarray(32, 96)]],
        lockTime: 0,
      }));
    }
    return txs;
  }

  mineMany({ count = 1, txids = null, outputs, time, filler = 0 }) {
    if (!Number.isInteger(count) || count < 0) throw new RpcError(-8, 'count must be a non-negative integer');
    const coinbaseOutputs = this.parseOutputs(outputs);
    const hashes = [];
    for (let i = 0; i < count; i++) {
      const txs = i === 0 ? this.selectMempoolTxs(txids) : (txids === null ? this.selectMempoolTxs(null) : []);
      const block = this.chain.mineBlock({
        txs: [...txs, ...this.fillerTxs(filler)],
        coinbaseOutputs,
        time: time === undefined ? undefined : time + i,
      });
      hashes.push(block.hash);
    }
    return hashes;
  }

  testMine(o) {
    return this.mineMany(o);
  }

  // Disconnects the newest `depth` blocks (marking the first of them
  // invalid, so the node stays on the new branch) and mines `count` blocks
  // in their place, with the listed mempool transactions (none by default).
  testReorg({ depth, count, txids = [], outputs, time, filler = 0 }) {
    const c = this.chain;
    if (!Number.isInteger(depth) || depth < 1 || depth > c.height) {
      throw new RpcError(-8, 'depth must be between 1 and the chain height');
    }
    const disconnected = c.active.slice(c.height - depth + 1).map((b) => b.hash);
    c.invalidate(c.active[c.height - depth + 1]);
    const connected = this.mineMany({ count: count ?? depth + 1, txids, outputs, time, filler });
    return { disconnected, connected };
  }

  testFund({ outputs, mine = false, change = true }) {
    const c = this.chain;
    const tx = c.fund(this.parseOutputs(outputs), 10000n, change);
    c.acceptTransaction(tx, 0n);
    const out = { txid: tx.txid, hex: toHex(tx.raw) };
    if (mine) out.blockhash = this.mineMany({ count: 1, txids: [...c.ancestors(tx.txid)] })[0];
    return out;
  }
}

export { fromHexReversed };
