// Drives one login through the provider's login and consent pages with fetch, carrying the provider's
// cookies by hand, from the server's /oidreq to the provider's redirect back. Prints one JSON line:
// { "authorize": the provider URL that /oidreq redirected to, "callback": the URL the provider sent the
// browser back to } or { "error": text }. The callback itself is left to the test.
//   node login.mjs <the /oidreq URL> <account id>
const [start, account] = process.argv.slice(2);
const jar = new Map();

function remember(response) {
  for (const cookie of response.headers.getSetCookie()) {
    const [pair] = cookie.split(';');
    const eq = pair.indexOf('=');
    jar.set(pair.slice(0, eq).trim(), pair.slice(eq + 1));
  }
}

async function request(url, options = {}) {
  const headers = { ...(options.headers ?? {}) };
  if (jar.size) headers.cookie = [...jar].map(([k, v]) => `${k}=${v}`).join('; ');
  const response = await fetch(url, { ...options, headers, redirect: 'manual' });
  remember(response);
  return response;
}

async function main() {
  const first = await fetch(start, { redirect: 'manual' });
  if (first.status !== 302) return { error: `oidreq answered ${first.status}: ${await first.text()}` };
  const authorize = first.headers.get('location');
  const provider = new URL(authorize).origin;
  let url = authorize;
  for (let step = 0; step < 20; ++step) {
    if (!url.startsWith(provider)) return { authorize, callback: url };
    const response = await request(url);
    if (response.status >= 300 && response.status < 400) {
      url = new URL(response.headers.get('location'), url).href;
      continue;
    }
    const page = await response.text();
    const prompt = /name="prompt" value="(\w+)"/.exec(page);
    if (response.status !== 200 || !prompt) return { error: `provider page ${response.status}: ${page.slice(0, 300)}` };
    const form = new URLSearchParams({ prompt: prompt[1] });
    if (prompt[1] === 'login') {
      form.set('login', account);
      form.set('password', 'any');
    }
    const action = /<form[^>]*action="([^"]+)"/.exec(page);
    const submitted = await request(new URL(action ? action[1] : url, url).href, {
      method: 'POST', body: form.toString(), headers: { 'content-type': 'application/x-www-form-urlencoded' },
    });
    if (submitted.status < 300 || submitted.status >= 400) return { error: `submit answered ${submitted.status}` };
    url = new URL(submitted.headers.get('location'), url).href;
  }
  return { error: 'too many steps' };
}

main().then((result) => console.log(JSON.stringify(result)),
            (error) => console.log(JSON.stringify({ error: String(error) })));
