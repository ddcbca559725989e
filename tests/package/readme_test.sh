#!/usr/bin/env bash
# The README's examples are run, so the guide cannot drift from the programs:
# - every line of a ```sh block runs against a simulator on a port it picked itself: a server
#   address becomes the simulator's (a list of servers puts a stopped one first), a password or
#   log file one in a temporary folder, a profile the README's own ```toml block pointed at the
#   simulator; an example that opens the full-screen view gets `browse` so it ends by itself;
#   trelvik-sim lines start a simulator of their own and wait until it listens; -version and
#   manual page lines run as written, from the build folder;
# - a ```json block shows the output of the one-line ```sh block just before it: every field of
#   the sample (by its path, list positions aside) is in the program's output.
set -euo pipefail
build=$(cd "$1" && pwd)
readme=$2
tmp=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT

# Starts a simulator with the given options; sets sim_pid and sim_port.
start_sim() {
  local out="$tmp/sim.$RANDOM"
  "$build/trelvik-sim" "$@" >"$out" 2>"$out.err" &
  sim_pid=$!
  pids+=("$sim_pid")
  sim_port=
  for _ in $(seq 200); do
    sim_port=$(sed -n 's/^listening on .*:\([0-9]*\)$/\1/p' "$out")
    [ -n "$sim_port" ] && return 0
    kill -0 "$sim_pid" 2>/dev/null || break
    sleep 0.05
  done
  echo "FAIL: trelvik-sim $* did not start listening"; cat "$out.err"
  return 1
}

start_sim -port 0 -loglevel 0 -messages 200
port=$sim_port
# A port nothing listens on: a simulator's, once it has stopped.
start_sim -port 0 -loglevel 0
dead=$sim_port
kill "$sim_pid"; wait "$sim_pid" 2>/dev/null || true

printf 'readme-example\n' >"$tmp/pass"
chmod 600 "$tmp/pass"

# The blocks: sh.N (commands, continuation lines joined), json.N (the sample after sh block N),
# profile.toml.
awk -v dir="$tmp" '
  /^```sh$/   { n++; kind = "sh"; next }
  /^```json$/ { kind = "json"; next }
  /^```toml$/ { kind = "toml"; next }
  /^```/      { kind = ""; next }
  kind == "sh" {
    line = pending $0; pending = ""
    if (line ~ /\\$/) { sub(/\\$/, "", line); pending = line; next }
    print line > (dir "/sh." n)
  }
  kind == "json" { print > (dir "/json." n) }
  kind == "toml" { print > (dir "/profile.toml") }
' "$readme"

if [ -f "$tmp/profile.toml" ]; then
  sed -i -e "s|^host = .*|host = \"127.0.0.1\"|" -e "s|^port = .*|port = $port|" \
    -e "s|^password-file = .*|password-file = \"$tmp/pass\"|" "$tmp/profile.toml"
fi

# The README's trelvik command line as run here.
rewrite() {
  local -a words out=()
  read -ra words <<<"$1"
  local i=1 command=no w
  out+=("$build/trelvik")
  while [ $i -lt ${#words[@]} ]; do
    w=${words[$i]}
    case $w in
      -host)
        i=$((i + 1))
        if [[ ${words[$i]} == *,* ]]; then out+=(-host "127.0.0.1:$dead,127.0.0.1:$port"); else out+=(-host 127.0.0.1); fi ;;
      -port) i=$((i + 1)) ;;
      -password-file) i=$((i + 1)); out+=(-password-file "$tmp/pass") ;;
      -log) i=$((i + 1)); out+=(-log "$tmp/protocol.log") ;;
      -profile) out+=(-config "$tmp/profile.toml" -profile) ;;
      browse|read|write|watch|export|messages|operate|tag) command=yes; out+=(-port "$port" "$w") ;;
      *) out+=("$w") ;;
    esac
    i=$((i + 1))
  done
  [ $command = yes ] || out+=(-port "$port" browse)
  printf '%q ' "${out[@]}"
}

fail=0
ran=0
cd "$tmp"
for name in $(cd "$tmp" && ls sh.* | sort -t. -k2 -n); do
  block=$tmp/$name
  n=${name#sh.}
  first=yes
  while IFS= read -r line; do
    [ -n "$line" ] || continue
    ran=$((ran + 1))
    case $line in
      trelvik*\ -version | trelvik*\ -help)
        if "$build/${line%% *}" "${line#* }" >/dev/null 2>&1; then echo "ok: $line"; else echo "FAIL: $line"; fail=1; fi
        ;;
      man\ -l\ build/*)
        page=$build/${line#man -l build/}
        if MANWIDTH=80 man -l "$page" >/dev/null 2>&1; then echo "ok: $line"; else echo "FAIL: $line"; fail=1; fi
        ;;
      trelvik-sim\ *)
        read -ra args <<<"${line#trelvik-sim }"
        for j in "${!args[@]}"; do [ "${args[$j]}" != -port ] || args[$((j + 1))]=0; done
        if start_sim "${args[@]}"; then
          echo "ok: $line"
          kill "$sim_pid"; wait "$sim_pid" 2>/dev/null || true
        else
          fail=1
        fi
        ;;
      trelvik\ *)
        # Pipes and redirections stay as written; only the program's own words are rewritten.
        cmd=${line%%|*}
        rest=${line:${#cmd}}
        run="$(rewrite "$cmd")$rest"
        if ! timeout 60 bash -c "$run" >"$tmp/out" 2>"$tmp/err"; then
          echo "FAIL: $line"; echo "  ran: $run"; sed 's/^/  /' "$tmp/err"; fail=1
        else
          echo "ok: $line"
          if [ $first = yes ] && [ -f "$tmp/json.$n" ]; then
            paths='[paths | map(if type == "number" then 0 else . end)] | unique | .[] | tostring'
            if ! jq -s '.[0]' "$tmp/json.$n" | jq -r "$paths" | sort >"$tmp/want" ||
               ! jq -s '.[0]' "$tmp/out" | jq -r "$paths" | sort >"$tmp/got"; then
              echo "FAIL: the sample after \"$line\" or its output is not JSON"; fail=1
            elif missing=$(comm -23 "$tmp/want" "$tmp/got") && [ -n "$missing" ]; then
              echo "FAIL: the sample after \"$line\" shows fields the output lacks:"; echo "$missing"; fail=1
            else
              echo "   and its sample's $(wc -l <"$tmp/want") fields"
            fi
          fi
        fi
        ;;
      *) echo "FAIL: an example the test does not know how to run: $line"; fail=1 ;;
    esac
    first=no
  done <"$block"
done
[ $ran -gt 0 ] || { echo "FAIL: no examples found in $readme"; exit 1; }
[ -s "$tmp/protocol.log" ] || { echo "FAIL: the -log example wrote no protocol log"; fail=1; }
echo "$ran examples run"
exit $fail
