#!/usr/bin/env bash
# Installs what the project needs on Debian 12: the packages of scripts/deps.txt that are missing,
# a Node.js that the page's tools accept, and the page's npm packages from its lockfile.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh

apt_updated=""
apt_install() {
  echo "setup: installing $* (Debian packages)"
  if [ -z "$apt_updated" ]; then
    as_root apt-get update -qq
    apt_updated=1
  fi
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "$@"
}

mapfile -t wanted < <(grep -v '^\s*#' scripts/deps.txt | grep -v '^\s*$')
declare -A installed=()
while read -r status package; do
  [ "$status" = ii ] && installed[$package]=1
done < <(dpkg-query -W -f='${db:Status-Abbrev} ${binary:Package}\n' "${wanted[@]}" 2>/dev/null |
  sed 's/:[a-z0-9]*$//')
missing=()
for pkg in "${wanted[@]}"; do
  [ -n "${installed[$pkg]:-}" ] || missing+=("$pkg")
done
if [ "${#missing[@]}" -gt 0 ]; then
  apt_install "${missing[@]}"
fi

# Node.js: the one on PATH when the page's tools accept it, else Debian's when it is new enough,
# else the build the npm registry carries as the package node-linux-<arch> (fetched with Debian's
# npm), installed into build/node.
use_project_node
node_version() { node --version 2>/dev/null || true; }
if ! node_accepted "$(node_version)"; then
  debian_node="$(apt-cache policy nodejs 2>/dev/null | awk '/Candidate:/ { print $2 }')"
  if node_accepted "v$debian_node"; then
    apt_install nodejs npm
  else
    command -v npm >/dev/null 2>&1 || apt_install nodejs npm
    case "$(uname -m)" in
      x86_64) arch=x64 ;;
      aarch64) arch=arm64 ;;
      *) arch="$(uname -m)" ;;
    esac
    echo "setup: Debian's Node.js (${debian_node:-none}) is too old for the page's tools;" \
      "installing Node.js $node_registry_version from the npm registry" \
      "(node-linux-$arch) into $node_prefix"
    npm install --prefix "$node_prefix" --no-save --no-package-lock --no-audit --no-fund \
      --loglevel=error "node-linux-$arch@$node_registry_version"
    use_project_node
  fi
fi
if ! node_accepted "$(node_version)"; then
  echo "setup: no Node.js that the page's tools accept (found: $(node_version))" >&2
  exit 1
fi
node_path="$(command -v node)"
case "$node_path" in
  "$PWD/$node_prefix"/*) node_origin="the npm registry" ;;
  /usr/bin/node) node_origin="the package nodejs $(dpkg-query -W -f='${Version}' nodejs 2>/dev/null)" ;;
  *) node_origin="" ;;
esac
echo "setup: Node.js $(node_version) ($node_path${node_origin:+, from $node_origin})"

if [ -f web/package-lock.json ]; then
  if [ ! -d web/node_modules ] || [ web/package-lock.json -nt web/node_modules/.package-lock.json ]; then
    echo "setup: installing the page's npm packages"
    (cd web && npm ci --no-audit --no-fund)
  fi
fi
