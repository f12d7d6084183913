# Helpers the scripts share; sourced, not run.

# The Node.js that scripts/setup.sh installs from the npm registry when the machine has none the
# page's tools accept; it lives in the build folder, like the other things a build makes.
node_prefix="build/node"
node_registry_version="22.24.0"

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

# node_accepted <version, as `node --version` prints it>: whether the page's tools run on it.
# vite 8 and rolldown need ^20.19 or >= 22.12, vitest ^20, ^22 or >= 24.
node_accepted() {
  local major minor
  IFS=. read -r major minor _ <<<"${1#v}"
  [[ "$major" =~ ^[0-9]+$ && "$minor" =~ ^[0-9]+$ ]] || return 1
  { [ "$major" -eq 20 ] && [ "$minor" -ge 19 ]; } ||
    { [ "$major" -eq 22 ] && [ "$minor" -ge 12 ]; } || [ "$major" -ge 24 ]
}

# Puts the Node.js of $node_prefix first on PATH when scripts/setup.sh installed one.
use_project_node() {
  if [ -x "$node_prefix/node_modules/.bin/node" ]; then
    PATH="$PWD/$node_prefix/node_modules/.bin:$PATH"
    export PATH
  fi
}
