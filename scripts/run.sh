#!/usr/bin/env bash
# Sets up, builds and runs the demonstration in this console: the demonstration business tier on 127.0.0.1:8000
# and the server (root build/src/bxhttp, plain HTTP on port 8080) pointed at it. Ctrl+C stops both.
# When the server's settings name another business tier than the default one, the server runs alone against it.
# Where Node.js and the identity providers of tests/idp are installed (scripts/setup.sh does both), a local
# OpenID Connect provider (127.0.0.1:8090) and a SAML identity provider (127.0.0.1:8091) start too, and the page
# offers to sign in through them.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=$(bash scripts/build.sh | tail -n 1)

default_url=http://localhost:8000/getDocument
settings="$dir/src/bxhttp/res_admin/res_admin_settings.txt"
# Single sign-on needs bt_instance_id, the key of the blobs the business tier seals: a first start writes the
# server's default settings with a random one.
if [ ! -f "$settings" ]; then
  mkdir -p "$(dirname "$settings")"
  id=$(head -c 24 /dev/urandom | od -An -tx1 | tr -d ' \n')
  printf '{"locals":{"bt_instance_id":"%s","debug":false,"get_doc_url":"%s","max_cmd_poll_seconds":2,"use_unencrypted_http":true}}\n' \
    "$id" "$default_url" > "$settings"
fi
# A text value of the settings file by its name, empty when absent.
setting() { grep -o "\"$1\"[[:space:]]*:[[:space:]]*\"[^\"]*\"" "$settings" | sed 's/.*"\([^"]*\)"$/\1/' || true; }
url=$(setting get_doc_url)
url=${url:-$default_url}  # the server's default when the file names none

pids=()
stop() {
  trap - INT TERM EXIT
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap stop INT TERM EXIT

# Waits up to 15 s for a listener on 127.0.0.1:$1.
wait_port() {
  for _ in $(seq 150); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  return 1
}

signon=()
if [ "$url" = "$default_url" ]; then
  bt_id=$(setting bt_instance_id)
  if [ -z "$bt_id" ]; then
    echo "no single sign-on: bt_instance_id is empty in $settings"
  elif command -v node >/dev/null && [ -d tests/idp/node_modules ]; then
    mkdir -p "$dir/demo_signon"
    # The provider sends the browser back to the server by the name the page was opened with.
    redirects='["http://localhost:8080/brindlex/oidrsp","http://127.0.0.1:8080/brindlex/oidrsp"]'
    cat > "$dir/demo_signon/oidc-provider.json" <<EOF
{"port": 8090, "clients": [{"client_id": "bx-demo", "client_secret": "bx-demo-secret", "redirect_uris": $redirects}]}
EOF
    node tests/idp/provider.mjs "$dir/demo_signon/oidc-provider.json" > "$dir/demo_signon/oidc-provider.log" 2>&1 &
    pids+=($!)
    # SAML makes the service provider's entity ID from the address, so it works from the one printed below.
    cat > "$dir/demo_signon/saml-idp.json" <<EOF
{"port": 8091, "key": "$PWD/tests/data/saml/rsa.key", "cert": "$PWD/tests/data/saml/rsa.crt",
 "sp_bases": ["http://localhost:8080/brindlex/"]}
EOF
    node tests/idp/saml_idp.mjs "$dir/demo_signon/saml-idp.json" > "$dir/demo_signon/saml-idp.log" 2>&1 &
    pids+=($!)
    if wait_port 8090 && wait_port 8091; then
      cert=$(sed 's/$/\\n/' tests/data/saml/rsa.crt | tr -d '\n')
      cat > "$dir/demo_signon/signon.json" <<EOF
{"server": "http://127.0.0.1:8080/brindlex/", "bt_instance_id": "$bt_id",
 "base_urls": ["http://localhost:8080/brindlex/", "http://127.0.0.1:8080/brindlex/"],
 "openid": [{"key": "local-openid", "name": "Local OpenID", "ProviderUrl": "http://127.0.0.1:8090",
             "ClientId": "bx-demo", "ClientSecret": "bx-demo-secret"}],
 "saml": [{"key": "6f1c2d3e-4b5a-4c6d-8e7f-9a0b1c2d3e4f", "name": "Local SAML",
           "IdpEntityId": "http://127.0.0.1:8091/metadata", "SsoUrl": "http://127.0.0.1:8091/sso",
           "AcsUrl": "http://localhost:8080/brindlex/samlacs", "SigningCertificates": ["$cert"]}]}
EOF
      signon=(--signon "$dir/demo_signon/signon.json")
    else
      echo "no single sign-on: an identity provider did not start (see $dir/demo_signon/*.log)"
    fi
  fi
  "$dir/demo/bx_demo_bt" --port 8000 --files "$dir/demo_files" "${signon[@]}" &
  pids+=($!)
  wait_port 8000 || { echo "the demonstration business tier did not start (is port 8000 taken?)" >&2; exit 1; }
  demo=1
else
  echo "business tier from the settings: $url"
  demo=0
fi

"$dir/src/bx_http" debug &
pids+=($!)
if wait_port 8080; then
  echo
  echo "Open http://localhost:8080/brindlex/rs/index.htm"
  if [ "$demo" = 1 ]; then
    first() { sed -n "s/.*\"$1\": *\"\([^\"]*\)\".*/\1/p" demo/data/users.json | head -n 1; }
    echo "Demo user: $(first user)   password: $(first password)"
    if [ ${#signon[@]} -gt 0 ]; then
      echo "Or \"Sign in with Local OpenID\" or \"Local SAML\": the demo user's name as the login, any password."
    fi
  fi
  echo "Ctrl+C stops it."
  echo
fi
# Either one ending ends the demonstration.
wait -n "${pids[@]}" || true
