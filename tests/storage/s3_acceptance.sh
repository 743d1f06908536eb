#!/usr/bin/env bash
# s3_storage end to end: the ipc-driver without any profile, then on a private session bus with a
# gnome-keyring daemon, a signed-in account and the loopback S3 service (s3_acceptance.py).
#   s3_acceptance.sh <ipc-driver>
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

if [[ "${1:-}" != --inside ]]; then
  driver=$1
  scratch=$(mktemp -d)
  trap 'rm -rf "$scratch"' EXIT
  source "$here/../support/scratch_home.sh"
  DBUS_SESSION_BUS_ADDRESS="unix:path=$scratch/no-bus" \
    python3 "$here/s3_acceptance.py" no-profile "$driver" "$here/../support/fake_s3.py" "$scratch"
  dbus-run-session -- bash "$0" --inside "$driver" "$scratch" 2> >(grep -v 'fd limit' >&2)
  exit $?
fi

driver=$2
scratch=$3
printf pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null
python3 "$here/s3_acceptance.py" signed-in "$driver" "$here/../support/fake_s3.py" "$scratch"
