// What each browser test runs against: the demonstration business tier and the real server on free ports, in a
// temporary root holding a fresh copy of the sample browser application, and Debian's Chromium.
import {spawn} from "node:child_process";
import crypto from "node:crypto";
import {once} from "node:events";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import {chromium} from "playwright-core";

const need = (name) => {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set: run the browser tests through ctest`);
  return value;
};

// Starting a process, a listener or a page on a machine busy with the rest of the suite can take a while.
export const START_LIMIT_MS = 30000;

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.on("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const {port} = server.address();
      server.close(() => resolve(port));
    });
  });
}

async function waitPort(port, child, limitMs) {
  const deadline = Date.now() + limitMs;
  while (Date.now() < deadline) {
    if (child.exitCode !== null) throw new Error(`the server ended with status ${child.exitCode}`);
    const open = await new Promise((resolve) => {
      const socket = net.connect(port, "127.0.0.1", () => { socket.destroy(); resolve(true); });
      socket.on("error", () => resolve(false));
    });
    if (open) return;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`nothing listens on port ${port} after ${limitMs} ms`);
}

// Waits for the first line of a child's output that matches; gives the match.
function waitLine(child, stream, pattern, what) {
  let text = "";
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`${what}: nothing after ${START_LIMIT_MS} ms`)), START_LIMIT_MS);
    const look = (chunk) => {
      text += chunk;
      const found = pattern.exec(text);
      if (found) { clearTimeout(timer); stream.off("data", look); resolve(found); }
    };
    stream.on("data", look);
    child.on("exit", (code) => { clearTimeout(timer); reject(new Error(`${what}: ended with ${code}`)); });
  });
}

// The OpenID Connect provider of tests/idp, with one client whose redirect URI is the server's callback.
async function startOpenIdProvider(folder, serverBase, children) {
  const config = path.join(folder, "oidc-provider.json");
  // Port 0: the provider binds one itself, so no other process can take it in between.
  fs.writeFileSync(config, JSON.stringify({
    port: 0,
    clients: [{client_id: "bx-demo", client_secret: "bx-demo-secret", redirect_uris: [`${serverBase}oidrsp`],
               token_endpoint_auth_method: "client_secret_basic"}],
  }));
  const provider = spawn(process.execPath, [path.join(IDP_FOLDER, "provider.mjs"), config],
                         {stdio: ["ignore", "pipe", "inherit"]});
  children.push(provider);
  const [issuer] = await waitLine(provider, provider.stdout, /^http:\S+/m, "the OpenID Connect provider");
  provider.stdout.resume();
  return {key: "local-openid", name: "Local OpenID", ProviderUrl: issuer, ClientId: "bx-demo",
          ClientSecret: "bx-demo-secret"};
}

// The SAML identity provider of tests/idp, signing with the committed test key of tests/data/saml.
async function startSamlProvider(folder, serverBase, children) {
  const keys = path.join(IDP_FOLDER, "..", "data", "saml");
  const config = path.join(folder, "saml-idp.json");
  fs.writeFileSync(config, JSON.stringify({
    port: 0, key: path.join(keys, "rsa.key"), cert: path.join(keys, "rsa.crt"), sp_bases: [serverBase],
  }));
  const idp = spawn(process.execPath, [path.join(IDP_FOLDER, "saml_idp.mjs"), config],
                    {stdio: ["ignore", "pipe", "inherit"]});
  children.push(idp);
  const [entityId] = await waitLine(idp, idp.stdout, /^http:\S+/m, "the SAML identity provider");
  idp.stdout.resume();
  // A SAML provider key is a UUID.
  return {key: "6f1c2d3e-4b5a-4c6d-8e7f-9a0b1c2d3e4f", name: "Local SAML", IdpEntityId: entityId,
          SsoUrl: new URL("/sso", entityId).href, AcsUrl: `${serverBase}samlacs`,
          SigningCertificates: [fs.readFileSync(path.join(keys, "rsa.crt"), "utf8")]};
}

// The demonstration prints its address once it listens; port 0 lets it pick a free one.
async function startDemo(filesFolder, signonFile, children) {
  const args = ["--port", "0", "--files", filesFolder];
  if (signonFile) args.push("--signon", signonFile);
  const demo = spawn(need("BX_DEMO_BT_EXE"), args, {stdio: ["ignore", "pipe", "pipe"]});
  children.push(demo);
  // Its error output goes on to the test's, and tells when the server has taken the provider settings.
  let lines = "";
  const waiting = [];
  demo.stderr.on("data", (chunk) => {
    process.stderr.write(chunk);
    lines += chunk;
    for (const w of waiting) if (lines.includes(w.line)) w.resolve();
  });
  demo.settingsPushed = (kind) => new Promise((resolve, reject) => {
    const line = `${kind} provider settings pushed`;
    if (lines.includes(line)) return resolve();
    const timer = setTimeout(() => reject(new Error(`no ${kind} settings pushed after ${START_LIMIT_MS} ms`)),
                             START_LIMIT_MS);
    waiting.push({line, resolve: () => { clearTimeout(timer); resolve(); }});
  });
  const [, url] = await waitLine(demo, demo.stdout, /demo business tier at (\S+)/, "the demonstration business tier");
  demo.stdout.resume();
  return {demo, url};
}

const IDP_FOLDER = path.join(path.dirname(new URL(import.meta.url).pathname), "..", "idp");

// Starts the demonstration, the server and a browser, with {signon: true} also the identity providers the
// demonstration offers; stop() ends them all and removes the folder.
export async function startStack({signon = false} = {}) {
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), "bx_e2e_"));
  const root = path.join(folder, "bxhttp");
  const filesFolder = path.join(folder, "demo_files");
  const children = [];
  let browser;
  const stop = async () => {
    if (browser) await browser.close().catch(() => {});
    // The server first, then the business tier, then the providers.
    for (const child of children.reverse()) {
      if (child.exitCode === null && child.signalCode === null) {
        child.kill("SIGTERM");
        await Promise.race([once(child, "exit"), new Promise((r) => setTimeout(r, 10000))]);
        if (child.exitCode === null && child.signalCode === null) child.kill("SIGKILL");
      }
    }
    fs.rmSync(folder, {recursive: true, force: true});
  };
  try {
    // The server's root is the folder "bxhttp" beside its executable.
    fs.symlinkSync(need("BX_HTTP_EXE"), path.join(folder, "bx_http"));
    fs.cpSync(path.join(need("BX_SAMPLE_ROOT"), "rs"), path.join(root, "rs"), {recursive: true});
    const port = await freePort();
    const serverBase = `http://127.0.0.1:${port}/brindlex/`;
    // The key of every sealed blob between the demonstration and the server.
    const btInstanceId = crypto.randomBytes(24).toString("hex");
    let signonFile;
    if (signon) {
      const openid = await startOpenIdProvider(folder, serverBase, children);
      const samlProvider = await startSamlProvider(folder, serverBase, children);
      signonFile = path.join(folder, "signon.json");
      fs.writeFileSync(signonFile, JSON.stringify({
        server: serverBase, bt_instance_id: btInstanceId, base_urls: [serverBase], openid: [openid],
        saml: [samlProvider],
      }));
    }
    const {demo, url} = await startDemo(filesFolder, signonFile, children);
    fs.mkdirSync(path.join(root, "res_admin"), {recursive: true});
    fs.writeFileSync(path.join(root, "res_admin", "res_admin_settings.txt"), JSON.stringify({
      locals: {get_doc_url: url, use_unencrypted_http: true, port, debug: false, bt_instance_id: btInstanceId},
    }));
    const server = spawn(path.join(folder, "bx_http"), ["debug"], {stdio: ["ignore", "ignore", "inherit"]});
    children.push(server);
    await waitPort(port, server, START_LIMIT_MS);
    browser = await chromium.launch({
      executablePath: process.env.BX_CHROMIUM || findChromium(),
      headless: true,
      timeout: START_LIMIT_MS,
    });
    return {base: `http://127.0.0.1:${port}`, browser, filesFolder, root, stop,
            settingsPushed: (kind) => demo.settingsPushed(kind)};
  } catch (e) {
    await stop();
    throw e;
  }
}

// Debian's /usr/bin/chromium is a shell wrapper; the browser itself lies beside its libraries.
function findChromium() {
  for (const candidate of ["/usr/lib/chromium/chromium", "/usr/bin/chromium"])
    if (fs.existsSync(candidate)) return candidate;
  throw new Error("Debian's chromium is not installed: run scripts/setup.sh");
}

// Screenshots of every page a test saw, kept under the build folder for a look after a failure.
export async function screenshot(page, name, {fullPage = true} = {}) {
  const folder = need("BX_E2E_OUT");
  fs.mkdirSync(folder, {recursive: true});
  await page.screenshot({path: path.join(folder, `${name}.png`), fullPage});
}

// Chromium's PDF viewer asks the origin for /favicon.ico, outside the application's path, and logs the 404:
// a request of the browser's own, not of any page.
function isBrowsersOwnIconRequest(url) {
  try {
    return new URL(url).pathname === "/favicon.ico";
  } catch {
    return false;
  }
}

// Console errors, page errors and policy violations of every page of the context.
export function watchProblems(context) {
  const problems = [];
  const watch = (page) => {
    page.on("console", (m) => {
      if (m.type() === "error" && !isBrowsersOwnIconRequest(m.location().url)) problems.push(`console: ${m.text()}`);
    });
    page.on("pageerror", (e) => problems.push(`page error: ${e.message}`));
  };
  context.on("page", watch);
  for (const page of context.pages()) watch(page);
  return problems;
}

// Runs in each page before its own scripts: collects the policy violations the page meets.
export const VIOLATION_LISTENER = `
  window.__violations = [];
  document.addEventListener("securitypolicyviolation", (e) => {
    window.__violations.push(e.violatedDirective + " " + (e.blockedURI || "inline"));
  });
`;

export async function signIn(page, base, user = "demo", password = "brindlex-demo") {
  await page.goto(`${base}/brindlex/rs/index.htm`);
  await page.fill("#user", user);
  await page.fill("#password", password);
  await page.click("#sign-in-button");
}
