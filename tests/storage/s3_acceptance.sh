#!/usr/bin/env bash
# s3_storage end to end: the ipc-driver without any profile, then on a private session bus with a
# gnome-keyring daemon, a signed-in account and the loopback S3 service (s3_acceptance.py).
#   s3_acceptance.sh <ipc-driver>
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../support/acceptance.bash"

if [[ "${1:-}" != --inside ]]; then
  driver=$1
  make_scratch
  scratch_home
  DBUS_SESSION_BUS_ADDRESS="unix:path=$scratch/no-bus" \
    python3 "$here/s3_acceptance.py" no-profile "$driver" "$here/../support/fake_s3.py" "$scratch"
  rerun_inside_session_bus
fi

driver=$2
scratch=$3
start_keyring
python3 "$here/s3_acceptance.py" signed-in "$driver" "$here/../support/fake_s3.py" "$scratch"
