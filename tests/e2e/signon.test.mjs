// Single sign-on in headless Chromium: the sample page's "Sign in with" buttons, through the local identity
// providers' own login pages, back to the start page with the session cookie set.
import assert from "node:assert/strict";
import {afterEach, beforeEach, test} from "node:test";

import {VIOLATION_LISTENER, screenshot, startStack} from "./stack.mjs";

// Generous: the rest of the suite runs beside these tests.
const WAIT_MS = 60000;
const COOKIE = "BRINDLEX-SESSION-ID";

let stack;
let context;
let problems;

beforeEach(async () => {
  stack = await startStack({signon: true});
  context = await stack.browser.newContext();
  context.setDefaultTimeout(WAIT_MS);
  await context.addInitScript(VIOLATION_LISTENER);
  // Only the application's own pages count: the provider's development pages fetch fonts from the internet.
  problems = [];
  context.on("page", (page) => {
    page.on("console", (m) => {
      if (m.type() === "error" && m.location().url.startsWith(stack.base)) problems.push(`console: ${m.text()}`);
    });
    page.on("pageerror", (e) => { if (onApp(page)) problems.push(`page error: ${e.message}`); });
  });
});

afterEach(async () => {
  await context?.close().catch(() => {});
  await stack?.stop();
});

const onApp = (page) => page.url().startsWith(stack.base);

async function assertSignedInOnStartPage(page) {
  await page.locator("#who", {hasText: "Signed in as Dana Demo"}).waitFor();
  const url = new URL(page.url());
  assert.equal(url.pathname, "/brindlex/rs/index.htm");
  assert.equal(url.search, "?claimsRecvd=true");
  await page.locator("#status", {hasText: "8 clients"}).waitFor();
  const cookies = (await context.cookies()).filter((c) => c.name === COOKIE);
  assert.equal(cookies.length, 1);
  assert.equal(cookies[0].httpOnly, true);
  assert.equal(await page.evaluate(() => document.cookie), "");
  assert.deepEqual(await page.evaluate(() => window.__violations), []);
}

test("a whole OpenID Connect login through the provider's own pages ends signed in on the start page", async () => {
  const page = await context.newPage();
  await page.goto(`${stack.base}/brindlex/rs/index.htm`);
  const button = page.locator("#sign-on button", {hasText: "Sign in with Local OpenID"});
  await button.waitFor();
  await screenshot(page, "sign-on-offered");
  // The first page load asked the business tier for its settings; the login needs them at the server.
  await stack.settingsPushed("openid");
  // Not signed in yet: the session the cookie will name has no user until the provider's login arrives.
  await button.click();

  // oidc-provider's development pages: a login form, then a consent form.
  await page.waitForURL((url) => !url.href.startsWith(stack.base));
  await page.locator("input[name=login]").waitFor();
  await screenshot(page, "openid-provider-login");
  await page.locator("input[name=login]").pressSequentially("demo");
  await page.locator("input[name=password]").pressSequentially("any password");
  await page.locator("button[type=submit]").click();
  await page.waitForURL((url) => url.href.startsWith(stack.base) || url.pathname.includes("/interaction/"));
  if (!onApp(page)) {
    await page.locator("button[type=submit]", {hasText: "Continue"}).waitFor();
    await screenshot(page, "openid-provider-consent");
    await page.locator("button[type=submit]", {hasText: "Continue"}).click();
  }
  await page.waitForURL((url) => url.href.startsWith(`${stack.base}/brindlex/rs/index.htm`));
  await assertSignedInOnStartPage(page);
  await screenshot(page, "openid-signed-in");
  assert.deepEqual(problems, []);
});

test("a login the provider names an unknown user for opens no session", async () => {
  const page = await context.newPage();
  await page.goto(`${stack.base}/brindlex/rs/index.htm`);
  await stack.settingsPushed("openid");
  await page.locator("#sign-on button", {hasText: "Sign in with Local OpenID"}).click();
  await page.locator("input[name=login]").pressSequentially("mallory");
  await page.locator("input[name=password]").pressSequentially("any password");
  await page.locator("button[type=submit]").click();
  await page.waitForURL((url) => url.href.startsWith(stack.base) || url.pathname.includes("/interaction/"));
  if (!onApp(page)) await page.locator("button[type=submit]", {hasText: "Continue"}).click();
  // The callback shows the server's error object: the business tier did not take the claims.
  await page.waitForURL((url) => url.href.startsWith(`${stack.base}/brindlex/oidrsp`));
  assert.match(await page.locator("body").textContent(), /^{"err":"Check http server log for error details","err_id":"[a-z0-9]{6}"/);
  await screenshot(page, "openid-unknown-user");
  // The cookie from the start names no one: the start page offers the sign-in again.
  await page.goto(`${stack.base}/brindlex/rs/index.htm`);
  await page.locator("#sign-in").waitFor();
  assert.equal(await page.locator("#records").isHidden(), true);
});

test("a whole SAML login through the identity provider's own page ends signed in on the start page", async () => {
  const page = await context.newPage();
  await page.goto(`${stack.base}/brindlex/rs/index.htm`);
  const button = page.locator("#sign-on button", {hasText: "Sign in with Local SAML"});
  await button.waitFor();
  await stack.settingsPushed("saml");
  await button.click();

  // The provider's login page; its answer posts the signed response to the server's /samlacs by itself.
  await page.waitForURL((url) => !url.href.startsWith(stack.base));
  await page.locator("input[name=username]").waitFor();
  await screenshot(page, "saml-provider-login");
  await page.locator("input[name=username]").pressSequentially("demo");
  await page.locator("input[name=password]").pressSequentially("any password");
  const consumed = page.waitForRequest((r) => r.url() === `${stack.base}/brindlex/samlacs` && r.method() === "POST");
  await page.locator("button[type=submit]").click();
  assert.match((await consumed).postData(), /^SAMLResponse=[^&]+&RelayState=[^&]+$/);
  await page.waitForURL((url) => url.href.startsWith(`${stack.base}/brindlex/rs/index.htm`));
  await assertSignedInOnStartPage(page);
  await screenshot(page, "saml-signed-in");
  assert.deepEqual(problems, []);
});

test("a login result a browser posts through the relay signs no one on", async () => {
  const page = await context.newPage();
  await page.goto(`${stack.base}/brindlex/rs/index.htm`);
  await page.locator("#sign-on button", {hasText: "Sign in with Local OpenID"}).waitFor();
  // The page's own relay function: the blob it gets, then a result naming the demo user for that blob.
  const error = await page.evaluate(async () => {
    const [login] = records(await callBusinessTier(PAGE_ID, "SignOnStart",
                                                   {providerKey: "local-openid", baseUrl: new URL("../", location.href).href}));
    const result = JSON.stringify({claims: {IDTokenClaims: {sub: "demo"}}, error: "", state: login.State});
    // Standard Base32 with padding, as the server writes RecordPK.
    const alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
    let bits = "";
    for (const byte of new TextEncoder().encode(result)) bits += byte.toString(2).padStart(8, "0");
    let base32 = "";
    for (let at = 0; at < bits.length; at += 5) base32 += alphabet[parseInt(bits.slice(at, at + 5).padEnd(5, "0"), 2)];
    while (base32.length % 8) base32 += "=";
    try {
      await callBusinessTier(PAGE_ID, "OidLoginResult", {RecordPK: base32});
      return "taken";
    } catch (e) {
      return e.message;
    }
  });
  assert.equal(error, "Only the server sends \"OidLoginResult\".");
  await page.reload();
  await page.locator("#sign-in").waitFor();
  assert.equal(await page.locator("#records").isHidden(), true);
  assert.equal((await context.cookies()).filter((c) => c.name === COOKIE).length, 1);
});
