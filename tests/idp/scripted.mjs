// A provider that answers as the test scripts it, for tokens no real provider issues: discovery, key set,
// token and user-info endpoints on 127.0.0.1, signing with jose. Prints its issuer once it listens, then one
// JSON line per request ({ path, basic }).
//   node scripted.mjs <port>    (0: one the system picks)
// POST /script with a JSON object replaces the script:
//   { "token": { "status": 200, "body": {...} }            the token answer as given, or, without body,
//     "claims": {...},                                       an ID token of these claims (plus iss, exp, iat)
//     "omit_id_token": true,
//     "auth_methods": [...],                                 discovery's token_endpoint_auth_methods_supported
//     "userinfo": { "status": 200, "claims": {...}, "signed": false, "content_type": "..." } }
import http from 'node:http';
import * as jose from 'jose';

// Bound before the issuer is named, as the issuer holds the port.
const server = http.createServer();
await new Promise((resolve, reject) => {
  server.once('error', reject);
  server.listen(Number(process.argv[2] ?? 0), '127.0.0.1', resolve);
});
const issuer = `http://127.0.0.1:${server.address().port}`;
const { publicKey, privateKey } = await jose.generateKeyPair('ES256', { extractable: true });
const jwk = { ...(await jose.exportJWK(publicKey)), kid: 'scripted-es', use: 'sig', alg: 'ES256' };
let script = {};

const discovery = {
  issuer,
  authorization_endpoint: `${issuer}/auth`,
  token_endpoint: `${issuer}/token`,
  userinfo_endpoint: `${issuer}/me`,
  jwks_uri: `${issuer}/jwks`,
  id_token_signing_alg_values_supported: ['ES256'],
  token_endpoint_auth_methods_supported: ['client_secret_basic', 'client_secret_post'],
};

async function sign(claims) {
  const now = Math.floor(Date.now() / 1000);
  return new jose.SignJWT({ iss: issuer, iat: now, exp: now + 300, ...claims })
    .setProtectedHeader({ alg: 'ES256', kid: jwk.kid }).sign(privateKey);
}

function send(res, status, body, type = 'application/json') {
  res.writeHead(status, { 'content-type': type });
  res.end(typeof body === 'string' ? body : JSON.stringify(body));
}

async function answer(req, res, body) {
  const path = new URL(req.url, issuer).pathname;
  console.log(JSON.stringify({ path, basic: (req.headers.authorization ?? '').startsWith('Basic ') }));
  if (path === '/script') {
    script = JSON.parse(body);
    return send(res, 200, {});
  }
  if (path === '/.well-known/openid-configuration') {
    const methods = script.auth_methods ?? discovery.token_endpoint_auth_methods_supported;
    return send(res, 200, { ...discovery, token_endpoint_auth_methods_supported: methods });
  }
  if (path === '/jwks') return send(res, 200, { keys: [jwk] });
  if (path === '/token') {
    const token = script.token ?? {};
    if (token.body) return send(res, token.status ?? 200, token.body);
    const out = { access_token: 'scripted-access-token', token_type: 'Bearer', expires_in: '3600' };
    if (!script.omit_id_token) out.id_token = await sign(script.claims ?? {});
    return send(res, token.status ?? 200, out);
  }
  if (path === '/me') {
    const info = script.userinfo ?? {};
    const status = info.status ?? 200;
    if (info.signed) return send(res, status, await sign(info.claims ?? {}), 'application/jwt');
    return send(res, status, info.claims ?? {}, info.content_type ?? 'application/json');
  }
  return send(res, 404, { error: 'not_found' });
}

server.on('request', (req, res) => {
  let body = '';
  req.on('data', (chunk) => { body += chunk; });
  req.on('end', () => answer(req, res, body).catch((error) => send(res, 500, { error: String(error) })));
});
console.log(issuer);
