// One HTTP/2 POST by Node's built-in client whose body is followed by
// trailers: `node h2_trailers.mjs <url> <body> ["<name>: <value>"...]`.
// The request's own headers carry no content-type and no content-length.
// Prints one JSON line: the status (0 when none came), the answer's body,
// whether the trailers went out, and an error, if any.
import http2 from 'node:http2';

const [url, body, ...fields] = process.argv.slice(2);
const trailers = {};
for (const field of fields) {
  const at = field.indexOf(':');
  trailers[field.slice(0, at).trim()] = field.slice(at + 1).trim();
}
const target = new URL(url);
const result = { status: 0, body: '', trailers: false, error: null };

const session = http2.connect(target.origin);
session.on('error', (e) => { result.error = result.error ?? String(e.code ?? e); });
const req = session.request({ ':method': 'POST', ':path': target.pathname }, { waitForTrailers: true });
req.on('wantTrailers', () => {
  req.sendTrailers(trailers);
  result.trailers = true;
});
req.on('response', (h) => { result.status = h[':status']; });
req.setEncoding('utf8');
req.on('data', (chunk) => { result.body += chunk; });
req.on('error', (e) => { result.error = result.error ?? String(e.code ?? e); });
req.on('close', () => {
  console.log(JSON.stringify(result));
  session.close();
});
req.end(body);
