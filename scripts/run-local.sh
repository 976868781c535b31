#!/usr/bin/env bash
# Starts the local devserver and the program against it.
set -euo pipefail
cd "$(dirname "$0")/.."
echo "The desktop program and the devserver are not built yet; this build provides the libraries and their tests only."
