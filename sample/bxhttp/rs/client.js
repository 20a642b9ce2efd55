// One client: the record's details, its attachments (download, delete) and the upload of a new one.
"use strict";

const PAGE_ID = "clients";
const UPLOAD_URL = "/brindlex/up";
const clientId = new URLSearchParams(location.search).get("id") || "";
const statusLine = document.getElementById("status");

// /brindlex/dn/<page_id>/<key column>/<record key>/<file name>: the server lower-cases the four parts before
// the business tier sees them, so the key column and the record key must not depend on case; the last part
// only names the saved file and must hold a ".".
function downloadUrl(attachment) {
  return `/brindlex/dn/${PAGE_ID}/attachmentid/${encodeURIComponent(attachment.AttachmentID)}/` +
         encodeURIComponent(attachment.FileName);
}

// A download link answers a missing file with 404, which a browser shows nowhere; so the first click asks for
// the file, reads only the status and stops, then lets the link save the file the usual way, streamed to disk.
async function onDownloadClick(event) {
  const link = event.currentTarget;
  const error = document.getElementById("download-error");
  if (link.dataset.checked === "yes") {
    delete link.dataset.checked;
    return;
  }
  event.preventDefault();
  show(error, "");
  const stop = new AbortController();
  let answer;
  try {
    answer = await fetch(link.href, {credentials: "same-origin", signal: stop.signal});
  } catch (e) {
    show(error, "The server cannot be reached.");
    return;
  }
  stop.abort();
  if (answer.status === 404) {
    show(error, `${link.download}: the server answered 404, the attachment does not exist.`);
    return;
  }
  link.dataset.checked = "yes";
  link.click();
}

async function onDeleteClick(event) {
  const id = event.currentTarget.dataset.attachment;
  try {
    await callBusinessTier(PAGE_ID, "DeleteAttachment", {RecordPK: id});
    await loadAttachments();
  } catch (e) {
    show(document.getElementById("download-error"), String(e));
  }
}

async function loadAttachments() {
  const list = records(await callBusinessTier(PAGE_ID, "ClientAttachments", {RecordPK: clientId}));
  const body = document.querySelector("#attachments tbody");
  body.replaceChildren();
  for (const a of list) {
    const row = element("tr");
    const file = element("td");
    const link = element("a", a.FileName, {href: downloadUrl(a), download: a.FileName, class: "download"});
    link.addEventListener("click", onDownloadClick);
    file.append(link);
    const actions = element("td");
    const remove = element("button", "Delete", {type: "button", class: "delete", "data-attachment": a.AttachmentID});
    remove.addEventListener("click", onDeleteClick);
    actions.append(remove);
    row.append(file, element("td", a.FileSize), actions);
    body.append(row);
  }
  if (list.length === 0) {
    const row = element("tr");
    row.append(element("td", "No attachments yet.", {colspan: "3"}));
    body.append(row);
  }
}

// One POST of two parts, in this order: "file_data", the JSON envelope that says what comes (the declared
// size picks the number of chunks, the tokens come from the business tier), then the file itself with its
// name. The browser sets the multipart Content-Type with its boundary; the answer is an empty 200 when the
// whole file arrived, an error object when it was refused before the first chunk, 500 when a chunk failed.
function sendUpload(file, ticket, onProgress) {
  const form = new FormData();
  form.append("file_data", JSON.stringify({
    o: {page_id: PAGE_ID, i: {
      size: String(file.size),
      additional_params: {FileToken: ticket.FileToken, UploadID: ticket.UploadID, DocID: ticket.DocID},
    }},
  }));
  form.append("file", file, file.name);
  return new Promise((resolve, reject) => {
    const request = new XMLHttpRequest();
    request.open("POST", UPLOAD_URL);
    request.upload.addEventListener("progress", (e) => {
      if (e.lengthComputable) onProgress(e.loaded / e.total);
    });
    request.addEventListener("load", () => {
      if (request.status !== 200) return reject(new BxError(`The upload failed: ${request.responseText}`));
      if (request.responseText) {
        const answer = JSON.parse(request.responseText);
        if (answer.err_id) return reject(new BxError(answer.err, answer.err_id));
      }
      resolve();
    });
    request.addEventListener("error", () => reject(new BxError("The upload was cut off.")));
    request.send(form);
  });
}

document.getElementById("upload-form").addEventListener("submit", async (event) => {
  event.preventDefault();
  const file = document.getElementById("upload-file").files[0];
  const progress = document.getElementById("upload-progress");
  const uploadStatus = document.getElementById("upload-status");
  const button = document.getElementById("upload-button");
  if (!file) return;
  button.disabled = true;
  progress.value = 0;
  progress.hidden = false;
  show(uploadStatus, `Uploading ${file.name}…`);
  try {
    const [ticket] = records(await callBusinessTier(PAGE_ID, "StartUpload", {RecordPK: clientId}));
    await sendUpload(file, ticket, (share) => { progress.value = Math.round(share * 100); });
    progress.value = 100;
    show(uploadStatus, `${file.name} uploaded.`);
    document.getElementById("upload-form").reset();
    await loadAttachments();
  } catch (e) {
    show(uploadStatus, String(e));
  } finally {
    button.disabled = false;
  }
});

(async () => {
  try {
    const [c] = records(await callBusinessTier(PAGE_ID, "ClientDetails", {RecordPK: clientId}));
    document.getElementById("client-name").textContent = c.Name;
    document.title = `Brindlex: ${c.Name}`;
    const details = document.querySelector("#details tbody");
    for (const [label, value] of [["Client", c.ClientID], ["City", c.City], ["Phone", c.Phone],
                                  ["Email", c.Email], ["Client since", c.ClientSince], ["Notes", c.Notes]]) {
      const row = element("tr");
      row.append(element("th", label), element("td", value));
      details.append(row);
    }
    await loadAttachments();
    document.getElementById("client").hidden = false;
    show(statusLine, "");
  } catch (e) {
    show(statusLine, String(e));
  }
})();
