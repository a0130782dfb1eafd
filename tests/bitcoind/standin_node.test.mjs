// Checks of the stand-in node's own serialisation against bytes a real
// regtest node produced (node --test).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { Transaction } from '@scure/btc-signer';
import { Chain } from './lib/chain.mjs';
import {
  Tx, parseTx, formatMoney, merkleRoot, scriptAsm, scriptPubKeyJson, serializeBlock, serializeHeader, sha256d,
  toHex, toHexReversed, witnessCommitmentScript, withChecksum,
} from './lib/encoding.mjs';

const GENESIS = '0f9188f13cb7b2c71f2a335e3a4fc328bf5beb436012afca590b1a11466e2206';
const BLOCK1_HEX =
  '0000002006226e46111a0b59caaf126043eb5bbf28c34f3a5e332a1fc7b2b73cf188910fce6d17b73a7681b7d7bb29a698b17cc3134d348978165b7dfb6eb42f8ef8525eeb9c1e6bffff7f200200000001020000000001010000000000000000000000000000000000000000000000000000000000000000ffffffff025100feffffff0200f2052a01000000225120f483f8e6dcdfaacd06c783f57e436e1b330afc9e70dd0d7097ca1dc3c35aaa7c0000000000000000266a24aa21a9ede2f61c3f71d1defd3fa999dfa36953755c690689799962b48bebd836974e8cf90120000000000000000000000000000000000000000000000000000000000000000000000000';
const MINER_SCRIPT = Buffer.from('5120f483f8e6dcdfaacd06c783f57e436e1b330afc9e70dd0d7097ca1dc3c35aaa7c', 'hex');

test('genesis block hash is the regtest one', () => {
  assert.equal(new Chain().active[0].hash, GENESIS);
});

test('block 1 of a real regtest node is rebuilt byte for byte', () => {
  const decoded = {
    version: 2,
    segwitFlag: true,
    inputs: [{ txid: new Uint8Array(32), index: 0xffffffff, finalScriptSig: Buffer.from('5100', 'hex'), sequence: 0xfffffffe }],
    outputs: [{ amount: 5000000000n, script: MINER_SCRIPT }],
    witnesses: [[new Uint8Array(32)]],
    lockTime: 0,
  };
  let coinbase = new Tx(decoded);
  decoded.outputs.push({ amount: 0n, script: witnessCommitmentScript([coinbase]) });
  coinbase = new Tx(decoded);
  assert.equal(coinbase.txid, '5e52f88e2fb46efb7d5b167889344d13c37cb198a629bbd7b781763ab7176dce');
  const header = {
    version: 0x20000000, prev: GENESIS, merkleroot: toHexReversed(merkleRoot([coinbase.txidBytes])),
    time: 1797168363, bits: 0x207fffff, nonce: 2,
  };
  assert.equal(toHex(serializeBlock(header, [coinbase])), BLOCK1_HEX);
  assert.equal(toHexReversed(sha256d(serializeHeader(header))),
    '65741df6c5b79873fa7e6870e2e9fd2e139d5851310b51e5289ef1c7bb4ce6b0');
});

test('descriptors, assembly and money texts match the node', () => {
  assert.equal(withChecksum('rawtr(f483f8e6dcdfaacd06c783f57e436e1b330afc9e70dd0d7097ca1dc3c35aaa7c)'),
    'rawtr(f483f8e6dcdfaacd06c783f57e436e1b330afc9e70dd0d7097ca1dc3c35aaa7c)#rur4gpde');
  const commitment = Buffer.from('6a24aa21a9ede2f61c3f71d1defd3fa999dfa36953755c690689799962b48bebd836974e8cf9', 'hex');
  assert.deepEqual(scriptPubKeyJson(commitment), {
    asm: 'OP_RETURN aa21a9ede2f61c3f71d1defd3fa999dfa36953755c690689799962b48bebd836974e8cf9',
    desc: 'raw(6a24aa21a9ede2f61c3f71d1defd3fa999dfa36953755c690689799962b48bebd836974e8cf9)#cav96mf3',
    hex: '6a24aa21a9ede2f61c3f71d1defd3fa999dfa36953755c690689799962b48bebd836974e8cf9',
    type: 'nulldata',
  });
  assert.equal(scriptPubKeyJson(MINER_SCRIPT).address, 'bcrt1p7jpl3ekum74v6pk8s06husmwrves4ly7wrws6uyhegwu8s664f7q85glgf');
  assert.equal(scriptAsm(Buffer.from('0166', 'hex')), '102');
  assert.equal(scriptAsm(Buffer.from('5100', 'hex')), '1 0');
  assert.equal(formatMoney(10000n), '0.0001');
  assert.equal(formatMoney(100000000n), '1.00');
});

test('funding spends the node key with a signature the acceptance verifies', () => {
  const chain = new Chain();
  for (let i = 0; i < 101; i++) chain.mineBlock();
  const tx = chain.fund([{ script: MINER_SCRIPT, amount: 100000n }]);
  assert.equal(chain.acceptTransaction(tx, 10000000n), tx.txid);
  const tampered = new Tx({ ...tx.d, witnesses: [[Buffer.alloc(64, 1)]] });
  assert.throws(() => chain.verifyTaprootKeyPathSpends(tampered, [chain.coinFor(tx.prevoutKey(0)) ?? {}]));
});

// A key-path spend of one of the node's own coins, signed by @scure/btc-signer.
function spend(chain, key, coin, outputs) {
  const t = new Transaction({ allowUnknownOutputs: true });
  const [txid, n] = key.split(':');
  t.addInput({
    txid, index: Number(n), witnessUtxo: { script: coin.script, amount: coin.value },
    tapInternalKey: chain.walletPub, sequence: 0xfffffffd,
  });
  for (const o of outputs) t.addOutput(o);
  t.sign(chain.walletSecret);
  t.finalize();
  return parseTx(t.extract());
}

function matureCoin(chain) {
  for (const [key, coin] of chain.utxos) {
    if (coin.coinbase && chain.height + 1 - coin.height >= 100) return [key, coin];
  }
  throw new Error('no mature coin');
}

function rejection(fn) {
  try {
    fn();
  } catch (e) {
    return `${e.code} ${e.message}`;
  }
  return 'accepted';
}

test('mempool acceptance answers as a real node does', () => {
  const chain = new Chain();
  for (let i = 0; i < 102; i++) chain.mineBlock();
  const [key, coin] = matureCoin(chain);
  const script = chain.walletScript;
  const pay = (fee) => spend(chain, key, coin, [{ script, amount: coin.value - fee }]);
  const maxFee = 10000000n; // 0.10 BTC/kvB

  assert.equal(rejection(() => chain.acceptTransaction(pay(0n), maxFee)), `-26 min relay fee not met, 0 < 12`);
  assert.equal(rejection(() => chain.acceptTransaction(pay(4900000000n), maxFee)),
    '-25 Fee exceeds maximum configured by user (e.g. -maxtxfee, maxfeerate)');
  const txa = pay(10000n);
  const txa2 = pay(20000n);
  assert.equal(chain.acceptTransaction(txa, maxFee), txa.txid);
  assert.equal(chain.acceptTransaction(txa, maxFee), txa.txid); // again while in the mempool
  assert.equal(chain.acceptTransaction(txa2, maxFee), txa2.txid); // pays more: replaces
  assert.ok(!chain.mempool.has(txa.txid));
  assert.equal(rejection(() => chain.acceptTransaction(txa, maxFee)),
    `-26 insufficient fee, rejecting replacement ${txa.txid}, less fees than conflicting txs; 0.0001 < 0.0002`);

  chain.mineBlock({ txs: [txa2] });
  assert.equal(rejection(() => chain.acceptTransaction(txa2, maxFee)), '-27 Transaction outputs already in utxo set');
  assert.equal(rejection(() => chain.acceptTransaction(txa, maxFee)), '-25 bad-txns-inputs-missingorspent');

  const child = spend(chain, `${txa2.txid}:0`, chain.utxos.get(`${txa2.txid}:0`), [{ script, amount: 1000n }]);
  chain.acceptTransaction(child, 0n);
  chain.mineBlock({ txs: [child] });
  assert.equal(rejection(() => chain.acceptTransaction(txa2, maxFee)), '-25 bad-txns-inputs-missingorspent');

  const [young] = [...chain.utxos].filter(([, c]) => c.coinbase && c.height === chain.height);
  const early = spend(chain, young[0], young[1], [{ script, amount: young[1].value - 10000n }]);
  assert.equal(rejection(() => chain.acceptTransaction(early, maxFee)),
    '-26 bad-txns-premature-spend-of-coinbase, tried to spend coinbase at depth 1');
});

test('reorganisation returns transactions to the mempool and drops what conflicts', () => {
  const chain = new Chain();
  for (let i = 0; i < 102; i++) chain.mineBlock();
  const [key, coin] = matureCoin(chain);
  const tx = spend(chain, key, coin, [{ script: chain.walletScript, amount: coin.value - 10000n }]);
  chain.acceptTransaction(tx, 0n);
  const block = chain.mineBlock({ txs: [tx] });
  assert.equal(chain.mempool.size, 0);
  chain.invalidate(block);
  assert.ok(chain.mempool.has(tx.txid));
  assert.ok(!chain.txIndex.has(tx.txid));
  chain.reconsider(block);
  assert.equal(chain.tip, block);
  assert.equal(chain.mempool.size, 0);
});
