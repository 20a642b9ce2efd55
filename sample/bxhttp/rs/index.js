// The start page: sign-in, the client list and the reports.
"use strict";

const PAGE_ID = "clients";
const statusLine = document.getElementById("status");

async function showSignedIn(displayName) {
  const who = document.getElementById("who");
  show(who, `Signed in as ${displayName}`);
  document.getElementById("sign-out").hidden = false;
  document.getElementById("sign-in").hidden = true;

  const clients = records(await callBusinessTier(PAGE_ID, "ClientList", {}));
  const body = document.querySelector("#client-list tbody");
  body.replaceChildren();
  for (const c of clients) {
    const row = element("tr");
    row.append(element("td", c.ClientID));
    const name = element("td");
    name.append(element("a", c.Name, {href: `client.htm?id=${encodeURIComponent(c.ClientID)}`}));
    row.append(name, element("td", c.City), element("td", c.Phone));
    body.append(row);
  }
  document.getElementById("records").hidden = false;
  show(statusLine, `${clients.length} clients`);
}

function showSignIn() {
  document.getElementById("records").hidden = true;
  document.getElementById("who").hidden = true;
  document.getElementById("sign-out").hidden = true;
  document.getElementById("sign-in").hidden = false;
  show(statusLine, "");
  document.getElementById("user").focus();
}

document.getElementById("sign-in-form").addEventListener("submit", async (event) => {
  event.preventDefault();
  const error = document.getElementById("sign-in-error");
  show(error, "");
  try {
    // The answer's session token never reaches this script: the server sets it as an HttpOnly cookie.
    const [me] = records(await callBusinessTier(PAGE_ID, "SignIn", {
      userName: document.getElementById("user").value,
      password: document.getElementById("password").value,
    }));
    document.getElementById("password").value = "";
    await showSignedIn(me.DisplayName);
  } catch (e) {
    show(error, String(e));
  }
});

document.getElementById("sign-out").addEventListener("click", async () => {
  try {
    await callBusinessTier(PAGE_ID, "SignOut", {});
  } catch (e) {
    show(statusLine, String(e));
    return;
  }
  showSignIn();
});

(async () => {
  try {
    const [me] = records(await callBusinessTier(PAGE_ID, "WhoAmI", {}));
    await showSignedIn(me.DisplayName);
  } catch (e) {
    showSignIn();
  }
})();
