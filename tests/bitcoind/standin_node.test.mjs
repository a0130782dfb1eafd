// Checks of the stand-in node's own serialisation against bytes a real
// regtest node produced (node --test).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { Chain } from './lib/chain.mjs';
import {
  Tx, formatMoney, merkleRoot, scriptAsm, scriptPubKeyJson, serializeBlock, serializeHeader, sha256d,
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
