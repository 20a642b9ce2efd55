// Writes fixtures.json: a key set and a table of ID tokens for the verifier's tests, signed by jose (and, for
// forms jose will not make, by node:crypto) against a fixed clock. Run once from tests/idp's modules:
//   node tests/data/oidc/make_fixtures.mjs   (after npm ci --prefix tests/idp)
import { createRequire } from 'node:module';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import url from 'node:url';

const here = path.dirname(url.fileURLToPath(import.meta.url));
const require = createRequire(path.join(here, '../../idp/package.json'));
const jose = await import(require.resolve('jose'));

const now = 1767225600;  // 2026-01-01T00:00:00Z
const issuer = 'https://idp.example.test/issuer';
const clientId = 'bx-client';
const secret = 'client-secret-%+: /';
const nonce = 'n-0S6_WzA2Mj';

const b64 = (bytes) => Buffer.from(bytes).toString('base64url');

async function pair(alg, options = {}) {
  const { publicKey, privateKey } = await jose.generateKeyPair(alg, { extractable: true, ...options });
  return { publicKey, privateKey, jwk: await jose.exportJWK(publicKey) };
}

const rs = await pair('RS256');
const ps = await pair('PS256');
const es = await pair('ES256');
const ed = await pair('EdDSA', { crv: 'Ed25519' });
const weak = crypto.generateKeyPairSync('rsa', { modulusLength: 1024 });
const attacker = await pair('RS256');

const jwks = { keys: [
  { ...rs.jwk, kid: 'rs', use: 'sig', alg: 'RS256' },
  { ...ps.jwk, kid: 'ps', alg: 'PS256' },
  { ...es.jwk, kid: 'es', use: 'sig' },
  { ...ed.jwk, kid: 'ed' },
  { ...weak.publicKey.export({ format: 'jwk' }), kid: 'weak' },
  { ...rs.jwk, kid: 'enc', use: 'enc' },
] };

const claims = (extra = {}) => ({ iss: issuer, sub: 'user-1', aud: clientId, exp: now + 600, iat: now - 10,
                                  nonce, ...extra });
const text = (object) => JSON.stringify(object);

async function sign(payloadText, header, key) {
  return new jose.CompactSign(new TextEncoder().encode(payloadText)).setProtectedHeader(header).sign(key);
}

// For what jose refuses to make: the header and payload texts exactly as given, signed by node:crypto.
function rawSign(headerText, payloadText, sign) {
  const input = `${b64(headerText)}.${b64(payloadText)}`;
  return `${input}.${b64(sign(Buffer.from(input)))}`;
}
const rsaPrivate = crypto.KeyObject.from(rs.privateKey);
const ecPrivate = crypto.KeyObject.from(es.privateKey);
const rsSign = (input) => crypto.sign('sha256', input, rsaPrivate);

const cases = [];
const add = (name, token, ok) => cases.push({ name, token, ok });

add('rs256', await sign(text(claims()), { alg: 'RS256', kid: 'rs' }, rs.privateKey), true);
add('ps256', await sign(text(claims()), { alg: 'PS256', kid: 'ps' }, ps.privateKey), true);
add('es256', await sign(text(claims()), { alg: 'ES256', kid: 'es' }, es.privateKey), true);
add('eddsa', await sign(text(claims()), { alg: 'EdDSA', kid: 'ed' }, ed.privateKey), true);
add('rs256 without kid', await sign(text(claims()), { alg: 'RS256' }, rs.privateKey), true);
add('aud array with the client', await sign(text(claims({ aud: ['other', clientId], azp: clientId })),
                                            { alg: 'RS256', kid: 'rs' }, rs.privateKey), true);
add('exp just inside the skew', await sign(text(claims({ exp: now - 299 })), { alg: 'RS256', kid: 'rs' },
                                           rs.privateKey), true);
add('fractional exp', await sign(text(claims({ exp: now + 0.5 })), { alg: 'RS256', kid: 'rs' }, rs.privateKey),
    true);
// Number literals that a double would change, and member order that sorting would change.
const literal = `{"zeta":1.50,"iss":"${issuer}","aud":"${clientId}","big":123456789012345678901234567890,` +
                `"exp":${now + 600},"nonce":"${nonce}","sub":"user-1","nested":{"b":1e2,"a":[0.10,-0]}}`;
add('literal payload', await sign(literal, { alg: 'RS256', kid: 'rs' }, rs.privateKey), true);

add('none', `${b64('{"alg":"none"}')}.${b64(text(claims()))}.`, false);
add('hs256 keyed with the secret', await sign(text(claims()), { alg: 'HS256' }, new TextEncoder().encode(secret)),
    false);
add('embedded jwk', await sign(text(claims()), { alg: 'RS256', jwk: attacker.jwk }, attacker.privateKey), false);
add('crit', rawSign(text({ alg: 'RS256', kid: 'rs', crit: ['exp'] }), text(claims()), rsSign), false);
add('der ecdsa signature', rawSign(text({ alg: 'ES256', kid: 'es' }), text(claims()),
                                   (input) => crypto.sign('sha256', input, { key: ecPrivate, dsaEncoding: 'der' })),
    false);
add('pss with salt 0', rawSign(text({ alg: 'PS256', kid: 'ps' }), text(claims()),
                               (input) => crypto.sign('sha256', input, {
                                 key: crypto.KeyObject.from(ps.privateKey),
                                 padding: crypto.constants.RSA_PKCS1_PSS_PADDING, saltLength: 0 })),
    false);
add('five parts', 'eyJhbGciOiJSU0EtT0FFUCJ9.a.b.c.d', false);
add('wrong iss', await sign(text(claims({ iss: issuer + '/' })), { alg: 'RS256', kid: 'rs' }, rs.privateKey), false);
add('aud without the client', await sign(text(claims({ aud: ['other'] })), { alg: 'RS256', kid: 'rs' },
                                         rs.privateKey), false);
add('foreign azp', await sign(text(claims({ aud: [clientId, 'other'], azp: 'other' })), { alg: 'RS256', kid: 'rs' },
                              rs.privateKey), false);
add('exp past the skew', await sign(text(claims({ exp: now - 301 })), { alg: 'RS256', kid: 'rs' }, rs.privateKey),
    false);
add('exp missing', await sign(text(claims({ exp: undefined })), { alg: 'RS256', kid: 'rs' }, rs.privateKey), false);
add('exp as text', await sign(text(claims({ exp: String(now + 600) })), { alg: 'RS256', kid: 'rs' }, rs.privateKey),
    false);
add('iat ahead', await sign(text(claims({ iat: now + 301 })), { alg: 'RS256', kid: 'rs' }, rs.privateKey), false);
add('nbf ahead', await sign(text(claims({ nbf: now + 301 })), { alg: 'RS256', kid: 'rs' }, rs.privateKey), false);
add('nonce missing', await sign(text(claims({ nonce: undefined })), { alg: 'RS256', kid: 'rs' }, rs.privateKey),
    false);
add('nonce wrong', await sign(text(claims({ nonce: 'other' })), { alg: 'RS256', kid: 'rs' }, rs.privateKey), false);
const repeated = text(claims()).replace('{', `{"iss":"https://evil.example.test",`);
add('repeated iss', await sign(repeated, { alg: 'RS256', kid: 'rs' }, rs.privateKey), false);
add('weak rsa key', rawSign(text({ alg: 'RS256', kid: 'weak' }), text(claims()),
                            (input) => crypto.sign('sha256', input, weak.privateKey)), false);
add('key of another use', await sign(text(claims()), { alg: 'RS256', kid: 'enc' }, rs.privateKey), false);
add('alg the key does not name', rawSign(text({ alg: 'RS384', kid: 'rs' }), text(claims()),
                                         (input) => crypto.sign('sha384', input, rsaPrivate)), false);
add('changed payload', (() => {
  const good = cases[0].token.split('.');
  return [good[0], b64(text(claims({ sub: 'user-2' }))), good[2]].join('.');
})(), false);

const fixtures = { now, issuer, clientId, nonce, secret,
                   algs: ['RS256', 'RS384', 'PS256', 'ES256', 'EdDSA'], jwks, literal, cases };
fs.writeFileSync(path.join(here, 'fixtures.json'), JSON.stringify(fixtures, null, 1) + '\n');
console.log(`wrote ${cases.length} cases`);
