// Byte forms, hashes and JSON text of the stand-in node: transactions and
// blocks in Bitcoin's consensus serialisation, script disassembly, output
// descriptors (BIP 380 checksums) and amounts printed as a real node prints
// them.
import { createHash } from 'node:crypto';
import { RawTx, OutScript, Address } from '@scure/btc-signer';
import { bech32, bech32m } from '@scure/base';

export const REGTEST = { bech32: 'bcrt', pubKeyHash: 0x6f, scriptHash: 0xc4, wif: 0xef };
export const COIN = 100000000n;

// ---- bytes and hashes ------------------------------------------------------

export function sha256(bytes) {
  return new Uint8Array(createHash('sha256').update(bytes).digest());
}
export function sha256d(bytes) {
  return sha256(sha256(bytes));
}
export function toHex(bytes) {
  return Buffer.from(bytes).toString('hex');
}
// Display order of txids and block hashes: the reverse of the hashed bytes.
export function toHexReversed(bytes) {
  return Buffer.from(bytes).reverse().toString('hex');
}
export function fromHexReversed(text) {
  return new Uint8Array(Buffer.from(text, 'hex').reverse());
}
export function isHex(text) {
  return typeof text === 'string' && text.length % 2 === 0 && /^[0-9a-fA-F]*$/.test(text);
}
export function concat(...parts) {
  return new Uint8Array(Buffer.concat(parts.map((p) => Buffer.from(p))));
}

export class Writer {
  constructor() {
    this.parts = [];
  }
  bytes(b) {
    this.parts.push(Buffer.from(b));
    return this;
  }
  u8(v) {
    return this.bytes([v]);
  }
  u32(v) {
    const b = Buffer.alloc(4);
    b.writeUInt32LE(v >>> 0);
    return this.bytes(b);
  }
  i32(v) {
    const b = Buffer.alloc(4);
    b.writeInt32LE(v | 0);
    return this.bytes(b);
  }
  u64(v) {
    const b = Buffer.alloc(8);
    b.writeBigUInt64LE(BigInt(v));
    return this.bytes(b);
  }
  varint(n) {
    if (n < 0xfd) return this.u8(n);
    if (n <= 0xffff) {
      const b = Buffer.alloc(3);
      b[0] = 0xfd;
      b.writeUInt16LE(n, 1);
      return this.bytes(b);
    }
    const b = Buffer.alloc(5);
    b[0] = 0xfe;
    b.writeUInt32LE(n, 1);
    return this.bytes(b);
  }
  varbytes(b) {
    return this.varint(b.length).bytes(b);
  }
  finish() {
    return new Uint8Array(Buffer.concat(this.parts));
  }
}

// ---- transactions ----------------------------------------------------------

// Serialises a decoded transaction ({version, inputs:[{txid (display
// order, as @scure/btc-signer's RawTx gives it), index, finalScriptSig, sequence}], outputs:[{amount, script}],
// witnesses, lockTime}); with `withWitness` and any witness present, in the
// BIP 144 extended form.
export function serializeTx(d, withWitness = true) {
  const hasWitness =
    withWitness && Array.isArray(d.witnesses) && d.witnesses.some((w) => w && w.length > 0);
  const w = new Writer().i32(d.version);
  if (hasWitness) w.u8(0).u8(1);
  w.varint(d.inputs.length);
  for (const i of d.inputs) {
    w.bytes(Buffer.from(i.txid).reverse()).u32(i.index).varbytes(i.finalScriptSig ?? new Uint8Array()).u32(i.sequence);
  }
  w.varint(d.outputs.length);
  for (const o of d.outputs) w.u64(o.amount).varbytes(o.script);
  if (hasWitness) {
    for (let k = 0; k < d.inputs.length; k++) {
      const stack = d.witnesses[k] ?? [];
      w.varint(stack.length);
      for (const item of stack) w.varbytes(item);
    }
  }
  w.u32(d.lockTime);
  return w.finish();
}

const NULL_TXID = new Uint8Array(32);

// A parsed transaction with its identifiers and sizes.
export class Tx {
  constructor(decoded, raw) {
    this.d = decoded;
    this.raw = raw ?? serializeTx(decoded, true);
    const stripped = serializeTx(decoded, false);
    this.txidBytes = sha256d(stripped);
    this.txid = toHexReversed(this.txidBytes);
    this.wtxid = toHexReversed(sha256d(this.raw));
    this.size = this.raw.length;
    this.strippedSize = stripped.length;
    this.weight = this.strippedSize * 3 + this.size;
    this.vsize = Math.ceil(this.weight / 4);
    this.isCoinbase =
      decoded.inputs.length === 1 &&
      decoded.inputs[0].index === 0xffffffff &&
      Buffer.from(decoded.inputs[0].txid).equals(Buffer.from(NULL_TXID));
  }
  get inputs() {
    return this.d.inputs;
  }
  get outputs() {
    return this.d.outputs;
  }
  witness(k) {
    return (this.d.witnesses ?? [])[k] ?? [];
  }
  prevoutKey(k) {
    const i = this.d.inputs[k];
    return outpointKey(toHex(i.txid), i.index);
  }
  hasWitness() {
    return (this.d.witnesses ?? []).some((w) => w && w.length > 0);
  }
}

export function outpointKey(txid, n) {
  return `${txid}:${n}`;
}

// Parses a transaction as a node decodes one from hex: the extended form
// first; no inputs or trailing bytes are a decode failure (null).
export function parseTx(bytes) {
  let d;
  try {
    d = RawTx.decode(bytes);
  } catch {
    return null;
  }
  if (!d.inputs || d.inputs.length === 0) return null;
  const tx = new Tx(d);
  if (!Buffer.from(tx.raw).equals(Buffer.from(bytes))) return null;
  return tx;
}

// ---- blocks ----------------------------------------------------------------

export function serializeHeader(h) {
  return new Writer()
    .i32(h.version)
    .bytes(fromHexReversed(h.prev))
    .bytes(fromHexReversed(h.merkleroot))
    .u32(h.time)
    .u32(h.bits)
    .u32(h.nonce)
    .finish();
}

export function merkleRoot(hashes) {
  if (hashes.length === 0) return new Uint8Array(32);
  let level = hashes;
  while (level.length > 1) {
    const next = [];
    for (let i = 0; i < level.length; i += 2) {
      const right = i + 1 < level.length ? level[i + 1] : level[i];
      next.push(sha256d(concat(level[i], right)));
    }
    level = next;
  }
  return level[0];
}

export function serializeBlock(header, txs) {
  const w = new Writer().bytes(serializeHeader(header)).varint(txs.length);
  for (const tx of txs) w.bytes(tx.raw);
  return w.finish();
}

// BIP 141 commitment output script of a block's wtxids (coinbase counted as 0).
export function witnessCommitmentScript(txs) {
  const leaves = txs.map((tx, k) => (k === 0 ? new Uint8Array(32) : sha256d(tx.raw)));
  const commitment = sha256d(concat(merkleRoot(leaves), new Uint8Array(32)));
  return concat([0x6a, 0x24, 0xaa, 0x21, 0xa9, 0xed], commitment);
}

// Minimal script-number push of a block height (BIP 34).
export function heightPush(height) {
  if (height === 0) return new Uint8Array([0x00]);
  if (height >= 1 && height <= 16) return new Uint8Array([0x50 + height]);
  const out = [];
  let v = height;
  while (v > 0) {
    out.push(v & 0xff);
    v = Math.floor(v / 256);
  }
  if (out[out.length - 1] & 0x80) out.push(0);
  return new Uint8Array([out.length, ...out]);
}

// ---- scripts ---------------------------------------------------------------

const OPCODE_NAMES = (() => {
  const names = {
    0x4c: 'OP_PUSHDATA1', 0x4d: 'OP_PUSHDATA2', 0x4e: 'OP_PUSHDATA4', 0x50: 'OP_RESERVED',
    0x61: 'OP_NOP', 0x62: 'OP_VER', 0x63: 'OP_IF', 0x64: 'OP_NOTIF', 0x65: 'OP_VERIF',
    0x66: 'OP_VERNOTIF', 0x67: 'OP_ELSE', 0x68: 'OP_ENDIF', 0x69: 'OP_VERIFY', 0x6a: 'OP_RETURN',
    0x6b: 'OP_TOALTSTACK', 0x6c: 'OP_FROMALTSTACK', 0x6d: 'OP_2DROP', 0x6e: 'OP_2DUP',
    0x6f: 'OP_3DUP', 0x70: 'OP_2OVER', 0x71: 'OP_2ROT', 0x72: 'OP_2SWAP', 0x73: 'OP_IFDUP',
    0x74: 'OP_DEPTH', 0x75: 'OP_DROP', 0x76: 'OP_DUP', 0x77: 'OP_NIP', 0x78: 'OP_OVER',
    0x79: 'OP_PICK', 0x7a: 'OP_ROLL', 0x7b: 'OP_ROT', 0x7c: 'OP_SWAP', 0x7d: 'OP_TUCK',
    0x7e: 'OP_CAT', 0x7f: 'OP_SUBSTR', 0x80: 'OP_LEFT', 0x81: 'OP_RIGHT', 0x82: 'OP_SIZE',
    0x83: 'OP_INVERT', 0x84: 'OP_AND', 0x85: 'OP_OR', 0x86: 'OP_XOR', 0x87: 'OP_EQUAL',
    0x88: 'OP_EQUALVERIFY', 0x89: 'OP_RESERVED1', 0x8a: 'OP_RESERVED2', 0x8b: 'OP_1ADD',
    0x8c: 'OP_1SUB', 0x8d: 'OP_2MUL', 0x8e: 'OP_2DIV', 0x8f: 'OP_NEGATE', 0x90: 'OP_ABS',
    0x91: 'OP_NOT', 0x92: 'OP_0NOTEQUAL', 0x93: 'OP_ADD', 0x94: 'OP_SUB', 0x95: 'OP_MUL',
    0x96: 'OP_DIV', 0x97: 'OP_MOD', 0x98: 'OP_LSHIFT', 0x99: 'OP_RSHIFT', 0x9a: 'OP_BOOLAND',
    0x9b: 'OP_BOOLOR', 0x9c: 'OP_NUMEQUAL', 0x9d: 'OP_NUMEQUALVERIFY', 0x9e: 'OP_NUMNOTEQUAL',
    0x9f: 'OP_LESSTHAN', 0xa0: 'OP_GREATERTHAN', 0xa1: 'OP_LESSTHANOREQUAL',
    0xa2: 'OP_GREATERTHANOREQUAL', 0xa3: 'OP_MIN', 0xa4: 'OP_MAX', 0xa5: 'OP_WITHIN',
    0xa6: 'OP_RIPEMD160', 0xa7: 'OP_SHA1', 0xa8: 'OP_SHA256', 0xa9: 'OP_HASH160',
    0xaa: 'OP_HASH256', 0xab: 'OP_CODESEPARATOR', 0xac: 'OP_CHECKSIG',
    0xad: 'OP_CHECKSIGVERIFY', 0xae: 'OP_CHECKMULTISIG', 0xaf: 'OP_CHECKMULTISIGVERIFY',
    0xb0: 'OP_NOP1', 0xb1: 'OP_CHECKLOCKTIMEVERIFY', 0xb2: 'OP_CHECKSEQUENCEVERIFY',
    0xb3: 'OP_NOP4', 0xb4: 'OP_NOP5', 0xb5: 'OP_NOP6', 0xb6: 'OP_NOP7', 0xb7: 'OP_NOP8',
    0xb8: 'OP_NOP9', 0xb9: 'OP_NOP10', 0xba: 'OP_CHECKSIGADD',
  };
  return names;
})();

function scriptNumText(bytes) {
  if (bytes.length === 0) return '0';
  let v = 0n;
  for (let i = bytes.length - 1; i >= 0; i--) {
    const b = i === bytes.length - 1 ? bytes[i] & 0x7f : bytes[i];
    v = (v << 8n) | BigInt(b);
  }
  if (bytes[bytes.length - 1] & 0x80) v = -v;
  return v.toString();
}

// Script in assembly notation, as the node's decoders show it.
export function scriptAsm(script) {
  const out = [];
  let i = 0;
  while (i < script.length) {
    const op = script[i++];
    if (op <= 0x4e) {
      let len = op;
      if (op === 0x4c) {
        if (i + 1 > script.length) return [...out, '[error]'].join(' ');
        len = script[i];
        i += 1;
      } else if (op === 0x4d) {
        if (i + 2 > script.length) return [...out, '[error]'].join(' ');
        len = script[i] | (script[i + 1] << 8);
        i += 2;
      } else if (op === 0x4e) {
        if (i + 4 > script.length) return [...out, '[error]'].join(' ');
        len = Buffer.from(script.subarray(i, i + 4)).readUInt32LE(0);
        i += 4;
      }
      if (i + len > script.length) return [...out, '[error]'].join(' ');
      const data = script.subarray(i, i + len);
      i += len;
      out.push(len <= 4 ? scriptNumText(data) : toHex(data));
    } else if (op === 0x4f) {
      out.push('-1');
    } else if (op >= 0x51 && op <= 0x60) {
      out.push(String(op - 0x50));
    } else {
      out.push(OPCODE_NAMES[op] ?? 'OP_UNKNOWN');
    }
  }
  return out.join(' ');
}

const INPUT_CHARSET =
  '0123456789()[],\'/*abcdefgh@:$%{}IJKLMNOPQRSTUVWXYZ&+-.;<=>?!^_|~ijklmnopqrstuvwxyzABCDEFGH`#"\\ ';
const CHECKSUM_CHARSET = 'qpzry9x8gf2tvdw0s3jn54khce6mua7l';

function descPolymod(c, val) {
  const c0 = c >> 35n;
  c = ((c & 0x7ffffffffn) << 5n) ^ BigInt(val);
  if (c0 & 1n) c ^= 0xf5dee51989n;
  if (c0 & 2n) c ^= 0xa9fdca3312n;
  if (c0 & 4n) c ^= 0x1bab10e32dn;
  if (c0 & 8n) c ^= 0x3706b1677an;
  if (c0 & 16n) c ^= 0x644d626ffdn;
  return c;
}

// Output descriptor with its BIP 380 checksum.
export function withChecksum(desc) {
  let c = 1n;
  let cls = 0;
  let clscount = 0;
  for (const ch of desc) {
    const pos = INPUT_CHARSET.indexOf(ch);
    if (pos < 0) return desc;
    c = descPolymod(c, pos & 31);
    cls = cls * 3 + (pos >> 5);
    if (++clscount === 3) {
      c = descPolymod(c, cls);
      cls = 0;
      clscount = 0;
    }
  }
  if (clscount > 0) c = descPolymod(c, cls);
  for (let j = 0; j < 8; j++) c = descPolymod(c, 0);
  c ^= 1n;
  let sum = '';
  for (let j = 0; j < 8; j++) sum += CHECKSUM_CHARSET[Number((c >> (5n * BigInt(7 - j))) & 31n)];
  return `${desc}#${sum}`;
}

function witnessProgram(script) {
  if (script.length < 4 || script.length > 42) return null;
  const v = script[0];
  if (v !== 0 && (v < 0x51 || v > 0x60)) return null;
  if (script[1] + 2 !== script.length || script[1] < 2 || script[1] > 40) return null;
  return { version: v === 0 ? 0 : v - 0x50, program: script.subarray(2) };
}

function segwitAddress(version, program) {
  const words = [version, ...bech32.toWords(program)];
  return version === 0 ? bech32.encode('bcrt', words) : bech32m.encode('bcrt', words);
}

// The scriptPubKey object of a decoded output: asm, desc, hex, address, type.
export function scriptPubKeyJson(script) {
  const hex = toHex(script);
  const asm = scriptAsm(script);
  let type = 'nonstandard';
  let address;
  let desc = `raw(${hex})`;
  const wp = witnessProgram(script);
  if (script.length > 0 && script[0] === 0x6a) {
    type = 'nulldata';
  } else if (wp) {
    address = segwitAddress(wp.version, wp.program);
    desc = `addr(${address})`;
    if (wp.version === 0 && wp.program.length === 20) type = 'witness_v0_keyhash';
    else if (wp.version === 0 && wp.program.length === 32) type = 'witness_v0_scripthash';
    else if (wp.version === 1 && wp.program.length === 32) {
      type = 'witness_v1_taproot';
      desc = `rawtr(${toHex(wp.program)})`;
    } else if (wp.version === 1 && wp.program.length === 2 && wp.program[0] === 0x4e && wp.program[1] === 0x73) {
      type = 'anchor';
    } else if (wp.version !== 0) type = 'witness_unknown';
    else {
      address = undefined;
      desc = `raw(${hex})`;
    }
  } else {
    try {
      const decoded = OutScript.decode(script);
      if (decoded.type === 'pkh' || decoded.type === 'sh') {
        address = Address(REGTEST).encode(decoded);
        type = decoded.type === 'pkh' ? 'pubkeyhash' : 'scripthash';
        desc = `addr(${address})`;
      } else if (decoded.type === 'pk') {
        type = 'pubkey';
        desc = `pk(${toHex(decoded.pubkey)})`;
      } else if (decoded.type === 'ms') {
        type = 'multisig';
        desc = `multi(${decoded.m},${decoded.pubkeys.map(toHex).join(',')})`;
      }
    } catch {
      // nonstandard
    }
  }
  const out = { asm, desc: withChecksum(desc), hex };
  if (address) out.address = address;
  out.type = type;
  return out;
}

// ---- JSON text ---------------------------------------------------------------

// An amount in satoshis, printed as a number with exactly eight decimals.
export class Amount {
  constructor(sats) {
    this.sats = BigInt(sats);
  }
  text() {
    const neg = this.sats < 0n;
    const abs = neg ? -this.sats : this.sats;
    return `${neg ? '-' : ''}${abs / COIN}.${(abs % COIN).toString().padStart(8, '0')}`;
  }
}

// An amount as the node's money formatter shows it in messages: at least
// two decimals, trailing zeros beyond them dropped.
export function formatMoney(sats) {
  let s = new Amount(sats).text();
  while (s.endsWith('0') && /\d/.test(s[s.length - 3])) s = s.slice(0, -1);
  return s;
}

export function toJson(value) {
  if (value === undefined || value === null) return 'null';
  if (value instanceof Amount) return value.text();
  if (typeof value === 'bigint') return value.toString();
  if (typeof value === 'number' || typeof value === 'boolean' || typeof value === 'string') {
    return JSON.stringify(value);
  }
  if (Array.isArray(value)) return `[${value.map(toJson).join(',')}]`;
  const parts = [];
  for (const [k, v] of Object.entries(value)) {
    if (v === undefined) continue;
    parts.push(`${JSON.stringify(k)}:${toJson(v)}`);
  }
  return `{${parts.join(',')}}`;
}
