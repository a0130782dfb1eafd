// Runs a local federation of three selvane members (threshold 2) beside a
// Bitcoin node on loopback, and drives it as the members' chain nodes would:
// DKG, a gateway address, a pegin reported at a checkpoint, then twice a
// pegout request, a signing session signed by every member that committed,
// the broadcast, blocks to depth and the finalization; it ends by printing
// each member's wallet-state commitment, which must all be equal.
//
// It talks to the members only through their gRPC API (with a JWT made from
// each member's secret) and to the node only through its JSON-RPC interface.
//
// Usage: node run_local.mjs --program PATH/selvane [--dir DIR] [--node auto|core|standin]
//                           [--keep-running]
import { spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

// The gRPC client packages (npm ci in tests/run_local), loaded in main.
let grpc;
let SelvaneClient;

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
const MEMBERS = 3;
const MIN_SIGNERS = 2;
const SAT = 100_000_000;

// ---- command line ---------------------------------------------------------------

function parseArgs(argv) {
  const opts = { dir: path.join(repo, 'build', 'run-local'), node: 'auto', keepRunning: false, program: null };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    if (a === '--keep-running') opts.keepRunning = true;
    else if (a === '--program') opts.program = argv[++i];
    else if (a === '--dir') opts.dir = argv[++i];
    else if (a === '--node') opts.node = argv[++i];
    else throw new Error(`unknown argument ${a}`);
  }
  if (!opts.program) throw new Error('--program is required');
  opts.dir = path.resolve(opts.dir);
  opts.program = path.resolve(opts.program);
  return opts;
}

// ---- output -------------------------------------------------------------------

let stepNumber = 0;
function step(text) {
  stepNumber += 1;
  console.log(`\n[${stepNumber}] ${text}`);
}
function say(text) {
  console.log(`    ${text}`);
}

// ---- small helpers ------------------------------------------------------------

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Whether 127.0.0.1:port (0: any) can be listened on now; the port, or null.
function tryPort(port) {
  return new Promise((resolve) => {
    const server = net.createServer();
    server.once('error', () => resolve(null));
    server.listen({ port, host: '127.0.0.1', exclusive: true }, () => {
      const bound = server.address().port;
      server.close(() => resolve(bound));
    });
  });
}

// A loopback port nobody holds now. It is free only at that moment: another
// process may take it before the program given it binds it (the program then
// ends with "Address already in use" and is started again on new ports).
// Ports the kernel gives to no outgoing connection are tried first, which
// makes that rare on a busy machine.
async function freePort() {
  let [low, high] = [32768, 60999];
  try {
    [low, high] = fs.readFileSync('/proc/sys/net/ipv4/ip_local_port_range', 'utf8').trim().split(/\s+/).map(Number);
  } catch {
    // the usual range
  }
  const spans = [[10000, low - 1], [high + 1, 65535]].filter(([from, to]) => from <= to);
  const size = spans.reduce((n, [from, to]) => n + to - from + 1, 0);
  for (let tries = 0; tries < 100 && size > 0; tries++) {
    let n = crypto.randomInt(size);
    let candidate = 0;
    for (const [from, to] of spans) {
      if (n <= to - from) {
        candidate = from + n;
        break;
      }
      n -= to - from + 1;
    }
    const port = await tryPort(candidate);
    if (port) return port;
  }
  const port = await tryPort(0);
  if (!port) throw new Error('no free loopback port');
  return port;
}

// How many times a program is started on ports picked free in all.
const PORT_PICKS = 5;

// Runs `start` (which picks its ports) until it does not end because one of
// them was taken before it bound it; gives what the last `start` gave.
async function startOnPickedPorts(what, start) {
  for (let pick = 1; ; pick++) {
    const outcome = await start();
    if (!outcome.portTaken) return outcome;
    if (pick === PORT_PICKS) throw new Error(`${what}: a port picked free was taken ${PORT_PICKS} times in a row`);
    say(`${what}: a port picked free was taken before it was bound; again on new ports`);
  }
}

const reversedHex = (buf) => Buffer.from(buf).reverse().toString('hex');
const fromReversedHex = (hex) => Buffer.from(hex, 'hex').reverse();

async function until(what, limitMs, probe) {
  const deadline = Date.now() + limitMs;
  let last;
  while (Date.now() < deadline) {
    try {
      const value = await probe();
      if (value) return value;
    } catch (e) {
      last = e;
    }
    await sleep(250);
  }
  throw new Error(`${what} did not happen within ${limitMs / 1000} s${last ? `: ${last.message}` : ''}`);
}

// ---- FROST identifiers (RFC 9380 expand_message_xmd with SHA-256) --------------

const ORDER = 0xfffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141n;

function expandMessageXmd(msg, dst, length) {
  const sha = (...parts) => crypto.createHash('sha256').update(Buffer.concat(parts)).digest();
  const dstPrime = Buffer.concat([dst, Buffer.from([dst.length])]);
  const b0 = sha(Buffer.alloc(64), msg, Buffer.from([length >> 8, length & 0xff, 0]), dstPrime);
  const blocks = [sha(b0, Buffer.from([1]), dstPrime)];
  while (blocks.length * 32 < length) {
    const prev = blocks[blocks.length - 1];
    const mixed = Buffer.from(b0.map((byte, i) => byte ^ prev[i]));
    blocks.push(sha(mixed, Buffer.from([blocks.length + 1]), dstPrime));
  }
  return Buffer.concat(blocks).subarray(0, length);
}

// The FROST identifier of member number n: 32 bytes, big-endian.
function frostIdentifier(n) {
  const uniform = expandMessageXmd(Buffer.from([n & 0xff, n >> 8]), Buffer.from('FROST-secp256k1-SHA256-TR-v1id'), 48);
  const scalar = BigInt(`0x${uniform.toString('hex')}`) % ORDER;
  return scalar.toString(16).padStart(64, '0');
}

// ---- JWT (HS256 with "iat") --------------------------------------------------

function jwt(secretHex) {
  const b64url = (value) => Buffer.from(JSON.stringify(value)).toString('base64url');
  const body = `${b64url({ alg: 'HS256', typ: 'JWT' })}.${b64url({ iat: Math.floor(Date.now() / 1000) })}`;
  const signature = crypto.createHmac('sha256', Buffer.from(secretHex, 'hex')).update(body).digest('base64url');
  return `${body}.${signature}`;
}

// ---- the Bitcoin node -----------------------------------------------------------

class NodeRpc {
  constructor(port, user, password) {
    Object.assign(this, { port, user, password });
  }

  call(method, params = [], wallet = null) {
    const body = JSON.stringify({ jsonrpc: '1.0', id: method, method, params });
    const auth = Buffer.from(`${this.user}:${this.password}`).toString('base64');
    return new Promise((resolve, reject) => {
      const req = http.request(
        { host: '127.0.0.1', port: this.port, path: wallet ? `/wallet/${wallet}` : '/', method: 'POST',
          headers: { 'content-type': 'application/json', authorization: `Basic ${auth}` } },
        (res) => {
          let text = '';
          res.on('data', (chunk) => { text += chunk; });
          res.on('end', () => {
            let answer;
            try {
              answer = JSON.parse(text);
            } catch {
              return reject(new Error(`${method}: HTTP ${res.statusCode} ${text.slice(0, 200)}`));
            }
            if (answer.error) return reject(new Error(`${method}: ${answer.error.message} (${answer.error.code})`));
            resolve(answer.result);
          });
        });
      req.on('error', reject);
      req.end(body);
    });
  }
}

function findBitcoind() {
  if (process.env.BITCOIND && fs.existsSync(process.env.BITCOIND)) return process.env.BITCOIND;
  for (const dir of (process.env.PATH || '').split(':')) {
    const candidate = path.join(dir, 'bitcoind');
    if (dir && fs.existsSync(candidate)) return candidate;
  }
  return null;
}

// Bitcoin Core in regtest, without a wallet: it mines to the pay-to-witness-
// script-hash of OP_TRUE, whose outputs are spent by a witness holding the
// script alone, so the driver can pay from mature coinbases without keys.
const OP_TRUE_ADDRESS = 'bcrt1qft5p2uhsdcdc3l2ua4ap5qqfg4pjaqlp250x7us7a8qqhrxrxfsqseac85';

class CoreNode {
  constructor(binary, dir) {
    Object.assign(this, { binary, dir, kind: 'Bitcoin Core', nextCoinbase: 1 });
  }

  async start() {
    await startOnPickedPorts('Bitcoin Core', () => this.launch());
    await this.mine(101);
  }

  // Starts the node on new ports in a fresh data directory and waits until
  // it answers; `portTaken` when it ended because it could not bind one.
  async launch() {
    fs.rmSync(this.dir, { recursive: true, force: true });
    fs.mkdirSync(this.dir, { recursive: true });
    const rpcPort = await freePort();
    let p2pPort = await freePort();
    while (p2pPort === rpcPort) p2pPort = await freePort();
    this.rpc = new NodeRpc(rpcPort, 'run-local', crypto.randomBytes(16).toString('hex'));
    this.log = path.join(this.dir, 'regtest', 'debug.log');
    this.process = spawn(this.binary, [
      '-regtest', `-datadir=${this.dir}`, `-rpcport=${rpcPort}`, `-bind=127.0.0.1:${p2pPort}`, '-connect=0',
      '-dnsseed=0', '-listenonion=0', '-server=1', '-txindex=1', '-rpcbind=127.0.0.1', '-rpcallowip=127.0.0.1',
      `-rpcuser=${this.rpc.user}`, `-rpcpassword=${this.rpc.password}`, '-printtoconsole=0',
    ], { stdio: 'ignore', detached: true });
    const state = await until('Bitcoin Core answering RPC', 60_000, async () => {
      if (this.process.exitCode !== null || this.process.signalCode !== null) return 'ended';
      // Briefly: whoever else may hold the port answers nothing.
      const silence = sleep(5_000).then(() => { throw new Error('no answer within 5 s'); });
      return Promise.race([this.rpc.call('getblockchaininfo'), silence]).then(() => 'answering');
    });
    if (state === 'answering') return { portTaken: false };
    const log = fs.existsSync(this.log) ? fs.readFileSync(this.log, 'utf8') : '';
    if (log.includes('Unable to bind')) return { portTaken: true };
    throw new Error(`Bitcoin Core ended during start-up; see ${this.log}`);
  }

  mine(count) {
    return this.rpc.call('generatetoaddress', [count, OP_TRUE_ADDRESS]);
  }

  // Pays `sats` to `address` from the next mature coinbase and mines it;
  // gives the txid.
  async pay(address, sats) {
    const block = await this.rpc.call('getblock', [await this.rpc.call('getblockhash', [this.nextCoinbase]), 2]);
    this.nextCoinbase += 1;
    const coinbase = block.tx[0];
    const inputSats = Math.round(coinbase.vout[0].value * SAT);
    const changeSats = inputSats - sats - 10_000;
    const unsigned = await this.rpc.call('createrawtransaction', [
      [{ txid: coinbase.txid, vout: 0 }],
      [{ [address]: sats / SAT }, { [OP_TRUE_ADDRESS]: changeSats / SAT }],
    ]);
    // The segwit form: marker and flag after the version, the witness (one
    // item, the script OP_TRUE) before the lock time.
    const signed = `${unsigned.slice(0, 8)}0001${unsigned.slice(8, -8)}010151${unsigned.slice(-8)}`;
    const txid = await this.rpc.call('sendrawtransaction', [signed]);
    await this.mine(1);
    return txid;
  }

  async destinationScript() {
    const script = `0014${crypto.randomBytes(20).toString('hex')}`;
    const decoded = await this.rpc.call('decodescript', [script]);
    return { address: decoded.address ?? decoded.segwit?.address ?? `(script ${script})`, script };
  }

  async stop() {
    if (!this.process || this.process.exitCode !== null) return;
    const exited = new Promise((resolve) => this.process.once('exit', resolve));
    await this.rpc.call('stop').catch(() => this.process.kill('SIGTERM'));
    await Promise.race([exited, sleep(30_000)]);
  }
}

// The project's stand-in node (tests/bitcoind), with its test calls to mine and pay.
class StandinNode {
  constructor(dir) {
    Object.assign(this, { dir, kind: 'stand-in node (tests/bitcoind)' });
  }

  async start() {
    fs.mkdirSync(this.dir, { recursive: true });
    const password = crypto.randomBytes(16).toString('hex');
    this.log = path.join(this.dir, 'standin.log');
    const logFd = fs.openSync(this.log, 'w');
    this.process = spawn('node', [path.join(repo, 'tests', 'bitcoind', 'standin_node.mjs'), '--port=0',
      '--rpcuser=run-local', `--rpcpassword=${password}`, '--blocks=101', '--txindex=1'],
    { stdio: ['ignore', 'pipe', logFd], detached: true });
    const port = await new Promise((resolve, reject) => {
      let text = '';
      this.process.stdout.on('data', (chunk) => {
        text += chunk;
        const line = text.split('\n').find((l) => /^\d+$/.test(l.trim()));
        if (line) resolve(Number(line.trim()));
      });
      this.process.once('exit', (code) => reject(new Error(`stand-in node ended with ${code}; see ${this.log}`)));
    });
    this.rpc = new NodeRpc(port, 'run-local', password);
  }

  mine(count) {
    return this.rpc.call('test_mine', [{ count }]);
  }

  async pay(address, sats, script) {
    const funded = await this.rpc.call('test_fund', [{ outputs: [{ script, value: sats }], mine: true }]);
    return funded.txid;
  }

  async destinationScript() {
    const script = `0014${crypto.randomBytes(20).toString('hex')}`;
    return { address: `(P2WPKH script ${script})`, script };
  }

  async stop() {
    if (!this.process || this.process.exitCode !== null) return;
    const exited = new Promise((resolve) => this.process.once('exit', resolve));
    this.process.kill('SIGTERM');
    await Promise.race([exited, sleep(10_000)]);
  }
}

// ---- the members ----------------------------------------------------------------

async function loadClient() {
  grpc = (await import('@grpc/grpc-js')).default;
  const protoLoader = (await import('@grpc/proto-loader')).default;
  const definition = protoLoader.loadSync(path.join(repo, 'proto', 'selvane.proto'), {
    keepCase: true, longs: Number, enums: String, defaults: true, includeDirs: [repo],
  });
  SelvaneClient = grpc.loadPackageDefinition(definition).selvane.Selvane;
}

class Member {
  constructor(index, dir) {
    this.index = index;
    this.dir = dir;
    this.identifier = frostIdentifier(index);
  }

  async prepare(federationFile) {
    fs.mkdirSync(this.dir, { recursive: true, mode: 0o700 });
    const ecdh = crypto.createECDH('secp256k1');
    ecdh.generateKeys();
    this.publicKey = ecdh.getPublicKey('hex', 'compressed');
    this.keyFile = path.join(this.dir, 'p2p.key');
    fs.writeFileSync(this.keyFile, `${ecdh.getPrivateKey('hex').padStart(64, '0')}\n`, { mode: 0o600 });
    this.jwtSecret = crypto.randomBytes(32).toString('hex');
    this.jwtFile = path.join(this.dir, 'jwt.hex');
    fs.writeFileSync(this.jwtFile, this.jwtSecret, { mode: 0o600 });
    this.tomlFile = path.join(this.dir, 'main.toml');
    fs.writeFileSync(this.tomlFile, [
      '[grpc]', 'enable-reflection = true', 'max-decoding-message-size = 4194304',
      'max-encoding-message-size = 4194304', 'max-channel-size = 0', 'timeout = 60',
      'concurrency-limit-per-connection = 64', 'http2-keepalive-interval = 60', 'http2-keepalive-timeout = 20',
      'tcp-nodelay = true', 'draw-lookahead-period-count = 0', ''].join('\n'));
    this.federationFile = federationFile;
    this.grpcPort = await freePort();
    this.metricsPort = await freePort();
    this.log = path.join(this.dir, 'member.log');
  }

  // Starts the member and waits until it has bound its ports; on new ports
  // when one picked free was taken before it bound it.
  async start(program, node) {
    await startOnPickedPorts(`member ${this.index}`, async () => {
      const outcome = await this.launch(program, node);
      if (outcome.portTaken) [this.grpcPort, this.metricsPort] = [await freePort(), await freePort()];
      return outcome;
    });
  }

  async launch(program, node) {
    const args = [
      '--db', path.join(this.dir, 'db'), '--btc-network', 'regtest', '--identifier', String(this.index),
      '--federation-config-path', this.federationFile, '--p2p-secret-key', this.keyFile,
      '--address', `127.0.0.1:${this.grpcPort}`, '--max-signers', String(MEMBERS),
      '--min-signers', String(MIN_SIGNERS), '--toml', this.tomlFile,
      '--btc-signing-server-jwt-secret', this.jwtFile, '--metrics-port', String(this.metricsPort),
      '--bitcoind-url', `http://127.0.0.1:${node.rpc.port}`, '--bitcoind-user', node.rpc.user,
      '--bitcoind-pass', node.rpc.password,
    ];
    const logFd = fs.openSync(this.log, 'w');
    this.process = spawn(program, args, {
      stdio: ['ignore', logFd, logFd], detached: true, env: { ...process.env, SELVANE_LOG_STYLE: 'never' },
    });
    this.exit = new Promise((resolve) => this.process.once('exit', (code, signal) => resolve(code ?? `signal ${signal}`)));
    const state = await until(`member ${this.index} listening`, 60_000, () => {
      if (this.process.exitCode !== null || this.process.signalCode !== null) return 'ended';
      return fs.readFileSync(this.log, 'utf8').includes('Metrics HTTP server started on port') && 'bound';
    });
    if (state === 'ended') {
      const log = fs.readFileSync(this.log, 'utf8');
      if (log.includes('Error: Grpc(Bind(') || log.includes('Address already in use')) {
        this.process = null;
        return { portTaken: true };
      }
    }
    this.client = new SelvaneClient(`127.0.0.1:${this.grpcPort}`, grpc.credentials.createInsecure());
    return { portTaken: false };
  }

  metadata() {
    const md = new grpc.Metadata();
    md.set('trace-proto-bin', Buffer.from(jwt(this.jwtSecret)));
    return md;
  }

  call(method, request = {}) {
    return new Promise((resolve, reject) => {
      this.client[method](request, this.metadata(), { deadline: Date.now() + 120_000 }, (error, response) => {
        if (error) {
          error.message = `member ${this.index} ${method}: ${error.details || error.message}`;
          return reject(error);
        }
        resolve(response);
      });
    });
  }

  stream(method, request) {
    return new Promise((resolve, reject) => {
      const items = [];
      const call = this.client[method](request, this.metadata());
      call.on('data', (item) => items.push(item));
      call.on('error', (error) => reject(new Error(`member ${this.index} ${method}: ${error.details}`)));
      call.on('end', () => resolve(items));
    });
  }

  async stop() {
    if (!this.process || this.process.exitCode !== null || this.process.signalCode !== null) return this.exit;
    this.process.kill('SIGTERM');
    const code = await Promise.race([this.exit, sleep(30_000).then(() => 'no exit within 30 s')]);
    return code;
  }
}

function federationToml(members) {
  const lines = [
    'korvane-fee-recipient = "0x1111111111111111111111111111111111111111"',
    'minting-contract-bytecode = "0x6080"',
    'lst-fee-receiver = "0x2222222222222222222222222222222222222222"',
  ];
  for (const m of members) {
    lines.push('[[federation-member-public-key]]', `key = "${m.publicKey}"`, `socket-addr = "127.0.0.1:${m.grpcPort}"`);
  }
  return `${lines.join('\n')}\n`;
}

// ---- the flow -------------------------------------------------------------------

async function runDkg(members) {
  const byId = new Map(members.map((m) => [m.identifier, m]));
  const done = new Set();
  let delivered = 0;
  await until('the DKG', 180_000, async () => {
    const queue = [];
    for (const m of members) {
      if (done.has(m.index)) continue;
      try {
        const answer = await m.call('GetDkgPayloads');
        queue.push(...answer.payloads);
      } catch (error) {
        if (error.code !== grpc.status.ALREADY_EXISTS) throw error;
        done.add(m.index);
      }
    }
    while (queue.length > 0) {
      const payload = queue.shift();
      const recipient = byId.get(Buffer.from(payload.recipient).toString('hex'));
      if (!recipient) throw new Error('a DKG payload for an unknown member');
      const answer = await recipient.call('NewDkgPayload', payload);
      delivered += 1;
      queue.push(...answer.payloads);
    }
    return done.size === members.length;
  });
  return delivered;
}

// The checkpoint the chain nodes agree on: the newest block with the
// confirmation depth (1 on regtest) of blocks on top of it.
async function checkpointHash(node) {
  const count = await node.rpc.call('getblockcount');
  return node.rpc.call('getblockhash', [count - 1]);
}

async function checkpointAll(members, node, request) {
  const hash = await checkpointHash(node);
  for (const m of members) {
    await m.call('NewConsensusCheckpoint', { checkpoint_block_hash: fromReversedHex(hash), ...request });
  }
  return hash;
}

async function finalizedIds(member) {
  const chunks = await member.stream('GetFinalizedPegoutIds', { chunk_size: 100 });
  return chunks.flatMap((c) => c.data.map((d) => Buffer.from(d.id).toString('hex')));
}

async function flow(opts, node, members) {
  step(`Distributed key generation between the ${MEMBERS} members (threshold ${MIN_SIGNERS})`);
  const delivered = await runDkg(members);
  const keys = await Promise.all(members.map((m) => m.call('GetPublicKey')));
  if (new Set(keys.map((k) => k.publickey)).size !== 1) throw new Error('the members hold different group keys');
  say(`${delivered} DKG payloads carried between members; group key ${keys[0].publickey}`);

  step('Gateway address of an EVM address');
  const ethAddress = `0x${crypto.randomBytes(20).toString('hex')}`;
  const gateways = await Promise.all(members.map((m) => m.call('GetGatewayAddress', { eth_address: ethAddress })));
  if (new Set(gateways.map((g) => g.gateway_address)).size !== 1) throw new Error('the members disagree on the gateway address');
  const gateway = gateways[0];
  const gatewayScript = `5120${gateway.tweaked_public_key.slice(2)}`;
  say(`EVM address ${ethAddress} -> gateway ${gateway.gateway_address}`);

  step('Pegin: 1 BTC paid to the gateway address and mined, reported at a checkpoint');
  const peginSats = 1 * SAT;
  const peginTxid = await node.pay(gateway.gateway_address, peginSats, gatewayScript);
  await node.mine(1);
  const peginTx = await node.rpc.call('getrawtransaction', [peginTxid, 1]);
  const vout = peginTx.vout.findIndex((o) => o.scriptPubKey.hex === gatewayScript);
  if (vout < 0) throw new Error('the pegin transaction does not pay the gateway');
  const pegin = {
    outpoint: { txid: fromReversedHex(peginTxid), vout },
    // The script travels in its consensus encoding: a length prefix, then the bytes.
    output: { value: peginSats, script_pubkey: { script: Buffer.from(`22${gatewayScript}`, 'hex') } },
    eth_address: ethAddress,
  };
  const peginCheckpoint = await checkpointAll(members, node, { pegins: [pegin], pending_pegouts: [] });
  for (const m of members) {
    const { utxos } = await m.call('GetAllUtxos');
    if (utxos.length !== 1) throw new Error(`member ${m.index} holds ${utxos.length} UTXOs after the pegin`);
  }
  say(`pegin ${peginTxid}:${vout} recorded by every member at checkpoint ${peginCheckpoint}`);

  await pegoutSession(node, members, { label: 'first', btc: 0.5 });
  await pegoutSession(node, members, { label: 'second', btc: 0.2 });

  step('Wallet state of every member');
  const commitments = [];
  for (const m of members) {
    const state = await m.call('GetWalletState');
    const commitment = Buffer.from(state.wallet_state_commitment).toString('hex');
    commitments.push(commitment);
    say(`member ${m.index}: wallet-state commitment ${commitment}`);
  }
  if (new Set(commitments).size !== 1) throw new Error('the members\' wallet states differ');
  say('every member holds the same wallet state');
}

// One pegout from request to finalization: reported at a checkpoint, paid
// by a signing session in which every member that committed signs, mined to
// the confirmation depth and finalized by the next checkpoint.
async function pegoutSession(node, members, { label, btc }) {
  step(`Pegout request (${label} session): ${btc} BTC to a Bitcoin address, reported at the next checkpoint`);
  await node.mine(1);
  const destination = await node.destinationScript();
  const pegoutId = Buffer.concat([crypto.randomBytes(32), Buffer.from([0, 0, 0, 0])]);
  const pegout = {
    pegout_id: pegoutId, spk: Buffer.from(destination.script, 'hex'), amount: Math.round(SAT * btc), height: 1,
    timestamp: Math.floor(Date.now() / 1000),
  };
  const checkpoint = await checkpointAll(members, node, { pegins: [], pending_pegouts: [pegout] });
  for (const m of members) {
    const { pending_pegouts: pending } = await m.call('GetPendingPegouts');
    if (pending.length !== 1) throw new Error(`member ${m.index} holds ${pending.length} pending pegouts`);
  }
  say(`pegout ${pegoutId.toString('hex').slice(0, 16)}… to ${destination.address} pending on every member`);

  step(`Signing session (${label}): the coordinator (member 0) builds the PSBT, the members sign in two rounds`);
  const coordinator = members[0];
  const session = crypto.randomBytes(32);
  const made = await coordinator.call('GetPsbt', { signing_session_id: session, checkpoint_block_hash: fromReversedHex(checkpoint) });
  say(`session ${session.toString('hex')}: PSBT of ${made.psbt.length} bytes`);
  for (const m of members) {
    const pkg = await m.call('GetRound1SigningPackage', { psbt: made.psbt, signing_session_id: session });
    await coordinator.call('NewRound1SigningPackage', pkg);
  }
  say('round 1: every member\'s nonce commitments collected by the coordinator');
  // The package to sign holds the commitments of every member that
  // committed, and every one of them signs.
  const toSign = await coordinator.call('GetToSignPackage', { signing_session_id: session });
  for (const m of members) {
    const pkg = await m.call('GetRound2SigningPackage', { psbt: toSign.psbt, signing_session_id: session });
    await coordinator.call('NewRound2SigningPackage', pkg);
  }
  say(`round 2: signature shares of members ${members.map((m) => m.index).join(', ')} collected by the coordinator`);

  step(`Finalization of the ${label} session: shares aggregated, the pegout transaction broadcast`);
  await coordinator.call('FinalizeSigning', { signing_session_id: session });
  let pegoutTxid = null;
  for (const m of members) {
    const { tracked_txs: tracked } = await m.call('GetTrackedTxs');
    if (tracked.length !== 1) throw new Error(`member ${m.index} tracks ${tracked.length} transactions`);
    pegoutTxid ??= reversedHex(tracked[0].txid);
    if (reversedHex(tracked[0].txid) !== pegoutTxid) throw new Error(`member ${m.index} tracks another transaction`);
  }
  const mempool = await node.rpc.call('getrawmempool');
  if (!mempool.includes(pegoutTxid)) throw new Error(`the pegout transaction ${pegoutTxid} is not in the node's mempool`);
  say(`pegout transaction ${pegoutTxid} in the node's mempool, tracked by every member`);

  step(`Blocks to the confirmation depth, then a checkpoint: the ${label} pegout is finalized`);
  await node.mine(2);
  const finalCheckpoint = await checkpointAll(members, node, { pegins: [], pending_pegouts: [] });
  for (const m of members) {
    const ids = await finalizedIds(m);
    if (!ids.includes(pegoutId.toString('hex'))) throw new Error(`member ${m.index} has not finalized the pegout`);
    const { tracked_txs: still } = await m.call('GetTrackedTxs');
    if (still.length !== 0) throw new Error(`member ${m.index} still tracks ${still.length} transactions`);
    const { pending_pegouts: pending } = await m.call('GetPendingPegouts');
    if (pending.length !== 0) throw new Error(`member ${m.index} still holds ${pending.length} pending pegouts`);
  }
  const status = await coordinator.call('GetSigningStatus', { signing_session_id: session });
  const { utxos } = await coordinator.call('GetAllUtxos');
  const change = utxos.reduce((sum, u) => sum + Number(u.output.value), 0);
  say(`checkpoint ${finalCheckpoint}: pegout finalized on every member; session ${status.status}; ` +
      `wallet holds ${utxos.length} UTXO(s), ${change / SAT} BTC`);
}

// ---- main -----------------------------------------------------------------------

async function main() {
  const opts = parseArgs(process.argv.slice(2));
  try {
    await loadClient();
  } catch (error) {
    console.log(`SKIPPED: the driver's npm packages are missing (run npm ci in tests/run_local): ${error.message}`);
    process.exit(77);
  }
  fs.rmSync(opts.dir, { recursive: true, force: true });
  fs.mkdirSync(opts.dir, { recursive: true });

  const bitcoind = opts.node === 'standin' ? null : findBitcoind();
  if (opts.node === 'core' && !bitcoind) throw new Error('no bitcoind found through $BITCOIND or PATH');
  const node = bitcoind ? new CoreNode(bitcoind, path.join(opts.dir, 'node')) : new StandinNode(path.join(opts.dir, 'node'));
  const members = Array.from({ length: MEMBERS }, (_, i) => new Member(i, path.join(opts.dir, `member-${i}`)));

  let stopping = null;
  const stopAll = () => {
    stopping ??= (async () => {
      step('Stopping the federation and the node');
      const codes = await Promise.all(members.map((m) => m.stop()));
      codes.forEach((code, i) => { if (members[i].process) say(`member ${i} exited with status ${code}`); });
      await node.stop();
      say('node stopped');
      return codes;
    })();
    return stopping;
  };
  // A driver that dies without its orderly stop (a closed output pipe, an
  // uncaught error) still takes its children with it.
  process.on('exit', () => {
    for (const child of [...members.map((m) => m.process), node.process]) {
      if (child && child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
    }
  });
  for (const stream of [process.stdout, process.stderr]) stream.on('error', () => {});
  process.on('SIGINT', () => {
    console.log('\nCtrl-C: stopping everything');
    stopAll().then(() => process.exit(130));
  });
  process.on('SIGTERM', () => stopAll().then(() => process.exit(143)));

  let failed = false;
  try {
    step(`Bitcoin node: ${node.kind} in regtest`);
    await node.start();
    say(`RPC on 127.0.0.1:${node.rpc.port}; log ${node.log}`);

    step(`Federation: ${MEMBERS} members under ${opts.dir}`);
    const federationFile = path.join(opts.dir, 'federation.toml');
    for (const m of members) await m.prepare(federationFile);
    fs.writeFileSync(federationFile, federationToml(members));
    await Promise.all(members.map((m) => m.start(opts.program, node)));
    for (const m of members) {
      await until(`member ${m.index} serving`, 60_000, async () => {
        if (m.process.exitCode !== null) throw new Error(`member ${m.index} exited; see ${m.log}`);
        await m.call('HealthCheck');
        return true;
      });
      say(`member ${m.index}: gRPC 127.0.0.1:${m.grpcPort}, metrics http://127.0.0.1:${m.metricsPort}/metrics, ` +
          `log ${m.log}`);
    }

    await flow(opts, node, members);
    console.log('\nThe whole flow ran: DKG, pegin, two pegouts each signed, broadcast and finalized, equal wallet states.');
  } catch (error) {
    failed = true;
    console.error(`\nFAILED at step ${stepNumber}: ${error.message}`);
    console.error(`Member logs: ${members.map((m) => m.log).filter(Boolean).join(', ')}`);
  }

  if (opts.keepRunning && !failed) {
    console.log('\nThe federation keeps running (--keep-running). Ctrl-C stops everything.');
    await new Promise(() => {});
  }
  const codes = await stopAll();
  const unclean = codes.filter((code, i) => members[i].process && code !== 0);
  if (unclean.length > 0) {
    console.error('a member did not stop cleanly');
    failed = true;
  }
  process.exit(failed ? 1 : 0);
}

main().catch((error) => {
  console.error(`run-local: ${error.message}`);
  process.exit(2);
});
