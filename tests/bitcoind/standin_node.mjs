#!/usr/bin/env node
// Stand-in Bitcoin Core node for tests: JSON-RPC 1.0 (and 2.0) over HTTP with
// basic authentication on a loopback port, answering as a real regtest node
// does, plus test-only controls (methods prefixed "test_").
//
// Usage: node standin_node.mjs --rpcuser=U --rpcpassword=P [--port=0]
//        [--blocks=101] [--txindex=1] [--auth-delay-ms=250] [--exit-on-stdin-close]
// Prints the port it listens on, alone on one line, once it is ready.
import http from 'node:http';
import { timingSafeEqual } from 'node:crypto';
import { Chain, RpcError } from './lib/chain.mjs';
import { toJson } from './lib/encoding.mjs';
import { Rpc } from './lib/rpc.mjs';

function parseArgs(argv) {
  const opts = {};
  for (const arg of argv) {
    const m = /^--([a-z-]+)(?:=(.*))?$/.exec(arg);
    if (!m) throw new Error(`unknown argument ${arg}`);
    opts[m[1]] = m[2] ?? '1';
  }
  return opts;
}

const opts = parseArgs(process.argv.slice(2));
if (!opts.rpcuser || !opts.rpcpassword) {
  process.stderr.write('standin_node: --rpcuser and --rpcpassword are required\n');
  process.exit(2);
}
const authDelayMs = Number(opts['auth-delay-ms'] ?? 250);
const expectedAuth = Buffer.from(
  `Basic ${Buffer.from(`${opts.rpcuser}:${opts.rpcpassword}`).toString('base64')}`);

const chain = new Chain({ txindex: opts.txindex !== '0' });
const rpc = new Rpc(chain);
const premine = Number(opts.blocks ?? 101);
{
  // Pre-mined blocks get times that end near the present.
  const start = Math.floor(Date.now() / 1000) - premine;
  for (let i = 1; i <= premine; i++) {
    chain.mineBlock({ time: Math.max(start + i, chain.medianTime(chain.tip) + 1) });
  }
}

function authorized(req) {
  const given = Buffer.from(req.headers.authorization ?? '');
  return given.length === expectedAuth.length && timingSafeEqual(given, expectedAuth);
}

function httpStatusOf(code) {
  if (code === -32600) return 400;
  if (code === -32601) return 404;
  return 500;
}

// Answers one request object; returns {status, reply} or null for a
// JSON-RPC 2.0 notification. `hold` receives an injected transport failure.
function handleOne(request, hold, delay) {
  if (request === null || typeof request !== 'object' || Array.isArray(request)) {
    return { status: 400, reply: { result: null, error: { code: -32600, message: 'Invalid Request object' }, id: null } };
  }
  const v2 = request.jsonrpc === '2.0';
  const id = request.id === undefined ? null : request.id;
  const answer = (status, result, error) => {
    if (v2) {
      if (request.id === undefined) return null;
      return { status: 200, reply: error ? { jsonrpc: '2.0', error, id } : { jsonrpc: '2.0', result, id } };
    }
    return { status, reply: { result: error ? null : result, error: error ?? null, id } };
  };
  const fail = (e) => answer(httpStatusOf(e.code), null, { code: e.code, message: e.message });
  if (request.method === undefined) return fail(new RpcError(-32600, 'Missing method'));
  if (typeof request.method !== 'string') return fail(new RpcError(-32600, 'Method must be a string'));
  const params = request.params === undefined || request.params === null ? [] : request.params;
  if (typeof params !== 'object') return fail(new RpcError(-32600, 'Params must be an array or object'));
  const method = request.method;
  if (!method.startsWith('test_')) rpc.calls.push({ method, params });

  let injected = rpc.takeFailure(method);
  if (injected && injected.kind === 'mine') {
    // Not a failure: the chain moves on just before this call is answered.
    chain.mineBlock();
    injected = null;
  }
  if (injected && injected.kind === 'delay') {
    // Not a failure either: the right answer, late.
    delay(injected.ms);
    injected = null;
  }
  if (injected) {
    if (injected.kind === 'rpc') {
      const e = new RpcError(injected.code, injected.message);
      const out = fail(e);
      if (out && injected.httpStatus && !v2) out.status = injected.httpStatus;
      return out;
    }
    hold(injected);
    return null;
  }
  try {
    return answer(200, rpc.call(method, params), null);
  } catch (e) {
    if (e instanceof RpcError) return fail(e);
    process.stderr.write(`standin_node: ${method} failed: ${e.stack}\n`);
    return fail(new RpcError(-1, String(e.message ?? e)));
  }
}

function sendJson(res, status, body) {
  const text = `${toJson(body)}\n`;
  res.writeHead(status, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(text) });
  res.end(text);
}

function sendEmpty(res, status, headers = {}) {
  res.writeHead(status, { 'Content-Type': 'text/html; charset=ISO-8859-1', 'Content-Length': 0, ...headers });
  res.end();
}

function sendInjected(req, res, failure) {
  switch (failure.kind) {
    case 'disconnect':
      req.socket.destroy();
      return;
    case 'hang':
      return; // never answered; the socket closes with the client or the node
    case 'garbage': {
      const text = 'this is not JSON';
      res.writeHead(200, { 'Content-Type': 'application/json', 'Content-Length': text.length });
      res.end(text);
      return;
    }
    default: {
      const text = failure.body ?? '';
      res.writeHead(failure.httpStatus ?? 503, {
        'Content-Type': 'text/html; charset=ISO-8859-1', 'Content-Length': Buffer.byteLength(text),
      });
      res.end(text);
    }
  }
}

const server = http.createServer((req, res) => {
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', () => {
    if (req.method !== 'POST') {
      const text = 'JSONRPC server handles only POST requests';
      res.writeHead(405, { 'Content-Type': 'text/html; charset=ISO-8859-1', 'Content-Length': text.length });
      res.end(text);
      return;
    }
    if (!authorized(req)) {
      setTimeout(() => sendEmpty(res, 401, { 'WWW-Authenticate': 'Basic realm="jsonrpc"' }), authDelayMs);
      return;
    }
    if (req.url !== '/') {
      sendEmpty(res, 404, { 'Cache-Control': 'no-store' });
      return;
    }
    let body;
    try {
      body = JSON.parse(Buffer.concat(chunks).toString('utf8'));
    } catch {
      sendJson(res, 500, { result: null, error: { code: -32700, message: 'Parse error' }, id: null });
      return;
    }
    if (body === null || typeof body !== 'object') {
      sendJson(res, 500, { result: null, error: { code: -32700, message: 'Top-level object parse error' }, id: null });
      return;
    }
    let held = null;
    const hold = (f) => {
      held = held ?? f;
    };
    let lateMs = 0;
    const delay = (ms) => {
      lateMs = Math.max(lateMs, Number(ms) || 0);
    };
    const later = (send) => (lateMs > 0 ? setTimeout(send, lateMs) : send());
    if (Array.isArray(body)) {
      const replies = body.map((r) => handleOne(r, hold, delay)).filter((r) => r !== null).map((r) => r.reply);
      if (held) sendInjected(req, res, held);
      else later(() => sendJson(res, 200, replies));
      return;
    }
    const out = handleOne(body, hold, delay);
    if (held) sendInjected(req, res, held);
    else if (out === null) {
      res.writeHead(204);
      res.end();
    } else later(() => sendJson(res, out.status, out.reply));
  });
});

const stop = () => {
  server.close();
  process.exit(0);
};
process.on('SIGTERM', stop);
process.on('SIGINT', stop);
if (opts['exit-on-stdin-close']) {
  process.stdin.on('end', stop);
  process.stdin.on('error', stop);
  process.stdin.resume();
}

server.listen(Number(opts.port ?? 0), '127.0.0.1', () => {
  process.stdout.write(`${server.address().port}\n`);
});
