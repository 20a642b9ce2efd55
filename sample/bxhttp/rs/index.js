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
  showSignOn();
}

// Single sign-on: the business tier hands out a login state blob, which the browser takes to the server's
// /oidreq (OpenID Connect) or /samlreq (SAML). The server sends the browser on to the identity provider and,
// once the business tier has taken the verified identity, back to this page with "?claimsRecvd=true".
async function showSignOn() {
  const box = document.getElementById("sign-on");
  let providers = [];
  try {
    providers = records(await callBusinessTier(PAGE_ID, "SignOnProviders", {}));
  } catch (e) {
    // Without providers the page simply offers none.
  }
  box.replaceChildren();
  for (const p of providers) {
    const button = element("button", `Sign in with ${p.Name}`, {type: "button", "data-provider": p.ProviderKey});
    button.addEventListener("click", () => startSignOn(p.ProviderKey));
    box.append(button);
  }
  box.hidden = providers.length === 0;
}

async function startSignOn(providerKey) {
  const error = document.getElementById("sign-on-error");
  show(error, "");
  try {
    // The server's prefix as this browser reaches it: the provider sends the browser back there.
    const baseUrl = new URL("../", location.href).href;
    // This answer's session token becomes the HttpOnly cookie now; it opens nothing until the provider's
    // login for this blob has reached the business tier.
    const [login] = records(await callBusinessTier(PAGE_ID, "SignOnStart", {providerKey, baseUrl}));
    location.assign(`/brindlex/${login.Route}?state=${encodeURIComponent(login.State)}`);
  } catch (e) {
    show(error, String(e));
  }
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
