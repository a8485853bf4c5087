// One HTTP/2 upload by Node's built-in client, as a browser-side tool would
// send it: `node h2_upload.mjs <url> <bytes> <declared: 0|1> <padding:
// none|max|aligned> [<end: with|apart>]`. With "apart" the body is ended
// only once all of it has been sent, so the end goes in a frame of its own.
// Prints one JSON line: the status (0 when none came), the stream's
// RST_STREAM code, the body's first bytes and an error, if any.
import http2 from 'node:http2';
import { sendBody } from './h2_body.mjs';

const [url, size, declared, padding, end = 'with'] = process.argv.slice(2);
const strategies = {
  none: http2.constants.PADDING_STRATEGY_NONE,
  max: http2.constants.PADDING_STRATEGY_MAX,
  aligned: http2.constants.PADDING_STRATEGY_ALIGNED,
};
const target = new URL(url);
const body = Buffer.alloc(Number(size), 'x');
const result = { status: 0, rst: null, body: '', error: null };

const session = http2.connect(target.origin, { paddingStrategy: strategies[padding] });
session.on('error', (e) => { result.error = result.error ?? String(e.code ?? e); });
const headers = { ':method': 'POST', ':path': target.pathname, 'content-type': 'application/json' };
if (declared === '1') headers['content-length'] = String(body.length);
const req = session.request(headers);
req.on('response', (h) => { result.status = h[':status']; });
req.on('data', (chunk) => { if (result.body.length < 64) result.body += chunk.toString().slice(0, 64); });
req.on('error', (e) => { result.error = result.error ?? String(e.code ?? e); });
req.on('close', () => {
  result.rst = req.rstCode;
  console.log(JSON.stringify(result));
  session.close();
});
sendBody(req, body, end);
