// A real OpenID Connect provider for the sign-on tests: oidc-provider on 127.0.0.1, configured from a JSON
// file, with its development login and consent pages. Prints its issuer once it listens.
//   node provider.mjs config.json
// config: { "port": N (0 or none: one the system picks, so no other process can take it first),
//           "clients": [ oidc-provider client metadata ], "alg": "RS256",
//           "post_only_clients": [ client ids whose Basic credentials are refused ] }
import fs from 'node:fs';
import http from 'node:http';
import * as jose from 'jose';
import Provider from 'oidc-provider';

const config = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const alg = config.alg ?? 'RS256';
// Bound before the issuer is named, as the issuer holds the port.
const server = http.createServer();
await new Promise((resolve, reject) => {
  server.once('error', reject);
  server.listen(config.port ?? 0, '127.0.0.1', resolve);
});
const issuer = `http://127.0.0.1:${server.address().port}`;

const { privateKey } = await jose.generateKeyPair(alg, { extractable: true });
const signing = { ...(await jose.exportJWK(privateKey)), kid: `key-${alg}`, alg, use: 'sig' };

const provider = new Provider(issuer, {
  clients: config.clients,
  jwks: { keys: [signing] },
  findAccount: async (ctx, id) => ({
    accountId: id,
    claims: async () => ({
      sub: id, email: `${id}@example.test`, email_verified: true, profile: `https://people.example.test/${id}`,
    }),
  }),
  claims: { openid: ['sub'], email: ['email', 'email_verified'], profile: ['profile'] },
  cookies: { keys: ['bx-test-cookie-key'] },
  enabledJWA: { idTokenSigningAlgValues: [alg] },
  features: { devInteractions: { enabled: true } },
});

// One line per request, so a test can tell what reached the provider and how the client authenticated.
provider.use(async (ctx, next) => {
  const basic = (ctx.headers.authorization ?? '').startsWith('Basic ');
  console.log(JSON.stringify({ path: ctx.path, basic }));
  // oidc-provider takes either secret method from any client; some providers take only the one registered.
  if (ctx.path === '/token' && basic) {
    const id = decodeURIComponent(Buffer.from(ctx.headers.authorization.slice(6), 'base64').toString().split(':')[0]);
    if ((config.post_only_clients ?? []).includes(id)) {
      ctx.status = 401;
      ctx.body = { error: 'invalid_client', error_description: 'client authentication failed' };
      return;
    }
  }
  await next();
  // What the token endpoint issued, so a test can look for it where it must not be.
  if (ctx.path === '/token' && ctx.body && typeof ctx.body === 'object' && ctx.body.access_token) {
    console.log(JSON.stringify({ path: '/token (issued)', basic, access_token: ctx.body.access_token,
                                 id_token: ctx.body.id_token ?? '' }));
  }
});

server.on('request', provider.callback());
console.log(issuer);
