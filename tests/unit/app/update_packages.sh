#!/bin/sh
# The two installer packages the Windows self-update tests install and update between:
#   update_packages.sh PACKAGE-SCRIPT BUILD-DIR OUT-DIR
# writes OUT-DIR/cvh-launcher-0.8.0.msi and OUT-DIR/cvh-launcher-0.9.1.msi from the
# launcher BUILD-DIR holds (built already; nothing is rebuilt).
set -eu
for version in 0.8.0 0.9.1; do
  "$1" --build "$2" --no-build --version "$version" --out "$3/cvh-launcher-$version.msi" >/dev/null
done
