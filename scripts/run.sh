#!/usr/bin/env bash
# Sets up, builds and runs the demonstration in this console: the demonstration business tier on 127.0.0.1:8000
# and the server (root build/src/bxhttp, plain HTTP on port 8080) pointed at it. Ctrl+C stops both.
# When the server's settings name another business tier than the default one, the server runs alone against it.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=$(bash scripts/build.sh | tail -n 1)

default_url=http://localhost:8000/getDocument
settings="$dir/src/bxhttp/res_admin/res_admin_settings.txt"
url=$default_url
if [ -f "$settings" ]; then
  url=$(grep -o '"get_doc_url"[[:space:]]*:[[:space:]]*"[^"]*"' "$settings" | sed 's/.*"\([^"]*\)"$/\1/' || true)
fi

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

if [ "$url" = "$default_url" ]; then
  "$dir/demo/bx_demo_bt" --port 8000 --files "$dir/demo_files" &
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
  fi
  echo "Ctrl+C stops it."
  echo
fi
# Either one ending ends the demonstration.
wait -n "${pids[@]}" || true
