// The sample browser application in headless Chromium against the demonstration business tier and the server.
import assert from "node:assert/strict";
import {execFileSync} from "node:child_process";
import crypto from "node:crypto";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import {afterEach, beforeEach, test} from "node:test";

import {START_LIMIT_MS, VIOLATION_LISTENER, screenshot, signIn, startStack, watchProblems} from "./stack.mjs";

// Generous: the rest of the suite runs beside these tests, and a 3000-row PDF takes the converter a while.
const WAIT_MS = 60000;
const COOKIE = "BRINDLEX-SESSION-ID";

let stack;
let context;
let problems;

beforeEach(async () => {
  stack = await startStack();
  context = await stack.browser.newContext({acceptDownloads: true});
  context.setDefaultTimeout(WAIT_MS);
  await context.addInitScript(VIOLATION_LISTENER);
  problems = watchProblems(context);
});

afterEach(async () => {
  await context?.close().catch(() => {});
  await stack?.stop();
});

const sha256 = (bytes) => crypto.createHash("sha256").update(bytes).digest("hex");
const nonceOf = (response) => /'nonce-([^']*)'/.exec(response.headers()["content-security-policy"] || "")?.[1];

async function assertClean(page) {
  assert.deepEqual(await page.evaluate(() => window.__violations), []);
  assert.deepEqual(problems, []);
}

test("the start page loads under the policy with no violation, a fresh nonce on each load", async () => {
  const page = await context.newPage();
  const first = await page.goto(`${stack.base}/brindlex/rs/index.htm`);
  await page.locator("#sign-in").waitFor();  // shown by the page's own script
  await screenshot(page, "start-page");
  const second = await page.reload();
  await page.locator("#sign-in").waitFor();
  const nonces = [nonceOf(first), nonceOf(second)];
  for (const nonce of nonces) assert.match(nonce, /^[A-Za-z0-9+/]{22}==$/);
  assert.notEqual(nonces[0], nonces[1]);
  await assertClean(page);

  // The listener does see a violation: an inline script, which the policy refuses.
  await page.evaluate(() => {
    const s = document.createElement("script");
    s.textContent = "window.__inlineRan = true";
    document.body.append(s);
  });
  await page.waitForFunction(() => window.__violations.length > 0);
  assert.equal(await page.evaluate(() => window.__inlineRan), undefined);
});

test("sign-in sets an HttpOnly cookie that the page's script cannot read; a wrong password shows the error", async () => {
  const page = await context.newPage();
  await signIn(page, stack.base, "demo", "not-the-password");
  const error = page.locator("#sign-in-error");
  await error.waitFor();
  assert.match(await error.textContent(), /^Wrong user name or password\. \(error id [a-z0-9]{6}\)$/);
  await screenshot(page, "sign-in-refused");
  assert.deepEqual(await context.cookies(), []);

  const relayed = page.waitForResponse((r) => r.url().endsWith("/brindlex/aj") &&
                                             r.request().postData().includes('"SignIn"'));
  await page.fill("#password", "brindlex-demo");
  await page.click("#sign-in-button");
  const answer = await relayed;
  await page.locator("#who", {hasText: "Signed in as Dana Demo"}).waitFor();
  await screenshot(page, "signed-in");

  const cookies = await context.cookies();
  assert.equal(cookies.length, 1);
  assert.equal(cookies[0].name, COOKIE);
  assert.equal(cookies[0].httpOnly, true);
  assert.equal(cookies[0].sameSite, "Strict");
  assert.ok(cookies[0].value.length > 0);
  assert.equal(await page.evaluate(() => document.cookie), "");
  assert.ok(!(await answer.text()).includes(cookies[0].value), "the token reached the page");

  // The session holds across a reload: the page asks who is signed in and gets the list again.
  await page.reload();
  await page.locator("#who", {hasText: "Signed in as Dana Demo"}).waitFor();
  await assertClean(page);

  // Signing out ends the session at the business tier; the cookie the browser keeps opens nothing any more.
  await page.click("#sign-out");
  await page.locator("#sign-in").waitFor();
  await page.reload();
  await page.locator("#sign-in").waitFor();
  assert.equal(await page.locator("#records").isHidden(), true);
  await assertClean(page);
});

test("the record list fills through the relay and a record opens with its details", async () => {
  const page = await context.newPage();
  const relayed = [];
  page.on("request", (r) => { if (r.url().endsWith("/brindlex/aj")) relayed.push(JSON.parse(r.postData())); });
  await signIn(page, stack.base);
  const rows = page.locator("#client-list tbody tr");
  await page.locator("#status", {hasText: "8 clients"}).waitFor();
  assert.equal(await rows.count(), 8);
  assert.deepEqual(await rows.nth(0).locator("td").allTextContents(), ["c1001", "Anna Müller", "Springfield", "+1 555 0101"]);
  const ids = relayed.map((e) => e.o.i.params.requestedDocumentID);
  assert.ok(ids.includes("ClientList"), ids.join());
  // The page never sends a session token of its own: the relay adds it.
  assert.ok(relayed.every((e) => !("sessionToken" in e.o.i.params)));
  await screenshot(page, "client-list");

  await page.click("text=Chloé Martin");
  await page.locator("#client-name", {hasText: "Chloé Martin"}).waitFor();
  await page.locator("#details", {hasText: "chloe.martin@example.org"}).waitFor();
  await screenshot(page, "client-details");
  await assertClean(page);
});

test("an attachment of a few MiB goes up byte for byte and comes down the same; a refused type and a deleted one are reported", async () => {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), "bx_e2e_file_"));
  try {
    // Not a whole number of the server's 204,800-byte chunks, so the last chunk is a short one.
    const bytes = crypto.randomBytes(3 * 1024 * 1024 + 12345);
    const original = path.join(work, "scan 2026.pdf");
    fs.writeFileSync(original, bytes);

    const page = await context.newPage();
    await signIn(page, stack.base);
    await page.click("text=Anna Müller");
    await page.locator("#attachments", {hasText: "No attachments yet."}).waitFor();

    // A type the business tier does not list: the server's error object, as the user sees it.
    const refused = path.join(work, "tool.exe");
    fs.writeFileSync(refused, "MZ");
    await page.setInputFiles("#upload-file", refused);
    await page.click("#upload-button");
    await page.locator("#upload-status", {hasText: "error id"}).waitFor();
    assert.match(await page.locator("#upload-status").textContent(),
                 /^Check http server log for error details \(error id [a-z][a-z0-9]{5}\)$/);
    await page.locator("#upload-button:enabled").waitFor();

    await page.setInputFiles("#upload-file", original);
    await page.click("#upload-button");
    await page.locator("#upload-status", {hasText: "scan 2026.pdf uploaded."}).waitFor();
    assert.equal(await page.locator("#upload-progress").evaluate((p) => p.value), 100);
    const link = page.locator("#attachments a.download", {hasText: "scan 2026.pdf"});
    await link.waitFor();
    await screenshot(page, "uploaded");

    // What the business tier kept.
    const kept = fs.readdirSync(stack.filesFolder).filter((f) => f.endsWith(".bin"));
    assert.equal(kept.length, 1);
    assert.equal(sha256(fs.readFileSync(path.join(stack.filesFolder, kept[0]))), sha256(bytes));

    // What the browser saves from the link.
    const [download] = await Promise.all([page.waitForEvent("download"), link.click()]);
    assert.equal(download.suggestedFilename(), "scan 2026.pdf");
    const saved = path.join(work, "saved.pdf");
    await download.saveAs(saved);
    assert.equal(await download.failure(), null);
    assert.equal(sha256(fs.readFileSync(saved)), sha256(bytes));

    // Another tab deletes it; the link this tab still shows gets the server's 404, and the page says so.
    const other = await context.newPage();
    await other.goto(page.url());
    await other.click("#attachments button.delete");
    await other.locator("#attachments", {hasText: "No attachments yet."}).waitFor();
    let downloads = 0;
    page.on("download", () => ++downloads);
    await link.click();
    const error = page.locator("#download-error");
    await error.waitFor();
    assert.equal(await error.textContent(), "scan 2026.pdf: the server answered 404, the attachment does not exist.");
    assert.equal(downloads, 0);
    await screenshot(page, "download-404");
    // Chromium writes one console line for the 404 the page met and reported; nothing else may be there.
    const notFound = "console: Failed to load resource: the server responded with a status of 404 (Not Found)";
    assert.equal(problems.filter((p) => p === notFound).length, 1, problems.join("\n"));
    problems.splice(0, problems.length, ...problems.filter((p) => p !== notFound));
    await assertClean(page);
  } finally {
    fs.rmSync(work, {recursive: true, force: true});
  }
});

test("a report opens as HTML with its rows and as a PDF that pdftotext reads back", async () => {
  const page = await context.newPage();
  await signIn(page, stack.base);
  await page.locator("#status", {hasText: "8 clients"}).waitFor();

  const [visits] = await Promise.all([context.waitForEvent("page"), page.click("#report-visits-html")]);
  await visits.waitForLoadState();
  assert.equal(await visits.title(), "BX6 - Visits");
  assert.equal(await visits.locator("tr.rpt_row0").count(), 3000);
  assert.deepEqual(await visits.locator("tr.rpt_row0").nth(2999).locator("td").allTextContents(),
                   ["3000", "2026-12-26", "Hana Novak", "Meeting \"kick-off\"", "38"]);
  await screenshot(visits, "report-visits-html", {fullPage: false});  // 3000 rows: the first screen

  const [clients] = await Promise.all([context.waitForEvent("page"), page.click("#report-clients-html")]);
  await clients.waitForLoadState();
  assert.equal(await clients.locator("tr.rpt_row0").count(), 8);
  await clients.locator("text=Anna Müller").waitFor();
  await screenshot(clients, "report-clients-html");

  for (const [id, expected] of [["#report-clients-pdf", ["Client list", "Anna Müller", "hana.novak@example.net"]],
                                ["#report-visits-pdf", ["Visit log", "Hana Novak", "End of the visit log"]]]) {
    // The link opens the PDF in a tab of its own; Chromium's viewer keeps the bytes to itself, so they are
    // fetched once more with the browser's cookie for pdftotext.
    const href = await page.locator(id).evaluate((a) => a.href);
    const opened = context.waitForEvent("response", (r) => r.url() === href);
    const [tab] = await Promise.all([context.waitForEvent("page"), page.click(id)]);
    const shown = await opened;
    assert.equal(shown.status(), 200);
    assert.equal(shown.headers()["content-type"], "application/pdf");
    await tab.close();
    const answer = await context.request.get(href, {timeout: WAIT_MS});
    assert.equal(answer.status(), 200);
    assert.equal(answer.headers()["content-type"], "application/pdf");
    const pdf = await answer.body();
    const text = execFileSync("pdftotext", ["-", "-"], {input: pdf, timeout: START_LIMIT_MS}).toString();
    for (const words of expected) assert.ok(text.includes(words), `${id}: ${words} missing`);
  }
  await assertClean(page);
  await assertClean(visits);
});
