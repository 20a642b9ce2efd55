// The one way this application talks to its business tier: an o/i envelope posted to the server's relay.
"use strict";

const RELAY_URL = "/brindlex/aj";

// What a user reads when something failed: the text and the id, whether the error object came from the
// server (its text is always "Check http server log for error details") or from the business tier.
class BxError extends Error {
  constructor(text, id) {
    super(text);
    this.id = id || "";
  }
  toString() {
    return this.id ? `${this.message} (error id ${this.id})` : this.message;
  }
}

// Posts one document request and gives the business tier's jDocument.
//
// The envelope carries no session token: the session lives in an HttpOnly cookie that this script cannot
// read, and the relay puts it into the request itself (and moves a new one from the answer into the cookie).
// The relay reads the body as JSON whatever its Content-Type, so the page names it for what it is; a page of
// another site cannot post with this session, since the cookie is SameSite=Strict.
async function callBusinessTier(pageId, documentId, params) {
  const envelope = {
    o: {page_id: pageId, i: {"T>": "jParameterList", params: Object.assign({requestedDocumentID: documentId}, params)}},
  };
  let response;
  try {
    response = await fetch(RELAY_URL, {
      method: "POST",
      headers: {"Content-Type": "application/json"},
      body: JSON.stringify(envelope),
      credentials: "same-origin",
    });
  } catch (e) {
    throw new BxError("The server cannot be reached.");
  }
  if (!response.ok) throw new BxError(`The server answered ${response.status}.`);
  const answer = await response.json();
  // A failure inside the server: its error object alone, with status 200.
  if (answer.err_id) throw new BxError(answer.err, answer.err_id);
  // Otherwise the browser's own envelope with the business tier's answer as the one command in "cmds".
  const command = answer.o && answer.o.i && Array.isArray(answer.o.i.cmds) ? answer.o.i.cmds[0] : null;
  const doc = command && command.o ? command.o.i : null;
  if (!doc) throw new BxError("The business tier's answer is not a document.");
  if (doc.err_id) throw new BxError(doc.err, doc.err_id);
  return doc;
}

// The rows of a jDocument as objects keyed by column name.
function records(doc) {
  const names = (doc.Columns || []).map((c) => c.columnName);
  return (doc.Rows || []).map((row) => Object.fromEntries(names.map((n, i) => [n, row[i]])));
}

function show(element, text) {
  element.textContent = text;
  element.hidden = !text;
}

// A table cell or any element with text, never markup: names come from the business tier.
function element(tag, text, attributes) {
  const e = document.createElement(tag);
  if (text !== undefined) e.textContent = String(text);
  for (const [k, v] of Object.entries(attributes || {})) e.setAttribute(k, v);
  return e;
}
