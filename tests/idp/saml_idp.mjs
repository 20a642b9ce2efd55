// A SAML identity provider for the demonstration and the browser tests: npm samlify on 127.0.0.1, with a login
// page of its own that takes any password. It takes HTTP-Redirect authentication requests at /sso and answers
// the service provider's assertion consumer with an HTTP-POST response whose assertion it signs (RSA-SHA256,
// exclusive canonical form). Prints its entity ID once it listens.
//   node saml_idp.mjs config.json
// config: { "port": N (0 or none: one the system picks), "key": PEM file, "cert": PEM file,
//           "sp_bases": [ the server's prefixes ("http://host:port/brindlex/") it serves logins for ] }
// GET /metadata gives its own metadata. Each login reads the service provider's metadata from its prefix's
// /samlmetadata, where the server publishes it.
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import zlib from 'node:zlib';
import * as saml from 'samlify';

const config = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
// Bound before the entity ID is named, as the ID holds the port.
const server = http.createServer();
await new Promise((resolve, reject) => {
  server.once('error', reject);
  server.listen(config.port ?? 0, '127.0.0.1', resolve);
});
const base = `http://127.0.0.1:${server.address().port}`;
const REDIRECT = 'urn:oasis:names:tc:SAML:2.0:bindings:HTTP-Redirect';
const POST = 'urn:oasis:names:tc:SAML:2.0:bindings:HTTP-POST';
// Logins shown and not yet submitted; a bound, as each visit of /sso makes one.
const MAX_PENDING = 1000;
// Bodies here are a login form of two short fields.
const MAX_BODY = 16 * 1024;

// The authentication request is read by samlify's own parser; its schema is this server's own, and the request
// is unsigned, so no schema check is made here.
saml.setSchemaValidator({ validate: async () => 'skipped' });

const idp = saml.IdentityProvider({
  entityID: `${base}/metadata`,
  privateKey: fs.readFileSync(config.key, 'utf8'),
  signingCert: fs.readFileSync(config.cert, 'utf8'),
  singleSignOnService: [{ Binding: REDIRECT, Location: `${base}/sso` }],
  nameIDFormat: ['urn:oasis:names:tc:SAML:1.1:nameid-format:unspecified'],
  wantAuthnRequestsSigned: false,
});

const pending = new Map();  // login id -> { sp, request, relayState }

const escape = (text) => String(text).replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`);

function send(res, status, body, type = 'text/html; charset=utf-8') {
  res.writeHead(status, { 'content-type': type, 'cache-control': 'no-store' });
  res.end(body);
}

// The service provider a request comes from: one of the configured prefixes, by its ACS URL.
async function serviceProviderOf(samlRequest) {
  const xml = zlib.inflateRawSync(Buffer.from(samlRequest, 'base64')).toString('utf8');
  const acs = /AssertionConsumerServiceURL="([^"]+)"/.exec(xml)?.[1] ?? '';
  const spBase = config.sp_bases.find((b) => acs === `${b}samlacs`);
  if (!spBase) throw new Error(`no service provider has the ACS URL ${acs}`);
  const metadata = await fetch(`${spBase}samlmetadata`);
  if (!metadata.ok) throw new Error(`${spBase}samlmetadata answered ${metadata.status}`);
  return saml.ServiceProvider({ metadata: await metadata.text(), wantAssertionsSigned: true });
}

async function loginPage(url, res) {
  const query = Object.fromEntries(url.searchParams);
  const sp = await serviceProviderOf(query.SAMLRequest ?? '');
  const request = await idp.parseLoginRequest(sp, 'redirect', { query, octetString: '' });
  const id = crypto.randomBytes(16).toString('hex');
  if (pending.size >= MAX_PENDING) pending.delete(pending.keys().next().value);
  pending.set(id, { sp, request, relayState: query.RelayState ?? '' });
  send(res, 200, `<!DOCTYPE html><html><head><title>Local SAML sign-in</title></head><body>
<h1>Local SAML identity provider</h1>
<p>Signing in to ${escape(sp.entityMeta.getEntityID())}</p>
<form method="post" action="/login">
<input type="hidden" name="id" value="${id}">
<label>User name <input name="username" autofocus required></label>
<label>Password <input name="password" type="password" required></label>
<button type="submit">Sign in</button>
</form></body></html>`);
}

async function login(body, res) {
  const form = new URLSearchParams(body);
  const login = pending.get(form.get('id') ?? '');
  if (!login) return send(res, 400, 'This login has expired.', 'text/plain');
  pending.delete(form.get('id'));
  // The user name becomes the NameID: the demonstration's users are known by it.
  const { context, entityEndpoint } = await idp.createLoginResponse(login.sp, login.request, 'post',
                                                                    { email: form.get('username') });
  // The browser carries the response to the consumer: a form that posts itself, with a button without scripts.
  send(res, 200, `<!DOCTYPE html><html><head><title>Signing in</title></head><body>
<form id="saml" method="post" action="${escape(entityEndpoint)}">
<input type="hidden" name="SAMLResponse" value="${escape(context)}">
<input type="hidden" name="RelayState" value="${escape(login.relayState)}">
<button type="submit">Continue</button>
</form>
<script>document.getElementById('saml').submit();</script></body></html>`);
}

server.on('request', (req, res) => {
  const url = new URL(req.url, base);
  console.log(JSON.stringify({ method: req.method, path: url.pathname }));
  let body = '';
  req.on('data', (chunk) => {
    body += chunk;
    if (body.length > MAX_BODY) req.destroy();
  });
  req.on('end', () => {
    const answer = url.pathname === '/metadata' ? Promise.resolve(send(res, 200, idp.getMetadata(), 'application/xml'))
      : url.pathname === '/sso' && req.method === 'GET' ? loginPage(url, res)
      : url.pathname === '/login' && req.method === 'POST' ? login(body, res)
      : Promise.resolve(send(res, 404, 'not found', 'text/plain'));
    answer.catch((error) => send(res, 400, `The login failed: ${error.message}`, 'text/plain'));
  });
});
console.log(`${base}/metadata`);
