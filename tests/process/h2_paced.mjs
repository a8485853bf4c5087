// HTTP/2 uploads by Node's built-in client over a slow link, played by a
// proxy (h2_link.mjs) that carries the client's bytes to the hub at a fixed
// rate (the hub's bytes come back at once):
//
//   node h2_paced.mjs <url> <bytes per second> <sizes> <stall after> [<order>]
//
// One connection sends an upload of each size in <sizes> (comma-separated,
// all requested at once, each with its content-length), as fast as the
// windows and the link allow, with a GET every 5 s beside them: with
// <order> "together" (the default) all bodies are written at once, and
// Node's client interleaves their frames as their windows allow; with
// "in-turn" each body is written once the one before has been handed on
// whole, as a client that uploads files one by one over requests it opened
// together. A second connection, not slowed, sends <stall after> bytes of a
// longer upload and then nothing more with its window open (none when
// <stall after> is 0). Prints one JSON line: for each request its status
// (0 when none came), RST_STREAM code, milliseconds from the request to its
// close and error, if any.
import http2 from 'node:http2';
import { sendBody } from './h2_body.mjs';
import { slowLink } from './h2_link.mjs';

const [url, rateText, sizesText, stallText, order = 'together'] = process.argv.slice(2);
const target = new URL(url);
const rate = Number(rateText);
const sizes = sizesText.split(',').map(Number);
const stallAfter = Number(stallText);
// Resolves with what became of the request.
function track(req) {
  const began = Date.now();
  const seen = { status: 0, rst: null, ms: 0, error: null };
  req.on('response', (h) => { seen.status = h[':status']; });
  req.on('data', () => {});
  req.on('error', (e) => { seen.error = seen.error ?? String(e.code ?? e); });
  return new Promise((resolve) => req.on('close', () => {
    seen.rst = req.rstCode;
    seen.ms = Date.now() - began;
    resolve(seen);
  }));
}

function upload(session, size) {
  const req = session.request({ ':method': 'POST', ':path': target.pathname, 'content-type': 'application/json',
                                'content-length': String(size) });
  return req;
}

const link = await slowLink(target, rate);
const paced = http2.connect(`http://127.0.0.1:${link.address().port}`);
paced.on('error', () => {});
let handedOn = Promise.resolve();
const uploads = sizes.map((size) => {
  const req = upload(paced, size);
  const done = track(req);
  const send = () => sendBody(req, Buffer.alloc(size, 'x'), 'with', 16 * 1024);
  if (order === 'in-turn') {
    handedOn = handedOn.then(() => new Promise((resolve) => {
      req.once('finish', resolve);
      req.once('close', resolve);
      send();
    }));
  } else {
    send();
  }
  return done;
});
const gets = [];
const getTimer = setInterval(() => {
  gets.push(track(paced.request({ ':method': 'GET', ':path': target.pathname })));
}, 5000);

let stalled = null;
let stall = Promise.resolve(null);
if (stallAfter > 0) {
  stalled = http2.connect(target.origin);
  stalled.on('error', () => {});
  const stallReq = upload(stalled, stallAfter * 2);
  stall = track(stallReq);
  sendBody(stallReq, Buffer.alloc(stallAfter, 'y'), 'never', 16 * 1024);
}

const result = { uploads: await Promise.all(uploads), stalled: await stall };
clearInterval(getTimer);
result.gets = await Promise.all(gets);
console.log(JSON.stringify(result));
paced.close();
stalled?.close();
link.close();
